// The summary's energy figures for one report cycle, worked out by hand. Two
// runs on the normal network that differ by 120 s hold exactly one more
// report cycle (the report at about 368 s, its two receive windows, the
// sleep around them), so the difference of their summaries is that cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sim_run.h"

namespace clitest {
namespace {

struct Summary {
    double tx_ms, rx_ms, standby_ms, sleep_ms, cpu_sleep_s, simulated_s, wakeups, charge_mah;
};

Summary summary_of(const std::string& duration)
{
    const SimRun r = run_sim({"--duration", duration, "--quiet", "--summary-json", "@summary.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string json = read_file(r.file("summary.json"));
    const std::string radio = json_field(json, "radio_ms").value_or("{}");
    return {json_number(radio, "tx"),           json_number(radio, "rx"),
            json_number(radio, "standby"),      json_number(radio, "sleep"),
            json_number(json, "cpu_sleep_s"),   json_number(json, "simulated_s"),
            json_number(json, "wakeups"),       json_number(json, "charge_mah")};
}

// LoRa air time: 8 preamble symbols plus 4.25, then 8 symbols and, in
// groups of 4 + CR, the payload's bits with the 16-bit CRC and the explicit
// header (no low-data-rate optimisation at SF7).
double lora_ms(int sf, int payload_bytes)
{
    const double symbol_ms = std::pow(2.0, sf) / 125.0;
    const double groups = std::ceil((8.0 * payload_bytes - 4 * sf + 28 + 16) / (4.0 * sf));
    return (8 + 4.25 + 8 + std::max(groups, 0.0) * 5) * symbol_ms;
}

TEST(Energy, OneReportCycleMatchesTheHandCalculation)
{
    const Summary a = summary_of("300s");
    const Summary b = summary_of("420s");
    ASSERT_DOUBLE_EQ(b.simulated_s - a.simulated_s, 120.0);

    // One report: a 15-byte data frame at SF7, 125 kHz: 45.25 symbols of
    // 1.024 ms.
    const double tx = b.tx_ms - a.tx_ms;
    EXPECT_NEAR(tx, lora_ms(7, 15), 0.001);
    EXPECT_NEAR(tx, 46.336, 0.001);
    // Two empty receive windows, each closed by the radio after 5 symbols:
    // RX1 at SF7 (1.024 ms), RX2 at SF12 (32.768 ms).
    const double rx = b.rx_ms - a.rx_ms;
    EXPECT_NEAR(rx, 5 * 1.024 + 5 * 32.768, 0.001);
    // The core: asleep but for the report's work (the frame, the windows,
    // the console lines and the display updates), well under a second.
    const double asleep = b.cpu_sleep_s - a.cpu_sleep_s;
    const double awake = 120.0 - asleep;
    EXPECT_GT(awake, 0.0);
    EXPECT_LT(awake, 1.0);

    // The charge of the cycle from the datasheet currents in the README:
    // radio TX 87 mA (16 dBm), RX 11.5 mA, standby 1.6 mA, sleep 0.2 uA;
    // MCU 30 mA running, 8 mA asleep, and 2 us at the running current for
    // each wake-up folded into a sleep.
    const double radio_mas = tx / 1000 * 87.0 + rx / 1000 * 11.5 + (b.standby_ms - a.standby_ms) / 1000 * 1.6 +
                             (b.sleep_ms - a.sleep_ms) / 1000 * 0.0002;
    const double mcu_mas = awake * 30.0 + asleep * 8.0 + (b.wakeups - a.wakeups) * 2e-6 * (30.0 - 8.0);
    const double by_hand_mah = (radio_mas + mcu_mas) / 3600.0;
    EXPECT_NEAR(b.charge_mah - a.charge_mah, by_hand_mah, 1e-5);
    // Most of it is the sleeping core: about 8 mA for two minutes.
    EXPECT_NEAR(b.charge_mah - a.charge_mah, 8.0 * 120 / 3600, 0.01);
}

}  // namespace
}  // namespace clitest
