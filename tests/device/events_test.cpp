// The application's event hook and the console's number formats, driven
// directly on the board with the console and the display attached.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "board_up.h"
#include "debug.h"
#include "device_run.h"
#include "kelo.h"
#include "main.h"
#include "ssd1306.h"

// The application's own jobs, defined with main.
void initfunc(osjob_t* j);

namespace devtest {
namespace {

constexpr sim::cycles_t SHORT_RUN = sim::sec_to_cycles(2);

// Runs `action` on the board brought up; the console and the screens come back.
Outcome with_board(std::function<void()> action, sim::cycles_t duration = SHORT_RUN)
{
    return in_child([&](std::vector<Fact>& facts) {
        sim::NodeConfig config;
        config.boot = [&] {
            board_up();
            action();
        };
        run_recorded(config, duration, facts);
    });
}

std::string console(const Outcome& o)
{
    return o.of("console").at(0).text;
}

struct EventCase {
    const char* name;
    int ev;
    uint8_t txrx_flags;
    uint8_t data_len;
    const char* console;
    const char* screen;
};

void PrintTo(const EventCase& c, std::ostream* os)
{
    *os << c.name;
}

class OnEvent : public ::testing::TestWithParam<EventCase> {};

// The engine parked as at power-up, so that what an event's handling queues
// (the first report, after EV_JOINED) waits and the run stays on the board.
TEST_P(OnEvent, PrintsItsLinesAndShowsItsName)
{
    const EventCase& c = GetParam();
    const Outcome o = with_board([&] {
        KELO_init();
        KELO.txrxFlags = c.txrx_flags;
        KELO.dataLen = c.data_len;
        onEvent(static_cast<ev_t>(c.ev));
    });
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(console(o), c.console);
    ASSERT_FALSE(o.of("screen").empty());
    EXPECT_EQ(o.of("screen").back().text, c.screen);
}

// Every event the engine reports, by value, and values outside the table.
INSTANTIATE_TEST_SUITE_P(
    Table, OnEvent,
    ::testing::Values(
        EventCase{"ScanTimeout", EV_SCAN_TIMEOUT, 0, 0, "SCAN_TIMEOUT\r\nEV_SCAN_TIMEOUT\r\n", "SCAN_TIMEOUT"},
        EventCase{"BeaconFound", EV_BEACON_FOUND, 0, 0, "BEACON_FOUND\r\nEV_BEACON_FOUND\r\n", "BEACON_FOUND"},
        EventCase{"BeaconMissed", EV_BEACON_MISSED, 0, 0, "BEACON_MISSED\r\nEV_BEACON_MISSED\r\n", "BEACON_MISSED"},
        EventCase{"BeaconTracked", EV_BEACON_TRACKED, 0, 0, "BEACON_TRACKED\r\nEV_BEACON_TRACKED\r\n",
                  "BEACON_TRACKED"},
        EventCase{"Joining", EV_JOINING, 0, 0, "JOINING\r\ntry joining\r\n", "JOINING"},
        // No line of its own: the first report, queued at once, prints its reading.
        EventCase{"Joined", EV_JOINED, 0, 0, "JOINED\r\nval = 000000A1\r\n", "JOINED"},
        EventCase{"Rfu1", EV_RFU1, 0, 0, "RFU1\r\nEV_RFU1\r\n", "RFU1"},
        EventCase{"JoinFailed", EV_JOIN_FAILED, 0, 0, "JOIN_FAILED\r\njoin failed\r\n", "JOIN_FAILED"},
        EventCase{"RejoinFailed", EV_REJOIN_FAILED, 0, 0, "REJOIN_FAILED\r\nEV_REJOIN_FAILED\r\n", "REJOIN_FAILED"},
        EventCase{"TxCompleteWithAckAndPayload", EV_TXCOMPLETE, TXRX_ACK, 3,
                  "TXCOMPLETE\r\nEV_TXCOMPLETE (includes waiting for RX windows)\r\n"
                  "Received ack\r\nReceived 3 bytes of payload\r\n",
                  "TXCOMPLETE"},
        EventCase{"TxCompleteWithPayload", EV_TXCOMPLETE, TXRX_PORT, 12,
                  "TXCOMPLETE\r\nEV_TXCOMPLETE (includes waiting for RX windows)\r\nReceived 12 bytes of payload\r\n",
                  "TXCOMPLETE"},
        EventCase{"TxComplete", EV_TXCOMPLETE, 0, 0,
                  "TXCOMPLETE\r\nEV_TXCOMPLETE (includes waiting for RX windows)\r\n", "TXCOMPLETE"},
        EventCase{"LostTsync", EV_LOST_TSYNC, 0, 0, "LOST_TSYNC\r\nEV_LOST_TSYNC\r\n", "LOST_TSYNC"},
        EventCase{"Reset", EV_RESET, 0, 0, "RESET\r\nEV_RESET\r\n", "RESET"},
        EventCase{"RxComplete", EV_RXCOMPLETE, 0, 0, "RXCOMPLETE\r\nEV_RXCOMPLETE\r\n", "RXCOMPLETE"},
        EventCase{"LinkDead", EV_LINK_DEAD, 0, 0, "LINK_DEAD\r\nEV_LINK_DEAD\r\n", "LINK_DEAD"},
        EventCase{"LinkAlive", EV_LINK_ALIVE, 0, 0, "LINK_ALIVE\r\nEV_LINK_ALIVE\r\n", "LINK_ALIVE"},
        EventCase{"ScanFound", EV_SCAN_FOUND, 0, 0, "SCAN_FOUND\r\nUnknown event\r\n", "SCAN_FOUND"},
        EventCase{"TxStart", EV_TXSTART, 0, 0, "EV_TXSTART\r\nUnknown event\r\n", "EV_TXSTART"},
        EventCase{"Zero", 0, 0, 0, "EV_UNKNOWN\r\nUnknown event\r\n", "EV_UNKNOWN"},
        EventCase{"Eighteen", 18, 0, 0, "EV_UNKNOWN\r\nUnknown event\r\n", "EV_UNKNOWN"},
        EventCase{"MinusOne", -1, 0, 0, "EV_UNKNOWN\r\nUnknown event\r\n", "EV_UNKNOWN"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FormatCase {
    const char* name;
    std::function<void()> print;
    const char* console;
};

TEST(Console, PrintsNumbersInFixedWidthUpperCaseHex)
{
    const std::vector<FormatCase> cases = {
        {"debug_val", [] { debug_val("val = ", 161); }, "val = 000000A1\r\n"},
        {"debug_hex", [] { debug_hex(0x0F); }, "0F"},
        {"debug_hex high", [] { debug_hex(0xA5); }, "A5"},
        {"debug_uint 0", [] { debug_uint(0); }, "00000000"},
        {"debug_uint order", [] { debug_uint(0x12AB34CDu); }, "12AB34CD"},
        {"debug_init", [] { debug_init(); }, "\r\n============== DEBUG STARTED ==============\r\n"},
    };
    for (const FormatCase& c : cases) {
        const Outcome o = with_board(c.print);
        ASSERT_EQ(o.error, "") << c.name;
        EXPECT_EQ(console(o), c.console) << c.name;
    }
}

TEST(Console, LedFollowsTheLowByteOnly)
{
    const Outcome o = with_board([] {
        debug_led(1);
        debug_led(256);
        debug_led(0x1FF);
        debug_led(0);
    });
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.texts("led"), (std::vector<std::string>{"1", "0", "1", "0"}));
}

// A second join moves the report job instead of adding one: with joins at
// about 6 s and at 100 s, reports run then and 120 s after the last, not
// also 120 s after the first.
TEST(Application, SecondJoinMovesTheReportJob)
{
    constexpr sim::cycles_t SECOND_JOIN = sim::sec_to_cycles(100);
    const Outcome o = in_child([&](std::vector<Fact>& facts) {
        static osjob_t initjob;
        static osjob_t rejoin;
        sim::NodeConfig config;
        config.boot = [] {
            board_up();
            os_init();
            debug_init();
            os_setCallback(&initjob, initfunc);
            os_setTimedCallback(&rejoin, os_getTime() + sec2osticks(100), [](osjob_t*) { onEvent(EV_JOINED); });
            os_runloop();
        };
        run_recorded(config, sim::sec_to_cycles(240), facts);
    });
    ASSERT_EQ(o.error, "");
    std::vector<sim::cycles_t> reports;
    for (const Fact& f : o.of("line")) {
        if (f.text == "val = 000000A1") {
            reports.push_back(f.at);
        }
    }
    ASSERT_EQ(reports.size(), 3u) << console(o);
    EXPECT_LT(reports[0], sim::sec_to_cycles(20));
    EXPECT_NEAR(double(reports[1]), double(SECOND_JOIN), double(sim::sec_to_cycles(1)));
    // 120 s after the second join's report queued its uplink.
    EXPECT_GE(reports[2] - reports[1], sim::sec_to_cycles(120));
    EXPECT_LT(reports[2] - reports[1], sim::sec_to_cycles(120) + sim::ms_to_cycles(500));
}

}  // namespace
}  // namespace devtest
