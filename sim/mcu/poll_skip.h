// Skips the idle turns of a polling loop. Firmware that waits for a flag or
// for a timer count reads the same registers over and over; on a PC each of
// those reads is a call into the models, thousands per millisecond of the
// board.
//
// A loop is seen when the last turns read the same registers with the same
// values one right after the other (no time passed between them but the
// accesses' own), with nothing else on the bus, no timed event and no
// handler run, and the turn either reads a count that runs with the clock
// (a wait for time) or only registers that change at events alone (a wait
// for a flag). Until the next event, or the next edge of the count, every
// turn reads the same again: the loop's only other input is memory, which
// only handlers change. When the loop goes on past the read that showed it,
// the turns that end before anything can change are taken in one step: the
// clock and the access count move on as if each had been made, so the
// firmware sees the change at the same cycle as turn by turn. Code that
// reads the same registers a few times and moves on is left alone: the
// step is only taken once the access after that read continues the loop.
#pragma once

#include <array>
#include <cstdint>

#include "clock.h"

namespace sim {

class Mcu;
class Peripheral;

class PollSkip {
public:
    explicit PollSkip(Mcu& mcu) : mcu_(mcu) {}

    // Before every access at window place `window_offset`, the access count
    // being `accesses`: may move the clock over idle turns of the loop the
    // access continues, and returns how many accesses they held.
    uint64_t before_access(uint32_t window_offset, unsigned size, bool write, uint64_t accesses);
    // After every access, with the count including it; `offset` is the
    // place in `model`.
    void after_access(uint32_t window_offset, unsigned size, uint32_t value, bool write, Peripheral& model,
                      uint32_t offset, uint64_t accesses);

private:
    struct Entry {
        uint32_t window_offset = ~0u;
        unsigned size = 0;
        uint32_t value = 0;
        bool write = true;
        Peripheral* model = nullptr;
        uint32_t offset = 0;
        uint64_t access = 0;         // the access count with this one
        cycles_t at = 0;             // the clock right after it
        uint64_t primask_calls = 0;  // the core's PRIMASK changes by then
        uint64_t events_run = 0;     // the clock's events by then
        uint64_t handlers_run = 0;   // the core's handler runs by then
    };
    // Turns found idle at a read, taken when the next access goes on with
    // the loop.
    struct Idle {
        int turn = 0;  // 0: none
        uint64_t turns = 0;
    };
    // Longest loop turn recognised, in accesses.
    static constexpr int MAX_TURN = 3;
    // Equal turns seen in a row before the reads count as a loop.
    static constexpr int TURNS_SEEN = 4;
    static constexpr int HISTORY = MAX_TURN + 1;

    // Entry k accesses back (1 the last).
    const Entry& back(int k) const;
    // Whether `e`, coming after the history, repeats the access a turn
    // before it: a read of the same register with the same value, right
    // after the last access and after the same PRIMASK changes, with no
    // event or handler run in between.
    bool same_as_turn_before(const Entry& e, int turn) const;
    // Whether the accesses so far are TURNS_SEEN equal turns of reads and
    // a read of `window_offset` now, with nothing in between, goes on with
    // them.
    bool continues(int turn, uint32_t window_offset, unsigned size, uint64_t accesses) const;
    // Whole turns after the coming read that end before anything the turn
    // reads can change; 0 when it waits for neither a flag nor the time.
    uint64_t idle_turns(int turn) const;

    Mcu& mcu_;
    std::array<Entry, HISTORY> ring_{};
    int next_ = 0;  // ring slot of the next entry
    // For each turn length, the accesses in a row that repeated the access
    // that turn before them.
    std::array<uint64_t, MAX_TURN + 1> run_{};
    Idle idle_;
};

}  // namespace sim
