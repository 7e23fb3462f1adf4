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

struct World {
    explicit World(sim::GatewayScenario s = {}) : gw(air, DEVICE, config(), std::move(s)) {}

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

// FOpts of a downlink the device would take.
Bytes fopts_of(const Transmission& t)
{
    const std::optional<sim::DataFrame> f = sim::parse_data_frame(t.payload);
    EXPECT_TRUE(f.has_value());
    return f ? f->fopts : Bytes{};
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
        EXPECT_EQ(fopts_of(*down), *c.link_adr_req);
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
    sim::GatewayScenario no_cf_list;
    no_cf_list.cf_list = false;
    no_cf_list.server.add_channels = false;
    sim::GatewayScenario two;
    two.plan = *sim::parse_gateway_plan("868.1 0-5\n868.3 0-5\n867.1 0-5\n", "two").plan;
    two.cf_list = false;
    two.server.add_channels = false;
    sim::GatewayScenario block = two;
    block.server.link_adr_block = true;
    sim::GatewayScenario three = no_cf_list;
    three.server.nb_trans = 3;
    const Case cases[] = {
        {"the 8-channel plan and its CFList", {}, {0xFF, 0x00, 0x61}},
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
        const Bytes f = fopts_of(*down);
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
    EXPECT_EQ(fopts_of(*down), (Bytes{0x03, 0x53, 0xFF, 0x00, 0x61}));

    // The answer refuses the mask; the frame asks for a downlink, as the
    // device's does after a LinkADRReq.
    const std::optional<Transmission> after = w.up(ADR | ADR_ACK_REQ, 7, {0x03, 0x06});
    ASSERT_TRUE(after.has_value()) << "ADRACKReq answered";
    EXPECT_TRUE(fopts_of(*after).empty()) << "the refused command is not asked again";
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
    EXPECT_EQ(fopts_of(*down), (Bytes{0x03, 0x52, 0xFF, 0x00, 0x61}));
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
        World w(c.lenient ? sim::lenient_gateway() : sim::GatewayScenario{});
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

}  // namespace
