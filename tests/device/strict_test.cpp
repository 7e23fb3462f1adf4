// The strict switch on the whole device: a firmware that breaks a rule of
// the simulated chips (here, the console's baud rate written while USART1 is
// enabled) ends its run there, with the rule, the register and the time as
// the run's error; with strict off the run goes on and the rule is recorded.
#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "child_run.h"
#include "debug.h"
#include "main.h"
#include "mcu.h"
#include "node.h"

namespace devtest {
namespace {

struct StrictCase {
    const char* name;
    bool strict;
    const char* error;    // what the run's error starts with after "exception in the run: "; "" none
    const char* console;  // what the console's far end got
};

class Strict : public ::testing::TestWithParam<StrictCase> {};

TEST_P(Strict, TheFirstRuleBrokenEndsAStrictRun)
{
    const StrictCase& c = GetParam();
    const Outcome o = in_child([&](std::vector<Fact>& facts) {
        sim::NodeConfig config;
        config.strict = c.strict;
        config.boot = [] {
            HAL_Init();
            SystemClock_Config();
            MX_GPIO_Init();
            MX_USART1_UART_Init();
            debug_str("before\r\n");
            USART1->BRR = 1250u;  // 57 600 baud, with UE set: ignored by the chip
            debug_str("after\r\n");
        };
        sim::Node node{config};
        node.on_console([&facts](uint8_t b, sim::cycles_t at) { facts.push_back({"byte", at, std::string(1, char(b))}); });
        node.run(sim::ms_to_cycles(100));
        facts.push_back({"violations", 0, std::to_string(node.mcu().violations.count())});
    });
    std::string console;
    for (const Fact& f : o.of("byte")) {
        console += f.text;
    }
    EXPECT_EQ(console, c.console);
    if (*c.error == '\0') {
        EXPECT_EQ(o.error, "");
        ASSERT_EQ(o.texts("violations").size(), 1u);
        EXPECT_EQ(o.texts("violations")[0], "1");
        return;
    }
    const std::string prefix = std::string("exception in the run: ") + c.error;
    EXPECT_EQ(o.error.rfind(prefix, 0), 0u) << o.error;
    EXPECT_NE(o.error.find(" s USART1 config-locked: USART1_BRR"), std::string::npos) << o.error;
}

INSTANTIATE_TEST_SUITE_P(Device, Strict,
                         ::testing::Values(StrictCase{"StrictStopsAtTheWrite", true, "0.0", "before\r\n"},
                                           StrictCase{"OffGoesOnAndRecords", false, "", "before\r\nafter\r\n"}),
                         [](const ::testing::TestParamInfo<StrictCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace devtest
