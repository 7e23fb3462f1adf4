// The network's duty-cycle watch: frames given by frequency, start and end,
// and the busiest hour it finds per regulatory sub-band against the band's
// allowance.
#include <gtest/gtest.h>

#include <vector>

#include "duty_cycle.h"

namespace {

using sim::cycles_t;

// Short helpers that keep the case table readable.
constexpr cycles_t ms(uint64_t n) { return sim::ms_to_cycles(n); }
constexpr cycles_t s(uint64_t n) { return sim::sec_to_cycles(n); }

// The frame holds a length, not an end: add() is given start + length.
struct Frame {
    uint32_t freq_hz;
    cycles_t start;
    cycles_t length;
};

constexpr uint32_t CENTI = 868100000;   // 868.0-868.6 MHz, 1 %: 36 s an hour
constexpr uint32_t MILLI = 868850000;   // 868.7-869.2 MHz, 0.1 %: 3.6 s an hour

// A steady stream of frames in the 1 % band.
std::vector<Frame> every(cycles_t period, cycles_t length, int count)
{
    std::vector<Frame> out;
    for (int i = 0; i < count; i++) {
        // Frame i starts at i * period, and every frame is on 868.1 MHz.
        out.push_back({CENTI, period * cycles_t(i), length});
    }
    return out;
}

TEST(DutyCycleWatch, FindsTheBusiestHourOfEachBand)
{
    struct Case {
        const char* what;
        std::vector<Frame> frames;
        std::size_t band;
        cycles_t busiest;
        bool exceeded;
    };
    // Any hour of the 1 s every 100 s stream holds 36 frames, exactly the 36 s allowance, which
    // does not count as exceeded; at 99 s, frames from 0 to 3564 s give 37. Frames 7200 s apart
    // never share an hour. 1800 + 1801 ms in one hour is 3601 ms, 1 ms over the 3.6 s allowance.
    // Outside the bands any air time exceeds the zero allowance.
    const Case cases[] = {
        {"no frame", {}, 2, 0, false},
        {"at the limit: 1 s every 100 s", every(s(100), s(1), 110), 2, s(36), false},
        {"one frame over: 1 s every 99 s", every(s(99), s(1), 110), 2, s(37), true},
        {"far apart: each hour under its allowance", {{CENTI, s(100), s(30)}, {CENTI, s(7300), s(30)}}, 2, s(30),
         false},
        // Any hour holds the whole of one frame and a part of the other.
        {"the window slides across frames at its edges", {{CENTI, 0, s(20)}, {CENTI, s(3590), s(20)}}, 2, s(30),
         false},
        {"other bands do not count", {{CENTI, 0, s(30)}, {MILLI, s(10), s(3)}}, 3, s(3), false},
        {"0.1 % band: 3.6 s", {{MILLI, 0, ms(1800)}, {MILLI, s(3000), ms(1801)}}, 3, ms(3601), true},
        {"outside every band: no allowance at all", {{868650000, 0, ms(50)}}, sim::OUTSIDE_BANDS, ms(50), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::DutyCycleWatch w;
        for (const Frame& f : c.frames) {
            w.add(f.freq_hz, f.start, f.start + f.length);
        }
        // use() reports one band and w.exceeded() covers them all; the two agree here because only
        // the band under test can go over.
        const sim::BandUse u = w.use(c.band);
        EXPECT_EQ(u.busiest_hour, c.busiest);
        EXPECT_EQ(u.exceeded(), c.exceeded);
        EXPECT_EQ(w.exceeded(), c.exceeded);
    }
}

TEST(DutyCycleWatch, CountsFramesAndAirTimeAndTheAllowancePerBand)
{
    sim::DutyCycleWatch w;
    w.add(869525000, s(10), s(10) + ms(400));
    w.add(869525000, s(5000), s(5000) + ms(600));
    // The frames are 4990 s apart, so the busiest hour holds only the 600 ms one, while air_time
    // sums both.
    const sim::BandUse u = w.use(sim::sub_band_of(869525000));
    EXPECT_EQ(u.frames, 2u);
    EXPECT_EQ(u.air_time, ms(1000));
    EXPECT_EQ(u.busiest_hour, ms(600));
    EXPECT_EQ(u.allowance, s(360)) << "10 % of an hour";
}

TEST(DutyCycleWatch, PlacesFrequenciesInTheirSubBands)
{
    const struct {
        uint32_t freq_hz;
        std::size_t band;
    } cases[] = {
        {862999900, sim::OUTSIDE_BANDS}, {863000000, 0}, {864100000, 0}, {865000000, 1},   {867900000, 1},
        {868100000, 2},                  {868599900, 2}, {868600000, sim::OUTSIDE_BANDS}, {868700000, 3},
        {869200000, sim::OUTSIDE_BANDS}, {869300000, sim::OUTSIDE_BANDS}, {869525000, 4},
        {869650000, sim::OUTSIDE_BANDS}, {869700000, 5}, {869999900, 5}, {870000000, sim::OUTSIDE_BANDS},
        {915000000, sim::OUTSIDE_BANDS},
    };
    // Each band includes its lower edge and excludes its upper one: 868.6 MHz and 870 MHz fall
    // outside, and 868.5999 MHz falls inside.
    for (const auto& c : cases) {
        EXPECT_EQ(sim::sub_band_of(c.freq_hz), c.band) << c.freq_hz;
    }
}

}  // namespace
