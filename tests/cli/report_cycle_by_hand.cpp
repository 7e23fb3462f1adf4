#include "report_cycle_by_hand.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "pelago_provisioning.h"

namespace clitest {

namespace {

// Supply currents from the datasheets, mA (docs/simulator.md).
constexpr double TX_PA_BOOST_MA = 87.0;     // SX1276 on PA_BOOST up to +17 dBm
constexpr double RX_MA = 11.5;              // SX1276 LoRa receive, 125 kHz
constexpr double RADIO_SLEEP_MA = 0.0002;   // SX1276 sleep, 0.2 uA
constexpr double MCU_RUN_MA = 30.0;         // STM32F303 at 72 MHz
constexpr double MCU_SLEEP_MA = 8.0;        // STM32F303 sleep at 72 MHz
// SysTick wakes the sleeping core every millisecond for about 2 us.
constexpr double SYSTICK_HZ = 1000.0;
constexpr double WAKEUP_S = 2e-6;

// The engine's receive time-out: 5 symbols.
constexpr int WINDOW_SYMBOLS = 5;
// The window's job runs 64 ticks of 31.25 us before the window opens, and
// the radio driver waits that out awake.
constexpr double WINDOW_LEAD_S = 64 / 32000.0;

// The console: 115 200 baud, 8N1: 10 bit times a character.
constexpr double CONSOLE_CHAR_S = 10 / 115200.0;
// The display over I2C1: HSI 8 MHz, TIMINGR 0x2000090E: PRESC 2, SCLH 9,
// SCLL 14, a bit of (2 + 1) x (9 + 1 + 14 + 1) / 8 MHz = 9.375 us. A byte is
// 9 bits (with its acknowledge), a transfer one more for START and one for
// STOP. One screen copy: 8 pages, each three one-byte commands (address,
// control byte, command) and the page's 128 data bytes (address, control
// byte, data).
constexpr double I2C_BIT_S = 3.0 * 25.0 / 8e6;
constexpr int SCREEN_BYTES = 8 * (3 * 3 + 130);
constexpr int SCREEN_TRANSFERS = 8 * 4;
constexpr double SCREEN_COPY_S = (SCREEN_BYTES * 9 + SCREEN_TRANSFERS * 2) * I2C_BIT_S;
// Each event the device shows clears the panel and draws its name: two
// screen copies. A report cycle shows two: the start of the transmission
// and its completion.
constexpr int EVENTS_SHOWN = 2;
constexpr double EVENT_DISPLAY_S = 2 * SCREEN_COPY_S;
// The work the calculation leaves out, as a share of the awake time.
constexpr double AWAKE_UNCERTAINTY = 0.08;

struct Frame {
    double start_s = 0;
    double end_s = 0;
    bool up = false;
    bool lora = false;
    int sf = 0;
    int bw_hz = 0;
    double power_dbm = 0;
    std::vector<uint8_t> phy;
};

std::vector<uint8_t> bytes_of(const std::string& hex_text)
{
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex_text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex_text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::vector<Frame> frames_of(const std::string& air_log)
{
    std::vector<Frame> frames;
    for (const std::string& line : lines(air_log)) {
        Frame f;
        f.start_s = json_number(line, "t_start_us") / 1e6;
        f.end_s = json_number(line, "t_end_us") / 1e6;
        f.up = json_field(line, "dir") == "\"up\"";
        f.lora = json_field(line, "modem") == "\"lora\"";
        f.sf = int(json_number(line, "sf"));
        f.bw_hz = int(json_number(line, "bw_hz"));
        f.power_dbm = json_number(line, "power_dbm");
        const std::string phy = json_field(line, "phy").value_or("\"\"");
        f.phy = bytes_of(phy.substr(1, phy.size() - 2));
        frames.push_back(f);
    }
    return frames;
}

// The console lines with the time their last byte left, from a run with
// --console-time: "[   127.659176] val = 000000A1".
struct ConsoleLine {
    double at_s;
    std::string text;
};

std::vector<ConsoleLine> console_of(const std::string& out)
{
    std::vector<ConsoleLine> result;
    for (const std::string& l : lines(out)) {
        double at = 0;
        int used = 0;
        if (l.starts_with("[") && std::sscanf(l.c_str(), "[ %lf]%n", &at, &used) == 1) {
            const std::size_t text = std::size_t(used) + (std::size_t(used) < l.size() ? 1 : 0);
            result.push_back({at, l.substr(text)});
        }
    }
    return result;
}

// The join accept decrypted as the device does it (AES encryption under
// the root key): the DLSettings byte, after AppNonce, NetID and DevAddr.
int dl_settings(const std::vector<uint8_t>& phy)
{
    std::vector<uint8_t> plain(phy.size() + 16);
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, DEVKEY, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, plain.data(), &n, phy.data() + 1, int(phy.size() - 1));
    EVP_CIPHER_CTX_free(ctx);
    return plain[10];
}

// EU868 data rates 0-5: SF12 to SF7 at 125 kHz.
int sf_of_dr(int dr)
{
    return 12 - std::clamp(dr, 0, 5);
}

double symbol_ms(int sf, int bw_hz)
{
    return std::pow(2.0, sf) / (bw_hz / 1000.0);
}

}  // namespace

double lora_air_time_ms(int sf, int bw_hz, int payload_bytes, bool crc, bool low_data_rate_optimise)
{
    // Preamble of 8 programmed symbols plus 4.25; then 8 symbols and, in
    // groups of 4 + CR (CR 1: 4/5), the bits of the payload, the CRC and
    // the explicit header beyond the first 8 symbols.
    constexpr int PREAMBLE = 8;
    constexpr int CR = 1;
    const double bits = 8.0 * payload_bytes - 4.0 * sf + 28 + (crc ? 16 : 0);
    const double groups = std::ceil(bits / (4.0 * (sf - (low_data_rate_optimise ? 2 : 0))));
    const double symbols = PREAMBLE + 4.25 + 8 + std::max(groups * (CR + 4), 0.0);
    return symbols * symbol_ms(sf, bw_hz);
}

std::vector<std::string> args_for_hand_calculation(const std::string& duration)
{
    return {"--duration", duration, "--oled", "none", "--console-time", "--air-log", "@air.jsonl",
            "--summary-json", "@summary.json"};
}

CycleByHand report_cycle_by_hand(const SimRun& run, double from_s, double to_s)
{
    CycleByHand hand;
    const std::vector<Frame> frames = frames_of(read_file(run.file("air.jsonl")));
    const auto accept = std::find_if(frames.begin(), frames.end(),
                                     [](const Frame& f) { return !f.up && !f.phy.empty() && f.phy[0] == 0x20; });
    std::vector<Frame> in_cycle;
    for (const Frame& f : frames) {
        if (f.start_s >= from_s && f.start_s < to_s) {
            in_cycle.push_back(f);
        }
    }
    std::vector<ConsoleLine> console;
    for (const ConsoleLine& l : console_of(run.out)) {
        if (l.at_s >= from_s && l.at_s < to_s) {
            console.push_back(l);
        }
    }
    const bool completed = std::any_of(console.begin(), console.end(), [](const ConsoleLine& l) {
        return l.text.starts_with("EV_TXCOMPLETE");
    });
    EXPECT_NE(accept, frames.end()) << "no join accept on the air";
    EXPECT_EQ(in_cycle.size(), 1u) << "the cycle should hold one uplink and no downlink";
    EXPECT_TRUE(completed) << "the report's cycle does not end inside the span";
    if (accept == frames.end() || in_cycle.size() != 1 || !in_cycle[0].up || !in_cycle[0].lora) {
        ADD_FAILURE() << "the hand calculation covers one LoRa uplink without a downlink";
        return hand;
    }
    const Frame& up = in_cycle[0];
    EXPECT_LE(up.power_dbm, 17.0) << "above +17 dBm PA_BOOST draws more";
    const int uplink_dr = 12 - up.sf;
    const int settings = dl_settings(accept->phy);
    const int rx1_sf = sf_of_dr(uplink_dr - ((settings >> 4) & 0x07));
    const int rx2_sf = sf_of_dr(settings & 0x0F);
    // SF11 and SF12 at 125 kHz use the low data rate optimisation.
    hand.tx_ms = lora_air_time_ms(up.sf, up.bw_hz, int(up.phy.size()), true, up.sf >= 11 && up.bw_hz == 125000);
    hand.rx_ms = WINDOW_SYMBOLS * (symbol_ms(rx1_sf, 125000) + symbol_ms(rx2_sf, 125000));
    char desc[96];
    std::snprintf(desc, sizeof desc, "SF%d BW%d, %zu bytes, RX1 SF%d, RX2 SF%d", up.sf, up.bw_hz / 1000,
                  up.phy.size(), rx1_sf, rx2_sf);
    hand.uplink = desc;

    std::size_t chars = 0;
    for (const ConsoleLine& l : console) {
        chars += l.text.size() + 2;   // CR LF
    }
    hand.awake_s = double(chars) * CONSOLE_CHAR_S + EVENTS_SHOWN * EVENT_DISPLAY_S + 2 * WINDOW_LEAD_S;

    const double cycle_s = to_s - from_s;
    const double asleep_s = cycle_s - hand.awake_s;
    // The radio sleeps but for the frame and the windows; its few ms of
    // standby (1.6 mA) while the driver sets it up are below what this
    // calculation can tell.
    const double radio_asleep_s = cycle_s - (hand.tx_ms + hand.rx_ms) / 1000;
    const double mas = hand.tx_ms / 1000 * TX_PA_BOOST_MA + hand.rx_ms / 1000 * RX_MA +
                       radio_asleep_s * RADIO_SLEEP_MA +
                       hand.awake_s * MCU_RUN_MA + asleep_s * MCU_SLEEP_MA +
                       asleep_s * SYSTICK_HZ * WAKEUP_S * (MCU_RUN_MA - MCU_SLEEP_MA);
    hand.charge_mah = mas / 3600.0;
    hand.awake_tolerance_s = AWAKE_UNCERTAINTY * hand.awake_s;
    hand.charge_tolerance_mah = hand.awake_tolerance_s * (MCU_RUN_MA - MCU_SLEEP_MA) / 3600.0 + 1e-5;
    return hand;
}

}  // namespace clitest
