// The charge of one report cycle worked out by hand, from datasheet currents
// and times that come from the air, the console and the device's known
// work, never from the simulator's energy figures:
//   - the transmission: its air time by the LoRa time-on-air formula of the
//     SX1276 datasheet, from the spreading factor, bandwidth and length the
//     air log shows, at the PA_BOOST current for its power;
//   - the two empty receive windows: 5 symbols each (the engine's time-out)
//     at the data rates the join accept set (decrypted here with OpenSSL);
//   - the core asleep for the cycle at its sleep current, woken by SysTick
//     1000 times a second for 2 us each;
//   - the core awake for the work of the cycle: every console character
//     (10 bit times at 115 200 baud), the two events the display shows
//     (each clears the panel and draws the name: two screen copies of 8
//     pages over I2C), and the radio driver's wait before each window opens.
#pragma once

#include <string>
#include <vector>

#include "sim_run.h"

namespace clitest {

struct CycleByHand {
    double tx_ms = 0;
    double rx_ms = 0;
    double awake_s = 0;
    double charge_mah = 0;
    // How far the core's awake time may stray from `awake_s` (the radio
    // driver's register work, AES and the I2C bus's own delays are not in
    // it), and what that is worth in charge at the running current.
    double awake_tolerance_s = 0;
    double charge_tolerance_mah = 0;
    std::string uplink;          // the frame's settings, for messages
};

// What a run needs for the hand calculation: its air log and console with
// times.
std::vector<std::string> args_for_hand_calculation(const std::string& duration);

// The report cycle between `from_s` and `to_s` of a run made with those
// arguments. Fails the test (and returns zeros) unless the span holds
// exactly one uplink, its completion and no downlink.
CycleByHand report_cycle_by_hand(const SimRun& run, double from_s, double to_s);

// The LoRa time on air in ms: SX1276 datasheet, section 4.1.1.7.
double lora_air_time_ms(int sf, int bw_hz, int payload_bytes, bool crc, bool low_data_rate_optimise);

}  // namespace clitest
