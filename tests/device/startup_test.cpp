// The device from power-up: the firmware's own main on the node, next to
// the simulated network, as a user at the console and the display sees it;
// on both back ends, the host build and the flashable image.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include "back_end.h"
#include "device_run.h"
#include "pelago_provisioning.h"

namespace devtest {
namespace {

constexpr sim::cycles_t REPORT_PERIOD = sim::sec_to_cycles(120);

// The names of `screens` in order, the unrecognised ones left out.
std::vector<std::string> recognised(const Outcome& o)
{
    std::vector<std::string> out;
    for (const std::string& s : o.texts("screen")) {
        if (s != "?") {
            out.push_back(s);
        }
    }
    return out;
}

sim::cycles_t first_line_at(const Outcome& o, const std::string& text)
{
    for (const Fact& f : o.of("line")) {
        if (f.text == text) {
            return f.at;
        }
    }
    return sim::NEVER;
}

std::string back_end_name(const ::testing::TestParamInfo<BackEnd>& info)
{
    return name(info.param);
}

// Five minutes on the default network, once per back end for the tests of
// the suite.
class NormalRun : public ::testing::TestWithParam<BackEnd> {
protected:
    void SetUp() override { SKIP_WITHOUT_IMAGE(GetParam()); }
    static void TearDownTestSuite()
    {
        for (auto& run : runs_) {
            run.reset();
        }
    }
    const Outcome& run()
    {
        std::unique_ptr<Outcome>& outcome = runs_[static_cast<std::size_t>(GetParam())];
        if (!outcome) {
            const BackEnd b = GetParam();
            outcome = std::make_unique<Outcome>(in_child([b](std::vector<Fact>& facts) {
                // The first join request must be heard wherever it goes:
                // the device's join channels include 864.1-864.5 MHz, which
                // a deployed 8-channel gateway does not hear.
                sim::NodeConfig config = on(b);
                config.gateway.plan = sim::any_plan();
                run_recorded(config, sim::sec_to_cycles(300), facts);
            }));
        }
        return *outcome;
    }

private:
    static std::array<std::unique_ptr<Outcome>, 2> runs_;
};
std::array<std::unique_ptr<Outcome>, 2> NormalRun::runs_;

INSTANTIATE_TEST_SUITE_P(BothBackEnds, NormalRun, ::testing::Values(BackEnd::Native, BackEnd::Emulated),
                         back_end_name);

TEST_P(NormalRun, ShowsTheStartUpTextsInOrder)
{
    ASSERT_EQ(run().error, "");
    // Each screen cleared before the next text; the title stays with the
    // first status line. Half-drawn pictures in between are left out.
    const std::vector<std::string> start_up = {
        "Pelago F303", "Pelago F303 / OLED init pass", "blank", "os try init", "blank",
        "LoRa init pass", "blank", "Debug init pass", "blank", "JOINING"};
    std::vector<std::string> seen = recognised(run());
    seen.resize(std::min(seen.size(), start_up.size()));
    EXPECT_EQ(seen, start_up) << ::testing::PrintToString(run().texts("screen"));
}

// An EUI as a user registers it: most significant byte first (the build
// holds it as it travels, least significant first).
std::string printed_eui(const uint8_t (&eui)[8])
{
    std::string text;
    for (int i = 7; i >= 0; --i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", eui[i]);
        text += digits;
    }
    return text;
}

// The banner, then the device's identity (never its key), then the join.
TEST_P(NormalRun, PrintsTheBannerAndTheDevicesEuisOnlyAfterTheRadioIsUp)
{
    ASSERT_EQ(run().error, "");
    const std::string console = run().of("console").at(0).text;
    const std::string start = "\r\n============== DEBUG STARTED ==============\r\nDevEUI " + printed_eui(DEVEUI) +
                              "\r\nAppEUI " + printed_eui(APPEUI) + "\r\nJOINING\r\ntry joining\r\n";
    EXPECT_EQ(console.rfind(start, 0), 0u) << console.substr(0, 200);
    ASSERT_FALSE(run().of("noise").empty());
    ASSERT_FALSE(run().of("line").empty());
    EXPECT_GT(run().of("line").front().at, run().of("noise").front().at);
}

TEST_P(NormalRun, JoinsThenReportsEvery120Seconds)
{
    ASSERT_EQ(run().error, "");
    const std::string console = run().of("console").at(0).text;
    EXPECT_NE(console.find("JOINED\r\nval = 000000A1\r\n"), std::string::npos) << console;
    EXPECT_NE(console.find("TXCOMPLETE\r\nEV_TXCOMPLETE (includes waiting for RX windows)\r\n"), std::string::npos)
        << console;

    std::vector<sim::cycles_t> reports;
    for (const Fact& f : run().of("line")) {
        if (f.text == "val = 000000A1") {
            reports.push_back(f.at);
        }
    }
    ASSERT_EQ(reports.size(), 3u) << console;
    // Each report plans the next 120 s after it has queued its uplink, and
    // the uplink starts at once, its EV_TXSTART shown on the display on the
    // way: the lateness carries over, the same each time.
    const sim::cycles_t first = reports[1] - reports[0];
    EXPECT_GE(first, REPORT_PERIOD);
    EXPECT_LT(first, REPORT_PERIOD + sim::ms_to_cycles(500));
    EXPECT_NEAR(double(reports[2] - reports[1]), double(first), double(sim::ms_to_cycles(5)));
    EXPECT_EQ(run().texts("uplink"), (std::vector<std::string>{"1 00A1", "1 00A1", "1 00A1"}));
    EXPECT_EQ(run().texts("end"), std::vector<std::string>{"TimeUp"});
}

TEST_P(NormalRun, LedGoesOnWithTheJoinAndStaysOn)
{
    ASSERT_EQ(run().error, "");
    const sim::cycles_t joined = first_line_at(run(), "JOINED");
    const sim::cycles_t report = first_line_at(run(), "val = 000000A1");
    ASSERT_NE(joined, sim::NEVER);
    std::vector<Fact> on;
    for (const Fact& f : run().of("led")) {
        if (f.text == "1") {
            on.push_back(f);
        } else {
            EXPECT_TRUE(on.empty()) << "the LED went off again at cycle " << f.at;
        }
    }
    ASSERT_EQ(on.size(), 1u);
    EXPECT_GT(on[0].at, joined);
    EXPECT_LT(on[0].at, report);
}

// The console prints numbers as runs of hex digits: no run of four or more
// key bytes, in either order, may ever appear.
TEST_P(NormalRun, NeverPrintsTheRootKey)
{
    ASSERT_EQ(run().error, "");
    const std::string console = run().of("console").at(0).text;
    char digits[3];
    for (std::size_t at = 0; at + 4 <= sizeof DEVKEY; ++at) {
        std::string forward;
        std::string backward;
        for (std::size_t i = 0; i < 4; ++i) {
            std::snprintf(digits, sizeof digits, "%02X", DEVKEY[at + i]);
            forward += digits;
            std::snprintf(digits, sizeof digits, "%02X", DEVKEY[at + 3 - i]);
            backward += digits;
        }
        EXPECT_EQ(console.find(forward), std::string::npos) << "key bytes from " << at;
        EXPECT_EQ(console.find(backward), std::string::npos) << "key bytes from " << at;
    }
}

class WrongRadio : public ::testing::TestWithParam<BackEnd> {
protected:
    void SetUp() override { SKIP_WITHOUT_IMAGE(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(BothBackEnds, WrongRadio, ::testing::Values(BackEnd::Native, BackEnd::Emulated),
                         back_end_name);

TEST_P(WrongRadio, StopsForGoodWithOsTryInitAndASilentConsole)
{
    sim::NodeConfig config = on(GetParam());
    config.radio_version = 0x22;
    const Outcome o = in_child([&](std::vector<Fact>& facts) {
        run_recorded(config, sim::sec_to_cycles(10), facts);
    });
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.texts("end"), std::vector<std::string>{"FirmwareStopped"});
    EXPECT_EQ(o.of("console").at(0).text, "");
    ASSERT_FALSE(o.of("screen").empty());
    EXPECT_EQ(o.of("screen").back().text, "os try init");
    EXPECT_TRUE(o.of("uplink").empty());
}

}  // namespace
}  // namespace devtest
