// The board set-up as main runs it: the pin map's outputs and the time base.
#include <gtest/gtest.h>

#include "back_end.h"
#include "board.h"
#include "device_run.h"
#include "emulated_core.h"
#include "main.h"
#include "mcu.h"

namespace devtest {
namespace {

struct OutputPin {
    const char* name;
    int port;   // 0 A, 1 B, 2 C
    int pin;
};

void record_pins(const std::vector<OutputPin>& pins, std::vector<Fact>& facts)
{
    sim::Mcu& mcu = sim::Mcu::current();
    for (const OutputPin& p : pins) {
        const sim::GpioPort& port = *mcu.port(p.port);
        const bool output = port.mode(p.pin) == sim::GpioPort::MODE_OUTPUT && !port.open_drain(p.pin);
        facts.push_back({"pin", 0, std::string(p.name) + (output ? " output" : " not output") +
                                       (port.level(p.pin) ? " high" : " low")});
    }
}

// The pins as main leaves them once MX_GPIO_Init is done: on the host
// build by running main's first steps; on the image, where main goes next
// (MX_TIM4_Init), the first time.
void pins_after_gpio_set_up(BackEnd b, const std::vector<OutputPin>& pins, std::vector<Fact>& facts)
{
    sim::NodeConfig config = on(b);
    if (b == BackEnd::Native) {
        config.boot = [&] {
            HAL_Init();
            SystemClock_Config();
            MX_GPIO_Init();
            record_pins(pins, facts);
        };
    }
    sim::Node node{config};
    if (b == BackEnd::Emulated) {
        sim::EmulatedCore& core = *node.core();
        core.on_reaching(core.image().function("MX_TIM4_Init").value(), [&] {
            if (facts.empty()) {
                record_pins(pins, facts);
            }
        });
    }
    node.run(sim::ms_to_cycles(10));
}

class BoardPins : public ::testing::TestWithParam<BackEnd> {
protected:
    void SetUp() override { SKIP_WITHOUT_IMAGE(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(BothBackEnds, BoardPins, ::testing::Values(BackEnd::Native, BackEnd::Emulated),
                         [](const ::testing::TestParamInfo<BackEnd>& info) { return name(info.param); });

// Every output of the pin map is a push-pull output driven low once
// MX_GPIO_Init is done: the radio held in reset and deselected until its
// driver takes over (its own pull-up on reset notwithstanding).
TEST_P(BoardPins, EveryOutputIsLowAfterGpioSetUp)
{
    const std::vector<OutputPin> pins = {
        {"LED PC13", 2, 13}, {"radio reset PA2", 0, 2}, {"radio select PA4", 0, 4},
        {"display reset PB5", 1, 5}, {"antenna TX PB12", 1, 12}, {"antenna RX PB13", 1, 13},
    };
    std::vector<std::string> expected;
    for (const OutputPin& p : pins) {
        expected.push_back(std::string(p.name) + " output low");
    }
    const BackEnd b = GetParam();
    const Outcome o = in_child([&](std::vector<Fact>& facts) { pins_after_gpio_set_up(b, pins, facts); });
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.texts("pin"), expected);
}

// 72 MHz / 2250: the board port's time base counts 32 000 a second.
TEST(Board, Tim4Counts32000PerSecond)
{
    const Outcome o = in_child([](std::vector<Fact>& facts) {
        sim::NodeConfig config;
        config.boot = [&] {
            HAL_Init();
            SystemClock_Config();
            MX_TIM4_Init();
            HAL_TIM_Base_Start_IT(&htim4);
            sim::Mcu& mcu = sim::Mcu::current();
            const uint32_t before = TIM4->CNT;
            mcu.clock.advance_by(sim::sec_to_cycles(1));
            const uint32_t after = TIM4->CNT;
            facts.push_back({"counts", 0, std::to_string((after - before) & 0xFFFFu)});
        };
        sim::Node node{config};
        node.run(sim::sec_to_cycles(2));
    });
    ASSERT_EQ(o.error, "");
    // The second read comes a register access after the first: at most one
    // count more.
    ASSERT_EQ(o.of("counts").size(), 1u);
    const int counts = std::stoi(o.of("counts")[0].text);
    EXPECT_GE(counts, 32000);
    EXPECT_LE(counts, 32001);
}

}  // namespace
}  // namespace devtest
