// A duty-cycle watch: the air time a sender takes in each EU868 regulatory
// sub-band, and the most of it within any one hour, against what the band
// allows in an hour. The network keeps one for the device, from the frames
// on the air, sharing nothing with the device's bookkeeping of its bands,
// and one for its gateway's own frames, which it also asks before sending.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "clock.h"

namespace sim {

struct SubBand {
    const char* name;
    uint32_t low_hz;    // included
    uint32_t high_hz;   // excluded: an edge belongs to the band above it
    double limit;       // share of the time, 0.01 for 1 %
};

inline constexpr std::array<SubBand, 6> EU868_SUB_BANDS{{
    {"863.0-865.0 MHz", 863000000, 865000000, 0.001},
    {"865.0-868.0 MHz", 865000000, 868000000, 0.01},
    {"868.0-868.6 MHz", 868000000, 868600000, 0.01},
    {"868.7-869.2 MHz", 868700000, 869200000, 0.001},
    {"869.4-869.65 MHz", 869400000, 869650000, 0.1},
    {"869.7-870.0 MHz", 869700000, 870000000, 0.01},
}};

// The band index of a frame outside every sub-band: a violation of its own,
// with no allowance at all.
inline constexpr std::size_t OUTSIDE_BANDS = EU868_SUB_BANDS.size();
inline constexpr std::size_t DUTY_BANDS = OUTSIDE_BANDS + 1;
inline constexpr cycles_t DUTY_WINDOW = sec_to_cycles(3600);

// The sub-band of a frequency, or OUTSIDE_BANDS.
std::size_t sub_band_of(uint32_t freq_hz);
const char* sub_band_name(std::size_t band);
// What the band allows within DUTY_WINDOW; 0 outside the bands.
cycles_t allowance_of(std::size_t band);

struct BandUse {
    uint64_t frames = 0;
    cycles_t air_time = 0;       // over the whole run
    cycles_t busiest_hour = 0;   // the most within any one-hour window
    cycles_t allowance = 0;
    cycles_t longest_frame = 0;

    bool exceeded() const { return busiest_hour > allowance; }
    // A device that keeps the off time after each frame (its air time
    // times 1 / limit - 1) can hold at most one frame more than the
    // allowance in a window that ends inside that frame.
    bool exceeded_off_time_rule() const { return busiest_hour > allowance + longest_frame; }
};

class DutyCycleWatch {
public:
    // One frame on the air from `start` to `end`, on freq_hz.
    void add(uint32_t freq_hz, cycles_t start, cycles_t end);

    BandUse use(std::size_t band) const;
    // Any band, or a frame outside them, over its allowance.
    bool exceeded() const;
    // Whether one more frame from `start` to `end` on freq_hz keeps every
    // hour it falls in within its band's allowance.
    bool fits(uint32_t freq_hz, cycles_t start, cycles_t end) const;

private:
    struct Span {
        cycles_t start = 0;
        cycles_t end = 0;
    };

    cycles_t within(const std::vector<Span>& frames, cycles_t from, cycles_t to) const;

    // Per band, in order of start.
    std::array<std::vector<Span>, DUTY_BANDS> frames_;
    cycles_t longest_ = 0;
};

}  // namespace sim
