// Ten simulated minutes against the normal network, every output asked
// for: what the console shows, what the summary says, and that the air log
// and the capture describe the same frames.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "pcap_file.h"
#include "pelago_provisioning.h"
#include "sim_run.h"

namespace clitest {
namespace {

// One ten-minute run is shared by every test in the suite: SetUpTestSuite starts it once before
// the first test, and each test reads its output and files through run().
class TenMinutes : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        run_ = new SimRun(run_sim({"--duration", "10m", "--seed", "3", "--oled", "none", "--pcap", "@air.pcap",
                                   "--air-log", "@air.jsonl", "--summary-json", "@summary.json", "--session-keys",
                                   "@keys.txt"}));
    }
    static void TearDownTestSuite()
    {
        // Deleting the SimRun drops the last copy of its cleanup pointer, which removes the run's
        // directory and its files.
        delete run_;
        run_ = nullptr;
    }
    static const SimRun& run() { return *run_; }

private:
    static SimRun* run_;
};

SimRun* TenMinutes::run_ = nullptr;

TEST_F(TenMinutes, ConsoleShowsTheBannerTheJoinAndAReportEveryTwoMinutes)
{
    // Each test checks the exit status first, so a failed run reports its stderr instead of a
    // string of misleading content failures.
    ASSERT_EQ(run().status, 0) << run().err;
    const std::string& out = run().out;
    EXPECT_NE(out.find("\r\n============== DEBUG STARTED ==============\r\n"), std::string::npos);
    EXPECT_NE(out.find("JOINING\r\ntry joining\r\n"), std::string::npos);
    EXPECT_EQ(count_lines(out, "JOINED"), 1);
    // Joined within the first minute, then one report each 120 s.
    EXPECT_GE(count_lines(out, "val = 000000A1"), 4);
    EXPECT_GE(count_lines(out, "EV_TXCOMPLETE (includes waiting for RX windows)"), 4);
    // The first occurrence of JOINED must already be followed by CR LF, so the line is printed
    // whole with the console's line ending.
    EXPECT_EQ(out.find("JOINED"), out.find("JOINED\r\n"));
}

TEST_F(TenMinutes, NoKeyIsEverPrinted)
{
    ASSERT_EQ(run().status, 0) << run().err;
    // The root key as lower-case hex, plus the two session keys from the keys file; each key
    // line's prefix is 9 characters, so substr(9) keeps only the key text.
    std::vector<std::string> secrets{hex(DEVKEY, sizeof DEVKEY)};
    for (const std::string& l : lines(read_file(run().file("keys.txt")))) {
        if (l.starts_with("nwk_skey ") || l.starts_with("app_skey ")) {
            secrets.push_back(l.substr(9));
        }
    }
    // Exactly three secrets: the root key and one of each session key; a missing or repeated key
    // line fails here.
    ASSERT_EQ(secrets.size(), 3u) << "the session keys file has both session keys";
    for (std::string s : secrets) {
        for (const std::string* text : {&run().out, &run().err}) {
            std::string lower = *text;
            for (char& c : lower) {
                c = char(std::tolower(static_cast<unsigned char>(c)));
            }
            // Both the output and the key are lowered, so a key printed in upper-case hex is still
            // found.
            for (char& c : s) {
                c = char(std::tolower(static_cast<unsigned char>(c)));
            }
            EXPECT_EQ(lower.find(s), std::string::npos);
        }
    }
}

TEST_F(TenMinutes, SummaryJsonHasTheRunsFigures)
{
    ASSERT_EQ(run().status, 0) << run().err;
    const std::string j = read_file(run().file("summary.json"));
    EXPECT_DOUBLE_EQ(json_number(j, "simulated_s"), 600.0);
    EXPECT_GT(json_number(j, "wall_s"), 0.0);
    const double joined = json_number(j, "joined_at_s");
    EXPECT_GT(joined, 0.0);
    EXPECT_LT(joined, 60.0);
    EXPECT_GE(json_number(j, "join_requests"), 1.0);
    EXPECT_GE(json_number(j, "uplinks"), 4.0);
    EXPECT_GE(json_number(j, "reports_delivered"), 4.0);
    EXPECT_LE(json_number(j, "reports_delivered"), json_number(j, "uplinks"));
    EXPECT_EQ(json_number(j, "downlinks"), 0.0) << "the normal network sends no data downlinks unasked";
    EXPECT_GE(json_number(j, "wakeups"), 1.0);
    const std::string radio = json_field(j, "radio_ms").value_or("");
    double total_ms = 0;
    // The five radio states must add up to the full 600 s within 1 ms, so no time is unaccounted
    // for or counted twice.
    for (const char* state : {"sleep", "standby", "synth", "tx", "rx"}) {
        total_ms += json_number(radio, state);
    }
    EXPECT_NEAR(total_ms, 600000.0, 1.0) << "the radio is always in one of its states";
    EXPECT_GT(json_number(radio, "tx"), 0.0);
    EXPECT_GT(json_number(radio, "rx"), 0.0);
    const double per_day = json_number(j, "charge_mah_per_day");
    // Mostly asleep at 8 mA: some 190 mAh a day, far from always running.
    EXPECT_GT(per_day, 150.0);
    // The upper bound is 30 mA held for 24 hours: 30 x 24 = 720 mAh.
    EXPECT_LT(per_day, 30.0 * 24);
    EXPECT_EQ(json_field(j, "firmware_stopped"), "false");
    // The readable block says the same.
    EXPECT_NE(run().out.find("reports delivered"), std::string::npos);
}

TEST_F(TenMinutes, AirLogLinesParseAndMatchTheCapture)
{
    ASSERT_EQ(run().status, 0) << run().err;
    const std::vector<std::string> log = lines(read_file(run().file("air.jsonl")));
    const Pcap pcap = read_pcap(run().file("air.pcap"));
    ASSERT_TRUE(pcap.error.empty()) << pcap.error;
    EXPECT_EQ(pcap.linktype, 270u);
    // Both must list the same frames in the same order, so log line i is compared with capture
    // record i.
    ASSERT_EQ(log.size(), pcap.records.size());
    ASSERT_GE(log.size(), 6u) << "join request, accept and at least four reports";

    double last_start = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const std::string& l = log[i];
        const PcapRecord& rec = pcap.records[i];
        SCOPED_TRACE(l);
        ASSERT_TRUE(l.starts_with("{") && l.ends_with("}"));
        const double start = json_number(l, "t_start_us");
        EXPECT_GE(start, last_start) << "in order of start";
        EXPECT_GT(json_number(l, "t_end_us"), start);
        last_start = start;
        const std::string dir = json_field(l, "dir").value_or("");
        ASSERT_TRUE(dir == "\"up\"" || dir == "\"down\"");
        EXPECT_EQ(json_field(l, "modem"), "\"lora\"");
        EXPECT_EQ(json_field(l, "iq_inverted"), dir == "\"down\"" ? "true" : "false");
        EXPECT_EQ(json_field(l, "cr"), "\"4/5\"");
        EXPECT_EQ(json_number(l, "bw_hz"), 125000.0);
        EXPECT_GE(json_number(l, "sf"), 7.0);
        EXPECT_LE(json_number(l, "sf"), 12.0);
        EXPECT_TRUE(json_field(l, "power_dbm").has_value());

        // The capture's record of the same frame: the simulated start as
        // its time stamp, the LoRaTap header, then the same bytes.
        EXPECT_EQ(uint64_t(rec.ts_sec) * 1000000 + rec.ts_usec, uint64_t(start));
        ASSERT_GE(rec.data.size(), 15u);
        EXPECT_EQ(rec.data[0], 0) << "LoRaTap version";
        // Bytes 2 and 3 hold the header length, high byte first; 15 also fixes where the payload
        // starts, the offset used below.
        EXPECT_EQ(rec.data[2] << 8 | rec.data[3], 15) << "LoRaTap header length";
        // The frequency is four bytes, high byte first, assembled by hand so the check does not
        // depend on host byte order.
        const uint32_t freq = uint32_t(rec.data[4]) << 24 | rec.data[5] << 16 | rec.data[6] << 8 | rec.data[7];
        EXPECT_EQ(freq, json_number(l, "freq_hz"));
        EXPECT_EQ(rec.data[8], 1) << "125 kHz";
        EXPECT_EQ(rec.data[9], json_number(l, "sf"));
        EXPECT_EQ(rec.data[14], 0x34) << "LoRaWAN public sync word";
        const std::string phy = json_field(l, "phy").value_or("");
        // The payload after the 15-byte header, as lower-case hex in quotes, must match the log's
        // phy field text exactly.
        EXPECT_EQ("\"" + hex(rec.data.data() + 15, rec.data.size() - 15) + "\"", phy);
    }
}

// The summary's duty-cycle watch against the air log: ten minutes fit in
// one hour, so each band's busiest hour is all the device sent in it.
TEST_F(TenMinutes, DutyCycleSummaryAddsUpTheDevicesFramesPerSubBand)
{
    ASSERT_EQ(run().status, 0) << run().err;
    struct Band {
        const char* name;
        double low_mhz;
        double high_mhz;
        double allowance_s;
    };
    const Band bands[] = {
        {"863.0-865.0 MHz", 863.0, 865.0, 3.6},  {"865.0-868.0 MHz", 865.0, 868.0, 36.0},
        {"868.0-868.6 MHz", 868.0, 868.6, 36.0}, {"868.7-869.2 MHz", 868.7, 869.2, 3.6},
        {"869.4-869.65 MHz", 869.4, 869.65, 360.0}, {"869.7-870.0 MHz", 869.7, 870.0, 36.0},
    };
    // Per band name: the count of uplink frames and their summed air time in seconds; std::map
    // creates a zero entry on first use.
    std::map<std::string, std::pair<int, double>> sent;   // frames, seconds
    for (const std::string& l : lines(read_file(run().file("air.jsonl")))) {
        if (l.empty() || json_field(l, "dir") != "\"up\"") {
            continue;
        }
        const double mhz = json_number(l, "freq_hz") / 1e6;
        for (const Band& b : bands) {
            // Bands are half-open, [low, high); gaps such as 868.6 to 868.7 MHz belong to no band,
            // and a frame there is counted nowhere.
            if (mhz >= b.low_mhz && mhz < b.high_mhz) {
                sent[b.name].first++;
                sent[b.name].second += (json_number(l, "t_end_us") - json_number(l, "t_start_us")) / 1e6;
            }
        }
    }
    ASSERT_FALSE(sent.empty());
    const std::string j = read_file(run().file("summary.json"));
    const std::string listed = json_field(j, "duty_cycle").value_or("");
    for (const Band& b : bands) {
        SCOPED_TRACE(b.name);
        // Each band's entry is found by its opening text; the summary must list a band exactly
        // when the log has uplinks in it.
        const std::size_t at = listed.find(std::string("{\"band\":\"") + b.name + "\"");
        ASSERT_EQ(at != std::string::npos, sent.count(b.name) == 1) << listed;
        if (at == std::string::npos) {
            continue;
        }
        // Cuts out one flat entry up to its first closing brace, so json_number finds this band's
        // own fields rather than another's.
        const std::string entry = listed.substr(at, listed.find('}', at) - at + 1);
        EXPECT_EQ(json_number(entry, "frames"), sent[b.name].first);
        // With all 600 s inside a single hour, the busiest hour is the sum of every uplink's air
        // time; e.g. four 0.05 s frames give 0.2 s.
        EXPECT_NEAR(json_number(entry, "busiest_hour_s"), sent[b.name].second, 1e-5);
        EXPECT_EQ(json_number(entry, "allowance_s"), b.allowance_s);
        EXPECT_EQ(json_field(entry, "exceeded"), "false");
        EXPECT_NE(run().out.find("    " + std::string(b.name)), std::string::npos) << "and in the text";
    }
    EXPECT_EQ(json_field(j, "duty_cycle_exceeded"), "false");
}

}  // namespace
}  // namespace clitest
