// The simulated time of the board, counted in CPU cycles at 72 MHz, and the
// timed events of the models (timer overflows, SysTick, transfers that end).
// Only the simulated world moves the clock: register accesses cost cycles,
// and a sleeping core jumps to the next event.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

namespace sim {

using cycles_t = uint64_t;

inline constexpr cycles_t CPU_HZ = 72'000'000;
inline constexpr cycles_t NEVER = std::numeric_limits<cycles_t>::max();

inline constexpr cycles_t us_to_cycles(uint64_t us) { return us * (CPU_HZ / 1'000'000); }
inline constexpr cycles_t ms_to_cycles(uint64_t ms) { return ms * (CPU_HZ / 1'000); }
inline constexpr cycles_t sec_to_cycles(uint64_t s) { return s * CPU_HZ; }

// Duration of `count` periods of a clock of `hz`, in cycles, rounded to the
// nearest cycle. Every clock of this board divides 72 MHz exactly.
inline constexpr cycles_t periods_to_cycles(uint64_t count, uint64_t hz)
{
    return (count * CPU_HZ + hz / 2) / hz;
}

// Thrown out of the time advance to end a run; firmware never catches it.
struct Stop {
    cycles_t at;
};

// Something with its own timed events: it tells the clock when its next
// event is due (Clock::schedule) and is called back at that time.
class TimedSource {
public:
    virtual ~TimedSource() = default;
    virtual void on_event(cycles_t now) = 0;

private:
    friend class Clock;
    cycles_t due_ = NEVER;
};

class Clock {
public:
    cycles_t now() const { return now_; }

    // Registers a source (it starts with no event due); a source that goes
    // away before the clock removes itself.
    void add(TimedSource& source);
    void remove(TimedSource& source);
    // Sets (or with NEVER cancels) the one pending event of `source`.
    void schedule(TimedSource& source, cycles_t at);
    cycles_t due(const TimedSource& source) const { return source.due_; }
    // Time of the earliest pending event, NEVER if none.
    cycles_t next_event();
    // The same among every source but `source`.
    cycles_t next_event_except(const TimedSource& source) const;

    // Runs every event due up to `t` in time order, then sets the time to
    // `t`. Throws Stop when `t` reaches the stop time (after running the
    // events before it).
    void advance_to(cycles_t t);
    void advance_by(cycles_t dt) { advance_to(now_ + dt); }

    // The run ends when the clock reaches `t`.
    void stop_at(cycles_t t) { stop_at_ = t; }
    cycles_t stop_time() const { return stop_at_; }
    // The run also ends, where it is, at the first advance after `*flag`
    // turns true: a request from outside the run's flow (a signal handler
    // sets it), so it is read as an atomic. The flag outlives the run;
    // nullptr: none.
    void stop_on(const std::atomic<bool>* flag) { stop_flag_ = flag; }

    // Events run so far: unchanged means no model changed on its own.
    uint64_t events_run() const { return events_run_; }

private:
    void rescan();
    // Ends the run at once when the flag of stop_on asks for it.
    void stop_if_asked();

    cycles_t now_ = 0;
    cycles_t stop_at_ = NEVER;
    const std::atomic<bool>* stop_flag_ = nullptr;
    std::vector<TimedSource*> sources_;
    // Cached earliest event; `dirty_` when it must be searched again.
    cycles_t earliest_ = NEVER;
    TimedSource* earliest_source_ = nullptr;
    bool dirty_ = false;
    uint64_t events_run_ = 0;
};

} // namespace sim
