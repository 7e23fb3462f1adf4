// The node's own firmware through the gateway's bridge to pelago-ns, two
// processes on the loopback interface in real time: the join, reports with
// good MICs, and downlinks that reach the application in RX1 and in RX2. A
// couple of minutes of wall time, most of it waiting for the device's
// second report (it reports every 120 s).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_run.h"

namespace {

using clitest::count_lines;
using clitest::read_file;

// pelago-ns in the background, its output in a file; stopped (SIGTERM, its
// summary printed) when the test is done with it.
class NetworkServer {
public:
    explicit NetworkServer(const std::vector<std::string>& args)
    {
        char tmpl[] = "/tmp/pelago-ns-test-XXXXXX";
        out_path_ = mkdtemp(tmpl) + std::string("/out");
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            std::vector<std::string> argv{PELAGO_NS_EXE, "--listen", "127.0.0.1:0", "--duration", "10m"};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char*> c;
            for (std::string& a : argv) {
                c.push_back(a.data());
            }
            c.push_back(nullptr);
            execv(c[0], c.data());
            _exit(127);
        }
    }

    ~NetworkServer()
    {
        stop();
        std::filesystem::remove_all(std::filesystem::path(out_path_).parent_path());
    }

    // Where it listens, from its first line: "listening on HOST:PORT for ...".
    std::string address()
    {
        const std::string head = "listening on ";
        for (int i = 0; i < 100; ++i) {
            const std::string out = read_file(out_path_);
            const std::size_t at = out.find(head);
            const std::size_t end = at == std::string::npos ? at : out.find(" for", at);
            if (end != std::string::npos) {
                return out.substr(at + head.size(), end - at - head.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }

    // Its whole output, summary included.
    std::string stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        return read_file(out_path_);
    }

private:
    pid_t pid_ = -1;
    std::string out_path_;
};

// Lines holding every one of `parts`, in order.
int lines_with(const std::string& text, const std::vector<std::string>& parts)
{
    int n = 0;
    for (const std::string& line : clitest::lines(text)) {
        std::size_t at = 0;
        bool all = true;
        for (const std::string& p : parts) {
            at = line.find(p, at);
            if (at == std::string::npos) {
                all = false;
                break;
            }
            at += p.size();
        }
        n += all;
    }
    return n;
}

// The air log's downlinks: start and frequency.
struct AirFrame {
    double start_us = 0;
    double end_us = 0;
    uint32_t freq_hz = 0;
    std::string phy;
};

std::vector<AirFrame> frames(const std::string& air_log, const std::string& dir)
{
    std::vector<AirFrame> out;
    std::istringstream in(air_log);
    for (std::string line; std::getline(in, line);) {
        if (clitest::json_field(line, "dir").value_or("") != "\"" + dir + "\"") {
            continue;
        }
        AirFrame f;
        f.start_us = clitest::json_number(line, "t_start_us");
        f.end_us = clitest::json_number(line, "t_end_us");
        f.freq_hz = static_cast<uint32_t>(clitest::json_number(line, "freq_hz"));
        f.phy = clitest::json_field(line, "phy").value_or("");
        out.push_back(f);
    }
    return out;
}

// Seed 2, and a gateway that hears every channel: the device's first join
// request is heard wherever it goes, so the join takes seconds, not a
// minute, whatever channel the device draws first.
constexpr const char* SEED = "2";

TEST(Loopback, TheFirmwareJoinsOurServerThroughTheBridgeAndGetsItsDownlinksInBothWindows)
{
    NetworkServer ns({"--downlink", "2:CAFE", "--downlink", "3:BEEF:rx2"});
    const std::string server = ns.address();
    ASSERT_FALSE(server.empty()) << ns.stop();
    const clitest::SimRun run =
        clitest::run_sim({"--seed", SEED, "--gateway-plan", "any", "--gateway-bridge", server, "--duration", "140s",
                          "--oled", "none", "--air-log", "@air.jsonl"});
    const std::string ns_out = ns.stop();
    ASSERT_EQ(run.status, 0) << run.err << run.out;

    // The device: joined, two reports, both downlinks taken.
    EXPECT_EQ(count_lines(run.out, "JOINED"), 1) << run.out;
    EXPECT_EQ(count_lines(run.out, "val = 000000A1"), 2) << run.out;
    EXPECT_EQ(count_lines(run.out, "Received 2 bytes of payload"), 2) << run.out;
    // The server: the join, both reports with good MICs, three frames sent.
    EXPECT_NE(ns_out.find("join request (DevNonce"), std::string::npos) << ns_out;
    EXPECT_EQ(std::count(ns_out.begin(), ns_out.end(), '\n') > 0, true);
    EXPECT_EQ(lines_with(ns_out, {"uplink accepted FCnt ", " unconfirmed, MIC good, at DR", ": port 1 payload 00A1"}), 2)
        << ns_out;
    EXPECT_NE(ns_out.find("uplinks            2 accepted (MIC and counter good), 0 refused"), std::string::npos)
        << ns_out;
    EXPECT_NE(ns_out.find("TX_ACK             NONE 3 TOO_LATE 0"), std::string::npos) << ns_out;

    // On the air: the accept, then RX1 of the first report on its channel
    // one second after it, RX2 of the second on 869.525 MHz two seconds
    // after it.
    const std::vector<AirFrame> ups = frames(read_file(run.file("air.jsonl")), "up");
    const std::vector<AirFrame> downs = frames(read_file(run.file("air.jsonl")), "down");
    ASSERT_EQ(downs.size(), 3u);
    ASSERT_EQ(ups.size(), 3u);
    EXPECT_NEAR(downs[0].start_us, ups[0].end_us + 5e6, 1.0);
    EXPECT_NEAR(downs[1].start_us, ups[1].end_us + 1e6, 1.0);
    EXPECT_NEAR(downs[1].freq_hz, ups[1].freq_hz, 100) << "the channel's frequency, the device a few hertz off it";
    EXPECT_NEAR(downs[2].start_us, ups[2].end_us + 2e6, 1.0);
    EXPECT_EQ(downs[2].freq_hz, 869525000u);

    // The bridge's counts in the summary.
    EXPECT_NE(run.out.find("network            gateway bridge to " + server), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("PULL_RESP          3, 3 sent on the air, 0 unreadable"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("TX_ACK             NONE 3 TOO_LATE 0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("PUSH_DATA          7 (3 frames, 4 stat reports), PUSH_ACK 7, lost 0"), std::string::npos)
        << run.out;
    // Every keep-alive answered (the last may still be on its way at the end).
    EXPECT_EQ(lines_with(run.out, {"  PULL_DATA          1", ", PULL_ACK 1", ", lost 0"}), 1) << run.out;
}

TEST(Loopback, AServerThatDoesNotAnswerIsToldAndTheRunGoesOn)
{
    // A port nothing listens on: the server is the test's own socket, closed.
    NetworkServer ns({});
    const std::string server = ns.address();
    ns.stop();
    const clitest::SimRun run =
        clitest::run_sim({"--gateway-bridge", server, "--duration", "3s", "--oled", "none", "--quiet",
                          "--summary-json", "@summary.json"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("pelago-sim: gateway bridge: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("no PULL_ACK from the server"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("PULL_DATA          1, PULL_ACK 0, lost 1"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("simulated time     3.000 s"), std::string::npos) << run.out;
    const std::string bridged = clitest::json_field(read_file(run.file("summary.json")), "gateway_bridge").value_or("");
    EXPECT_EQ(clitest::json_number(bridged, "pull_data"), 1);
    EXPECT_EQ(clitest::json_number(bridged, "pull_acks_lost"), 1);
}

TEST(Loopback, TheFlashableImageJoinsThroughTheBridgeToo)
{
    if (!std::filesystem::exists(PELAGO_IMAGE)) {
        GTEST_SKIP() << "no image at " << PELAGO_IMAGE << " (build the target preset)";
    }
    NetworkServer ns({});
    const std::string server = ns.address();
    ASSERT_FALSE(server.empty());
    const clitest::SimRun run = clitest::run_sim({"--image", PELAGO_IMAGE, "--seed", SEED, "--gateway-plan", "any",
                                                  "--gateway-bridge", server, "--duration", "12s", "--oled", "none"});
    const std::string ns_out = ns.stop();
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_EQ(count_lines(run.out, "JOINED"), 1) << run.out << ns_out;
    EXPECT_NE(ns_out.find("join requests      1, accepted 1"), std::string::npos) << ns_out;
}

TEST(Loopback, CommandLines)
{
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"--gateway-bridge", "localhost"}, "is not HOST:PORT"},
        {{"--gateway-bridge", "localhost:0"}, "the port is no number from 1 to 65535"},
        {{"--gateway-bridge", "127.0.0.1:1700", "--network", "silent"}, "--network silent is the simulated network's"},
        {{"--gateway-bridge", "127.0.0.1:1700", "--downlink", "2:CAFE"}, "--downlink is the simulated network's"},
        {{"--gateway-bridge", "127.0.0.1:1700", "--gateway-eui", "12345"}, "--gateway-eui takes 16 hex digits"},
        {{"--gateway-eui", "0250454C41474F01"}, "--gateway-eui needs --gateway-bridge"},
    };
    for (const Case& c : cases) {
        const clitest::SimRun run = clitest::run_sim(c.args);
        EXPECT_EQ(run.status, 2) << c.error;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
    std::string out;
    std::string err;
    EXPECT_EQ(clitest::run_program({PELAGO_NS_EXE, "--listen", "127.0.0.1:x"}, out, err), 2);
    EXPECT_NE(err.find("the port is no number"), std::string::npos) << err;
    EXPECT_EQ(clitest::run_program({PELAGO_NS_EXE, "--downlink", "2:CAF"}, out, err), 2);
    EXPECT_NE(err.find("--downlink takes PORT:HEX"), std::string::npos) << err;
}

}  // namespace
