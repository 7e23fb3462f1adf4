// The application's event hook and the console's number formats, driven
// directly on the board with the console and the display attached.
#include <gtest/gtest.h>

#include "board.h"
#include "debug.h"
#include "device_run.h"
#include "kelo.h"
#include "main.h"
#include "ssd1306.h"
#include "case_name.h"

// The application's own jobs and the display's reset pulse, defined with main.
void initfunc(osjob_t* j);
void reset_oled();

namespace devtest {
namespace {

constexpr sim::cycles_t SHORT_RUN = sim::sec_to_cycles(2);

// main's steps up to the display and the console, without the radio.
void board_up()
{
    HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_TIM4_Init();
    MX_SPI1_Init();
    MX_USART1_UART_Init();
    MX_I2C1_Init();
    HAL_TIM_Base_Start_IT(&htim4);
    SPI1->CR1 |= SPI_CR1_SPE;
    reset_oled();
    ssd1306_Init();
}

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
    int ev;
    uint8_t txrx_flags;
    uint8_t data_len;
    const char* console;
    const char* screen;
};

class OnEvent : public ::testing::TestWithParam<EventCase> {};

TEST_P(OnEvent, PrintsItsLinesAndShowsItsName)
{
    const EventCase& c = GetParam();
    const Outcome o = with_board([&] {
        KELO.txrxFlags = c.txrx_flags;
        KELO.dataLen = c.data_len;
        onEvent(static_cast<ev_t>(c.ev));
    });
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(console(o), c.console);
    ASSERT_FALSE(o.of("screen").empty());
    EXPECT_EQ(o.of("screen").back().text, c.screen);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OnEvent,
    ::testing::Values(
        EventCase{EV_TXCOMPLETE, TXRX_ACK, 3, "TXCOMPLETE\r\nEV_TXCOMPLETE (includes waiting for RX windows)\r\n"
                                              "Received ack\r\nReceived 3 bytes of payload\r\n", "TXCOMPLETE"},
        EventCase{EV_TXCOMPLETE, TXRX_PORT, 12, "TXCOMPLETE\r\nEV_TXCOMPLETE (includes waiting for RX windows)\r\n"
                                                "Received 12 bytes of payload\r\n", "TXCOMPLETE"},
        EventCase{EV_TXCOMPLETE, 0, 0, "TXCOMPLETE\r\nEV_TXCOMPLETE (includes waiting for RX windows)\r\n",
                  "TXCOMPLETE"},
        EventCase{EV_JOINING, 0, 0, "JOINING\r\ntry joining\r\n", "JOINING"},
        EventCase{EV_JOIN_FAILED, 0, 0, "JOIN_FAILED\r\njoin failed\r\n", "JOIN_FAILED"},
        EventCase{EV_LINK_DEAD, 0, 0, "LINK_DEAD\r\nEV_LINK_DEAD\r\n", "LINK_DEAD"},
        EventCase{EV_SCAN_FOUND, 0, 0, "SCAN_FOUND\r\nUnknown event\r\n", "SCAN_FOUND"},
        EventCase{EV_TXSTART, 0, 0, "EV_TXSTART\r\nUnknown event\r\n", "EV_TXSTART"},
        EventCase{0, 0, 0, "EV_UNKNOWN\r\nUnknown event\r\n", "EV_UNKNOWN"},
        EventCase{18, 0, 0, "EV_UNKNOWN\r\nUnknown event\r\n", "EV_UNKNOWN"},
        EventCase{-1, 0, 0, "EV_UNKNOWN\r\nUnknown event\r\n", "EV_UNKNOWN"}),
    [](const ::testing::TestParamInfo<EventCase>& info) {
        const EventCase& c = info.param;
        return test::case_name_f("Event%s%d_Flags%02X_%uBytes", c.ev < 0 ? "Minus" : "", c.ev < 0 ? -c.ev : c.ev,
                                 unsigned(c.txrx_flags), unsigned(c.data_len));
    });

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
