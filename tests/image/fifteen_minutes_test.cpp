// Fifteen simulated minutes of the flashable image on the default network:
// what a user sees at the console and the display, the join and the
// reports the network accepts, the receive windows at the ticks the host
// build's system tests require (now with the code's own time in between),
// the stack within its reserve, no fault. And the same frames as the host
// build of the same sources with the same seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "air.h"
#include "kelo.h"
#include "mcu.h"
#include "stm32f303xc.h"
#include "back_end.h"
#include "child_run.h"
#include "image_run.h"
#include "hex_text.h"

namespace imagetest {
namespace {

using devtest::BackEnd;

constexpr sim::cycles_t RUN = sim::sec_to_cycles(15 * 60);
constexpr sim::cycles_t REPORT_PERIOD = sim::sec_to_cycles(120);
// The windows after a data uplink that ended at tick T (the driver's
// txend), as the host build's system tests require them: RX1 at T + 1 s +
// 3 half-symbols of SF7 (48 ticks), RX2 at T + 2 s + 3 half-symbols of
// SF12 (1572 ticks).
constexpr uint32_t RX1_AFTER = 32000 + 48;
constexpr uint32_t RX2_AFTER = 64000 + 1572;

// The default network, but a gateway that hears the first join request
// wherever it goes (the device's join channels include 864.1-864.5 MHz,
// which a deployed 8-channel gateway does not hear), so that the reports
// start within seconds; the host build runs the same.
sim::NodeConfig config(BackEnd b)
{
    sim::NodeConfig c = devtest::on(b);
    c.gateway.plan = sim::any_plan();
    return c;
}

double us(sim::cycles_t c)
{
    return double(c) * 1e6 / double(sim::CPU_HZ);
}

class FifteenMinutes : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (devtest::image_built()) {
            run_ = std::make_unique<ImageRun>(run_image(config(BackEnd::Emulated), RUN));
        }
    }
    static void TearDownTestSuite() { run_.reset(); }
    void SetUp() override { SKIP_WITHOUT_IMAGE(BackEnd::Emulated); }
    static const ImageRun& run() { return *run_; }

    // The times of the console lines reading `text`.
    static std::vector<sim::cycles_t> lines(const std::string& text)
    {
        std::vector<sim::cycles_t> at;
        for (const auto& [when, line] : run().lines) {
            if (line == text) {
                at.push_back(when);
            }
        }
        return at;
    }

private:
    static std::unique_ptr<ImageRun> run_;
};
std::unique_ptr<ImageRun> FifteenMinutes::run_;

TEST_F(FifteenMinutes, RunsToTheEndWithoutAFault)
{
    EXPECT_EQ(run().end, sim::RunEnd::TimeUp);
    EXPECT_FALSE(run().fault) << run().fault->text();
    const sim::CoreFigures& f = run().figures;
    std::cout << "image: " << f.instructions << " instructions, CPU busy " << double(f.busy_cycles) / sim::CPU_HZ
              << " s, stack " << f.stack_high_water << " of " << f.stack_reserve << " bytes, interrupts masked "
              << us(f.longest_masked) << " us at most (released in " << f.longest_masked_in
              << "), latency " << us(f.longest_latency) << " us at most (" << f.longest_latency_of << ")\n";
}

TEST_F(FifteenMinutes, ShowsTheBannerAndTheStartUpTexts)
{
    EXPECT_EQ(run().console.rfind("\r\n============== DEBUG STARTED ==============\r\nDevEUI ", 0), 0u);
    EXPECT_NE(run().console.find("\r\nJOINING\r\ntry joining\r\n"), std::string::npos)
        << run().console.substr(0, 200);
    const std::vector<std::string> start_up = {
        "Pelago F303", "Pelago F303 / OLED init pass", "blank", "os try init", "blank",
        "LoRa init pass", "blank", "Debug init pass", "blank", "JOINING"};
    std::vector<std::string> seen = run().screens;
    seen.resize(std::min(seen.size(), start_up.size()));
    EXPECT_EQ(seen, start_up) << ::testing::PrintToString(run().screens);
    EXPECT_TRUE(run().led);
}

// Joined within seconds, then a report every 120 s (each a little late, the
// lateness carrying over, as on the host build), every one accepted by the
// network: its MIC checked under the session key, its payload decrypted.
TEST_F(FifteenMinutes, JoinsAndReportsEvery120SecondsAcceptedWithValidMics)
{
    ASSERT_EQ(lines("JOINED").size(), 1u) << run().console;
    const std::vector<sim::cycles_t> reports = lines("val = 000000A1");
    ASSERT_EQ(reports.size(), 8u) << run().console;
    EXPECT_LT(reports[0], sim::sec_to_cycles(15));
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i] - reports[i - 1], REPORT_PERIOD);
        EXPECT_LT(reports[i] - reports[i - 1], REPORT_PERIOD + sim::ms_to_cycles(500));
    }
    ASSERT_EQ(run().data_frames.size(), reports.size());
    for (const sim::DataFrameSeen& f : run().data_frames) {
        EXPECT_EQ(f.status, sim::UplinkStatus::Accepted) << sim::to_string(f.status);
    }
    ASSERT_EQ(run().uplinks.size(), reports.size());
    for (std::size_t i = 0; i < run().uplinks.size(); ++i) {
        const sim::Uplink& u = run().uplinks[i];
        EXPECT_EQ(u.fcnt, i);
        EXPECT_EQ(u.port, uint8_t{1});
        EXPECT_EQ(u.payload, (sim::Bytes{0x00, 0xA1}));
    }
}

// The host build's windows: how far into the planned tick its chip entered
// receive, in the join's windows and the first report's.
devtest::Outcome host_build_margins()
{
    return devtest::in_child([](std::vector<devtest::Fact>& facts) {
        sim::Node node(config(BackEnd::Native));
        sim::cycles_t started = 0;
        std::size_t seen = 0;
        std::vector<sim::cycles_t> margins;
        node.mcu().bus.set_observer([&](const sim::Bus::Access& a) {
            if (started == 0 && a.write && a.address == TIM4_BASE + offsetof(TIM_TypeDef, CR1) &&
                (a.value & TIM_CR1_CEN) != 0) {
                started = node.mcu().clock.now();
            }
            const auto& rx = node.radio().receptions();
            if (rx.size() > seen) {
                seen = rx.size();
                if (rx.back().single) {
                    margins.push_back(rx.back().start - (started + uint32_t(KELO.rxtime) * CYCLES_PER_TICK));
                }
            }
        });
        node.run(sim::sec_to_cycles(20));
        const auto [least, most] = std::minmax_element(margins.begin(), margins.end());
        char text[96];
        std::snprintf(text, sizeof text, "the chip entered receive %.2f to %.2f us after the start of the planned tick",
                      us(*least), us(*most));
        facts.push_back({"margin", 0, text});
    });
}

// After each data uplink the MAC plans RX1 and RX2 at the host build's
// offsets from the uplink's end, to the tick; the radio driver busy-waits
// for the planned tick, then puts the chip in receive. On the host build
// that takes no code time and the chip enters receive inside the planned
// tick, as its system tests require; on the image the opmode
// read-modify-write over SPI after the wait runs first, and the chip
// enters receive some 48 us (1.5 ticks) into the window. That is still far
// inside the window's own offset of three SF7 half-symbols (1.5 ms), which
// lets a receiver opened late still find the 8-symbol preamble of a frame
// sent on time: the join accept of this run was heard in RX1.
TEST_F(FifteenMinutes, ReceiveWindowsOpenAtTheirTicks)
{
    constexpr sim::cycles_t WINDOW_OFFSET = 48 * CYCLES_PER_TICK;
    ASSERT_FALSE(run().windows.empty());
    std::vector<sim::cycles_t> margins;
    std::map<uint32_t, std::vector<uint32_t>> after_uplink;  // txend -> windows' planned offsets
    for (const WindowOpened& w : run().windows) {
        ASSERT_GE(w.rx.start, run().cycle_of_tick(w.rxtime)) << "the chip entered receive before the planned tick";
        margins.push_back(w.rx.start - run().cycle_of_tick(w.rxtime));
        after_uplink[w.txend].push_back(w.rxtime - w.txend);
    }
    const auto [least, most] = std::minmax_element(margins.begin(), margins.end());
    std::printf("image: the chip entered receive %.2f to %.2f us after the start of the planned tick (%.2f us)\n",
                us(*least), us(*most), us(CYCLES_PER_TICK));
    const devtest::Outcome host = host_build_margins();
    ASSERT_EQ(host.error, "");
    for (const devtest::Fact& f : host.of("margin")) {
        std::printf("host build: %s\n", f.text.c_str());
    }
    EXPECT_LT(*most, WINDOW_OFFSET);
    EXPECT_LT(*most - *least, sim::us_to_cycles(1)) << "the same code runs before each window";
    // The join's windows come first; then each report's.
    ASSERT_EQ(after_uplink.size(), 1 + run().uplinks.size());
    for (auto it = std::next(after_uplink.begin()); it != after_uplink.end(); ++it) {
        EXPECT_EQ(it->second, (std::vector<uint32_t>{RX1_AFTER, RX2_AFTER})) << "after the uplink ending at "
                                                                           << it->first;
    }
    // The driver takes the uplink's end as the tick before the one its
    // transmit-done interrupt reads: which holds this test's tick count
    // to the firmware's own.
    const std::vector<sim::Transmission> frames = run().device_frames();
    ASSERT_EQ(frames.size(), after_uplink.size());
    std::size_t i = 0;
    for (const auto& entry : after_uplink) {
        EXPECT_EQ(entry.first, run().tick_at(frames[i++].end) - 1);
    }
}

// The deepest the stack went, exception frames included, stays a quarter
// of the linker's reserve away from its bottom: the margin the reserve was
// set with over what the runs measured.
TEST_F(FifteenMinutes, StackStaysWellWithinItsReserve)
{
    const sim::CoreFigures& f = run().figures;
    EXPECT_GT(f.stack_high_water, 0u);
    EXPECT_LE(f.stack_high_water, f.stack_reserve * 3 / 4)
        << f.stack_high_water << " bytes of a " << f.stack_reserve << "-byte reserve";
}

// A frame as both runs report it: direction, channel, data rate and the
// bytes on the air (which hold the kind, the counter, the port and the
// encrypted payload under the same keys).
struct Frame {
    sim::cycles_t start;
    std::string text;
};

std::vector<Frame> frames_of(const std::vector<sim::Transmission>& log, int device)
{
    std::vector<Frame> out;
    for (const sim::Transmission& t : log) {
        out.push_back({t.start, std::string(t.source == device ? "up " : "down ") + std::to_string(t.freq_hz) +
                                    " SF" + std::to_string(t.sf) + "/" + std::to_string(t.bw_hz / 1000) + " " +
                                    test::hex_text(t.payload)});
    }
    return out;
}

std::vector<std::string> uplinks_of(const std::vector<sim::Uplink>& uplinks)
{
    std::vector<std::string> out;
    for (const sim::Uplink& u : uplinks) {
        out.push_back("FCnt " + std::to_string(u.fcnt) + " port " + std::to_string(u.port.value_or(0)) + " " +
                      test::hex_text(u.payload));
    }
    return out;
}

// The host build of the same sources, with the same seed, for the same
// time: the frames and the network's decrypted uplinks come back as facts.
devtest::Outcome host_build_run()
{
    return devtest::in_child([](std::vector<devtest::Fact>& facts) {
        sim::Node node(config(BackEnd::Native));
        node.run(RUN);
        for (const Frame& f : frames_of({node.air().log().begin(), node.air().log().end()}, node.device_node())) {
            facts.push_back({"frame", f.start, f.text});
        }
        for (const std::string& u : uplinks_of(node.gateway().uplinks())) {
            facts.push_back({"uplink", 0, u});
        }
    });
}

// The same frames, in the same order: the random draws (the device's nonce
// and channel choices come from the radio's noise, the network's from the
// seed) are the same. The image's frames come later: its code takes time
// between register accesses, which the host build's does not. Start-up
// (run partly at 8 MHz before the clock set-up, then the display and
// console code) puts the join request some 30 ms behind; each report then
// adds a few milliseconds, since the report job plans the next run 120 s
// after its own, which the image's code reaches later.
TEST_F(FifteenMinutes, SendsTheSameFramesAsTheHostBuild)
{
    const devtest::Outcome host = host_build_run();
    ASSERT_EQ(host.error, "");
    const std::vector<devtest::Fact> host_frames = host.of("frame");
    const std::vector<Frame> image_frames = frames_of(run().frames, run().device_node);
    ASSERT_EQ(image_frames.size(), host_frames.size());
    double previous_ms = 0;
    for (std::size_t i = 0; i < image_frames.size(); ++i) {
        EXPECT_EQ(image_frames[i].text, host_frames[i].text) << "frame " << i;
        const double late_ms = (double(image_frames[i].start) - double(host_frames[i].at)) * 1e3 / sim::CPU_HZ;
        std::printf("frame %2zu %-5s %.3f s, the image %.1f ms later\n", i, image_frames[i].text.substr(0, 4).c_str(),
                    double(host_frames[i].at) / sim::CPU_HZ, late_ms);
        EXPECT_GT(late_ms, 0.0);
        EXPECT_LT(late_ms, i == 0 ? 100.0 : previous_ms + 10.0) << "frame " << i;
        EXPECT_GE(late_ms, previous_ms - 1.0) << "frame " << i;
        previous_ms = late_ms;
    }
    EXPECT_EQ(uplinks_of(run().uplinks), host.texts("uplink"));
}

}  // namespace
}  // namespace imagetest
