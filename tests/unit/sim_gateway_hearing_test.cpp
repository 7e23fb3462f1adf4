// What the gateway hears: join requests built here by hand are put on the
// air on a channel, at a rate and with a path loss, and the gateway's record
// says whether it took them and, if not, why. Also the plans' text form and
// the CFList the join accepts carry.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "air.h"
#include "clock.h"
#include "frames.h"
#include "gateway.h"
#include "gateway_plan.h"
#include "hearing.h"
#include "lorawan_crypto.h"

namespace {

using sim::Bytes;
using sim::Transmission;
using sim::Unheard;

const sim::Provisioning DEVICE = {
    {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
    {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8},
    {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c},
};

// A join request as a device sends it: the MHDR, the two 8-byte EUIs and the nonce least
// significant byte first, then the MIC, computed with the app key over all of that and appended.
Bytes join_request(uint16_t dev_nonce)
{
    Bytes f{sim::MHDR_JOIN_REQUEST};
    f.insert(f.end(), DEVICE.app_eui.begin(), DEVICE.app_eui.end());
    f.insert(f.end(), DEVICE.dev_eui.begin(), DEVICE.dev_eui.end());
    f.push_back(static_cast<uint8_t>(dev_nonce));
    f.push_back(static_cast<uint8_t>(dev_nonce >> 8));
    sim::put_mic(f, sim::cmac_mic(DEVICE.app_key, f));
    return f;
}

// The accept as the device restores it: the forward cipher over each block.
Bytes restored(const Bytes& accept)
{
    // The MHDR is sent in the clear and is kept as it is.
    Bytes plain{accept[0]};
    // Only whole 16-byte blocks are turned back; the loop stops before any shorter tail.
    for (size_t off = 1; off + 16 <= accept.size(); off += 16) {
        sim::Block b{};
        std::copy(accept.begin() + off, accept.begin() + off + 16, b.begin());
        const sim::Block p = sim::aes128_encrypt(DEVICE.app_key, b);
        plain.insert(plain.end(), p.begin(), p.end());
    }
    return plain;
}

sim::JoinServerConfig config()
{
    sim::JoinServerConfig c;
    // Join server settings with seed 7 and otherwise defaults, the same in every world.
    c.seed = 7;
    return c;
}

// How a frame goes on the air: its channel and modulation, and what a
// device's modem may set wrong (by default as the rate needs).
struct Radio {
    uint32_t freq_hz = 868100000;
    bool lora = true;
    int sf = 7;
    int bw_hz = 125000;
    uint32_t bitrate = 50000;
    uint8_t sync_word = 0x34;
    // Left empty, send() derives the optimisation from the rate; when set, it overrides that.
    std::optional<bool> low_data_rate;
    bool crc = true;
};

Radio lora(uint32_t freq, int sf, int bw = 125000)
{
    Radio r;
    r.freq_hz = freq;
    r.sf = sf;
    r.bw_hz = bw;
    return r;
}

Radio fsk(uint32_t freq, uint32_t bitrate = 50000)
{
    Radio r;
    r.freq_hz = freq;
    r.lora = false;
    r.bitrate = bitrate;
    return r;
}

Radio with_sync_word(Radio r, uint8_t sync)
{
    r.sync_word = sync;
    return r;
}

Radio with_ldro(Radio r, bool on)
{
    r.low_data_rate = on;
    return r;
}

Radio without_crc(Radio r)
{
    r.crc = false;
    return r;
}

// A gateway on its own air with a device beside it.
struct World {
    // Members are built in declaration order, so the clock and the air exist before gw, and the
    // device's node is attached after the gateway's.
    explicit World(sim::GatewayScenario s = {}) : gw(air, DEVICE, config(), std::move(s)) {}

    // Puts a join request with the given nonce on the air now, with the channel and modulation r
    // describes.
    const Transmission& send(const Radio& r, uint16_t nonce = 1)
    {
        Transmission t;
        t.source = device;
        t.start = clock.now();
        t.freq_hz = r.freq_hz;
        t.lora = r.lora;
        t.sf = r.sf;
        t.bw_hz = r.bw_hz;
        t.bitrate = r.bitrate;
        // Unless overridden, the optimisation is on exactly for LoRa at SF11 or SF12 with 125 kHz.
        t.low_data_rate = r.low_data_rate.value_or(r.lora && r.sf >= 11 && r.bw_hz == 125000);
        t.sync_word = r.sync_word;
        t.crc = r.crc;
        t.payload = join_request(nonce);
        const Transmission& sent = air.frame(air.inject(t));
        // Running 8 s past the end covers the gateway's verdict and the accept it sends 5 s after
        // the end.
        clock.advance_to(sent.end + sim::sec_to_cycles(8));
        // The reference is to the frame as the air stores it, with its id and end time.
        return sent;
    }

    sim::Clock clock;
    sim::Air air{clock};
    sim::Gateway gw;
    int device = air.attach(nullptr);
};

// A gateway scenario left at its defaults apart from its channel plan.
sim::GatewayScenario with_plan(sim::GatewayPlan plan)
{
    sim::GatewayScenario s;
    s.plan = std::move(plan);
    return s;
}

// A frame is taken (and its rate read) or not, for the reason given.
struct HearingCase {
    const char* what;
    sim::GatewayPlan plan;
    Radio radio;
    std::optional<int> dr;   // when heard
    // Set when the frame is expected to be refused; each case sets exactly one of dr and unheard.
    std::optional<Unheard> unheard;
};

void expect_verdict(World& w, const HearingCase& c)
{
    const Transmission& t = w.send(c.radio);
    // A heard frame must give one join request at the expected rate, nothing unheard and one
    // accept.
    if (c.dr) {
        ASSERT_EQ(w.gw.join_requests().size(), 1u);
        EXPECT_EQ(w.gw.join_requests()[0].rx.dr, *c.dr);
        EXPECT_TRUE(w.gw.unheard().empty());
        EXPECT_EQ(w.gw.accepts().size(), 1u);
        return;
    }
    EXPECT_TRUE(w.gw.join_requests().empty());
    EXPECT_TRUE(w.gw.accepts().empty());
    // A refused frame must leave one record that names it by id and frequency.
    ASSERT_EQ(w.gw.unheard().size(), 1u);
    EXPECT_EQ(w.gw.unheard()[0].reason, *c.unheard) << sim::to_string(w.gw.unheard()[0].reason);
    EXPECT_EQ(w.gw.unheard()[0].frame_id, t.id);
    EXPECT_EQ(w.gw.unheard()[0].freq_hz, c.radio.freq_hz);
}

TEST(GatewayPlan, HearsOnlyThePlansChannelsAtTheRatesTheyCarry)
{
    const sim::GatewayPlan std8 = sim::eu868_8_plan();
    const sim::GatewayPlan any = sim::any_plan();
    // SF12 to SF7 at 125 kHz map to DR0 to DR5, SF7 at 250 kHz to DR6 and FSK to DR7. A channel
    // that is present but does not carry the rate gives RateNotOnChannel, no channel within the 20
    // kHz tolerance gives OffPlan, and a modulation with no uplink rate at all gives NoDataRate.
    // The any plan takes every in-band case here but not 915 MHz.
    const HearingCase cases[] = {
        {"868.1 MHz SF7", std8, lora(868100000, 7), 5, std::nullopt},
        {"867.9 MHz SF12", std8, lora(867900000, 12), 0, std::nullopt},
        {"867.1 MHz SF9", std8, lora(867100000, 9), 3, std::nullopt},
        {"868.3 MHz SF7 at 250 kHz (DR6)", std8, lora(868300000, 7, 250000), 6, std::nullopt},
        {"868.8 MHz FSK (DR7)", std8, fsk(868800000), 7, std::nullopt},
        {"20 kHz off 868.5 MHz, inside the receiver's tolerance", std8, lora(868520000, 8), 4, std::nullopt},
        {"40 kHz off 868.5 MHz", std8, lora(868540000, 8), std::nullopt, Unheard::OffPlan},
        {"868.1 MHz SF7 at 250 kHz", std8, lora(868100000, 7, 250000), std::nullopt, Unheard::RateNotOnChannel},
        {"867.5 MHz FSK", std8, fsk(867500000), std::nullopt, Unheard::RateNotOnChannel},
        {"868.8 MHz SF7", std8, lora(868800000, 7), std::nullopt, Unheard::RateNotOnChannel},
        {"868.85 MHz SF7", std8, lora(868850000, 7), std::nullopt, Unheard::OffPlan},
        {"869.525 MHz SF12", std8, lora(869525000, 12), std::nullopt, Unheard::OffPlan},
        {"864.1 MHz SF7", std8, lora(864100000, 7), std::nullopt, Unheard::OffPlan},
        {"SF8 at 250 kHz: no uplink rate", std8, lora(868300000, 8, 250000), std::nullopt, Unheard::NoDataRate},
        {"FSK at 100 kbit/s: no uplink rate", std8, fsk(868800000, 100000), std::nullopt, Unheard::NoDataRate},
        {"any: 868.85 MHz SF7", any, lora(868850000, 7), 5, std::nullopt},
        {"any: 864.1 MHz SF12", any, lora(864100000, 12), 0, std::nullopt},
        {"any: 869.525 MHz FSK", any, fsk(869525000), 7, std::nullopt},
        {"any: 915 MHz SF7", any, lora(915000000, 7), std::nullopt, Unheard::OffPlan},
    };
    for (const HearingCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh world, so the records hold only its one frame.
        World w(with_plan(c.plan));
        expect_verdict(w, c);
    }
}

// A concentrator locks only on the public sync word, decodes a frame only
// with the low data rate optimisation its symbols need (16 ms and longer:
// SF11 and SF12 at 125 kHz), and the gateway forwards only frames whose
// payload CRC it checked.
TEST(GatewayHearing, DemodulatesOnlyWhatADeployedGatewayLocksOnAndForwards)
{
    const sim::GatewayPlan std8 = sim::eu868_8_plan();
    // The optimisation must match what the rate needs in both directions: SF10, or 250 kHz, with
    // it on is refused just as SF11 and SF12 without it are.
    const HearingCase cases[] = {
        {"SF7, public sync word", std8, lora(868100000, 7), 5, std::nullopt},
        {"SF7, private sync word", std8, with_sync_word(lora(868100000, 7), 0x12), std::nullopt, Unheard::SyncWord},
        {"SF12 with the optimisation", std8, with_ldro(lora(868100000, 12), true), 0, std::nullopt},
        {"SF12 without it", std8, with_ldro(lora(868100000, 12), false), std::nullopt, Unheard::LowDataRate},
        {"SF11 with it", std8, with_ldro(lora(868100000, 11), true), 1, std::nullopt},
        {"SF11 without it", std8, with_ldro(lora(868100000, 11), false), std::nullopt, Unheard::LowDataRate},
        {"SF10 with it", std8, with_ldro(lora(868100000, 10), true), std::nullopt, Unheard::LowDataRate},
        {"SF7 at 250 kHz with it", std8, with_ldro(lora(868300000, 7, 250000), true), std::nullopt,
         Unheard::LowDataRate},
        {"SF7 without a payload CRC", std8, without_crc(lora(868100000, 7)), std::nullopt, Unheard::NoCrc},
        {"FSK without a CRC", std8, without_crc(fsk(868800000)), std::nullopt, Unheard::NoCrc},
        {"any plan: private sync word", sim::any_plan(), with_sync_word(lora(868100000, 9), 0x12), std::nullopt,
         Unheard::SyncWord},
    };
    for (const HearingCase& c : cases) {
        SCOPED_TRACE(c.what);
        World w(with_plan(c.plan));
        expect_verdict(w, c);
    }
}

// Half-duplex: while the gateway sends (a beacon, an accept) it hears
// nothing, on any channel.
TEST(GatewayHearing, HearsNothingWhileItTransmits)
{
    sim::GatewayScenario s;
    s.beacons.enabled = true;
    World w(s);
    // The start of beacon 0, read from the gateway's own sender.
    const sim::cycles_t beacon = w.gw.beacons().start_of(0);
    w.clock.advance_to(beacon + sim::ms_to_cycles(20));
    w.send(lora(868100000, 7), 1);   // inside the beacon on 869.525 MHz
    ASSERT_EQ(w.gw.unheard().size(), 1u);
    EXPECT_EQ(w.gw.unheard()[0].reason, Unheard::Transmitting);

    // A join request clear of it, answered in RX1 5 s after its end, and a
    // frame on another channel that ends just inside that accept.
    Transmission request;
    // Only source, start, frequency and payload are set; the other radio fields keep the
    // Transmission defaults.
    request.source = w.device;
    request.start = w.clock.now();
    request.freq_hz = 868300000;
    request.payload = join_request(2);
    const Transmission& heard = w.air.frame(w.air.inject(request));
    Transmission late = heard;
    // late has heard's length and starts at the accept's start + 1 ms - that length, so it ends 1
    // ms after the accept begins.
    late.start = heard.end + sim::JOIN_ACCEPT_DELAY1 + sim::ms_to_cycles(1) - (heard.end - heard.start);
    late.freq_hz = 867500000;
    late.payload = join_request(3);
    const uint64_t probe = w.air.inject(late);
    w.clock.advance_to(w.air.frame(probe).end + sim::sec_to_cycles(8));

    ASSERT_EQ(w.gw.accepts().size(), 1u);
    // The accept goes out exactly JOIN_ACCEPT_DELAY1 after the request ends.
    EXPECT_EQ(w.air.frame(w.gw.accepts()[0].frame_id).start, heard.end + sim::JOIN_ACCEPT_DELAY1);
    ASSERT_EQ(w.gw.unheard().size(), 2u);
    EXPECT_EQ(w.gw.unheard()[1].frame_id, probe);
    EXPECT_EQ(w.gw.unheard()[1].reason, Unheard::Transmitting);
    // Only the request with nonce 2 was taken.
    EXPECT_EQ(w.gw.join_requests().size(), 1u);
}

// SX1301-class figures: -142.5 dBm at SF12 and -126.5 dBm at SF7 (125 kHz);
// at 250 kHz twice the noise comes in, 3 dB more signal is needed.
TEST(GatewayHearing, TakesAFrameOnlyAboveTheSensitivityOfItsRate)
{
    struct Case {
        const char* what;
        Radio radio;
        double rssi_dbm;
        bool heard;
    };
    // Each threshold is tested 0.1 dB either side: -142.5 dBm, -126.5 dBm and, at 250 kHz, -123.5
    // dBm.
    const Case cases[] = {
        {"SF12 just above", lora(868100000, 12), -142.4, true},
        {"SF12 just below", lora(868100000, 12), -142.6, false},
        {"SF7 just above", lora(868100000, 7), -126.4, true},
        {"SF7 just below", lora(868100000, 7), -126.6, false},
        {"SF7 at 250 kHz just above", lora(868300000, 7, 250000), -123.4, true},
        {"SF7 at 250 kHz just below", lora(868300000, 7, 250000), -123.6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        // A loss of 14 - rssi_dbm dB makes the level at the gateway equal rssi_dbm, as the RSSI
        // check below confirms for the heard cases.
        w.air.set_path_loss(w.device, w.gw.node(), 14.0 - c.rssi_dbm);
        w.send(c.radio);
        if (!c.heard) {
            EXPECT_TRUE(w.gw.join_requests().empty());
            ASSERT_EQ(w.gw.unheard().size(), 1u);
            EXPECT_EQ(w.gw.unheard()[0].reason, Unheard::TooWeak);
            continue;
        }
        ASSERT_EQ(w.gw.join_requests().size(), 1u);
        EXPECT_NEAR(w.gw.join_requests()[0].rx.rssi_dbm, c.rssi_dbm, 1e-9);
    }
}

// The SNR the network works with is over the gateway's own noise: -174 dBm/Hz
// + 10 log10(125 000) = -123.03 dBm, and a 3 dB noise figure; the
// concentrator reports no more than +10 dB of it.
TEST(GatewayHearing, ReportsTheSnrOverItsNoiseFloorUpToTenDecibels)
{
    struct Case {
        double path_loss_db;
        double rssi_dbm;
        double snr_db;
    };
    // The noise floor is -123.03 + 3 = -120.03 dBm. At -140 dBm that gives -19.97 dB and at -112
    // dBm 8.03 dB; -110 dBm would give 10.03 dB and, like -80 dBm, is reported as 10.
    for (const Case c : {Case{154.0, -140.0, -19.97}, Case{126.0, -112.0, 8.03}, Case{124.0, -110.0, 10.0},
                         Case{94.0, -80.0, 10.0}}) {
        SCOPED_TRACE(c.path_loss_db);
        World w;
        w.air.set_path_loss(w.device, w.gw.node(), c.path_loss_db);
        // SF12 is used so that even the weakest level, -140 dBm, is above sensitivity.
        w.send(lora(868100000, 12));
        ASSERT_EQ(w.gw.join_requests().size(), 1u);
        EXPECT_NEAR(w.gw.join_requests()[0].rx.rssi_dbm, c.rssi_dbm, 1e-9);
        EXPECT_NEAR(w.gw.join_requests()[0].rx.snr_db, c.snr_db, 0.01);
    }
}

// Every device frame not taken is recorded once, with what kept it out;
// frames the gateway sends and other networks' downlinks are none of them.
TEST(GatewayHearing, RecordsEachFrameItDidNotTakeWithTheReason)
{
    World w(with_plan(sim::eu868_8_plan()));
    // One outage starting at 100 s: the send at 105 s below lies inside it, and the one after 125
    // s lies outside it.
    w.gw.scenario().outages = {{sim::sec_to_cycles(100), sim::sec_to_cycles(20)}};
    std::vector<Unheard> expected;

    // 868.85 MHz is not in the 8-channel plan.
    w.send(lora(868850000, 7), 1);
    expected.push_back(Unheard::OffPlan);

    // Two devices' frames at the same power on the same channel.
    Transmission other;
    // A second device on its own node: both frames start together on 868.3 MHz, and each is
    // recorded as a collision.
    other.source = w.air.attach(nullptr);
    other.start = w.clock.now();
    other.freq_hz = 868300000;
    other.payload = join_request(99);
    w.air.inject(other);
    w.send(lora(868300000, 7), 2);
    expected.push_back(Unheard::Collision);
    expected.push_back(Unheard::Collision);

    Transmission cut;
    cut.source = w.device;
    cut.start = w.clock.now();
    cut.freq_hz = 868100000;
    cut.payload = join_request(3);
    const uint64_t id = w.air.inject(cut);
    // Ending the frame 5 ms after it began leaves it unreadable.
    w.air.cut(id, w.clock.now() + sim::ms_to_cycles(5));
    w.clock.advance_to(w.clock.now() + sim::sec_to_cycles(1));
    expected.push_back(Unheard::Unreadable);

    w.clock.advance_to(sim::sec_to_cycles(105));
    w.send(lora(868100000, 7), 4);
    expected.push_back(Unheard::Outage);
    w.clock.advance_to(sim::sec_to_cycles(125));

    // With uplink loss at 1, this frame is expected to be lost.
    w.gw.scenario().uplink_loss = 1.0;
    w.send(lora(868500000, 7), 5);
    expected.push_back(Unheard::Loss);

    // A downlink from the other device's node, which must leave no record.
    Transmission downlink = sim::downlink_frame(868100000, 7, w.clock.now(), 14.0, Bytes(12, 0x60));
    downlink.source = other.source;
    w.air.inject(downlink);
    w.clock.advance_to(w.clock.now() + sim::sec_to_cycles(1));

    // The reasons are compared as names, so a mismatch prints readable reasons.
    std::vector<std::string> seen;
    for (const sim::UnheardFrame& u : w.gw.unheard()) {
        seen.push_back(sim::to_string(u.reason));
    }
    std::vector<std::string> want;
    for (Unheard u : expected) {
        want.push_back(sim::to_string(u));
    }
    EXPECT_EQ(seen, want);
    EXPECT_TRUE(w.gw.join_requests().empty());
    EXPECT_EQ(w.gw.uplinks_missed_in_outage(), 1u);
    // uplinks_missed stays at 1 although seven frames went unheard, so it does not count every
    // refusal.
    EXPECT_EQ(w.gw.uplinks_missed(), 1u);
}

// ---------------------------------------------------------------------------
// Plans from text.

TEST(GatewayPlanFile, ReadsOneChannelALine)
{
    // Frequencies are given in MHz with a decimal point or in whole Hz, and rates as a single rate
    // or a range. Comments after # and blank lines are skipped, and 869 with no point is read as
    // MHz.
    const sim::PlanParse p = sim::parse_gateway_plan(
        "# a one-channel gateway with FSK\n"
        "868.1 0-5\n"
        "\n"
        "  868300000   6   # the 250 kHz demodulator\n"
        "869.525 3\n"
        "869 0-1   # a whole number of MHz\n",
        "mine");
    ASSERT_TRUE(p.plan) << p.error;
    // The plan takes its name from the second argument.
    EXPECT_EQ(p.plan->name, "mine");
    ASSERT_EQ(p.plan->channels.size(), 4u);
    EXPECT_EQ(p.plan->channels[0].freq_hz, 868100000u);
    EXPECT_EQ(p.plan->channels[0].dr_min, 0);
    EXPECT_EQ(p.plan->channels[0].dr_max, 5);
    EXPECT_EQ(p.plan->channels[1].freq_hz, 868300000u);
    EXPECT_EQ(p.plan->channels[1].dr_min, 6);
    EXPECT_EQ(p.plan->channels[1].dr_max, 6);
    EXPECT_EQ(p.plan->channels[2].freq_hz, 869525000u);
    EXPECT_EQ(p.plan->channels[2].dr_min, 3);
    EXPECT_EQ(p.plan->channels[3].freq_hz, 869000000u);
}

TEST(GatewayPlanFile, RefusesTextThatIsNoPlanNamingTheLine)
{
    std::string too_many;
    // 65 copies of one line, one more than the 64 channels allowed.
    for (int i = 0; i <= 64; i++) {
        too_many += "868.1 0-5\n";
    }
    struct Case {
        const char* what;
        std::string text;
        std::string error;   // a part of the message
    };
    // Each message names the failing line and quotes the word that failed, except the no-channel
    // ones. Rates run from 0 to 7 and a range must not fall. Frequencies must be in 100 Hz steps
    // and inside the band.
    const Case cases[] = {
        {"empty", "", "no channel"},
        {"comments only", "# nothing\n\n", "no channel"},
        {"no rate", "868.1\n", "line 1: a channel is"},
        {"a third word", "868.1 0-5\n868.3 0-5 fast\n", "line 2: a channel is"},
        {"rate 8", "868.1 0-8\n", "line 1: '0-8'"},
        {"falling range", "868.1 5-2\n", "line 1: '5-2'"},
        {"a word for a rate", "868.1 all\n", "line 1: 'all'"},
        {"above the band", "870.1 0-5\n", "line 1: '870.1' is no frequency"},
        {"below the band", "862999900 0-5\n", "line 1: '862999900'"},
        {"not in 100 Hz steps", "868.10005 0-5\n", "line 1: '868.10005'"},
        {"a word for a frequency", "channel1 0-5\n", "line 1: 'channel1'"},
        {"65 channels", too_many, "line 65: more than 64 channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const sim::PlanParse p = sim::parse_gateway_plan(c.text, "f");
        EXPECT_FALSE(p.plan);
        EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
    }
}

TEST(GatewayPlanFile, AGatewayFromAFileHearsItsOwnChannels)
{
    const std::string path = ::testing::TempDir() + "gateway_plan_test.txt";
    // The stream is a temporary, so the file is closed and flushed before it is read.
    std::ofstream(path) << "868.1 0-5\n869.525 0\n";
    const sim::PlanParse p = sim::gateway_plan_named(path);
    // The file is removed straight after reading, and the plan keeps the path as its name.
    std::remove(path.c_str());
    ASSERT_TRUE(p.plan) << p.error;
    EXPECT_EQ(p.plan->name, path);
    const HearingCase cases[] = {
        {"869.525 MHz SF12", *p.plan, lora(869525000, 12), 0, std::nullopt},
        {"869.525 MHz SF11", *p.plan, lora(869525000, 11), std::nullopt, Unheard::RateNotOnChannel},
        {"868.3 MHz SF7", *p.plan, lora(868300000, 7), std::nullopt, Unheard::OffPlan},
    };
    for (const HearingCase& c : cases) {
        SCOPED_TRACE(c.what);
        World w(with_plan(c.plan));
        expect_verdict(w, c);
    }
    // A missing file and an endless one both give errors; /dev/zero shows the reader stops at a
    // length limit.
    EXPECT_NE(sim::gateway_plan_named("/nonexistent/plan.txt").error.find("cannot read"), std::string::npos);
    EXPECT_NE(sim::gateway_plan_named("/dev/zero").error.find("longer than"), std::string::npos);
    // The names eu868-8 and any select built-in plans instead of files.
    EXPECT_EQ(sim::gateway_plan_named("eu868-8").plan->channels.size(), 10u);
    EXPECT_TRUE(sim::gateway_plan_named("any").plan->hears_everything);
}

// ---------------------------------------------------------------------------
// The CFList: the gateway's channels beyond the three defaults, so that the
// device learns the channels it is heard on. Frequencies in 100 Hz units,
// three bytes each, least significant first, then an RFU byte.

TEST(JoinAccept, CarriesTheGatewaysExtraChannelsInItsCfList)
{
    // The CFList expected from the 8-channel plan: five channels, then the RFU byte.
    const Bytes eu868_8_cf_list = {0x18, 0x4F, 0x84, 0xE8, 0x56, 0x84, 0xB8, 0x5E, 0x84,
                                   0x88, 0x66, 0x84, 0x58, 0x6E, 0x84, 0x00};
    const sim::GatewayScenario std8 = with_plan(sim::eu868_8_plan());
    sim::GatewayScenario without = std8;
    // The same plan with the CFList switched off.
    without.cf_list = false;
    // Only 869.525 MHz lies beyond the three default channels.
    const sim::PlanParse one_extra = sim::parse_gateway_plan("868.1 0-5\n868.3 0-5\n869.525 0-5\n", "f");
    ASSERT_TRUE(one_extra.plan);
    struct Case {
        const char* what;
        sim::GatewayScenario scenario;
        // When set, the join server's own list replaces the one taken from the plan.
        std::optional<std::array<uint32_t, 5>> config_list;
        std::optional<Bytes> cf_list;   // none: the short accept
        std::array<uint32_t, 8> channels;   // the network's view of channels 0..7
    };
    // Channels 3 to 7 are zero, so the device knows only the defaults.
    const std::array<uint32_t, 8> defaults_only = {868100000, 868300000, 868500000};
    const Case cases[] = {
        {"the 8-channel plan", std8, std::nullopt, eu868_8_cf_list,
         {868100000, 868300000, 868500000, 867100000, 867300000, 867500000, 867700000, 867900000}},
        {"asked to leave it out", without, std::nullopt, std::nullopt, defaults_only},
        {"a gateway that hears everything has no channels to tell", with_plan(sim::any_plan()), std::nullopt,
         std::nullopt, defaults_only},
        {"one channel beyond the defaults", with_plan(*one_extra.plan), std::nullopt,
         Bytes{0xD2, 0xAD, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00},
         {868100000, 868300000, 868500000, 869525000}},
        {"the join server's own list wins", std8, std::array<uint32_t, 5>{867100000, 0, 0, 0, 0},
         Bytes{0x18, 0x4F, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00},
         {868100000, 868300000, 868500000, 867100000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w(c.scenario);
        // The list is set on each world's join server before the request is sent.
        w.gw.join_server().config().cf_list = c.config_list;
        w.send(lora(868100000, 7));
        ASSERT_EQ(w.gw.accepts().size(), 1u);
        // The accept is turned back as the device would do it before its bytes are checked.
        const Bytes plain = restored(w.gw.accepts()[0].bytes);
        if (!c.cf_list) {
            EXPECT_EQ(plain.size(), sim::JOIN_ACCEPT_LEN);
        } else {
            ASSERT_EQ(plain.size(), sim::JOIN_ACCEPT_CFLIST_LEN);
            // Bytes 13 to 28 of the plain accept hold the 16-byte CFList.
            EXPECT_EQ(Bytes(plain.begin() + 13, plain.begin() + 29), *c.cf_list);
        }
        // The network server's session must hold what the device was told: the defaults first,
        // then the CFList's channels, and zero in every slot from 8 on.
        const auto& known = w.gw.network_server().session().channels;
        EXPECT_EQ(std::vector<uint32_t>(known.begin(), known.begin() + 8),
                  std::vector<uint32_t>(c.channels.begin(), c.channels.end()));
        EXPECT_TRUE(std::all_of(known.begin() + 8, known.end(), [](uint32_t f) { return f == 0; }));
    }
}

}  // namespace
