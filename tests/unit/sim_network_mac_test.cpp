// The network server's MAC side as the device meets it on the air: ADR from
// the SNR of its uplinks, the answer to ADRACKReq, the RX1 offset, the
// windows it picks, and the settings it takes on only when the device's
// answers acknowledge them. Frames are built here by hand, as a device
// would send them; the SNR at the gateway is set through the path loss
// (+14 dBm less the loss, over a noise floor of -174 dBm/Hz + 51 dB for
// 125 kHz + a 3 dB noise figure: -120.03 dBm).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "air.h"
#include "clock.h"
#include "frames.h"
#include "gateway.h"
#include "lorawan_crypto.h"
#include "mac_commands.h"

namespace {

using sim::Bytes;
using sim::Transmission;

const sim::Provisioning DEVICE = {
    {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
    {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8},
    {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c},
};
constexpr uint32_t ADDR = 0x26011234;
constexpr double NOISE_125K_DBM = -120.03;

Bytes le(uint32_t v, int n)
{
    Bytes out;
    for (int k = 0; k < n; k++) {
        out.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    return out;
}

Bytes join_request(uint8_t mhdr, uint16_t dev_nonce)
{
    Bytes f{mhdr};
    f.insert(f.end(), DEVICE.app_eui.begin(), DEVICE.app_eui.end());
    f.insert(f.end(), DEVICE.dev_eui.begin(), DEVICE.dev_eui.end());
    const Bytes n = le(dev_nonce, 2);
    f.insert(f.end(), n.begin(), n.end());
    sim::put_mic(f, sim::cmac_mic(DEVICE.app_key, f));
    return f;
}

// The keys the device derives from an accept it restored and checked.
sim::SessionKeys keys_from(const Bytes& accept, uint16_t dev_nonce)
{
    Bytes plain{accept[0]};
    for (size_t off = 1; off + 16 <= accept.size(); off += 16) {
        sim::Block b{};
        std::copy(accept.begin() + off, accept.begin() + off + 16, b.begin());
        const sim::Block p = sim::aes128_encrypt(DEVICE.app_key, b);
        plain.insert(plain.end(), p.begin(), p.end());
    }
    EXPECT_EQ(sim::cmac_mic(DEVICE.app_key, Bytes(plain.begin(), plain.end() - 4)),
              sim::read_mic(&plain[plain.size() - 4]));
    const uint32_t app_nonce = plain[1] | (plain[2] << 8) | (plain[3] << 16);
    return sim::derive_session_keys(DEVICE.app_key, app_nonce, 0x13, dev_nonce);
}

// FCtrl bits of an uplink.
constexpr uint8_t ADR = 0x80;
constexpr uint8_t ADR_ACK_REQ = 0x40;

// An unconfirmed data frame with these FCtrl bits and answers in FOpts.
Bytes data_up(const sim::SessionKeys& keys, uint32_t fcnt, uint8_t fctrl, const Bytes& fopts = {})
{
    Bytes up{sim::MHDR_UNCONFIRMED_UP};
    const Bytes a = le(ADDR, 4);
    up.insert(up.end(), a.begin(), a.end());
    up.push_back(static_cast<uint8_t>(fctrl | fopts.size()));
    const Bytes n = le(fcnt, 2);
    up.insert(up.end(), n.begin(), n.end());
    up.insert(up.end(), fopts.begin(), fopts.end());
    up.insert(up.end(), {0x01, 0xA1});   // port 1, a report byte (its cipher does not matter here)
    sim::put_mic(up, sim::data_frame_mic(keys.nwk_skey, sim::Direction::Up, ADDR, fcnt, up));
    return up;
}

sim::JoinServerConfig config()
{
    sim::JoinServerConfig c;
    c.net_id = 0x13;
    c.dev_addr = ADDR;
    c.seed = 3;
    return c;
}

// The network as deployed servers run it: MAC commands alone on port 0,
// every channel on as ChMaskCntl 6 (the simulator's defaults wait for the
// device to take both).
sim::GatewayScenario deployed()
{
    sim::GatewayScenario s;
    s.server.commands_on_port0 = true;
    s.server.all_channels_as_cntl6 = true;
    return s;
}

struct World {
    explicit World(sim::GatewayScenario s = deployed()) : gw(air, DEVICE, config(), std::move(s)) {}

    void set_snr(double snr_db) { air.set_path_loss(device, gw.node(), 14.0 - (snr_db + NOISE_125K_DBM)); }

    const Transmission& send(const Bytes& payload, int sf = 7, uint32_t freq = 868100000)
    {
        Transmission t;
        t.source = device;
        t.start = clock.now();
        t.freq_hz = freq;
        t.sf = sf;
        t.low_data_rate = sf >= 11;
        t.payload = payload;
        const Transmission& sent = air.frame(air.inject(t));
        clock.advance_to(sent.end + sim::sec_to_cycles(10));
        return sent;
    }

    void join()
    {
        send(join_request(sim::MHDR_JOIN_REQUEST, 77));
        ASSERT_EQ(gw.accepts().size(), 1u);
        keys = keys_from(gw.accepts()[0].bytes, 77);
    }

    // The next data frame; the downlink it got, if any.
    std::optional<Transmission> up(uint8_t fctrl, int sf = 7, const Bytes& fopts = {})
    {
        const std::size_t before = gw.downlinks().size();
        const Transmission& t = send(data_up(keys, fcnt++, fctrl, fopts), sf);
        last_up = t;
        if (gw.downlinks().size() == before) {
            return std::nullopt;
        }
        return air.frame(gw.downlinks().back().frame_id);
    }

    sim::Clock clock;
    sim::Air air{clock};
    sim::Gateway gw;
    int device = air.attach(nullptr);
    sim::SessionKeys keys;
    uint32_t fcnt = 0;
    Transmission last_up;
};

// A downlink as the device reads it: its MAC commands from FOpts or, on
// port 0, decrypted with the NwkSKey; an application payload decrypted
// with the AppSKey.
struct Down {
    sim::DataFrame f;
    Bytes commands;
    bool on_port0 = false;
    Bytes payload;
};

Down read_down(const sim::SessionKeys& keys, const Transmission& t)
{
    Down d;
    const std::optional<sim::DataFrame> f = sim::parse_data_frame(t.payload);
    EXPECT_TRUE(f.has_value());
    if (!f) {
        return d;
    }
    d.f = *f;
    EXPECT_EQ(sim::data_frame_mic(keys.nwk_skey, sim::Direction::Down, ADDR, f->fcnt16,
                                  Bytes(t.payload.begin(), t.payload.end() - 4)),
              f->mic);
    d.on_port0 = f->port == 0;
    EXPECT_FALSE(d.on_port0 && !f->fopts.empty()) << "never FOpts and port 0 in one frame";
    const sim::Key& key = d.on_port0 ? keys.nwk_skey : keys.app_skey;
    const Bytes clear = sim::frm_payload_crypt(key, sim::Direction::Down, ADDR, f->fcnt16, f->frm_payload);
    d.commands = d.on_port0 ? clear : f->fopts;
    d.payload = d.on_port0 ? Bytes{} : clear;
    return d;
}

// The MAC commands of a downlink, in FOpts or on port 0.
Bytes commands_of(const World& w, const Transmission& t)
{
    return read_down(w.keys, t).commands;
}


// ---------------------------------------------------------------------------
// ADR. With 20 uplinks heard, the margin of their best SNR over what the rate
// needs (-20 dB at SF12 ... -7.5 dB at SF7), less 10 dB, buys a step per
// 3 dB: the rate up to DR5 first, then the power down from index 1 (14 dBm)
// to 5 (2 dBm). The gateway reports at most +10 dB of SNR, so at SF7 no
// history buys more than two steps at once. LinkADRReq: 0x03, DR << 4 |
// power, ChMask, ChMaskCntl << 4 | NbTrans: the device's eight channels
// (the defaults and the CFList) are all it has, so ChMaskCntl 6 (every
// channel on) with NbTrans 1.

struct AdrCase {
    const char* what;
    int sf;
    std::vector<double> snr;            // of the uplinks, in order
    std::optional<Bytes> link_adr_req;  // after the last; none: no downlink
};

TEST(Adr, StepsTheRateUpThenThePowerDownFromTheBestOfTwentySnrs)
{
    const std::vector<double> twenty_at_minus_10(20, -10.0);
    std::vector<double> one_good = twenty_at_minus_10;
    one_good[7] = 5.0;
    const AdrCase cases[] = {
        // 5 + 20 - 10 = 15 dB: five steps, SF12 to SF7.
        {"SF12 at +5 dB", 12, std::vector<double>(20, 5.0), Bytes{0x03, 0x51, 0xFF, 0x00, 0x61}},
        // -4 + 20 - 10 = 6 dB: two steps.
        {"SF12 at -4 dB", 12, std::vector<double>(20, -4.0), Bytes{0x03, 0x21, 0xFF, 0x00, 0x61}},
        // -2.9 + 20 - 10 = 7.1 dB: still two whole steps.
        {"SF12 at -2.9 dB", 12, std::vector<double>(20, -2.9), Bytes{0x03, 0x21, 0xFF, 0x00, 0x61}},
        // -10 + 20 - 10 = 0 dB: nothing to change, nothing sent.
        {"SF12 at -10 dB", 12, twenty_at_minus_10, std::nullopt},
        {"SF12, one of twenty at +5 dB", 12, one_good, Bytes{0x03, 0x51, 0xFF, 0x00, 0x61}},
        // 3 + 12.5 - 10 = 5.5 dB: one step, SF9 to SF8.
        {"SF9 at +3 dB", 9, std::vector<double>(20, 3.0), Bytes{0x03, 0x41, 0xFF, 0x00, 0x61}},
        // Reported as +10 dB: 10 + 7.5 - 10 = 7.5 dB, two steps of power.
        {"SF7 at +20 dB", 7, std::vector<double>(20, 20.0), Bytes{0x03, 0x53, 0xFF, 0x00, 0x61}},
        // 8 + 7.5 - 10 = 5.5 dB: one step of power.
        {"SF7 at +8 dB", 7, std::vector<double>(20, 8.0), Bytes{0x03, 0x52, 0xFF, 0x00, 0x61}},
        {"nineteen uplinks are too few", 12, std::vector<double>(19, 5.0), std::nullopt},
    };
    for (const AdrCase& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        w.join();
        std::optional<Transmission> down;
        for (double snr : c.snr) {
            w.set_snr(snr);
            down = w.up(ADR, c.sf);
        }
        if (!c.link_adr_req) {
            EXPECT_FALSE(down.has_value());
            EXPECT_EQ(w.gw.network_server().link_adr_sent(), 0u);
            continue;
        }
        ASSERT_TRUE(down.has_value());
        EXPECT_EQ(commands_of(w, *down), *c.link_adr_req);
        EXPECT_EQ(down->start, w.last_up.end + sim::sec_to_cycles(1)) << "in RX1";
        EXPECT_EQ(w.gw.network_server().link_adr_sent(), 1u);
        EXPECT_EQ(w.gw.downlinks().size(), 1u) << "nothing before the twentieth";
    }
}

TEST(Adr, LeavesUplinksWithoutTheAdrBitAlone)
{
    World w;
    w.join();
    w.set_snr(5.0);
    for (int i = 0; i < 25; i++) {
        EXPECT_FALSE(w.up(0, 12).has_value());
    }
    EXPECT_EQ(w.gw.network_server().link_adr_sent(), 0u);
}

// The mask keeps only the device's channels the network knows (the three
// defaults, the CFList) that the gateway's plan hears: all of them is
// ChMaskCntl 6, fewer a mask under ChMaskCntl 0; a server sending blocks
// sends ChMaskCntl 6, then the mask.
TEST(Adr, TheChannelMaskIsTheDevicesChannelsTheGatewayHears)
{
    struct Case {
        const char* what;
        sim::GatewayScenario scenario;
        Bytes masks;   // ChMask and ChMaskCntl << 4 | NbTrans of each command
    };
    sim::GatewayScenario no_cf_list = deployed();
    no_cf_list.cf_list = false;
    no_cf_list.server.add_channels = false;
    sim::GatewayScenario two = deployed();
    two.plan = *sim::parse_gateway_plan("868.1 0-5\n868.3 0-5\n867.1 0-5\n", "two").plan;
    two.cf_list = false;
    two.server.add_channels = false;
    sim::GatewayScenario block = two;
    block.server.link_adr_block = true;
    sim::GatewayScenario three = no_cf_list;
    three.server.nb_trans = 3;
    const Case cases[] = {
        {"the 8-channel plan and its CFList", deployed(), {0xFF, 0x00, 0x61}},
        {"no CFList: the three defaults", no_cf_list, {0x07, 0x00, 0x61}},
        {"a gateway that hears two of the defaults", two, {0x03, 0x00, 0x01}},
        {"the same as a block", block, {0x07, 0x00, 0x61, 0x03, 0x00, 0x01}},
        {"NbTrans 3", three, {0x07, 0x00, 0x63}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w(c.scenario);
        w.join();
        w.set_snr(5.0);
        std::optional<Transmission> down;
        for (int i = 0; i < 20; i++) {
            down = w.up(ADR, 12);
        }
        ASSERT_TRUE(down.has_value());
        const Bytes f = commands_of(w, *down);
        Bytes masks;
        for (std::size_t at = 0; at + 5 <= f.size(); at += 5) {
            EXPECT_EQ(f[at], sim::CID_LINK_ADR);
            EXPECT_EQ(f[at + 1], 0x51) << "DR5, 14 dBm in each";
            masks.insert(masks.end(), f.begin() + at + 2, f.begin() + at + 5);
        }
        EXPECT_EQ(masks, c.masks);
    }
}

// The device refuses (a bit clear in LinkADRAns): the network keeps the
// settings it had and does not ask the same again; taken (all three bits):
// the new power is the network's, and the SNRs measured at the old one go.
TEST(Adr, ARefusedCommandChangesNothingOnTheNetworksSideEither)
{
    World w;
    w.join();
    w.set_snr(20.0);
    std::optional<Transmission> down;
    for (int i = 0; i < 20; i++) {
        down = w.up(ADR, 7);
    }
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(commands_of(w, *down), (Bytes{0x03, 0x53, 0xFF, 0x00, 0x61}));

    // The answer refuses the mask; the frame asks for a downlink, as the
    // device's does after a LinkADRReq.
    const std::optional<Transmission> after = w.up(ADR | ADR_ACK_REQ, 7, {0x03, 0x06});
    ASSERT_TRUE(after.has_value()) << "ADRACKReq answered";
    EXPECT_TRUE(commands_of(w, *after).empty()) << "the refused command is not asked again";
    const sim::NetworkServer& ns = w.gw.network_server();
    EXPECT_EQ(ns.device().power, 1) << "refused: still 14 dBm";
    EXPECT_EQ(ns.device().ch_mask, 0x00FF);
    EXPECT_EQ(ns.link_adr_refused(), 1u);
    EXPECT_EQ(ns.link_adr_acked(), 0u);
    for (int i = 0; i < 5; i++) {
        EXPECT_FALSE(w.up(ADR, 7).has_value());
    }

    // Twenty uplinks at +8 dB: one step of power, another command.
    w.set_snr(8.0);
    for (int i = 0; i < 20; i++) {
        down = w.up(ADR, 7);
    }
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(commands_of(w, *down), (Bytes{0x03, 0x52, 0xFF, 0x00, 0x61}));
    w.up(ADR | ADR_ACK_REQ, 7, {0x03, 0x07});
    EXPECT_EQ(ns.device().power, 2) << "taken: 11 dBm";
    EXPECT_EQ(ns.link_adr_sent(), 2u);
    EXPECT_EQ(ns.link_adr_acked(), 1u);
    EXPECT_EQ(ns.snr_history().size(), 1u) << "the SNRs measured at the old power are dropped";
}

// ---------------------------------------------------------------------------
// ADRACKReq: the device asks for any downlink to know it is heard. It gets
// an empty unconfirmed one at once, in RX1, or in RX2 when RX1 is not
// possible: here the device's RX1 at 14 dBm would arrive under its SF12
// sensitivity (-136 dBm) while RX2 at 27 dBm would not.

TEST(AdrAckReq, IsAnsweredAtOnceWithAnEmptyDownlink)
{
    struct Case {
        const char* what;
        double path_loss_db;
        int sf;
        sim::JoinWindow window;   // None: no answer
        bool lenient = false;
    };
    const Case cases[] = {
        {"near: RX1 at the uplink's rate", 94.0, 7, sim::JoinWindow::Rx1},
        {"at the edge: RX1 would not reach the device, RX2 does", 155.0, 12, sim::JoinWindow::Rx2},
        {"the lenient network leaves it unanswered", 94.0, 7, sim::JoinWindow::None, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w(c.lenient ? sim::lenient_gateway() : deployed());
        w.air.set_path_loss(w.device, w.gw.node(), c.path_loss_db);
        w.send(join_request(sim::MHDR_JOIN_REQUEST, 77), c.sf);
        ASSERT_EQ(w.gw.accepts().size(), 1u);
        EXPECT_EQ(w.gw.accepts()[0].window, c.lenient ? sim::JoinWindow::Rx1 : c.window) << "the accept too";
        w.keys = keys_from(w.gw.accepts()[0].bytes, 77);
        EXPECT_FALSE(w.up(ADR, c.sf).has_value()) << "nothing asked, nothing sent";
        const std::optional<Transmission> down = w.up(ADR | ADR_ACK_REQ, c.sf);
        if (c.window == sim::JoinWindow::None) {
            EXPECT_FALSE(down.has_value());
            continue;
        }
        ASSERT_TRUE(down.has_value());
        EXPECT_EQ(w.gw.downlinks().back().window, c.window);
        const std::optional<sim::DataFrame> f = sim::parse_data_frame(down->payload);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(down->payload.size(), 12u) << "header, FCnt and MIC only";
        EXPECT_EQ(f->mhdr, sim::MHDR_UNCONFIRMED_DOWN);
        EXPECT_FALSE(f->port.has_value());
        EXPECT_FALSE(f->ack);
        const bool rx1 = c.window == sim::JoinWindow::Rx1;
        EXPECT_EQ(down->start, w.last_up.end + sim::sec_to_cycles(rx1 ? 1 : 2));
        EXPECT_EQ(down->freq_hz, rx1 ? 868100000u : 869525000u);
        EXPECT_EQ(down->sf, rx1 ? c.sf : 12);
        EXPECT_EQ(down->power_dbm, rx1 ? 14.0 : 27.0);
    }
}

// ---------------------------------------------------------------------------
// What the network applies on its side: a request it sent, and the device's
// answer in its next uplink. The next downlink goes out on the settings the
// network then holds: RX1 after the RX1 delay at the uplink's rate less the
// RX1 offset.

struct AnswerCase {
    const char* what;
    Bytes request;            // FOpts of the downlink
    Bytes answer;             // FOpts of the next uplink
    int rx_delay_s;           // of the network's view afterwards
    int rx1_offset;
    uint32_t channel3_hz;
    std::optional<int> battery;
};

Bytes rx_param_setup_req(int rx1_offset, int rx2_dr, uint32_t freq_hz)
{
    Bytes cmd{0x05, static_cast<uint8_t>(rx1_offset << 4 | rx2_dr)};
    const Bytes f = le(freq_hz / 100, 3);
    cmd.insert(cmd.end(), f.begin(), f.end());
    return cmd;
}

Bytes new_channel_req(uint8_t index, uint32_t freq_hz)
{
    Bytes cmd{0x07, index};
    const Bytes f = le(freq_hz / 100, 3);
    cmd.insert(cmd.end(), f.begin(), f.end());
    cmd.push_back(0x50);
    return cmd;
}

TEST(NetworkSide, TakesASettingOnlyWhenTheAnswerAcknowledgesIt)
{
    const AnswerCase cases[] = {
        {"RX1 offset 2 taken with all three bits", rx_param_setup_req(2, 0, 869525000), {0x05, 0x07}, 1, 2,
         867100000, std::nullopt},
        {"RX1 offset 2 answered without its bit", rx_param_setup_req(2, 0, 869525000), {0x05, 0x03}, 1, 0,
         867100000, std::nullopt},
        {"RX1 offset 2 never answered", rx_param_setup_req(2, 0, 869525000), {}, 1, 0, 867100000, std::nullopt},
        {"RX1 delay 3 s answered", {0x08, 0x03}, {0x08}, 3, 0, 867100000, std::nullopt},
        {"RX1 delay 0 taken as 1 s", {0x08, 0x00}, {0x08}, 1, 0, 867100000, std::nullopt},
        {"RX1 delay 3 s never answered", {0x08, 0x03}, {}, 1, 0, 867100000, std::nullopt},
        {"channel 3 moved, both bits", new_channel_req(3, 868900000), {0x07, 0x03}, 1, 0, 868900000, std::nullopt},
        {"channel 3 moved, its rate refused", new_channel_req(3, 868900000), {0x07, 0x01}, 1, 0, 867100000,
         std::nullopt},
        {"status asked and given", {0x06}, {0x06, 0xFE, 0x0A}, 1, 0, 867100000, 254},
        {"a status nobody asked for", {}, {0x06, 0xFE, 0x0A}, 1, 0, 867100000, std::nullopt},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        w.join();
        sim::DownlinkRequest d;
        d.fopts = c.request;
        w.gw.queue_downlink(d);
        ASSERT_TRUE(w.up(ADR, 9).has_value());
        // A request never answered is asked again.
        EXPECT_EQ(w.up(ADR, 9, c.answer).has_value(), c.answer.empty() && !c.request.empty());
        const sim::DeviceSettings& view = w.gw.network_server().device();
        EXPECT_EQ(view.rx_delay_s, c.rx_delay_s);
        EXPECT_EQ(view.rx1_dr_offset, c.rx1_offset);
        EXPECT_EQ(view.channels[3], c.channel3_hz);
        EXPECT_EQ(view.status.has_value(), c.battery.has_value());
        if (c.battery) {
            EXPECT_EQ(view.status->battery, *c.battery);
            EXPECT_EQ(view.status->margin_db, 10);
        }
        // The next downlink goes out as the network now sees the device.
        const std::optional<Transmission> down = w.up(ADR | ADR_ACK_REQ, 9);
        ASSERT_TRUE(down.has_value());
        EXPECT_EQ(down->start, w.last_up.end + sim::sec_to_cycles(c.rx_delay_s));
        EXPECT_EQ(down->sf, 9 + c.rx1_offset) << "SF9 is DR3, less the offset";
    }
}

TEST(NetworkSide, ADevicesStatusMarginIsASignedSixBitNumber)
{
    World w;
    w.join();
    sim::DownlinkRequest d;
    d.fopts = {0x06};
    w.gw.queue_downlink(d);
    w.up(ADR, 7);
    w.up(ADR, 7, {0x06, 0x00, 0x3E});
    ASSERT_TRUE(w.gw.network_server().device().status.has_value());
    EXPECT_EQ(w.gw.network_server().device().status->margin_db, -2);
    EXPECT_EQ(w.gw.network_server().device().status->battery, 0) << "on external power";
}

// ---------------------------------------------------------------------------
// Message type 110, the device's rejoin request, is reserved in LoRaWAN 1.0:
// counted and dropped, no accept, the session goes on.

TEST(RejoinRequest, IsCountedAndDropped)
{
    World w;
    w.join();
    w.send(join_request(sim::MHDR_REJOIN_REQUEST, 78));
    EXPECT_EQ(w.gw.rejoin_requests(), 1u);
    EXPECT_EQ(w.gw.join_requests().size(), 1u);
    EXPECT_EQ(w.gw.accepts().size(), 1u);
    EXPECT_TRUE(w.gw.unheard().empty()) << "heard, and dropped";
    EXPECT_FALSE(w.up(ADR, 7).has_value());
    EXPECT_EQ(w.gw.uplinks().size(), 1u) << "the session goes on";
}

// ---------------------------------------------------------------------------
// Requests asked again. The server does not know whether its downlink
// arrived: a request whose answer is not in the next uplink goes out again
// with the next downlink, until an answer comes (taken or refused) or it has
// gone out four times.

struct RequestCase {
    const char* what;
    Bytes request;
    Bytes answer;
};

const RequestCase REQUESTS[] = {
    {"LinkADRReq", {0x03, 0x53, 0xFF, 0x00, 0x61}, {0x03, 0x07}},
    {"RXParamSetupReq", rx_param_setup_req(2, 0, 869525000), {0x05, 0x07}},
    {"RXTimingSetupReq", {0x08, 0x03}, {0x08}},
    {"DutyCycleReq", {0x04, 0x02}, {0x04}},
    {"NewChannelReq", new_channel_req(8, 868900000), {0x07, 0x03}},
    {"DevStatusReq", {0x06}, {0x06, 0xFE, 0x0A}},
};

TEST(Requests, AreAskedAgainUntilAnsweredAtMostFourTimes)
{
    for (const RequestCase& c : REQUESTS) {
        SCOPED_TRACE(c.what);
        World w;
        w.join();
        sim::DownlinkRequest d;
        d.mac = c.request;
        w.gw.queue_downlink(d);
        for (int send = 1; send <= sim::REQUEST_SENDS; send++) {
            const std::optional<Transmission> down = w.up(0);
            ASSERT_TRUE(down.has_value()) << "send " << send;
            EXPECT_EQ(read_down(w.keys, *down).commands, c.request) << "send " << send;
        }
        EXPECT_FALSE(w.up(0).has_value()) << "given up after four";
        const sim::RequestBook& book = w.gw.network_server().requests();
        EXPECT_EQ(book.resent(), 3u);
        EXPECT_EQ(book.given_up(), 1u);
        EXPECT_FALSE(w.up(0).has_value());
    }
}

TEST(Requests, AnAnswerEndsTheResendsTakenOrRefused)
{
    for (const RequestCase& c : REQUESTS) {
        for (const bool refused : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (refused ? ", refused" : ""));
            World w;
            w.join();
            sim::DownlinkRequest d;
            d.mac = c.request;
            w.gw.queue_downlink(d);
            ASSERT_TRUE(w.up(0).has_value());
            ASSERT_TRUE(w.up(0).has_value()) << "unanswered: asked again";
            Bytes answer = c.answer;
            if (refused && answer.size() > 1) {
                answer[1] = 0;
            }
            EXPECT_FALSE(w.up(0, 7, answer).has_value()) << "answered: not asked again";
            EXPECT_EQ(w.gw.network_server().requests().resent(), 1u);
            EXPECT_EQ(w.gw.network_server().requests().given_up(), 0u);
        }
    }
}

// A new request of a kind replaces the open one; the open ones go first,
// beside a payload in FOpts when they fit.
TEST(Requests, AreAskedAgainBesideTheNextQueuedDownlink)
{
    World w;
    w.join();
    sim::DownlinkRequest status;
    status.mac = {0x06};
    sim::DownlinkRequest data;
    data.port = 2;
    data.payload = {0xCA, 0xFE};
    data.mac = {0x08, 0x02};
    sim::DownlinkRequest later_delay;
    later_delay.mac = {0x08, 0x05};
    for (const sim::DownlinkRequest& d : {status, data, later_delay}) {
        w.gw.queue_downlink(d);
    }
    ASSERT_TRUE(w.up(0).has_value());
    const Down second = read_down(w.keys, *w.up(0));
    EXPECT_EQ(second.commands, (Bytes{0x06, 0x08, 0x02}));
    EXPECT_EQ(second.f.port, 2);
    EXPECT_EQ(second.payload, (Bytes{0xCA, 0xFE}));
    const Down third = read_down(w.keys, *w.up(0, 7, {0x06, 0xFE, 0x0A}));
    EXPECT_EQ(third.commands, (Bytes{0x08, 0x05})) << "the status answered, the new delay replaces the old";
}

// ---------------------------------------------------------------------------
// Port 0. MAC commands with no payload waiting go alone on port 0 under the
// NwkSKey; beside a payload they go in FOpts when they fit its 15 bytes,
// else first alone on port 0, the payload in the next downlink (FPending
// says it waits). A list longer than the data rate's frame goes over several
// downlinks, a run of LinkADRReq kept whole.

TEST(PortZero, CarriesCommandsWithoutAPayloadOrTooManyForFOpts)
{
    Bytes sixteen;
    for (int i = 0; i < 16; i++) {
        sixteen.push_back(0x06);
    }
    struct Case {
        const char* what;
        bool on_port0;                 // the server's rule
        Bytes mac;
        std::optional<uint8_t> port;   // of the queued payload
        std::vector<Down> downs;       // f.fpending, f.port, commands, on_port0, payload
    };
    const auto down = [](bool pending, std::optional<uint8_t> port, Bytes commands, bool port0, Bytes payload) {
        Down d;
        d.f.fpending = pending;
        d.f.port = port;
        d.commands = std::move(commands);
        d.on_port0 = port0;
        d.payload = std::move(payload);
        return d;
    };
    const Case cases[] = {
        {"commands alone", true, {0x06}, std::nullopt, {down(false, 0, {0x06}, true, {})}},
        {"beside a payload", true, {0x06}, 2, {down(false, 2, {0x06}, false, {0xCA, 0xFE})}},
        {"too many for FOpts beside a payload", true, sixteen, 2,
         {down(true, 0, sixteen, true, {}), down(false, 2, {}, false, {0xCA, 0xFE})}},
        {"an older server: alone in FOpts", false, {0x06}, std::nullopt,
         {down(false, std::nullopt, {0x06}, false, {})}},
        {"an older server: too many for FOpts", false, sixteen, std::nullopt,
         {down(false, 0, sixteen, true, {})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::GatewayScenario s = deployed();
        s.server.commands_on_port0 = c.on_port0;
        s.server.request_sends = 1;
        World w(s);
        w.join();
        sim::DownlinkRequest d;
        d.mac = c.mac;
        if (c.port) {
            d.port = c.port;
            d.payload = {0xCA, 0xFE};
        }
        w.gw.queue_downlink(d);
        for (const Down& want : c.downs) {
            const std::optional<Transmission> t = w.up(0);
            ASSERT_TRUE(t.has_value());
            const Down got = read_down(w.keys, *t);
            EXPECT_EQ(got.f.fpending, want.f.fpending);
            EXPECT_EQ(got.f.port, want.f.port);
            EXPECT_EQ(got.commands, want.commands);
            EXPECT_EQ(got.on_port0, want.on_port0);
            EXPECT_EQ(got.payload, want.payload);
        }
        EXPECT_FALSE(w.up(0).has_value());
    }
}

// At DR0 (RX1 of an SF12 uplink) a frame carries 51 bytes of commands: 60
// bytes of LinkCheckAns go out as 51 and 9.
TEST(PortZero, SplitsAListLongerThanTheFrameOverDownlinks)
{
    sim::GatewayScenario s = deployed();
    s.server.commands_on_port0 = true;
    World w(s);
    w.join();
    Bytes twenty;
    for (int i = 0; i < 20; i++) {
        twenty.insert(twenty.end(), {0x02, 0x0A, 0x01});
    }
    sim::DownlinkRequest d;
    d.mac = twenty;
    w.gw.queue_downlink(d);
    const Down first = read_down(w.keys, *w.up(0, 12));
    const Down second = read_down(w.keys, *w.up(0, 12));
    EXPECT_EQ(first.commands, Bytes(twenty.begin(), twenty.begin() + 51));
    EXPECT_TRUE(first.f.fpending);
    EXPECT_EQ(second.commands, Bytes(twenty.begin() + 51, twenty.end()));
    EXPECT_FALSE(w.up(0, 12).has_value());
}

// ---------------------------------------------------------------------------
// A plan without a CFList: the server adds the gateway's five other
// channels by NewChannelReq after the join (too many for FOpts: on port 0),
// and takes them when the device answers each.

TEST(NoCfList, TheServerAddsTheGatewaysChannelsByNewChannelReq)
{
    sim::GatewayScenario s = deployed();
    s.cf_list = false;
    s.server.commands_on_port0 = true;
    World w(s);
    w.join();
    const uint32_t extra[] = {867100000, 867300000, 867500000, 867700000, 867900000};
    Bytes asked;
    Bytes answers;
    for (uint8_t i = 0; i < 5; i++) {
        const Bytes c = new_channel_req(static_cast<uint8_t>(3 + i), extra[i]);
        asked.insert(asked.end(), c.begin(), c.end());
        answers.insert(answers.end(), {0x07, 0x03});
    }
    const Down down = read_down(w.keys, *w.up(ADR));
    EXPECT_TRUE(down.on_port0);
    EXPECT_EQ(down.commands, asked);
    w.up(ADR, 7, Bytes(answers.begin(), answers.begin() + 4));   // two answered, in FOpts
    const Down again = read_down(w.keys, *w.up(ADR, 7));
    EXPECT_EQ(again.commands, Bytes(asked.begin() + 12, asked.end())) << "the three unanswered, asked again";
    w.up(ADR, 7, Bytes(answers.begin(), answers.begin() + 6));
    const sim::DeviceSettings& view = w.gw.network_server().device();
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(view.channels[3 + i], extra[i]);
    }
    EXPECT_EQ(view.ch_mask, 0x00FF);
}

// ---------------------------------------------------------------------------
// A server that forgets: from the time the scenario names it ignores the old
// session's uplinks (no answer, not delivered) and takes a new join, even
// with a DevNonce it saw before (the device's record is new).

TEST(ForgetfulServer, IgnoresTheOldSessionAndTakesANewJoin)
{
    sim::GatewayScenario s = deployed();
    s.forget_session_at = {sim::sec_to_cycles(100)};
    World w(s);
    w.join();
    sim::DownlinkRequest d;
    d.port = 1;
    d.payload = {0x01};
    d.after_uplinks = 5;
    w.gw.queue_downlink(d);
    w.up(0);
    ASSERT_EQ(w.gw.uplinks().size(), 1u);
    w.clock.advance_to(sim::sec_to_cycles(100));
    EXPECT_EQ(w.gw.network_server().sessions_forgotten(), 1u);
    EXPECT_EQ(w.gw.downlinks_pending(), 0u) << "the old session's queue is gone";
    EXPECT_FALSE(w.up(ADR | ADR_ACK_REQ).has_value()) << "ADRACKReq of a forgotten session: no answer";
    EXPECT_EQ(w.gw.data_frames().back().status, sim::UplinkStatus::NoSession);
    EXPECT_EQ(w.gw.uplinks().size(), 1u);

    w.send(join_request(sim::MHDR_JOIN_REQUEST, 77));
    ASSERT_EQ(w.gw.accepts().size(), 2u);
    w.keys = keys_from(w.gw.accepts()[1].bytes, 77);
    w.fcnt = 0;
    EXPECT_TRUE(w.up(ADR | ADR_ACK_REQ).has_value()) << "the new session answered";
    EXPECT_EQ(w.gw.data_frames().back().status, sim::UplinkStatus::Accepted);
    EXPECT_EQ(w.gw.uplinks().size(), 2u);
}

// ---------------------------------------------------------------------------
// NbTrans: the copies of an unconfirmed uplink (its counter again) are
// delivered once and answered once; each is on the air.

TEST(Repetitions, AreDeliveredOnceAndAnsweredOnce)
{
    World w;
    w.join();
    sim::DownlinkRequest d;
    d.port = 1;
    d.payload = {0x01};
    sim::DownlinkRequest next = d;
    w.gw.queue_downlink(d);
    w.gw.queue_downlink(next);
    for (int copy = 0; copy < 3; copy++) {
        w.send(data_up(w.keys, 0, 0));
    }
    ASSERT_EQ(w.gw.data_frames().size(), 3u);
    EXPECT_EQ(w.gw.data_frames()[0].status, sim::UplinkStatus::Accepted);
    EXPECT_EQ(w.gw.data_frames()[1].status, sim::UplinkStatus::Repetition);
    EXPECT_EQ(w.gw.data_frames()[2].status, sim::UplinkStatus::Repetition);
    EXPECT_EQ(w.gw.uplinks().size(), 1u);
    EXPECT_EQ(w.gw.network_server().repetitions(), 2u);
    EXPECT_EQ(w.gw.downlinks().size(), 1u) << "the copies get nothing";
    EXPECT_EQ(w.gw.duty_cycle().use(sim::sub_band_of(868100000)).frames, 4u) << "the join and three copies";
}

// ---------------------------------------------------------------------------
// The gateway's own duty cycle. With the RX1 offset 5 an SF7 uplink is
// answered at SF12 on its 868 MHz channel: 51 bytes of payload take 2.8 s,
// and the 1 % of 868.0-868.6 MHz (36 s an hour) holds twelve of them. Forty
// such downlinks in forty minutes: once RX1's sub-band has no room they go
// in RX2 (869.525 MHz, 10 %); with RX2 in the same sub-band they wait, and
// each one that could not go is counted.

TEST(GatewayDutyCycle, MovesDownlinksToRx2OrHoldsThemWhenNoWindowHasRoom)
{
    for (const bool rx2_in_same_band : {false, true}) {
        SCOPED_TRACE(rx2_in_same_band ? "RX2 on 868.5 MHz" : "RX2 on 869.525 MHz");
        sim::JoinServerConfig c = config();
        c.rx1_dr_offset = 5;
        World w;
        w.gw.join_server().config() = c;
        w.join();
        if (rx2_in_same_band) {
            sim::DownlinkRequest move;
            move.fopts = rx_param_setup_req(5, 0, 868500000);
            w.gw.queue_downlink(move);
            ASSERT_TRUE(w.up(0).has_value());
            w.up(0, 7, {0x05, 0x07});
            ASSERT_EQ(w.gw.network_server().device().rx2.freq_hz, 868500000u);
        }
        for (int i = 0; i < 40; i++) {
            sim::DownlinkRequest d;
            d.port = 1;
            d.payload = Bytes(51, 0xA5);
            w.gw.queue_downlink(d);
        }
        const std::size_t before = w.gw.downlinks().size();
        for (int i = 0; i < 40; i++) {
            w.clock.advance_to(w.clock.now() + sim::sec_to_cycles(50));
            w.up(0);
        }
        const std::size_t band = sim::sub_band_of(868100000);
        const sim::BandUse use = w.gw.own_duty_cycle().use(band);
        EXPECT_LE(use.busiest_hour, use.allowance);
        EXPECT_GT(use.busiest_hour, use.allowance - sim::sec_to_cycles(3)) << "the band is used up to its room";
        const std::size_t sent = w.gw.downlinks().size() - before;
        if (!rx2_in_same_band) {
            EXPECT_EQ(sent, 40u);
            EXPECT_EQ(w.gw.moved_to_rx2(), 40u - 12u);
            EXPECT_TRUE(w.gw.not_sent().empty());
            EXPECT_EQ(w.gw.downlinks().back().window, sim::JoinWindow::Rx2);
            continue;
        }
        EXPECT_EQ(sent, 12u);
        EXPECT_EQ(w.gw.not_sent().size(), 40u - 12u);
        for (const sim::DownlinkNotSent& n : w.gw.not_sent()) {
            EXPECT_EQ(n.reason, sim::NotSent::DutyCycle);
            EXPECT_EQ(n.window, sim::JoinWindow::Rx1);
        }
        EXPECT_EQ(w.gw.downlinks_pending(), 40u - 12u) << "the payloads wait";
    }
}

}  // namespace
