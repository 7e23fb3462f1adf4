// The summary's figures of the device's link, held against the air log: a
// day on the default (deployed) network, and a gateway outage long enough
// for the device to give the link up and slow down.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim_run.h"

namespace clitest {
namespace {

// One frame of the air log, the fields these tests read.
struct AirFrame {
    double start_us = 0;
    bool up = false;
    double freq_khz = 0;   // rounded: the synthesiser's 61 Hz steps put 868.1 MHz at 868 099 976 Hz
    double power_dbm = 0;
    std::string modem;
    int sf = 0;
    int bw_hz = 0;
    bool heard = false;
    std::vector<uint8_t> phy;

    uint8_t mtype() const { return phy.empty() ? 0xFF : phy[0] & 0xE0; }
    bool join_request() const { return mtype() == 0x00; }
    bool data_up() const { return mtype() == 0x40 || mtype() == 0x80; }
    bool rejoin_request() const { return mtype() == 0xC0; }
    // FOpts of a data frame: after MHDR, DevAddr, FCtrl and FCnt, FCtrl's
    // low four bits long.
    std::vector<uint8_t> fopts() const
    {
        if (phy.size() < 8) {
            return {};
        }
        const std::size_t n = phy[5] & 0x0F;
        return {phy.begin() + 8, phy.begin() + 8 + static_cast<std::ptrdiff_t>(std::min(n, phy.size() - 8))};
    }
};

std::vector<uint8_t> unhex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::vector<AirFrame> air_frames(const SimRun& r)
{
    std::vector<AirFrame> out;
    for (const std::string& l : lines(read_file(r.file("air.jsonl")))) {
        if (l.empty()) {
            continue;
        }
        AirFrame f;
        f.start_us = json_number(l, "t_start_us");
        f.up = json_field(l, "dir") == "\"up\"";
        f.freq_khz = std::round(json_number(l, "freq_hz") / 1000);
        f.power_dbm = json_number(l, "power_dbm");
        f.modem = *json_field(l, "modem");
        f.sf = f.modem == "\"lora\"" ? static_cast<int>(json_number(l, "sf")) : 0;
        f.bw_hz = f.modem == "\"lora\"" ? static_cast<int>(json_number(l, "bw_hz")) : 0;
        f.heard = json_field(l, "heard") == "true";
        const std::string phy = *json_field(l, "phy");
        f.phy = unhex(phy.substr(1, phy.size() - 2));
        out.push_back(f);
    }
    return out;
}

// The EU868 uplink rates: DR0-DR5 SF12-SF7 at 125 kHz, DR6 SF7 at 250 kHz,
// DR7 FSK; -1 for anything else.
int eu868_dr(const AirFrame& f)
{
    if (f.modem == "\"fsk\"") {
        return 7;
    }
    if (f.bw_hz == 125000 && f.sf >= 7 && f.sf <= 12) {
        return 12 - f.sf;
    }
    return f.bw_hz == 250000 && f.sf == 7 ? 6 : -1;
}

// Uplinks other than join requests, per rate, as the air log shows them.
std::array<double, 8> rates_on_the_air(const std::vector<AirFrame>& frames)
{
    std::array<double, 8> n{};
    for (const AirFrame& f : frames) {
        if (f.up && !f.join_request() && eu868_dr(f) >= 0) {
            n[static_cast<std::size_t>(eu868_dr(f))]++;
        }
    }
    return n;
}

void expect_rates_as_on_the_air(const SimRun& r, const std::vector<AirFrame>& frames)
{
    const std::string j = read_file(r.file("summary.json"));
    const std::string by_dr = *json_field(j, "uplinks_by_dr");
    const std::array<double, 8> air = rates_on_the_air(frames);
    double total = 0;
    for (std::size_t dr = 0; dr < air.size(); ++dr) {
        EXPECT_EQ(json_number(by_dr, "DR" + std::to_string(dr)), air[dr]) << "DR" << dr;
        total += air[dr];
    }
    EXPECT_EQ(json_number(by_dr, "another"), 0);
    EXPECT_EQ(total, json_number(j, "uplinks")) << "the same frames as the uplinks line";
}

int heard_count(const std::vector<AirFrame>& frames, bool (AirFrame::*kind)() const)
{
    int n = 0;
    for (const AirFrame& f : frames) {
        n += f.up && f.heard && (f.*kind)();
    }
    return n;
}

// The link budget of the default network, by hand: the default path loss
// of 94 dB brings the device's 14 to 16 dBm on the air to some -78 dBm. The
// gateway's noise in 125 kHz is -174 + 10 log10(125 000) + 3 (its noise
// figure) = -120.03 dBm, so the SNR is some 42 dB, even at ADR's least
// power (12 dB less); but the concentrator reports at most +10 dB. SF7
// needs -7.5 dB, SF12 -20 dB: the margins the network sees.
constexpr double REPORTED_SNR_DB = 10.0;
constexpr double MARGIN_AT_DR5_DB = REPORTED_SNR_DB + 7.5;
constexpr double MARGIN_AT_DR0_DB = REPORTED_SNR_DB + 20.0;

// A day takes seconds; ctest runs each test in a process of its own, so
// the day is one test and its checks are the functions below.
struct Day {
    const SimRun& run;
    const std::vector<AirFrame>& frames;
    std::string summary;
};

void expect_link_holds_and_every_report_arrives(const Day& d)
{
    EXPECT_EQ(count_lines(d.run.out, "EV_LINK_DEAD"), 0);
    EXPECT_EQ(json_number(d.summary, "link_dead"), 0);
    EXPECT_NE(d.run.out.find("\n  link dead          0 times (EV_LINK_DEAD)\n"), std::string::npos);
    EXPECT_EQ(heard_count(d.frames, &AirFrame::rejoin_request), 0);
    EXPECT_EQ(json_number(d.summary, "rejoin_requests"), 0);
    EXPECT_NE(d.run.out.find("\n  rejoin requests    0 (heard and dropped)\n"), std::string::npos);
    // A report every 120 s from the join on.
    const double expected = std::floor((86400 - json_number(d.summary, "joined_at_s")) / 120);
    EXPECT_GE(json_number(d.summary, "reports_delivered"), expected);
    EXPECT_EQ(json_number(d.summary, "reports_delivered"), json_number(d.summary, "uplinks"));
}

void expect_reports_on_each_channel_of_the_plan(const Day& d)
{
    const std::set<double> plan = {868100, 868300, 868500, 867100, 867300, 867500, 867700, 867900};
    std::set<double> used;
    for (const AirFrame& f : d.frames) {
        if (f.up && f.heard && f.data_up()) {
            used.insert(f.freq_khz);
        }
    }
    EXPECT_EQ(used, plan);
}

// The device starts at DR5 and the link is strong: nothing may slow it down.
void expect_every_uplink_at_dr5(const Day& d)
{
    expect_rates_as_on_the_air(d.run, d.frames);
    const double uplinks = json_number(d.summary, "uplinks");
    EXPECT_EQ(json_number(*json_field(d.summary, "uplinks_by_dr"), "DR5"), uplinks);
    EXPECT_NE(d.run.out.find("\n  uplink data rates  DR0 0, DR1 0, DR2 0, DR3 0, DR4 0, DR5 " +
                             std::to_string(static_cast<long long>(uplinks)) + ", DR6 0, DR7 0\n"),
              std::string::npos);
}

// With 7.5 dB to spare as the gateway reports it (+10 dB at SF7) the
// server's ADR asks for two steps of power at a time, 14 to 8 and then to
// 2 dBm, with the mask of the plan's eight channels; the device has all of
// them and must take each (LinkADRAns 0x07) in its next uplink, and ends
// 12 dB below where it started.
void expect_adr_asked_and_acknowledged(const Day& d)
{
    int acks = 0;
    std::vector<double> powers;
    for (const AirFrame& f : d.frames) {
        const std::vector<uint8_t> fopts = f.fopts();
        if (f.up && f.data_up() && fopts.size() >= 2 && fopts[0] == 0x03) {
            acks += fopts[1] == 0x07;
        }
        if (f.up && f.data_up()) {
            powers.push_back(f.power_dbm);
        }
    }
    const double requests = json_number(d.summary, "link_adr_req_sent");
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(json_number(d.summary, "link_adr_req_acked"), acks);
    EXPECT_EQ(acks, requests);
    EXPECT_EQ(json_number(d.summary, "link_adr_req_refused"), 0);
    ASSERT_FALSE(powers.empty());
    EXPECT_EQ(powers.front() - powers.back(), 12.0) << "from 14 to 2 dBm";
    EXPECT_NE(d.run.out.find("\n  LinkADRReq         2 sent, 2 acknowledged, 0 refused\n"), std::string::npos);
}

void expect_snr_margin_of_the_link_budget(const Day& d)
{
    const std::string m = *json_field(d.summary, "snr_margin_db");
    EXPECT_EQ(json_number(m, "frames"),
              heard_count(d.frames, &AirFrame::join_request) + heard_count(d.frames, &AirFrame::data_up));
    for (const char* figure : {"min", "average", "max"}) {
        EXPECT_NEAR(json_number(m, figure), MARGIN_AT_DR5_DB, 0.01) << figure << ", at any power";
    }
    EXPECT_NE(d.run.out.find("\n  SNR margin         min 17.5 dB, average 17.5 dB, max 17.5 dB over "),
              std::string::npos);
}

TEST(OneDayOnTheDefaultNetwork, LinkHoldsOnEveryChannelAtDr5WithAdrTakenAsTheSummarySays)
{
    const SimRun r = run_sim({"--duration", "1d", "--oled", "none", "--air-log", "@air.jsonl", "--summary-json",
                              "@summary.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<AirFrame> frames = air_frames(r);
    const Day d{r, frames, read_file(r.file("summary.json"))};
    const struct {
        const char* what;
        void (*check)(const Day&);
    } checks[] = {
        {"the link holds, every report arrives", expect_link_holds_and_every_report_arrives},
        {"reports on each channel of the plan", expect_reports_on_each_channel_of_the_plan},
        {"every uplink at DR5", expect_every_uplink_at_dr5},
        {"ADR asked and acknowledged", expect_adr_asked_and_acknowledged},
        {"the SNR margin", expect_snr_margin_of_the_link_budget},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.what);
        c.check(d);
    }
}

// The gateway down from the 30th minute for three hours: the device stops
// hearing the network, declares the link dead (more than once), slows down
// step by step to DR0 and sends rejoin requests, all unheard; after the
// outage its SF12 frames are heard again.
class GatewayOutage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        run_ = new SimRun(run_sim({"--duration", "4h", "--outage", "30m+3h", "--oled", "none", "--air-log",
                                   "@air.jsonl", "--summary-json", "@summary.json"}));
        frames_ = new std::vector<AirFrame>(air_frames(*run_));
    }
    static void TearDownTestSuite()
    {
        delete frames_;
        delete run_;
        frames_ = nullptr;
        run_ = nullptr;
    }
    static const SimRun& run() { return *run_; }
    static const std::vector<AirFrame>& frames() { return *frames_; }
    static std::string summary() { return read_file(run().file("summary.json")); }

private:
    static SimRun* run_;
    static std::vector<AirFrame>* frames_;
};

SimRun* GatewayOutage::run_ = nullptr;
std::vector<AirFrame>* GatewayOutage::frames_ = nullptr;

TEST_F(GatewayOutage, LinkDeadCountsTheConsolesLines)
{
    ASSERT_EQ(run().status, 0) << run().err;
    const int lines = count_lines(run().out, "EV_LINK_DEAD");
    EXPECT_GE(lines, 2);
    EXPECT_EQ(json_number(summary(), "link_dead"), lines);
    EXPECT_NE(run().out.find("\n  link dead          " + std::to_string(lines) + " times (EV_LINK_DEAD)\n"),
              std::string::npos);
}

TEST_F(GatewayOutage, DataRatesOfTheSlowedDeviceAsTheAirShowsThem)
{
    ASSERT_EQ(run().status, 0) << run().err;
    expect_rates_as_on_the_air(run(), frames());
    const std::string by_dr = *json_field(summary(), "uplinks_by_dr");
    EXPECT_GT(json_number(by_dr, "DR0"), 0);
    EXPECT_GT(json_number(by_dr, "DR5"), 0);
}

TEST_F(GatewayOutage, SnrMarginSpansTheRatesHeard)
{
    ASSERT_EQ(run().status, 0) << run().err;
    const std::string m = *json_field(summary(), "snr_margin_db");
    EXPECT_NEAR(json_number(m, "min"), MARGIN_AT_DR5_DB, 0.01) << "DR5";
    EXPECT_NEAR(json_number(m, "max"), MARGIN_AT_DR0_DB, 0.01) << "DR0 after the outage";
    EXPECT_GT(json_number(m, "average"), json_number(m, "min"));
    EXPECT_LT(json_number(m, "average"), json_number(m, "max"));
}

// The rejoin requests all fell in the outage. The same run with the outage
// ending a second before the last of them starts is the same run until
// then, and the gateway hears that one: counted, and dropped.
TEST_F(GatewayOutage, ARejoinRequestHeardIsCounted)
{
    ASSERT_EQ(run().status, 0) << run().err;
    EXPECT_EQ(json_number(summary(), "rejoin_requests"), 0);
    std::optional<double> last;
    for (const AirFrame& f : frames()) {
        if (f.up && f.rejoin_request()) {
            EXPECT_FALSE(f.heard);
            last = f.start_us;
        }
    }
    ASSERT_TRUE(last) << "no rejoin request in the outage";
    const long long end_s = static_cast<long long>(std::floor(*last / 1e6)) - 1;
    ASSERT_GT(end_s, 1800);
    const SimRun shorter = run_sim({"--duration", "4h", "--outage", "30m+" + std::to_string(end_s - 1800) + "s",
                                    "--quiet", "--air-log", "@air.jsonl", "--summary-json", "@summary.json"});
    ASSERT_EQ(shorter.status, 0) << shorter.err;
    const std::vector<AirFrame> air = air_frames(shorter);
    EXPECT_EQ(heard_count(air, &AirFrame::rejoin_request), 1);
    EXPECT_EQ(json_number(read_file(shorter.file("summary.json")), "rejoin_requests"), 1);
    EXPECT_NE(shorter.out.find("\n  rejoin requests    1 (heard and dropped)\n"), std::string::npos) << shorter.out;
}

}  // namespace
}  // namespace clitest
