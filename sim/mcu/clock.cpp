/*
 * Keeps the registered sources and a cached earliest due time with its source, so next_event
 * usually answers without a scan. schedule lowers the cache directly and only marks it dirty when
 * the cached source moves later; a dirty cache is rebuilt by scanning every source. advance_to
 * runs events in due order, lets each callback reschedule its own source, and checks the stop flag
 * before and after every event.
 */
#include "clock.h"

#include <algorithm>

namespace sim {

void Clock::add(TimedSource& source)
{
    sources_.push_back(&source);
}

void Clock::remove(TimedSource& source)
{
    sources_.erase(std::remove(sources_.begin(), sources_.end(), &source), sources_.end());
    // Leaving the cache on a removed source would hand advance_to a pointer to a source no longer
    // registered.
    if (&source == earliest_source_) {
        earliest_source_ = nullptr;
        dirty_ = true;
    }
}

void Clock::schedule(TimedSource& source, cycles_t at)
{
    source.due_ = at;
    if (at < earliest_) {
        earliest_ = at;
        earliest_source_ = &source;
    } else if (&source == earliest_source_) {
        // The earliest event moved later: another source may now be first.
        dirty_ = true;
    }
}

void Clock::rescan()
{
    earliest_ = NEVER;
    earliest_source_ = nullptr;
    for (TimedSource* source : sources_) {
        if (source->due_ < earliest_) {
            earliest_ = source->due_;
            earliest_source_ = source;
        }
    }
    dirty_ = false;
}

cycles_t Clock::next_event()
{
    if (dirty_) {
        rescan();
    }
    return earliest_;
}

cycles_t Clock::next_event_except(const TimedSource& source) const
{
    cycles_t earliest = NEVER;
    for (const TimedSource* s : sources_) {
        if (s != &source && s->due_ < earliest) {
            earliest = s->due_;
        }
    }
    return earliest;
}

void Clock::stop_if_asked()
{
    static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the flag");
    if (stop_flag_ != nullptr && stop_flag_->load(std::memory_order_relaxed)) {
        stop_at_ = now_;
        throw Stop{now_};
    }
}

void Clock::advance_to(cycles_t t)
{
    stop_if_asked();
    const cycles_t end = std::min(t, stop_at_);
    while (next_event() <= end) {
        TimedSource* source = earliest_source_;
        // An event due before now runs at now, and the clock never goes back: with now 100 and due
        // 90, it runs at 100.
        now_ = std::max(now_, source->due_);
        // The source reschedules itself (or not) from its callback.
        source->due_ = NEVER;
        dirty_ = true;
        ++events_run_;
        source->on_event(now_);
        stop_if_asked();
    }
    now_ = std::max(now_, end);
    if (now_ >= stop_at_) {
        throw Stop{now_};
    }
}

} // namespace sim
