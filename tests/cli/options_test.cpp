// The command line: every bad option or value ends the program at once with
// exit status 2 and a message on stderr that names the problem; --help
// prints the usage and succeeds.
#include <gtest/gtest.h>

#include "sim_run.h"

namespace clitest {
namespace {

// Each case holds one refused command line and a piece of the stderr message it must produce; the
// piece may match anywhere in stderr.
struct BadCase {
    std::vector<std::string> args;
    const char* message;   // part of the message on stderr
};

// Every case goes through the same four checks below: status 2, the message, the prefix and an
// empty stdout.
TEST(Options, BadOptionsAndValuesExitWithStatus2AndAMessage)
{
    // Some messages show defaults and worked values. Without --duration the run lasts 600 s, so
    // --forget-session 10m is not inside it and --outage 9m+2m ends at 660 s. Given after two
    // outages, --duration 1h still applies to them, so 1h+1m ends at 3660 s, past 3600. The size
    // cases give two hex digits per byte, one byte over each limit: 243 against 242, 52 against 51
    // and 16 against 15.
    const BadCase cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"extra"}, "unknown option 'extra'"},
        {{"--duration"}, "--duration needs a value"},
        {{"--duration", "10"}, "--duration takes a whole number with a unit"},
        {{"--duration", "0s"}, "--duration takes"},
        {{"--duration", "5y"}, "--duration takes"},
        {{"--duration", "-5m"}, "--duration takes"},
        {{"--duration", "1.5h"}, "--duration takes"},
        {{"--duration", "367d"}, "at most 366d"},
        {{"--duration=", ""}, "--duration needs a value"},
        {{"--seed", "abc"}, "--seed takes an unsigned whole number"},
        {{"--seed", "-1"}, "--seed takes"},
        {{"--seed", "99999999999999999999999"}, "--seed takes"},
        {{"--oled", "color"}, "--oled takes ascii, png:DIR or none"},
        {{"--oled", "png:"}, "--oled takes"},
        {{"--network", "noisy"}, "--network takes normal, silent, lossy:P or hostile"},
        {{"--network", "lossy:1.5"}, "probability P from 0 to 1"},
        {{"--network", "lossy:x"}, "probability P"},
        {{"--network", "lossy:"}, "probability P"},
        {{"--quiet=yes"}, "unknown option '--quiet=yes'"},
        {{"--downlink", "2"}, "--downlink takes PORT:HEX"},
        {{"--downlink", "2:ABC"}, "--downlink takes"},
        {{"--downlink", "2:XY"}, "--downlink takes"},
        {{"--downlink", "224:00"}, "--downlink takes"},
        {{"--downlink", "mac:"}, "--downlink takes"},
        {{"--downlink", "mac:" + std::string(2 * 243, '0')}, "243 bytes of MAC commands, over the limit of 242 bytes"},
        {{"--downlink", "2:" + std::string(2 * 52, 'A')}, "a payload of 52 bytes, over the limit of 51 bytes"},
        {{"--downlink", "mac:06:confirmed"}, "--downlink takes"},
        {{"--downlink", "fopts:"}, "--downlink takes"},
        {{"--downlink", "fopts:00112233445566778899AABBCCDDEEFF"}, "16 bytes of MAC commands, over the limit of 15 bytes (FOpts)"},
        {{"--forget-session", "soon"}, "--forget-session takes a time"},
        {{"--forget-session", "10m"}, "--forget-session: 600 s is not inside the run"},
        {{"--no-cflist=yes"}, "unknown option '--no-cflist=yes'"},
        {{"--outage", "12h"}, "--outage takes AT+LENGTH"},
        {{"--outage", "+3h"}, "--outage takes"},
        {{"--outage", "1h+"}, "--outage takes"},
        {{"--outage", "1h+0s"}, "--outage takes"},
        {{"--outage", "1h+2x"}, "--outage takes"},
        {{"--outage", "-1h+2h"}, "--outage takes"},
        {{"--outage", "9m+2m"}, "ends after the run (--duration 600 s)"},
        {{"--outage", "1m+1m", "--outage", "1h+1m", "--duration", "1h"}, "ends after the run (--duration 3600 s)"},
        {{"--pcap", "/nonexistent-dir/x.pcap"}, "cannot write /nonexistent-dir/x.pcap (--pcap): No such file or directory"},
        {{"--pcap", "@same", "--air-log", "@same"}, "--pcap and --air-log name the same file"},
        {{"--summary-json", "@same", "--power-csv", "@./same"}, "--summary-json and --power-csv name the same file"},
        {{"--oled", "png:/proc/self"}, "cannot write pictures into /proc/self (--oled png:DIR)"},
        {{"--oled", "png:/dev/null/pictures"}, "cannot make the picture directory /dev/null/pictures"},
        {{"--image", "/tmp"}, "--image: /tmp is a directory, not an image file"},
        {{"--image=/dev/zero"}, "--image: /dev/zero is not a regular file"},
        {{"--gateway-plan", "eu868-16"}, "--gateway-plan takes eu868-8, any or a plan file: cannot read"},
        {{"--gateway-plan", "/dev/null"}, "no channel in the plan"},
        {{"--path-loss", "loud"}, "--path-loss takes a loss in dB"},
        {{"--path-loss", "0"}, "--path-loss takes"},
        {{"--path-loss", "-3"}, "--path-loss takes"},
        {{"--path-loss", "200.5"}, "at most 200"},
        {{"--path-loss", "nan"}, "--path-loss takes"},
        {{"--power-profile", "/nonexistent-dir/p.png"}, "cannot write /nonexistent-dir/p.png"},
        {{"--power-csv", "/nonexistent-dir/p.csv"}, "cannot write /nonexistent-dir/p.csv"},
        {{"--battery", "0"}, "--battery takes a capacity in mAh"},
        {{"--battery", "-2600"}, "--battery takes"},
        {{"--battery", "2600mAh"}, "--battery takes"},
        {{"--battery", "nan"}, "--battery takes"},
        {{"--battery", "2e6"}, "at most 1000000"},
    };
    // Each case runs the program once with only its own arguments.
    for (const BadCase& c : cases) {
        const SimRun r = run_sim(c.args);
        // This short label for failure messages is the first argument and, if present, the second.
        const std::string shown = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
        // Status 2 marks a bad command line, distinct from the 1 that a faulting image gives.
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << ": stderr was: " << r.err;
        // The message must begin with the program's prefix at position 0, not merely contain it.
        EXPECT_EQ(r.err.find("pelago-sim: "), 0u) << shown;
        // An empty stdout shows the program stopped before any simulation or summary.
        EXPECT_EQ(r.out, "") << shown << ": nothing runs";
    }
}

TEST(Options, HelpPrintsTheUsageAndSucceeds)
{
    // --help alone must exit with status 0 and print the usage on stdout.
    const SimRun r = run_sim({"--help"});
    EXPECT_EQ(r.status, 0);
    // This is a substring search: each name must appear somewhere in the usage text, not
    // necessarily at the start of a line.
    for (const char* option : {"--duration", "--seed", "--pcap", "--air-log", "--oled", "--network", "--realtime",
                               "--quiet", "--summary-json", "--console-time", "--session-keys", "--downlink",
                               "--outage", "--forget-session", "--no-cflist", "--gateway-plan", "--path-loss",
                               "--power-profile", "--power-csv",
                               "--battery", "--strict"}) {
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
}

}  // namespace
}  // namespace clitest
