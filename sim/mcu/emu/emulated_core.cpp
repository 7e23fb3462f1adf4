#include "emulated_core.h"

#include <algorithm>
#include <cstring>

#include "emulated_core_detail.h"
#include "mcu.h"

namespace sim {

using namespace emu_detail;

namespace {

// The stack's high-water mark is looked for once a simulated second (and
// at the end): a scan of the free RAM costs microseconds.
constexpr cycles_t STACK_SCAN_PERIOD = sec_to_cycles(1);

std::vector<uint8_t> make_trap()
{
    std::vector<uint8_t> trap(TRAP_BYTES);
    std::copy(std::begin(TAIL_CHAIN_INSTRUCTIONS), std::end(TAIL_CHAIN_INSTRUCTIONS),
              trap.begin() + (TAIL_CHAIN_CODE - TRAP_ADDRESS));
    return trap;
}

}  // namespace

void EmulatedCore::EngineDeleter::operator()(uc_engine* uc) const
{
    uc_close(uc);
}

EmulatedCore::EmulatedCore(Mcu& mcu, const ElfImage& image)
    : mcu_(mcu),
      image_(image),
      flash_(FLASH_BYTES, 0xFF),  // erased flash
      sram_(SRAM_BYTES),
      ccm_(CCM_BYTES),
      trap_(make_trap()),
      times_(FLASH_BYTES / 2)
{
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc) != UC_ERR_OK) {
        throw std::runtime_error("the unicorn engine cannot be opened for a Cortex-M core");
    }
    engine_.reset(uc);
    uc_ = uc;
    if (uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4) != UC_ERR_OK) {
        throw std::runtime_error("the unicorn engine has no Cortex-M4");
    }
    load(image);
    map_memory();
    set_up_stack();
    add_hooks();
    add_sleep_hooks();
    mcu_.cpu.set_back_end(this);
    mcu_.bus.set_poll_skip(false);
}

EmulatedCore::~EmulatedCore()
{
    mcu_.cpu.set_back_end(nullptr);
    mcu_.bus.set_poll_skip(true);
}

void EmulatedCore::load(const ElfImage& image)
{
    for (const LoadSegment& s : image.segments()) {
        const auto length = static_cast<uint32_t>(s.bytes.size());
        if (s.bytes.size() > FLASH_BYTES || !within(s.address, length, FLASH_BASE_ADDRESS, FLASH_BYTES)) {
            throw ImageError(image.path() + ": a segment of " + std::to_string(s.bytes.size()) + " bytes loads at " +
                             hex(s.address) + ", outside the flash (" + hex(FLASH_BASE_ADDRESS) + ", " +
                             std::to_string(FLASH_BYTES / 1024) + " KiB), the only memory a flasher writes");
        }
        std::copy(s.bytes.begin(), s.bytes.end(), flash_.begin() + (s.address - FLASH_BASE_ADDRESS));
    }
}

void EmulatedCore::map_memory()
{
    const auto map = [this](uint32_t base, std::vector<uint8_t>& memory, uint32_t perms) {
        if (uc_mem_map_ptr(uc_, base, memory.size(), perms, memory.data()) != UC_ERR_OK) {
            throw std::runtime_error("the engine cannot map memory at " + hex(base));
        }
    };
    map(FLASH_BASE_ADDRESS, flash_, UC_PROT_READ | UC_PROT_EXEC);
    // Booting from the main flash, the chip shows it at 0 as well.
    map(0, flash_, UC_PROT_READ | UC_PROT_EXEC);
    map(SRAM_BASE_ADDRESS, sram_, UC_PROT_ALL);
    map(CCM_BASE_ADDRESS, ccm_, UC_PROT_ALL);
    map(TRAP_ADDRESS, trap_, UC_PROT_READ | UC_PROT_EXEC);
    if (uc_mmio_map(uc_, PERIPHERAL_BASE, PERIPHERAL_BYTES, peripheral_read, this, peripheral_write, this) !=
            UC_ERR_OK ||
        uc_mmio_map(uc_, SYSTEM_BASE, SYSTEM_BYTES, system_read, this, system_write, this) != UC_ERR_OK) {
        throw std::runtime_error("the engine cannot map the peripheral and system regions");
    }
}

void EmulatedCore::set_up_stack()
{
    // The linker script's symbols; an image without them gets the stack
    // top from its vector table and no reserve to check.
    uint32_t top = 0;
    std::memcpy(&top, flash_.data(), sizeof top);
    top = image_.symbol("_estack").value_or(top);
    const uint32_t reserve = image_.symbol("_Min_Stack_Size").value_or(0);
    const uint32_t floor = image_.symbol("_ebss").value_or(SRAM_BASE_ADDRESS);
    if (!within(top - 1, 1, SRAM_BASE_ADDRESS, SRAM_BYTES) || !within(floor, 0, SRAM_BASE_ADDRESS, SRAM_BYTES) ||
        floor > top) {
        throw ImageError(image_.path() + ": the stack (top " + hex(top) + ", static data up to " + hex(floor) +
                         ") is not in SRAM");
    }
    stack_ = std::make_unique<StackWatch>(sram_, SRAM_BASE_ADDRESS, floor, top, reserve);
}

void EmulatedCore::add_hooks()
{
    const auto add = [this](int type, void* callback) {
        uc_hook hook;
        if (uc_hook_add(uc_, &hook, type, callback, this, 1, 0) != UC_ERR_OK) {
            throw std::runtime_error("the engine cannot add a hook");
        }
    };
    add(UC_HOOK_BLOCK, reinterpret_cast<void*>(&EmulatedCore::block_hook));
    add(UC_HOOK_INTR, reinterpret_cast<void*>(&EmulatedCore::interrupt_hook));
    add(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&EmulatedCore::invalid_access_hook));
}

uint32_t EmulatedCore::reg(int id)
{
    uint32_t value = 0;
    uc_reg_read(uc_, id, &value);
    return value;
}

void EmulatedCore::set_reg(int id, uint32_t value)
{
    uc_reg_write(uc_, id, &value);
}

void EmulatedCore::reset()
{
    stack_->paint();
    entries_.clear();
    // The core reads the stack pointer and the reset entry from the start
    // of the memory it boots from.
    uint32_t sp = 0;
    uint32_t pc = 0;
    std::memcpy(&sp, flash_.data(), sizeof sp);
    std::memcpy(&pc, flash_.data() + 4, sizeof pc);
    set_reg(UC_ARM_REG_MSP, sp);
    set_reg(UC_ARM_REG_SP, sp);
    set_reg(UC_ARM_REG_PRIMASK, 0);
    primask_ = false;
    mcu_.cpu.set_primask(false);
    refresh_timing();
    next_stack_scan_ = mcu_.clock.now() + STACK_SCAN_PERIOD;
    if ((pc & 1u) == 0) {
        fault("a reset vector without the Thumb bit: the core locks up at reset", true, pc);
    }
    resume_pc_ = pc & ~1u;
}

void EmulatedCore::run()
{
    reset();
    for (;;) {
        if (run_code() == Exit::Returned) {
            throw std::logic_error("the emulated core returned from a handler it did not run");
        }
        sleep_at_wfi();
    }
}

void EmulatedCore::run_until_returned()
{
    while (run_code() != Exit::Returned) {
        sleep_at_wfi();
    }
    catch_up();  // the caller's sleep goes on from the clock
}

void EmulatedCore::sleep_at_wfi()
{
    catch_up();
    idle_.break_turn();
    note_primask();
    check_stack();
    mcu_.cpu.wait_for_interrupt();
    horizon_ = 0;
}

void EmulatedCore::sleep_before_wfi(uint32_t address)
{
    const uint8_t* at = memory(address, 2);
    if (at == nullptr || (at[0] | at[1] << 8) != WFI) {
        return;  // patched since the hook was added
    }
    if (mcu_.cpu.systick_mode() == SysTickMode::batched && reg(UC_ARM_REG_PRIMASK) != 0) {
        // The sleep runs the ticks' handler, which the engine cannot start
        // from inside a hook: it stops past the WFI and the sleep runs
        // outside.
        return;
    }
    sleep_at_wfi();
    // The WFI is counted and timed with its block; the core goes on past
    // it, into the handler of what woke it when that is taken at once (as
    // the block there would take it, before running).
    const uint32_t next = address + 2;
    if (!take_due_interrupt(next)) {
        set_reg(UC_ARM_REG_PC, next | 1u);
    }
}

EmulatedCore::Exit EmulatedCore::run_code()
{
    returned_ = false;
    invalid_type_.reset();
    const uc_err err = uc_emu_start(uc_, resume_pc_ | 1u, TRAP_ADDRESS, 0, 0);
    if (error_) {
        std::exception_ptr error = error_;
        error_ = nullptr;
        std::rethrow_exception(error);
    }
    if (err != UC_ERR_OK) {
        engine_error(err);
    }
    if (returned_) {
        return Exit::Returned;
    }
    // Back from the engine on its own: it ran a WFI and stopped just past it.
    const uint32_t pc = reg(UC_ARM_REG_PC);
    const uint8_t* before = memory(pc - 2, 2);
    if (before == nullptr || (before[0] | before[1] << 8) != WFI) {
        fault("the engine stopped where the core has no reason to", true);
    }
    resume_pc_ = pc;
    return Exit::Wfi;
}

void EmulatedCore::run_handler(int exception, uint64_t times)
{
    // The core is at a WFI (resume_pc_ past it); the exception states are
    // the caller's (Cpu), entry cycles included.
    const bool fold = fold_;
    fold_ = fold_ || times > 1;
    struct Restore {
        EmulatedCore& core;
        bool fold;
        ~Restore() { core.fold_ = fold; }
    } restore{*this, fold};
    const uint32_t handler = enter(exception, resume_pc_, true, times, fold);
    resume_pc_ = handler & ~1u;
    if (times > 1) {
        // The runs but the last chain through the trap page (see
        // TAIL_CHAIN_CODE), the engine running on.
        std::memcpy(trap_.data() + (TAIL_CHAIN_HANDLER - TRAP_ADDRESS), &handler, sizeof handler);
        set_reg(UC_ARM_REG_LR, TAIL_CHAIN_RETURN | 1u);
    }
    run_until_returned();
}

void EmulatedCore::check_stack()
{
    if (mcu_.clock.now() >= next_stack_scan_) {
        stack_->rescan();
        next_stack_scan_ = mcu_.clock.now() + STACK_SCAN_PERIOD;
    }
    if (stack_->reserve() > 0 && stack_->deepest() < stack_->limit()) {
        fault("a stack overflow below the linker's reserve", false, stack_->deepest(),
              "the stack reached " + std::to_string(stack_->top() - stack_->deepest()) +
                  " bytes below its top; the reserve is " + std::to_string(stack_->reserve()));
    }
}

void EmulatedCore::check_stack_at_end()
{
    next_stack_scan_ = 0;
    check_stack();
}

CoreFigures EmulatedCore::figures()
{
    stack_->rescan();
    CoreFigures f;
    f.instructions = instructions_;
    f.busy_cycles = mcu_.clock.now() - std::min(mcu_.clock.now(), mcu_.cpu.sleep_cycles()) + unspent_ + folded_;
    f.stack_high_water = stack_->high_water();
    f.stack_reserve = stack_->reserve();
    f.longest_masked = longest_masked_;
    f.longest_masked_in = image_.place(longest_masked_lr_ & ~1u);
    f.longest_latency = mcu_.cpu.longest_latency();
    f.idle_turns = idle_turns_;
    if (const int exception = mcu_.cpu.longest_latency_exception(); exception != 0) {
        uint32_t handler = 0;
        const uint32_t at = (mcu_.scb.vtor() & VTOR_MASK) + 4u * static_cast<uint32_t>(exception);
        uc_mem_read(uc_, at, &handler, sizeof handler);
        f.longest_latency_of = image_.place(handler & ~1u);
        if (f.longest_latency_of.empty()) {
            f.longest_latency_of = "exception " + std::to_string(exception);
        }
    }
    return f;
}

uint8_t* EmulatedCore::memory(uint32_t address, uint32_t length)
{
    if (within(address, length, FLASH_BASE_ADDRESS, FLASH_BYTES)) {
        return flash_.data() + (address - FLASH_BASE_ADDRESS);
    }
    if (within(address, length, 0, FLASH_BYTES)) {
        return flash_.data() + address;
    }
    return ram(address, length);
}

uint32_t EmulatedCore::word(uint32_t address)
{
    const uint8_t* at = memory(address, 4);
    uint32_t value = 0;
    if (at != nullptr) {
        std::memcpy(&value, at, sizeof value);
    }
    return value;
}

}  // namespace sim
