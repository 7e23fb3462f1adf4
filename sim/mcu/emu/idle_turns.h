// Skips the idle turns of a polling loop in the emulated core's code, as
// the bus does for host code (poll_skip.h), to the same instruction and the
// same cycle as running them one by one.
//
// Firmware that waits for a flag (the display's I2C bytes) turns a loop of
// a few blocks thousands of times a simulated second; the engine runs each
// turn, and each turn costs hooks and register reads. A turn is known idle
// when:
//   - it starts at the block that made the last register read (the head),
//     with every core register (R0-R12, SP, LR, xPSR) as the turn before
//     it started with;
//   - none of its instructions writes memory or reaches past the core's
//     registers and loads (no store, push, system or coprocessor
//     instruction), it wrote no register of the chip, took or returned
//     from no exception, and no timed event ran and no model reported a
//     broken rule meanwhile;
//   - it read the same registers as the turn before, with the same values,
//     at the same cycles from its start, and took as many cycles and
//     instructions.
// Memory then holds what it held (only the core's stores and handlers
// change it), so the next turn does exactly what this one did as long as
// its reads read the same: until the next timed event, and until each
// register's own steady time (Peripheral::steady_until). The turns that end
// before then are taken in one step: the clock and the instruction count
// move on by theirs, and the core goes on at the head, where the last
// turns run one by one and see the change at the cycle they would have.
#pragma once

#include <array>
#include <cstdint>

#include "clock.h"

namespace sim {

// R0-R12, SP, LR, xPSR: everything a turn of loop code can carry over.
using CoreRegisters = std::array<uint32_t, 16>;

// What must not move during an idle turn, beyond the core's registers.
struct TurnMarks {
    uint64_t events_run = 0;
    uint64_t violations = 0;
    bool operator==(const TurnMarks&) const = default;
};

// Turns to take in one step, and what each costs.
struct IdleSkip {
    uint64_t turns = 0;
    cycles_t cycles = 0;        // per turn
    uint64_t instructions = 0;  // per turn
    uint64_t reads = 0;         // register reads per turn
};

class IdleTurns {
public:
    // The block that made the last register read: a turn starts there.
    uint32_t head() const { return read_block_; }

    // A register read by the instructions of `block`, at `at` on the clock,
    // reading the same until `steady` (0: nothing can be said).
    void on_read(uint32_t block, uint32_t address, unsigned size, uint32_t value, cycles_t at, cycles_t steady);
    // Something an idle turn never does: a register write, an exception
    // entry or return, a block with a store or a system instruction.
    void break_turn() { broken_ = true; }

    // The core about to run the head block at `address`, at `now`, with
    // `instructions` run so far; nothing is due before `horizon` (the
    // clock's next event or stop). Returns the turns to take in one step.
    IdleSkip at_head(uint32_t address, const CoreRegisters& registers, const TurnMarks& marks, cycles_t now,
                     uint64_t instructions, cycles_t horizon);

private:
    static constexpr int MAX_READS = 4;
    struct Read {
        uint32_t address = 0;
        uint32_t value = 0;
        unsigned size = 0;
        cycles_t offset = 0;  // from the turn's start
        cycles_t steady = 0;
        // The steady time is not part of the read: the last turn's is the
        // one that counts.
        bool operator==(const Read& other) const
        {
            return address == other.address && value == other.value && size == other.size && offset == other.offset;
        }
    };
    struct Turn {
        cycles_t cycles = 0;
        uint64_t instructions = 0;
        std::array<Read, MAX_READS> reads{};
        int count = 0;
        bool same_as(const Turn& other) const;
    };
    // Whole turns from `now` that end before `horizon` and whose reads all
    // come before anything they read can change.
    static uint64_t idle_count(const Turn& turn, cycles_t now, cycles_t horizon);

    uint32_t read_block_ = ~0u;
    bool broken_ = true;
    bool started_ = false;  // a turn is under way from head_
    uint32_t head_ = 0;
    CoreRegisters registers_{};
    TurnMarks marks_{};
    cycles_t start_ = 0;
    uint64_t start_instructions_ = 0;
    Turn turn_;           // the one under way
    Turn last_;           // the one before it
    bool last_idle_ = false;  // it repeated the one before it
};

}  // namespace sim
