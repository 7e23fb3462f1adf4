// The summary's energy figures for one report cycle against the cycle worked
// out by hand (report_cycle_by_hand.h). Two runs on the normal network that
// differ by 120 s hold exactly one more report cycle (the report at about
// 368 s, its two receive windows, the sleep around them), so the
// difference of their summaries is that cycle.
#include <gtest/gtest.h>

#include <string>

#include "report_cycle_by_hand.h"
#include "sim_run.h"

namespace clitest {
namespace {

struct Figures {
    double tx_ms, rx_ms, cpu_sleep_s, simulated_s, wakeups_in_sleep, charge_mah;
};

Figures figures_of(const SimRun& r)
{
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string json = read_file(r.file("summary.json"));
    const std::string radio = json_field(json, "radio_ms").value_or("{}");
    return {json_number(radio, "tx"),          json_number(radio, "rx"),
            json_number(json, "cpu_sleep_s"),  json_number(json, "simulated_s"),
            json_number(json, "wakeups_in_sleep"), json_number(json, "charge_mah")};
}

TEST(Energy, OneReportCycleMatchesTheHandCalculation)
{
    const Figures a = figures_of(run_sim({"--duration", "300s", "--quiet", "--summary-json", "@summary.json"}));
    const SimRun longer = run_sim(args_for_hand_calculation("420s"));
    const Figures b = figures_of(longer);
    ASSERT_DOUBLE_EQ(b.simulated_s - a.simulated_s, 120.0);
    const CycleByHand hand = report_cycle_by_hand(longer, 300.0, 420.0);
    ASSERT_GT(hand.charge_mah, 0.0);
    SCOPED_TRACE(hand.uplink);

    // The radio's times: the frame's air time and two empty windows.
    EXPECT_NEAR(b.tx_ms - a.tx_ms, hand.tx_ms, 0.001);
    EXPECT_NEAR(b.rx_ms - a.rx_ms, hand.rx_ms, 0.001);
    // The core: awake for the cycle's work, asleep for the rest with SysTick
    // folded into the sleep once a millisecond.
    const double asleep = b.cpu_sleep_s - a.cpu_sleep_s;
    EXPECT_NEAR(120.0 - asleep, hand.awake_s, hand.awake_tolerance_s);
    EXPECT_NEAR(b.wakeups_in_sleep - a.wakeups_in_sleep, 1000.0 * asleep, 0.005 * 1000.0 * asleep);

    EXPECT_NEAR(b.charge_mah - a.charge_mah, hand.charge_mah, hand.charge_tolerance_mah);
}

}  // namespace
}  // namespace clitest
