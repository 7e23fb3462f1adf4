#include "bus.h"

#include <array>
#include <cstdio>

#include "mcu.h"

namespace sim {

namespace {

// The parts of the chip's address space that hold the peripherals we model,
// laid one after the other in the host's window.
struct Window {
    uintptr_t start;
    uint32_t size;
    uint32_t offset;  // where it starts in the host window
};

constexpr std::array<Window, 3> WINDOWS{{
    {0x40000000u, 0x24000u, 0x00000u},  // APB1, APB2, AHB1 (RCC, FLASH)
    {0x48000000u, 0x01800u, 0x24000u},  // AHB2: GPIO ports A-F
    {0xE000E000u, 0x01000u, 0x25800u},  // core: SysTick, NVIC, SCB
}};
constexpr uint32_t WINDOW_SIZE = 0x26800u;
constexpr uint32_t PAGE = 16;

// Register objects of the firmware's peripheral structs live here. Nothing
// is stored in it: a register object's place gives its address, the value
// lives in the model.
alignas(16) unsigned char g_window[WINDOW_SIZE];

std::string hex(uintptr_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

uint32_t offset_of(const void* reg)
{
    const auto* place = static_cast<const unsigned char*>(reg);
    if (place < g_window || place >= g_window + WINDOW_SIZE) {
        throw BusFault("register object outside the bus window");
    }
    return static_cast<uint32_t>(place - g_window);
}

} // namespace

uint32_t address_to_window(uintptr_t address)
{
    for (const Window& w : WINDOWS) {
        if (address >= w.start && address - w.start < w.size) {
            return w.offset + static_cast<uint32_t>(address - w.start);
        }
    }
    throw BusFault("no peripheral at " + hex(address));
}

uintptr_t window_to_address(uint32_t window_offset)
{
    for (const Window& w : WINDOWS) {
        if (window_offset >= w.offset && window_offset - w.offset < w.size) {
            return w.start + (window_offset - w.offset);
        }
    }
    throw BusFault("window offset beyond the bus window");
}

Bus::Bus(Mcu& mcu) : mcu_(mcu), pages_(WINDOW_SIZE / PAGE), poll_skip_(mcu)
{
}

void Bus::attach(uintptr_t base, uint32_t size, Peripheral& model)
{
    const uint32_t start = address_to_window(base);
    address_to_window(base + size - 1);  // the whole block must be mapped
    blocks_.push_back(Block{base, size});
    for (uint32_t page = start / PAGE; page < (start + size + PAGE - 1) / PAGE; ++page) {
        pages_[page] = Page{&model, start};
    }
}

uint32_t Bus::access(uint32_t window_offset, uint32_t value, unsigned size, bool write)
{
    const Page& page = pages_[window_offset / PAGE];
    if (page.model == nullptr) {
        throw BusFault(std::string(write ? "write to " : "read of ") + "unmapped register " +
                       hex(window_to_address(window_offset)));
    }
    const bool skip = poll_skip_on_ && !observer_;
    if (skip) {
        accesses_ += poll_skip_.before_access(window_offset, size, write, accesses_);
    }
    // The access takes bus cycles; events due meanwhile happen first.
    mcu_.clock.advance_by(BUS_ACCESS_CYCLES);
    ++accesses_;
    const uint32_t offset = window_offset - page.block_start;
    Peripheral& model = *page.model;
    if (write) {
        if (model.clock_enabled()) {
            model.write(offset, value, size);
        }
    } else {
        value = model.clock_enabled() ? model.read(offset, size) : 0u;
    }
    if (observer_) {
        observer_(Access{window_to_address(window_offset), value, size, write});
    }
    if (poll_skip_on_) {
        poll_skip_.after_access(window_offset, size, value, write, model, offset, accesses_);
    }
    // An interrupt that became due is taken after the access, as the core
    // takes it between instructions.
    mcu_.cpu.take_interrupts();
    return value;
}

cycles_t Bus::steady_until(uintptr_t address)
{
    const uint32_t window_offset = address_to_window(address);
    const Page& page = pages_[window_offset / PAGE];
    if (page.model == nullptr || !page.model->clock_enabled()) {
        return 0;
    }
    return page.model->steady_until(window_offset - page.block_start);
}

uint32_t Bus::read(uintptr_t address, unsigned size)
{
    return access(address_to_window(address), 0, size, false);
}

void Bus::write(uintptr_t address, uint32_t value, unsigned size)
{
    access(address_to_window(address), value, size, true);
}

uint32_t Bus::read_window(const void* reg, unsigned size)
{
    return access(offset_of(reg), 0, size, false);
}

void Bus::write_window(const void* reg, uint32_t value, unsigned size)
{
    access(offset_of(reg), value, size, true);
}

// The host half of the register seam (reg_access.h).
uint32_t bus_read(const void* reg, unsigned size)
{
    return Mcu::current().bus.read_window(reg, size);
}

void bus_write(const void* reg, uint32_t value, unsigned size)
{
    Mcu::current().bus.write_window(reg, value, size);
}

void* bus_window(uintptr_t base)
{
    return g_window + address_to_window(base);
}

} // namespace sim
