// The simulated bus: routes the firmware's register accesses by address to
// the register models. Each access costs BUS_ACCESS_CYCLES; after it the CPU
// takes any interrupt that has become due. The idle turns of a polling loop
// are taken in one step, to the same cycle (poll_skip.h).
//
// On the host a peripheral struct lives in an address window (an anchor
// array): the place of a register object in the window gives back its chip
// address, so one struct definition serves both builds.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "peripheral.h"
#include "poll_skip.h"

namespace sim {

inline constexpr uint64_t BUS_ACCESS_CYCLES = 4;

// An access to an address no model answers: a bus fault on the chip.
struct BusFault : std::runtime_error {
    explicit BusFault(const std::string& what) : std::runtime_error(what) {}
};

class Mcu;

class Bus {
public:
    explicit Bus(Mcu& mcu);

    // Maps [base, base + size) to `model`. Base and size are multiples of 16.
    void attach(uintptr_t base, uint32_t size, Peripheral& model);

    // Accesses by chip address (tests, devices) and by place in the window
    // (the firmware's register objects).
    uint32_t read(uintptr_t address, unsigned size);
    void write(uintptr_t address, uint32_t value, unsigned size);
    uint32_t read_window(const void* reg, unsigned size);
    void write_window(const void* reg, uint32_t value, unsigned size);

    // Sees every access after it is done: for tests that check what the
    // firmware told the chip, not just where the registers ended up. (The
    // host code's polling loops then run turn by turn; the emulated core
    // still takes idle turns in one step, whose reads it does not see.)
    struct Access {
        uintptr_t address;
        uint32_t value;
        unsigned size;
        bool write;
    };
    void set_observer(std::function<void(const Access&)> observer) { observer_ = std::move(observer); }

    uint64_t accesses() const { return accesses_; }
    // Accesses a core made without the bus seeing them: the idle turns of
    // a polling loop it took in one step.
    void count_skipped(uint64_t accesses) { accesses_ += accesses; }
    // How long the register at `address` keeps reading what it read last
    // (Peripheral::steady_until); 0 when nothing can be said.
    cycles_t steady_until(uintptr_t address);

    // The address blocks attached so far, by chip address.
    struct Block {
        uintptr_t base;
        uint32_t size;
    };
    const std::vector<Block>& blocks() const { return blocks_; }

    // Skipping the idle turns of polling loops relies on code taking no
    // time between register accesses: true of host code, not of emulated
    // instructions, whose core turns it off.
    void set_poll_skip(bool on) { poll_skip_on_ = on; }

private:
    // The window is cut in 16-byte pages, each naming the model that
    // answers there and where that model's block starts.
    struct Page {
        Peripheral* model = nullptr;
        uint32_t block_start = 0;  // offset of the model's base in the window
    };
    uint32_t access(uint32_t window_offset, uint32_t value, unsigned size, bool write);

    Mcu& mcu_;
    std::vector<Page> pages_;
    std::function<void(const Access&)> observer_;
    uint64_t accesses_ = 0;
    std::vector<Block> blocks_;

    PollSkip poll_skip_;
    bool poll_skip_on_ = true;
};

// Chip address <-> offset in the host's address window. Throws BusFault
// for an address outside the windows.
uint32_t address_to_window(uintptr_t address);
uintptr_t window_to_address(uint32_t window_offset);

} // namespace sim
