#include "poll_skip.h"

#include <algorithm>

#include "bus.h"
#include "mcu.h"

namespace sim {

const PollSkip::Entry& PollSkip::back(int k) const
{
    return ring_[static_cast<std::size_t>((next_ - k + HISTORY) % HISTORY)];
}

bool PollSkip::same_as_turn_before(const Entry& e, int turn) const
{
    const Entry& last = back(1);
    const Entry& before = back(turn);
    return !e.write && !before.write && e.window_offset == before.window_offset && e.size == before.size &&
           e.value == before.value && e.access == last.access + 1 && e.at == last.at + BUS_ACCESS_CYCLES &&
           e.events_run == before.events_run && e.handlers_run == before.handlers_run &&
           e.primask_calls - last.primask_calls == before.primask_calls - back(turn + 1).primask_calls;
}

bool PollSkip::continues(int turn, uint32_t window_offset, unsigned size, uint64_t accesses) const
{
    if (run_[static_cast<std::size_t>(turn)] < static_cast<uint64_t>((TURNS_SEEN - 1) * turn)) {
        return false;
    }
    const Entry& last = back(1);
    const Entry& next = back(turn);
    return last.access == accesses && last.at == mcu_.clock.now() &&
           last.events_run == mcu_.clock.events_run() && last.handlers_run == mcu_.cpu.handlers_run() &&
           next.window_offset == window_offset && next.size == size &&
           mcu_.cpu.primask_calls() - last.primask_calls == next.primask_calls - back(turn + 1).primask_calls;
}

uint64_t PollSkip::idle_turns(int turn) const
{
    cycles_t until = NEVER;
    bool counts_time = false;
    for (int k = 1; k <= turn; ++k) {
        const Entry& e = back(k);
        until = std::min(until, e.model->steady_until(e.offset));
        counts_time = counts_time || e.model->counts_time(e.offset);
    }
    // A turn of registers that hold still until some edge, with no count
    // among them, is a run of checks (a handler reading its flags), not a
    // wait.
    if (until != NEVER && !counts_time) {
        return 0;
    }
    const cycles_t now = mcu_.clock.now();
    const cycles_t limit = std::min({mcu_.clock.next_event(), mcu_.clock.stop_time(), until});
    // The coming read itself, and then whole turns, all ending before it.
    const cycles_t first_free = now + BUS_ACCESS_CYCLES;
    if (limit == NEVER || limit <= first_free) {
        return 0;
    }
    return (limit - 1 - first_free) / (BUS_ACCESS_CYCLES * static_cast<cycles_t>(turn));
}

uint64_t PollSkip::before_access(uint32_t window_offset, unsigned size, bool write, uint64_t accesses)
{
    const Idle idle = idle_;
    idle_ = Idle{};
    if (write) {
        return 0;
    }
    // The loop went on past the read that found idle turns: take them now,
    // before this access, which then comes at the cycle it would have come
    // at turn by turn.
    if (idle.turn != 0 && continues(idle.turn, window_offset, size, accesses)) {
        const cycles_t cycles = idle.turns * BUS_ACCESS_CYCLES * static_cast<cycles_t>(idle.turn);
        mcu_.clock.advance_to(mcu_.clock.now() + cycles);
        const uint64_t skipped = idle.turns * static_cast<uint64_t>(idle.turn);
        for (Entry& e : ring_) {
            e.access += skipped;
            e.at += cycles;
        }
        return skipped;
    }
    for (int turn = 1; turn <= MAX_TURN; ++turn) {
        if (continues(turn, window_offset, size, accesses)) {
            const uint64_t turns = idle_turns(turn);
            if (turns > 0) {
                idle_ = Idle{turn, turns};
            }
            return 0;
        }
    }
    return 0;
}

void PollSkip::after_access(uint32_t window_offset, unsigned size, uint32_t value, bool write, Peripheral& model,
                            uint32_t offset, uint64_t accesses)
{
    const Entry e{window_offset,           size,
                  value,                   write,
                  &model,                  offset,
                  accesses,                mcu_.clock.now(),
                  mcu_.cpu.primask_calls(), mcu_.clock.events_run(),
                  mcu_.cpu.handlers_run()};
    for (int turn = 1; turn <= MAX_TURN; ++turn) {
        uint64_t& run = run_[static_cast<std::size_t>(turn)];
        run = same_as_turn_before(e, turn) ? run + 1 : 0;
    }
    ring_[static_cast<std::size_t>(next_)] = e;
    next_ = (next_ + 1) % HISTORY;
}

}  // namespace sim
