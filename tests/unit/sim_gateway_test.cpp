// The gateway on the air: frames built here by hand, as a device would send
// them, are injected on the air; the answers are read back from the air's
// log, their timing in simulated cycles, and checked as a device would check
// them (the accept restored with the forward cipher, its MIC verified).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "air.h"
#include "clock.h"
#include "frames.h"
#include "gateway.h"
#include "lorawan_crypto.h"
#include "mac_commands.h"

namespace {

using sim::Block;
using sim::Bytes;
using sim::Key;
using sim::Transmission;

const sim::Provisioning DEVICE = {
    {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
    {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8},
    {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c},
};

Bytes le(uint32_t v, int n)
{
    Bytes out;
    for (int k = 0; k < n; k++) {
        out.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    return out;
}

Bytes join_request(uint16_t dev_nonce)
{
    Bytes f{sim::MHDR_JOIN_REQUEST};
    f.insert(f.end(), DEVICE.app_eui.begin(), DEVICE.app_eui.end());
    f.insert(f.end(), DEVICE.dev_eui.begin(), DEVICE.dev_eui.end());
    const Bytes nonce = le(dev_nonce, 2);
    f.insert(f.end(), nonce.begin(), nonce.end());
    sim::put_mic(f, sim::cmac_mic(DEVICE.app_key, f));
    return f;
}

// What the device makes of a join accept: the forward cipher restores it,
// and it is taken only if its MIC checks.
struct DeviceView {
    bool mic_ok = false;
    uint32_t app_nonce = 0;
};

DeviceView device_reads(const Bytes& accept)
{
    Bytes plain{accept[0]};
    for (size_t off = 1; off + 16 <= accept.size(); off += 16) {
        Block b{};
        std::copy(accept.begin() + off, accept.begin() + off + 16, b.begin());
        const Block p = sim::aes128_encrypt(DEVICE.app_key, b);
        plain.insert(plain.end(), p.begin(), p.end());
    }
    const Bytes covered(plain.begin(), plain.end() - 4);
    DeviceView v;
    v.mic_ok = sim::cmac_mic(DEVICE.app_key, covered) == sim::read_mic(&plain[plain.size() - 4]);
    v.app_nonce = plain[1] | (plain[2] << 8) | (plain[3] << 16);
    return v;
}

sim::JoinServerConfig config()
{
    sim::JoinServerConfig c;
    c.net_id = 0x000013;
    c.dev_addr = 0x26011234;
    c.seed = 7;
    return c;
}

// A gateway on its own air with a device node beside it.
struct World {
    // A device frame on the air now, as the device's radio would send it.
    const Transmission& send(const Bytes& payload, uint32_t freq_hz = 868100000, int sf = 7)
    {
        Transmission t;
        t.source = device;
        t.start = clock.now();
        t.freq_hz = freq_hz;
        t.sf = sf;
        t.low_data_rate = sf >= 11;
        t.payload = payload;
        return air.frame(air.inject(t));
    }

    // Runs the world long enough for every answer window of a frame.
    void settle(const Transmission& frame) { clock.advance_to(frame.end + sim::sec_to_cycles(8)); }

    std::vector<Transmission> sent_by_gateway() const
    {
        std::vector<Transmission> out;
        for (const Transmission& t : air.log()) {
            if (t.source == gw.node()) {
                out.push_back(t);
            }
        }
        return out;
    }

    // Joins with this DevNonce and returns the keys the device derives.
    sim::SessionKeys join(uint16_t dev_nonce);

    sim::Clock clock;
    sim::Air air{clock};
    sim::Gateway gw{air, DEVICE, config()};
    int device = air.attach(nullptr);
};

class Gateway : public ::testing::Test, public World {};

sim::SessionKeys World::join(uint16_t dev_nonce)
{
    settle(send(join_request(dev_nonce)));
    const DeviceView view = device_reads(gw.accepts().back().bytes);
    EXPECT_TRUE(view.mic_ok);
    return sim::derive_session_keys(DEVICE.app_key, view.app_nonce, 0x13, dev_nonce);
}

// At 14 dBm in RX1 on the 868 MHz channels, 27 dBm in RX2 on 869.525 MHz.
void expect_downlink_shape(const Transmission& t, double power_dbm = 14.0)
{
    EXPECT_TRUE(t.lora);
    EXPECT_TRUE(t.iq_inverted);
    EXPECT_FALSE(t.crc);
    EXPECT_FALSE(t.implicit_header);
    EXPECT_EQ(t.cr, 1);
    EXPECT_EQ(t.bw_hz, 125000);
    EXPECT_EQ(t.preamble_symbols, 8);
    EXPECT_EQ(t.power_dbm, power_dbm);
}

TEST_F(Gateway, AnswersAJoinRequestExactlyInTheScenarioWindow)
{
    struct Case {
        sim::JoinWindow window;
        uint32_t up_freq;
        int up_sf;
        std::optional<sim::cycles_t> delay;   // none: no answer at all
        uint32_t down_freq;
        int down_sf;
    };
    const Case cases[] = {
        {sim::JoinWindow::Rx1, 868100000, 7, sim::sec_to_cycles(5), 868100000, 7},
        {sim::JoinWindow::Rx1, 868500000, 10, sim::sec_to_cycles(5), 868500000, 10},
        {sim::JoinWindow::Rx2, 868100000, 7, sim::sec_to_cycles(6), 869525000, 12},
        {sim::JoinWindow::None, 868100000, 7, std::nullopt, 0, 0},
    };
    uint16_t nonce = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::to_string(c.window));
        gw.scenario().join_window = c.window;
        const size_t before = sent_by_gateway().size();
        const Transmission& req = send(join_request(nonce++), c.up_freq, c.up_sf);
        settle(req);

        ASSERT_EQ(gw.join_requests().back().status, sim::JoinStatus::Accepted);
        EXPECT_EQ(gw.join_requests().back().rx.time, req.end);
        EXPECT_EQ(gw.join_requests().back().rx.dr, 12 - c.up_sf);
        const std::vector<Transmission> sent = sent_by_gateway();
        if (!c.delay) {
            EXPECT_EQ(sent.size(), before);
            continue;
        }
        ASSERT_EQ(sent.size(), before + 1);
        const Transmission& accept = sent.back();
        EXPECT_EQ(accept.start, req.end + *c.delay);
        EXPECT_EQ(accept.freq_hz, c.down_freq);
        EXPECT_EQ(accept.sf, c.down_sf);
        expect_downlink_shape(accept, c.window == sim::JoinWindow::Rx2 ? 27.0 : 14.0);
        EXPECT_EQ(accept.payload[0], sim::MHDR_JOIN_ACCEPT);
        EXPECT_TRUE(device_reads(accept.payload).mic_ok);
        EXPECT_EQ(gw.accepts().back().frame_id, accept.id);
        EXPECT_EQ(gw.accepts().back().window, c.window);
    }
    EXPECT_TRUE(gw.network_server().has_session());
}

// Each case on a fresh gateway so the records do not mix.
TEST(GatewayHearing, StaysSilentForFramesItMustNotAnswer)
{
    Bytes bad_mic = join_request(3);
    bad_mic.back() ^= 0x01;
    struct Variant {
        const char* what;
        Bytes payload;
        uint32_t freq;
        bool iq_inverted;
        bool collided;
        std::optional<sim::JoinStatus> recorded;
    };
    const Variant variants[] = {
        {"bad MIC", bad_mic, 868100000, false, false, sim::JoinStatus::BadMic},
        {"IQ inverted (a downlink)", join_request(4), 868100000, true, false, std::nullopt},
        {"outside the band", join_request(5), 915000000, false, false, std::nullopt},
        {"collided at equal power", join_request(6), 868100000, false, true, std::nullopt},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        sim::Clock c;
        sim::Air a{c};
        sim::Gateway g{a, DEVICE, config()};
        const int dev = a.attach(nullptr);
        const int other = a.attach(nullptr);
        Transmission t;
        t.source = dev;
        t.freq_hz = v.freq;
        t.iq_inverted = v.iq_inverted;
        t.payload = v.payload;
        const Transmission& req = a.frame(a.inject(t));
        if (v.collided) {
            Transmission noise = t;
            noise.source = other;
            a.inject(noise);
        }
        c.advance_to(req.end + sim::sec_to_cycles(8));
        if (v.recorded) {
            ASSERT_EQ(g.join_requests().size(), 1u);
            EXPECT_EQ(g.join_requests()[0].status, *v.recorded);
        } else {
            EXPECT_TRUE(g.join_requests().empty());
        }
        EXPECT_TRUE(g.accepts().empty());
        EXPECT_FALSE(g.network_server().has_session());
        for (const Transmission& f : a.log()) {
            EXPECT_NE(f.source, g.node());
        }
    }
}

// Each fault on a fresh gateway, since it is played once per gateway.
TEST(GatewayFaults, SpoilTheFirstAcceptOnlyAndAnswerTheNextAttempt)
{
    struct Case {
        sim::JoinFault fault;
        size_t length;   // of the spoilt accept
        uint8_t mhdr;
        bool mic_ok;     // over its first 33 bytes, as the device checks them
    };
    // The accepts carry the CFList of the gateway's plan.
    const Case cases[] = {
        {sim::JoinFault::CorruptFirstAccept, 33, sim::MHDR_JOIN_ACCEPT, false},
        {sim::JoinFault::OversizedFirstAccept, 34, sim::MHDR_JOIN_ACCEPT, true},
        {sim::JoinFault::WrongHeaderFirstAccept, 33, sim::MHDR_UNCONFIRMED_UP, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        sim::Clock clock;
        sim::Air air{clock};
        sim::Gateway gw{air, DEVICE, config(), {sim::JoinWindow::Rx1, c.fault}};
        const int dev = air.attach(nullptr);
        std::vector<sim::cycles_t> ends;
        for (uint16_t nonce : {10, 11}) {
            Transmission t;
            t.source = dev;
            t.start = clock.now();
            t.freq_hz = 868100000;
            t.payload = join_request(nonce);
            ends.push_back(air.frame(air.inject(t)).end);
            clock.advance_to(ends.back() + sim::sec_to_cycles(8));
        }

        ASSERT_EQ(gw.accepts().size(), 2u);
        EXPECT_EQ(std::count_if(air.log().begin(), air.log().end(),
                                [&](const Transmission& t) { return t.source == gw.node(); }),
                  2);
        const Transmission& spoilt = air.frame(gw.accepts()[0].frame_id);
        const Transmission& valid = air.frame(gw.accepts()[1].frame_id);
        EXPECT_EQ(spoilt.start, ends[0] + sim::sec_to_cycles(5)) << "in the scenario's window";
        EXPECT_EQ(spoilt.payload.size(), c.length);
        EXPECT_EQ(spoilt.payload[0], c.mhdr);
        EXPECT_EQ(device_reads(spoilt.payload).mic_ok, c.mic_ok);
        EXPECT_EQ(valid.start, ends[1] + sim::sec_to_cycles(5));
        EXPECT_EQ(valid.payload.size(), sim::JOIN_ACCEPT_CFLIST_LEN);
        EXPECT_EQ(valid.payload[0], sim::MHDR_JOIN_ACCEPT);
        EXPECT_TRUE(device_reads(valid.payload).mic_ok);
        EXPECT_TRUE(gw.accepts()[0].corrupted);
        EXPECT_FALSE(gw.accepts()[1].corrupted);
    }
}

TEST_F(Gateway, SendsACorruptedAcceptInRx1ThenTheValidOneInRx2)
{
    gw.scenario().join_fault = sim::JoinFault::CorruptRx1ThenValidRx2;
    const Transmission& req = send(join_request(20), 868300000, 8);
    settle(req);

    const std::vector<Transmission> sent = sent_by_gateway();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].start, req.end + sim::sec_to_cycles(5));
    EXPECT_EQ(sent[0].freq_hz, 868300000u);
    EXPECT_EQ(sent[0].sf, 8);
    EXPECT_FALSE(device_reads(sent[0].payload).mic_ok);
    EXPECT_EQ(sent[1].start, req.end + sim::sec_to_cycles(6));
    EXPECT_EQ(sent[1].freq_hz, 869525000u);
    EXPECT_EQ(sent[1].sf, 12);
    EXPECT_TRUE(device_reads(sent[1].payload).mic_ok);
}

TEST_F(Gateway, RecordsADecryptedUplinkAndAnswersAQueuedDownlinkInRx1)
{
    const uint16_t dev_nonce = 30;
    settle(send(join_request(dev_nonce)));
    ASSERT_EQ(gw.accepts().size(), 1u);
    // The device's side of the join: keys from the accept it received.
    const DeviceView view = device_reads(gw.accepts()[0].bytes);
    ASSERT_TRUE(view.mic_ok);
    const sim::SessionKeys keys = sim::derive_session_keys(DEVICE.app_key, view.app_nonce, 0x13, dev_nonce);
    const uint32_t addr = 0x26011234;

    sim::DownlinkRequest down;
    down.port = 3;
    down.payload = {0xCA, 0xFE};
    gw.queue_downlink(down);

    const Bytes clear = {'h', 'e', 'l', 'l', 'o'};
    Bytes up = {sim::MHDR_UNCONFIRMED_UP};
    const Bytes a = le(addr, 4);
    up.insert(up.end(), a.begin(), a.end());
    up.insert(up.end(), {0x00, 0x00, 0x00, 0x02});   // FCtrl, FCnt 0, FPort 2
    const Bytes enc = sim::frm_payload_crypt(keys.app_skey, sim::Direction::Up, addr, 0, clear);
    up.insert(up.end(), enc.begin(), enc.end());
    sim::put_mic(up, sim::data_frame_mic(keys.nwk_skey, sim::Direction::Up, addr, 0, up));
    const Transmission& frame = send(up, 868500000, 9);
    settle(frame);

    ASSERT_EQ(gw.uplinks().size(), 1u);
    EXPECT_EQ(gw.uplinks()[0].payload, clear);
    EXPECT_EQ(gw.uplinks()[0].port, 2);
    EXPECT_EQ(gw.uplinks()[0].rx.time, frame.end);
    EXPECT_EQ(gw.uplinks()[0].rx.freq_hz, 868500000u);
    EXPECT_EQ(gw.uplinks()[0].rx.dr, 3);

    // RX1 one second after the uplink (RxDelay 1), same channel and rate.
    ASSERT_EQ(gw.downlinks().size(), 1u);
    const Transmission& sent = air.frame(gw.downlinks()[0].frame_id);
    EXPECT_EQ(sent.start, frame.end + sim::sec_to_cycles(1));
    EXPECT_EQ(sent.freq_hz, 868500000u);
    EXPECT_EQ(sent.sf, 9);
    expect_downlink_shape(sent);
    const std::optional<sim::DataFrame> f = sim::parse_data_frame(sent.payload);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->dev_addr, addr);
    EXPECT_EQ(f->port, 3);
    EXPECT_EQ(sim::frm_payload_crypt(keys.app_skey, sim::Direction::Down, addr, 0, f->frm_payload),
              down.payload);
    EXPECT_EQ(gw.downlinks_pending(), 0u);
}

// ---------------------------------------------------------------------------
// Data downlinks: frames of a joined device, built here, and what the gateway
// answers on the air.

constexpr uint32_t ADDR = 0x26011234;

// A data frame without port, MAC answers in FOpts.
Bytes data_up(const sim::SessionKeys& keys, uint8_t mhdr, uint32_t fcnt, const Bytes& fopts = {})
{
    Bytes up{mhdr};
    const Bytes a = le(ADDR, 4);
    up.insert(up.end(), a.begin(), a.end());
    up.push_back(static_cast<uint8_t>(fopts.size()));
    const Bytes n = le(fcnt, 2);
    up.insert(up.end(), n.begin(), n.end());
    up.insert(up.end(), fopts.begin(), fopts.end());
    sim::put_mic(up, sim::data_frame_mic(keys.nwk_skey, sim::Direction::Up, ADDR, fcnt, up));
    return up;
}

// RXParamSetupReq: DLsettings (RX2 data rate in the low bits), frequency in
// 100 Hz units.
Bytes rx_param_setup_req(uint8_t dr, uint32_t freq_hz)
{
    Bytes cmd{0x05, dr};
    const Bytes f = le(freq_hz / 100, 3);
    cmd.insert(cmd.end(), f.begin(), f.end());
    return cmd;
}

sim::DownlinkRequest in_window(sim::JoinWindow w, int after_uplinks = 0)
{
    sim::DownlinkRequest d;
    d.window = w;
    d.after_uplinks = after_uplinks;
    return d;
}

constexpr uint8_t UP = sim::MHDR_UNCONFIRMED_UP;
constexpr uint8_t CUP = sim::MHDR_CONFIRMED_UP;

// Each case on a fresh gateway, the downlink queued before the join: it
// waits for the device's first data frame. The session's RX1 is 2 s after
// the uplink at its rate less the accept's RX1 offset of 2 (SF8 up, SF10
// down), RX2 one second later at the accept's RX2 rate, DR3.
TEST(GatewayDownlinks, GoInTheirWindowAfterTheirFrames)
{
    struct Case {
        const char* what;
        sim::JoinWindow window;
        int after_uplinks;
        size_t answered;   // of the frames below
        sim::cycles_t delay;
        uint32_t freq;
        int sf;
    };
    const Case cases[] = {
        {"RX1 of the first frame", sim::JoinWindow::Rx1, 0, 0, sim::sec_to_cycles(2), 868300000, 10},
        {"RX2 of the first frame", sim::JoinWindow::Rx2, 0, 0, sim::sec_to_cycles(3), 869525000, 9},
        {"RX1 of the repetition", sim::JoinWindow::Rx1, 1, 1, sim::sec_to_cycles(2), 868300000, 10},
        {"RX2 of the fourth transmission", sim::JoinWindow::Rx2, 3, 3, sim::sec_to_cycles(3), 869525000, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        w.gw.scenario().ack_confirmed = false;   // only the queued downlink
        sim::JoinServerConfig& js = w.gw.join_server().config();
        js.rx_delay = 2;
        js.rx1_dr_offset = 2;
        js.rx2_dr = 3;
        w.gw.queue_downlink(in_window(c.window, c.after_uplinks));
        const sim::SessionKeys keys = w.join(40);
        // A confirmed frame, its repetition, then two new ones.
        const std::pair<uint8_t, uint32_t> frames[] = {{CUP, 0}, {CUP, 0}, {UP, 1}, {UP, 2}};
        std::vector<sim::cycles_t> ends;
        for (const auto& [mhdr, fcnt] : frames) {
            const Transmission& up = w.send(data_up(keys, mhdr, fcnt), 868300000, 8);
            ends.push_back(up.end);
            w.settle(up);
        }

        ASSERT_EQ(w.gw.data_frames().size(), 4u);
        EXPECT_EQ(w.gw.data_frames()[1].status, sim::UplinkStatus::Retransmission);
        ASSERT_EQ(w.gw.downlinks().size(), 1u);
        const sim::DownlinkSent& sent = w.gw.downlinks()[0];
        const Transmission& t = w.air.frame(sent.frame_id);
        EXPECT_EQ(t.start, ends[c.answered] + c.delay);
        EXPECT_EQ(t.freq_hz, c.freq);
        EXPECT_EQ(t.sf, c.sf);
        expect_downlink_shape(t, c.window == sim::JoinWindow::Rx2 ? 27.0 : 14.0);
        EXPECT_EQ(sent.window, c.window);
        EXPECT_EQ(sent.fcnt, 0u);
    }
}

// A downlink may name its data rate, as a network that answers RX1 at an
// offset from the uplink's rate does: it goes out at that rate in its
// window. A rate the plan does not have is refused when it is queued.
TEST_F(Gateway, SendsADownlinkAtTheDataRateItNames)
{
    sim::DownlinkRequest d = in_window(sim::JoinWindow::Rx1);
    d.dr = 3;
    gw.queue_downlink(d);
    const sim::SessionKeys keys = join(41);
    const Transmission& up = send(data_up(keys, UP, 0), 868300000, 7);
    settle(up);

    ASSERT_EQ(gw.downlinks().size(), 1u);
    const Transmission& t = air.frame(gw.downlinks()[0].frame_id);
    EXPECT_EQ(t.start, up.end + sim::sec_to_cycles(1));
    EXPECT_EQ(t.freq_hz, 868300000u);
    EXPECT_EQ(t.sf, 9);
    expect_downlink_shape(t);

    for (const int bad : {-1, 8}) {
        sim::DownlinkRequest r = in_window(sim::JoinWindow::Rx1);
        r.dr = bad;
        EXPECT_THROW(gw.queue_downlink(r), std::invalid_argument) << bad;
    }
}

// The device moves RX2 when it takes an RXParamSetupReq, and says so in its
// next uplink; the network follows on the answer, not on the request, and
// only when all three bits (channel, RX2 rate, RX1 offset) acknowledge it.
TEST_F(Gateway, Rx2FollowsTheSettingsTheDeviceAnsweredWithAllThreeBits)
{
    struct Step {
        const char* what;
        Bytes down_fopts;   // of the RX2 downlink answering this frame
        Bytes up_fopts;     // the device's answers in this frame
        uint32_t freq;
        bool lora;
        int sf;
        int bw;
    };
    const Step steps[] = {
        {"the accept's RX2 while DR6 is asked for", rx_param_setup_req(6, 869100000), {}, 869525000, true, 10,
         125000},
        {"DR6 taken, DR7 asked for", rx_param_setup_req(7, 869600000), {0x05, 0x07}, 869100000, true, 7, 250000},
        {"DR7 taken: FSK, DR0 asked for", rx_param_setup_req(0, 869500000), {0x05, 0x07}, 869600000, false, 0, 0},
        {"refused on the channel, DR3 asked for", rx_param_setup_req(3, 869400000), {0x05, 0x06}, 869600000,
         false, 0, 0},
        {"the RX1 offset not acknowledged: refused", {}, {0x05, 0x03}, 869600000, false, 0, 0},
        {"an answer with nothing asked", {}, {0x05, 0x07}, 869600000, false, 0, 0},
    };
    gw.join_server().config().rx2_dr = 2;
    const sim::SessionKeys keys = join(50);
    uint32_t fcnt = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        sim::DownlinkRequest d = in_window(sim::JoinWindow::Rx2);
        d.fopts = s.down_fopts;
        gw.queue_downlink(d);
        const Transmission& up = send(data_up(keys, UP, fcnt++, s.up_fopts));
        settle(up);
        const Transmission& t = air.frame(gw.downlinks().back().frame_id);
        EXPECT_EQ(t.start, up.end + sim::sec_to_cycles(2));
        EXPECT_EQ(t.freq_hz, s.freq);
        ASSERT_EQ(t.lora, s.lora);
        if (s.lora) {
            EXPECT_EQ(t.sf, s.sf);
            EXPECT_EQ(t.bw_hz, s.bw);
            EXPECT_TRUE(t.iq_inverted);
        } else {
            EXPECT_EQ(t.bitrate, 50000u);
        }
    }
    EXPECT_EQ(gw.downlinks().size(), std::size(steps));
}

// Every confirmed frame heard is acknowledged, a repetition too: in the
// queued downlink that answers it, or in an empty one of the network's own.
TEST_F(Gateway, AcknowledgesEveryConfirmedFrame)
{
    sim::DownlinkRequest no_ack;   // queued without the ACK
    no_ack.port = 3;
    no_ack.payload = {0x01};
    sim::DownlinkRequest later = in_window(sim::JoinWindow::Rx2, 1);
    later.port = 4;
    struct Step {
        const char* what;
        uint8_t mhdr;
        uint32_t fcnt;
        std::optional<sim::DownlinkRequest> queue;
        std::optional<bool> ack;   // of the downlink sent, none: nothing sent
        bool auto_ack;
    };
    const Step steps[] = {
        {"confirmed", CUP, 0, std::nullopt, true, true},
        {"its repetition", CUP, 0, std::nullopt, true, true},
        {"unconfirmed", UP, 1, std::nullopt, std::nullopt, false},
        {"a queued answer carries the ACK", CUP, 2, no_ack, true, false},
        {"the queued one not due yet", CUP, 3, later, true, true},
        {"the queued one due", UP, 4, std::nullopt, false, false},
    };
    const sim::SessionKeys keys = join(60);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.queue) {
            gw.queue_downlink(*s.queue);
        }
        const size_t before = gw.downlinks().size();
        const Transmission& up = send(data_up(keys, s.mhdr, s.fcnt));
        settle(up);
        if (!s.ack) {
            EXPECT_EQ(gw.downlinks().size(), before);
            continue;
        }
        ASSERT_EQ(gw.downlinks().size(), before + 1);
        const sim::DownlinkSent& sent = gw.downlinks().back();
        EXPECT_EQ(sent.auto_ack, s.auto_ack);
        const std::optional<sim::DataFrame> f = sim::parse_data_frame(sent.bytes);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->ack, *s.ack);
        EXPECT_EQ(f->fcnt16, sent.fcnt);
        if (s.auto_ack) {
            EXPECT_FALSE(f->port.has_value());
            EXPECT_EQ(air.frame(sent.frame_id).start, up.end + sim::sec_to_cycles(1)) << "in RX1";
        }
    }
    EXPECT_EQ(gw.network_server().next_fcnt_down(), 5u);
}

TEST_F(Gateway, SendsReplaysAndRawBytesAsTheyAreWithoutUsingACounter)
{
    sim::DownlinkRequest first;
    first.port = 1;
    first.payload = {0x11, 0x22};
    sim::DownlinkRequest replay;
    replay.replay_last = true;
    sim::DownlinkRequest raw;
    raw.raw = Bytes{0x60, 0x34, 0x12, 0x01, 0x26, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC};
    const sim::SessionKeys keys = join(70);
    for (const sim::DownlinkRequest& d : {first, replay, raw, first}) {
        gw.queue_downlink(d);
        settle(send(data_up(keys, UP, static_cast<uint32_t>(gw.data_frames().size()))));
    }

    const std::vector<sim::DownlinkSent>& sent = gw.downlinks();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].bytes, sent[0].bytes);
    EXPECT_EQ(sent[1].fcnt, 0u);
    EXPECT_EQ(air.frame(sent[2].frame_id).payload, *raw.raw);
    const std::optional<sim::DataFrame> last = sim::parse_data_frame(sent[3].bytes);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->fcnt16, 1) << "neither used a counter";
    EXPECT_TRUE(sim::is_hostile(sent[1].request));
    EXPECT_TRUE(sim::is_hostile(sent[2].request));
    EXPECT_FALSE(sim::is_hostile(sent[3].request));
}

// ---------------------------------------------------------------------------
// Outages: the gateway hears nothing that overlaps one and sends nothing
// that would.

TEST_F(Gateway, HearsAndSendsNothingDuringAnOutage)
{
    gw.scenario().ack_confirmed = true;   // every confirmed frame heard is acknowledged in RX1
    gw.scenario().outages = {{sim::sec_to_cycles(100), sim::sec_to_cycles(60)},
                             {sim::sec_to_cycles(300), sim::sec_to_cycles(10)},
                             {sim::sec_to_cycles(505), sim::sec_to_cycles(1)}};
    clock.advance_to(sim::sec_to_cycles(10));
    const sim::SessionKeys keys = join(90);
    struct Step {
        const char* what;
        sim::cycles_t at;
        std::optional<uint32_t> fcnt;   // a confirmed data frame, or a join request
        bool heard;
        bool answered;
    };
    const Step steps[] = {
        {"before the outages", sim::sec_to_cycles(20), 0, true, true},
        {"a join request inside the first", sim::sec_to_cycles(120), std::nullopt, false, false},
        {"a data frame inside the first", sim::sec_to_cycles(130), 1, false, false},
        {"a frame running into its end", sim::sec_to_cycles(160) - sim::ms_to_cycles(10), 2, false, false},
        {"heard, but RX1 falls in the second", sim::sec_to_cycles(299), 3, true, false},
        {"after it", sim::sec_to_cycles(400), 4, true, true},
        {"a join request whose accept falls in the third", sim::sec_to_cycles(500), std::nullopt, true, false},
    };
    uint64_t missed = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        clock.advance_to(s.at);
        const size_t frames = gw.data_frames().size() + gw.join_requests().size();
        const size_t sent = gw.downlinks().size() + gw.accepts().size();
        settle(send(s.fcnt ? data_up(keys, CUP, *s.fcnt) : join_request(91)));
        missed += s.heard ? 0 : 1;
        EXPECT_EQ(gw.data_frames().size() + gw.join_requests().size(), frames + (s.heard ? 1 : 0));
        EXPECT_EQ(gw.downlinks().size() + gw.accepts().size(), sent + (s.answered ? 1 : 0));
        EXPECT_EQ(gw.uplinks_missed_in_outage(), missed);
    }
    EXPECT_EQ(gw.uplinks_missed(), 0u) << "the outage is no uplink loss";
    for (const Transmission& t : sent_by_gateway()) {
        for (const sim::Outage& o : gw.scenario().outages) {
            EXPECT_TRUE(t.end <= o.start || t.start >= o.start + o.length) << "sent at " << t.start;
        }
    }
}

// ---------------------------------------------------------------------------
// Every data rate the device may be told to use is heard on a channel of the
// plan that carries it, and answered in RX1 at the same rate.

TEST_F(Gateway, HearsEachUplinkDataRateAndAnswersAtIt)
{
    struct Case {
        const char* what;
        bool lora;
        int sf;
        int bw;
        uint32_t bitrate;
        std::optional<int> dr;   // none: not heard
        uint32_t freq = 868300000;
    };
    const Case cases[] = {
        {"DR0", true, 12, 125000, 0, 0},         {"DR5", true, 7, 125000, 0, 5},
        {"DR6: SF7 at 250 kHz", true, 7, 250000, 0, 6}, {"DR7: FSK", false, 0, 0, 50000, 7, 868800000},
        {"SF8 at 250 kHz", true, 8, 250000, 0, std::nullopt},
        {"SF7 at 500 kHz", true, 7, 500000, 0, std::nullopt},
        {"FSK at 100 kbit/s", false, 0, 0, 100000, std::nullopt, 868800000},
    };
    gw.scenario().ack_confirmed = true;
    const sim::SessionKeys keys = join(95);
    uint32_t fcnt = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Transmission t;
        t.source = device;
        t.start = clock.now();
        t.freq_hz = c.freq;
        t.lora = c.lora;
        t.sf = c.sf;
        t.bw_hz = c.bw;
        t.low_data_rate = c.sf >= 11;
        t.bitrate = c.bitrate;
        t.payload = data_up(keys, CUP, fcnt);
        const size_t heard = gw.data_frames().size();
        const Transmission& up = air.frame(air.inject(t));
        settle(up);
        if (!c.dr) {
            EXPECT_EQ(gw.data_frames().size(), heard);
            continue;
        }
        fcnt++;
        ASSERT_EQ(gw.data_frames().size(), heard + 1);
        EXPECT_EQ(gw.data_frames().back().rx.dr, *c.dr);
        const Transmission& ack = air.frame(gw.downlinks().back().frame_id);
        EXPECT_EQ(ack.start, up.end + sim::sec_to_cycles(1));
        EXPECT_EQ(ack.freq_hz, c.freq);
        ASSERT_EQ(ack.lora, c.lora);
        if (c.lora) {
            EXPECT_EQ(ack.sf, c.sf);
            EXPECT_EQ(ack.bw_hz, c.bw);
        } else {
            EXPECT_EQ(ack.bitrate, 50000u);
        }
    }
}

// ---------------------------------------------------------------------------
// The duty-cycle watch counts what the device put on the air, before any
// loss or outage; the network's own frames and foreign beacons are not its.

TEST_F(Gateway, WatchesTheAirTimeOfEveryDeviceFrame)
{
    gw.scenario().ack_confirmed = true;
    const sim::SessionKeys keys = join(97);
    gw.scenario().outages = {{clock.now() + sim::sec_to_cycles(20), sim::sec_to_cycles(10)}};
    sim::cycles_t centi = 0;   // 868.0-868.6 MHz
    uint64_t centi_frames = 0;
    struct Step {
        const char* what;
        uint32_t freq;
        double loss;
        sim::cycles_t at;   // after the join
    };
    const sim::cycles_t t0 = clock.now();
    const Step steps[] = {
        {"heard and acknowledged", 868100000, 0.0, 0},
        {"lost", 868300000, 1.0, sim::sec_to_cycles(10)},
        {"in the outage", 868500000, 0.0, sim::sec_to_cycles(25)},
    };
    uint32_t fcnt = 0;
    for (const Step& s : steps) {
        clock.advance_to(t0 + s.at);
        gw.scenario().uplink_loss = s.loss;
        const Transmission& up = send(data_up(keys, CUP, fcnt++), s.freq);
        centi += up.end - up.start;
        centi_frames++;
        settle(up);
    }
    const Transmission& far = send(data_up(keys, UP, fcnt++), 915000000);
    settle(far);
    Transmission beacon;
    beacon.source = air.attach(nullptr);
    beacon.start = clock.now();
    beacon.freq_hz = 868100000;
    beacon.implicit_header = true;
    beacon.payload = Bytes(17, 0x00);
    settle(air.frame(air.inject(beacon)));

    const sim::DutyCycleWatch& w = gw.duty_cycle();
    const Transmission& join_request = air.log()[0];
    const sim::BandUse used = w.use(sim::sub_band_of(868100000));
    EXPECT_EQ(used.frames, centi_frames + 1) << "the join request, and the three frames however they fared";
    EXPECT_EQ(used.air_time, centi + (join_request.end - join_request.start));
    EXPECT_FALSE(used.exceeded());
    const sim::BandUse outside = w.use(sim::OUTSIDE_BANDS);
    EXPECT_EQ(outside.frames, 1u);
    EXPECT_EQ(outside.air_time, far.end - far.start);
    EXPECT_TRUE(w.exceeded()) << "a frame at 915 MHz has no allowance here";
}

// ---------------------------------------------------------------------------
// A hostile network's downlinks as the device receives them. The MAC-command
// frames are valid (the device's address, the network's next counter, a good
// MIC) and hold only well-formed commands whose outcome the network can
// follow; a counter far ahead moves the network's own counter along.

struct HostileRun {
    std::vector<Bytes> on_air;       // every downlink
    std::vector<Bytes> mac_fopts;    // FOpts of the valid frames without a port
    int far_ahead = 0;
};

HostileRun hostile_run(uint32_t uplinks)
{
    World w;
    w.gw.scenario().hostile_rate = 1.0;
    const sim::SessionKeys keys = w.join(99);
    HostileRun r;
    uint32_t next = 0;
    for (uint32_t fcnt = 0; fcnt < uplinks; fcnt++) {
        w.settle(w.send(data_up(keys, UP, fcnt)));
        const sim::DownlinkSent& sent = w.gw.downlinks().back();
        const Bytes bytes = w.air.frame(sent.frame_id).payload;
        const bool replay = std::find(r.on_air.begin(), r.on_air.end(), bytes) != r.on_air.end();
        r.on_air.push_back(bytes);
        if (replay) {
            continue;
        }
        EXPECT_TRUE(sent.fcnt == next || sent.fcnt == next + 40000) << sent.fcnt << " after " << next;
        r.far_ahead += sent.fcnt != next;
        next = sent.fcnt + 1;
        const std::optional<sim::DataFrame> f = sim::parse_data_frame(bytes);
        if (!f || f->port || f->dev_addr != ADDR) {
            continue;   // the other kinds carry a port, or are no frame at all
        }
        const Bytes covered(bytes.begin(), bytes.end() - 4);
        EXPECT_EQ(sim::data_frame_mic(keys.nwk_skey, sim::Direction::Down, ADDR, sent.fcnt, covered), f->mic);
        EXPECT_EQ(f->fcnt16, uint16_t(sent.fcnt));
        r.mac_fopts.push_back(f->fopts);
    }
    return r;
}

uint32_t freq_of(const Bytes& args, size_t at)
{
    return (args[at] | args[at + 1] << 8 | uint32_t(args[at + 2]) << 16) * 100;
}

bool in_band(uint32_t hz)
{
    return hz >= 863000000 && hz <= 870000000;
}

TEST(GatewayHostile, MacCommandFramesHoldWellFormedCommandsTheNetworkCanFollow)
{
    const uint32_t uplinks = 400;
    const HostileRun r = hostile_run(uplinks);
    ASSERT_EQ(r.on_air.size(), uplinks) << "a hostile downlink for every frame";
    EXPECT_GT(r.far_ahead, 0);
    // Three times the weight of each of the six other kinds.
    EXPECT_GT(r.mac_fopts.size(), uplinks / 5);
    EXPECT_LT(r.mac_fopts.size(), uplinks / 2);

    std::map<std::string, int> seen;
    for (const Bytes& fopts : r.mac_fopts) {
        EXPECT_LE(fopts.size(), sim::FOPTS_MAX);
        const sim::MacCommands cmds = sim::parse_downlink_mac(fopts);
        EXPECT_FALSE(cmds.truncated);
        EXPECT_GE(cmds.commands.size(), 1u);
        EXPECT_LE(cmds.commands.size(), 4u);
        int rx_param_setups = 0;
        for (const sim::MacCommand& c : cmds.commands) {
            const Bytes& a = c.args;
            switch (c.cid) {
            case sim::CID_DUTY_CYCLE:
                EXPECT_LE(a[0], 15) << "never the switch-off";
                seen["DutyCycleReq"]++;
                break;
            case sim::CID_RX_PARAM_SETUP: {
                rx_param_setups++;
                const bool bad_offset = ((a[0] >> 4) & 0x07) > 5;
                const bool bad_dr = (a[0] & 0x0F) > 7;
                const bool bad_freq = !in_band(freq_of(a, 1));
                EXPECT_LE(bad_offset + bad_dr + bad_freq, 1) << "one value wrong at a time";
                seen[bad_offset ? "RX1 offset out of range" : bad_dr ? "RX2 rate out of range"
                     : bad_freq ? "RX2 frequency unusable" : "valid RXParamSetupReq"]++;
                break;
            }
            case sim::CID_NEW_CHANNEL: {
                const uint32_t hz = freq_of(a, 1);
                const int min = a[4] & 0x0F;
                const int max = a[4] >> 4;
                seen[a[0] < 3 ? "a default channel" : "another channel"]++;
                seen[hz == 0 ? "frequency 0" : in_band(hz) ? "frequency in the band" : "frequency outside"]++;
                seen[max < min ? "rates backwards" : max > 7 ? "rates past DR7" : "valid rates"]++;
                break;
            }
            case sim::CID_LINK_ADR: seen["LinkADRReq"]++; break;
            case sim::CID_DEV_STATUS: seen["DevStatusReq"]++; break;
            default: ADD_FAILURE() << "command " << int(c.cid);
            }
        }
        EXPECT_LE(rx_param_setups, 1);
    }
    for (const char* variant :
         {"DutyCycleReq", "RX1 offset out of range", "RX2 rate out of range", "RX2 frequency unusable",
          "valid RXParamSetupReq", "a default channel", "another channel", "frequency 0", "frequency in the band",
          "frequency outside", "rates backwards", "rates past DR7", "valid rates", "LinkADRReq", "DevStatusReq"}) {
        EXPECT_GT(seen[variant], 0) << variant;
    }
}

TEST(GatewayHostile, TheSameSeedSendsTheSameDownlinks)
{
    EXPECT_EQ(hostile_run(60).on_air, hostile_run(60).on_air);
}

}  // namespace
