// The busiest hour of a band: the air time within a one-hour window, a
// frame at the window's edge counting only its part inside, grows while the
// window's end runs into frames and shrinks while its start runs through
// them. Its largest value is therefore reached with the window starting at
// a frame's start or ending at a frame's end, and those windows are all
// that is measured.
#include "duty_cycle.h"

#include <algorithm>
#include <cmath>

namespace sim {

std::size_t sub_band_of(uint32_t freq_hz)
{
    for (std::size_t b = 0; b < EU868_SUB_BANDS.size(); b++) {
        if (freq_hz >= EU868_SUB_BANDS[b].low_hz && freq_hz < EU868_SUB_BANDS[b].high_hz) {
            return b;
        }
    }
    return OUTSIDE_BANDS;
}

const char* sub_band_name(std::size_t band)
{
    return band < EU868_SUB_BANDS.size() ? EU868_SUB_BANDS[band].name : "outside the bands";
}

cycles_t allowance_of(std::size_t band)
{
    if (band >= EU868_SUB_BANDS.size()) {
        return 0;
    }
    return static_cast<cycles_t>(std::llround(EU868_SUB_BANDS[band].limit * double(DUTY_WINDOW)));
}

void DutyCycleWatch::add(uint32_t freq_hz, cycles_t start, cycles_t end)
{
    std::vector<Span>& frames = frames_[sub_band_of(freq_hz)];
    const auto at = std::upper_bound(frames.begin(), frames.end(), start,
                                     [](cycles_t s, const Span& f) { return s < f.start; });
    frames.insert(at, Span{start, end});
    longest_ = std::max(longest_, end - start);
}

// Air time of the frames inside [from, to); a frame starts no earlier than
// the longest one before `from` if it is to reach into the window.
cycles_t DutyCycleWatch::within(const std::vector<Span>& frames, cycles_t from, cycles_t to) const
{
    const cycles_t earliest = from > longest_ ? from - longest_ : 0;
    auto it = std::lower_bound(frames.begin(), frames.end(), earliest,
                               [](const Span& f, cycles_t s) { return f.start < s; });
    cycles_t sum = 0;
    for (; it != frames.end() && it->start < to; ++it) {
        const cycles_t lo = std::max(it->start, from);
        const cycles_t hi = std::min(it->end, to);
        sum += hi > lo ? hi - lo : 0;
    }
    return sum;
}

BandUse DutyCycleWatch::use(std::size_t band) const
{
    const std::vector<Span>& frames = frames_.at(band);
    BandUse u;
    u.frames = frames.size();
    u.allowance = allowance_of(band);
    for (const Span& f : frames) {
        u.air_time += f.end - f.start;
        u.longest_frame = std::max(u.longest_frame, f.end - f.start);
        const cycles_t from_end = within(frames, f.end > DUTY_WINDOW ? f.end - DUTY_WINDOW : 0, f.end);
        const cycles_t from_start = within(frames, f.start, f.start + DUTY_WINDOW);
        u.busiest_hour = std::max({u.busiest_hour, from_end, from_start});
    }
    return u;
}

bool DutyCycleWatch::exceeded() const
{
    for (std::size_t b = 0; b < DUTY_BANDS; b++) {
        if (use(b).exceeded()) {
            return true;
        }
    }
    return false;
}

// The hours that can grow past the allowance with the new frame are those
// it falls in; of those, the ones to measure start at a frame's start or end
// at a frame's end (see the top of this file), the new frame's included.
bool DutyCycleWatch::fits(uint32_t freq_hz, cycles_t start, cycles_t end) const
{
    const std::size_t band = sub_band_of(freq_hz);
    const cycles_t allowance = allowance_of(band);
    if (end - start > allowance) {
        return false;
    }
    const std::vector<Span>& frames = frames_[band];
    const auto back = [](cycles_t t) { return t > DUTY_WINDOW ? t - DUTY_WINDOW : 0; };
    std::vector<cycles_t> starts{start, back(end)};
    const cycles_t earliest = back(start) > longest_ ? back(start) - longest_ : 0;
    auto it = std::lower_bound(frames.begin(), frames.end(), earliest,
                               [](const Span& f, cycles_t s) { return f.start < s; });
    for (; it != frames.end() && it->start < end + DUTY_WINDOW; ++it) {
        starts.push_back(it->start);
        starts.push_back(back(it->end));
    }
    for (const cycles_t from : starts) {
        const cycles_t to = from + DUTY_WINDOW;
        if (to <= start || end <= from) {
            continue;
        }
        const cycles_t own = std::min(end, to) - std::max(start, from);
        if (within(frames, from, to) + own > allowance) {
            return false;
        }
    }
    return true;
}

}  // namespace sim
