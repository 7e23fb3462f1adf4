// The simulated air: frame timing by the datasheet formulas, the events
// receivers get, the preamble lock rule and the collision rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "air.h"
#include "clock.h"
#include "lora_timing.h"

namespace {

using sim::cycles_t;

constexpr cycles_t TICK = 2250;  // 31.25 us at 72 MHz

// Builds a LoRa frame on 868.1 MHz carrying `length` bytes of 0x42; low-data-rate optimisation is
// on for SF11 and SF12 only, and every other field keeps its default.
sim::Transmission lora_frame(int source, cycles_t start, int sf, std::size_t length)
{
    sim::Transmission f;
    f.source = source;
    f.start = start;
    f.freq_hz = 868'100'000;
    f.sf = sf;
    f.low_data_rate = sf >= 11;
    f.payload.assign(length, 0x42);
    return f;
}

// Logs each start and end it is told of with the frame's id, so the order of events compares as
// strings.
struct Recorder : sim::AirListener {
    void frame_started(const sim::Transmission& f) override { events.push_back("start " + std::to_string(f.id)); }
    void frame_ended(const sim::Transmission& f) override { events.push_back("end " + std::to_string(f.id)); }
    std::vector<std::string> events;
};

TEST(AirTimeTest, MatchesTheDatasheetFormula)
{
    struct Case {
        const char* what;
        sim::Transmission frame;
        cycles_t cycles;
    };
    // Only lora and the payload are set; the FSK case uses the remaining defaults.
    sim::Transmission fsk;
    fsk.lora = false;
    fsk.payload.assign(23, 0);
    sim::Transmission implicit = lora_frame(0, 0, 7, 17);
    implicit.implicit_header = true;
    implicit.crc = false;
    const Case cases[] = {
        // 60.25 symbols of 1.024 ms: 1974.3 ticks.
        {"23 bytes SF7", lora_frame(0, 0, 7, 23), 4'442'112},
        // 45.25 symbols: 1482.75 ticks.
        {"13 bytes SF7", lora_frame(0, 0, 7, 13), 3'336'192},
        // 45.25 symbols of 32.768 ms with low-data-rate optimisation: 47448.06
        // ticks (an integer approximation of 2^12/125 kHz in ticks gives 47451).
        {"23 bytes SF12", lora_frame(0, 0, 12, 23), 106'758'144},
        // 34 bytes at 50 kbit/s: 174.08 ticks.
        {"23 bytes FSK", fsk, 391'680},
        // 8 + 5 x 5 payload symbols plus 12.25: 45.25 symbols.
        {"17 bytes SF7 implicit, no CRC", implicit, 3'336'192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sim::air_time_cycles(c.frame), c.cycles);
    }
    // Rounded to the nearest tick: 4 442 112 / 2250 = 1974.27, and adding half a tick before
    // dividing gives 1974.
    EXPECT_EQ((sim::air_time_cycles(lora_frame(0, 0, 7, 23)) + TICK / 2) / TICK, 1974u);
}

TEST(AirTest, ReceiversHearStartsAndEndsAtTheirTimesAndTheLogKeepsEveryFrame)
{
    sim::Clock clock;
    sim::Air air(clock);
    Recorder rec;
    air.attach(&rec);
    // The sender is attached with no listener, so it is told nothing itself.
    const int sender = air.attach(nullptr);
    const uint64_t a = air.transmit(lora_frame(sender, 1000, 7, 5));
    const cycles_t a_end = air.frame(a).end;
    // B starts exactly when A ends: no overlap, A's end is told first.
    const uint64_t b = air.inject(lora_frame(sender, a_end, 7, 5));
    clock.advance_to(999);
    EXPECT_TRUE(rec.events.empty());
    // Ids count from 1, so A shows as "start 1".
    clock.advance_to(1000);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"start 1"}));
    clock.advance_to(a_end);
    // At a_end both A's end and B's start are delivered, A's first.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"start 1", "end 1", "start 2"}));
    // A overlapped nothing, so it survives at receiver 0.
    EXPECT_TRUE(air.survives(air.frame(a), 0));
    // At a_end only B is on the air: a frame no longer counts at its own end time.
    EXPECT_EQ(air.on_air(a_end).size(), 1u);

    // Cutting B ends it early: its end event comes at a_end + 10 instead of after its full air
    // time, and the frame keeps the cut mark.
    air.cut(b, a_end + 10);
    clock.advance_to(a_end + 10);
    EXPECT_EQ(rec.events.back(), "end 2");
    EXPECT_TRUE(air.frame(b).cut);
    // The log still holds both frames after they ended.
    EXPECT_EQ(air.log().size(), 2u);
    EXPECT_THROW(air.inject(lora_frame(sender, 5, 7, 5)), std::invalid_argument);
}

TEST(AirTest, LinkGivesPowerAndSnrFromPathLossAndNoise)
{
    sim::Clock clock;
    sim::Air air(clock);
    const int node = air.attach(nullptr);
    const int far = air.attach(nullptr);
    // The frame goes out at the default power, 14 dBm, so 14 - 130 = -116 dBm.
    air.set_path_loss(far, node, 130.0);
    sim::Transmission f = lora_frame(far, 0, 7, 1);
    EXPECT_DOUBLE_EQ(air.rx_power_dbm(f, node), -116.0);
    f.source = node;
    EXPECT_DOUBLE_EQ(air.rx_power_dbm(f, far), -116.0) << "path loss works both ways";
    // Node 7 was never given a path loss, so the default link applies: -80 dBm, 94 dB below 14
    // dBm.
    EXPECT_DOUBLE_EQ(air.rx_power_dbm(f, 7), -80.0) << "default link";
    // -117.03 dBm is 6 dB above the thermal floor of -174 dBm/Hz over 125 kHz (-123.03 dBm); the
    // SNR is then -80 - (-117.03) = 37.03 dB.
    EXPECT_NEAR(air.noise_floor_dbm(125'000), -117.03, 0.01);
    EXPECT_NEAR(air.snr_db(f, 7), 37.03, 0.01);
}

TEST(AirTest, OverlappingFramesOnOneChannelSurviveOnlyWithSixDbOfCapture)
{
    struct Case {
        const char* what;
        double second_power;
        int second_sf;
        uint32_t second_freq;
        cycles_t second_offset;  // from the first frame's start
        bool first_survives;
        bool second_survives;
    };
    // The first frame goes out at the default 14 dBm, so 20.0 is exactly 6 dB above it and 19.9
    // falls just short; frames on another spreading factor or channel, or after the first has
    // ended, do not interfere.
    const Case cases[] = {
        {"6 dB stronger captures", 20.0, 7, 868'100'000, 5000, false, true},
        {"5.9 dB stronger: both lost", 19.9, 7, 868'100'000, 5000, false, false},
        {"equal power: both lost", 14.0, 7, 868'100'000, 5000, false, false},
        {"6 dB weaker is lost alone", 8.0, 7, 868'100'000, 5000, true, false},
        {"other spreading factor", 14.0, 9, 868'100'000, 5000, true, true},
        {"other channel", 14.0, 7, 868'300'000, 5000, true, true},
        {"after the first ends", 14.0, 7, 868'100'000, 10'000'000, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Clock clock;
        sim::Air air(clock);
        const int rx = air.attach(nullptr);
        const int a = air.attach(nullptr);
        const int b = air.attach(nullptr);
        // The first frame, 20 bytes at SF7, ends well before 10 000 000 cycles, so the last case
        // has no overlap.
        const uint64_t first = air.transmit(lora_frame(a, 100, 7, 20));
        sim::Transmission second = lora_frame(b, 100 + c.second_offset, c.second_sf, 20);
        second.power_dbm = c.second_power;
        second.freq_hz = c.second_freq;
        const uint64_t other = air.transmit(second);
        EXPECT_EQ(air.survives(air.frame(first), rx), c.first_survives);
        EXPECT_EQ(air.survives(air.frame(other), rx), c.second_survives);
    }
}

TEST(LockRuleTest, TheReceiverMustHearTheLastPreambleSymbols)
{
    const sim::Transmission f = lora_frame(0, 1'000'000, 7, 10);
    // 2^7 / 125 kHz gives 1.024 ms a symbol at SF7.
    const cycles_t symbol = sim::lora_symbol_cycles(7, 125'000);
    // The last LORA_LOCK_SYMBOLS preamble symbols must be heard, so the latest receiver start is
    // that many symbols before the preamble's end; one cycle later fails.
    const cycles_t edge = f.start + (8 - sim::LORA_LOCK_SYMBOLS) * symbol;
    EXPECT_EQ(sim::preamble_end(f), f.start + 8 * symbol);
    EXPECT_TRUE(sim::catches_preamble(f, 0, sim::LORA_LOCK_SYMBOLS));
    EXPECT_TRUE(sim::catches_preamble(f, edge, sim::LORA_LOCK_SYMBOLS));
    EXPECT_FALSE(sim::catches_preamble(f, edge + 1, sim::LORA_LOCK_SYMBOLS));
    // A preamble shorter than the detector needs is caught only from its start.
    sim::Transmission short_preamble = f;
    // With only two symbols the latest start would fall before the frame, so catching it needs a
    // receiver started by f.start, and one cycle later misses.
    short_preamble.preamble_symbols = 2;
    EXPECT_TRUE(sim::catches_preamble(short_preamble, f.start, sim::LORA_LOCK_SYMBOLS));
    EXPECT_FALSE(sim::catches_preamble(short_preamble, f.start + 1, sim::LORA_LOCK_SYMBOLS));
}

} // namespace
