// The simulated gateway on its bridge, in one process, without real time:
// the test plays the network server on a loopback socket and drives the
// simulated clock itself. Frames a device puts on the air reach the server
// as rxpk; what the server sends as PULL_RESP reaches the air at its tmst,
// or is refused with the TX_ACK error; nothing a server sends stops the run.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "air.h"
#include "base64.h"
#include "clock.h"
#include "datagram.h"
#include "gateway.h"
#include "gateway_bridge.h"
#include "packets.h"
#include "udp_socket.h"

namespace {

using bridge::Bytes;
using bridge::Datagram;
using bridge::PacketId;
using sim::sec_to_cycles;
using sim::Transmission;

const sim::Provisioning DEVICE{};
const bridge::Eui EUI{0x02, 0x50, 0x45, 0x4C, 0x41, 0x47, 0x4F, 0x01};

struct BridgeTest : ::testing::Test {
    // The counter's start puts its wrap 1.5 s into the run.
    static constexpr uint32_t TMST_START = 0xFFFFFFFFu - 1'499'999u;

    void SetUp() override
    {
        std::string error;
        server.emplace(*bridge::UdpSocket::bind_to(*bridge::resolve("127.0.0.1:0", error, true), error));
        bridge::BridgeConfig c;
        c.server = server->local().text();
        c.gateway_eui = EUI;
        c.tmst_start = TMST_START;
        c.pace = false;
        // One keep-alive at the start and no stat report within a test: the
        // datagrams the test reads are the ones it causes.
        c.timing.keepalive = sec_to_cycles(3600);
        c.timing.stat = sec_to_cycles(3600);
        link = bridge::GatewayBridge::open(air, gw, c, error);
        ASSERT_TRUE(link) << error;
        // The first keep-alive tells the server where the gateway is.
        run_to(sim::ms_to_cycles(10));
        const Datagram pull = next_datagram();
        ASSERT_EQ(pull.id, PacketId::PullData);
        ASSERT_EQ(pull.gateway, EUI);
        reply(bridge::encode({2, pull.token, PacketId::PullAck, {}, ""}));
    }

    void run_to(sim::cycles_t t) { clock.advance_to(t); }

    // The next datagram the gateway sent (waits a little: loopback delivers
    // at once, but the kernel is not bound to).
    Datagram next_datagram()
    {
        std::string error;
        const std::optional<bridge::Received> r = server->receive(std::chrono::seconds(2), error);
        if (!r) {
            ADD_FAILURE() << "no datagram from the gateway " << error;
            return {};
        }
        gateway_address = r->from;
        const bridge::DatagramParse p = bridge::decode(r->bytes);
        EXPECT_TRUE(p.datagram) << p.error;
        return p.datagram.value_or(Datagram{});
    }

    void reply(const Bytes& b)
    {
        std::string error;
        ASSERT_TRUE(server->send_to(b, gateway_address, error)) << error;
    }

    // The server's PULL_RESP, taken by the gateway at its next event; its
    // TX_ACK's error.
    std::string pull_resp(const std::string& json, uint16_t token = 0x4242)
    {
        reply(bridge::encode({2, token, PacketId::PullResp, {}, json}));
        run_to(clock.now() + bridge::GatewayBridge::PERIOD);
        const Datagram ack = next_datagram();
        EXPECT_EQ(ack.id, PacketId::TxAck);
        EXPECT_EQ(ack.token, token);
        const bridge::TxAckParse p = bridge::parse_tx_ack(ack.json);
        return p.error ? bridge::tx_error_name(*p.error) : "unreadable";
    }

    const Transmission& device_sends(const Bytes& payload, uint32_t freq_hz = 868300000, int sf = 9)
    {
        Transmission t;
        t.source = device;
        t.start = clock.now();
        t.freq_hz = freq_hz;
        t.sf = sf;
        t.payload = payload;
        return air.frame(air.inject(t));
    }

    std::vector<Transmission> gateway_frames() const
    {
        std::vector<Transmission> out;
        for (const Transmission& t : air.log()) {
            if (t.source == gw.node()) {
                out.push_back(t);
            }
        }
        return out;
    }

    sim::Clock clock;
    sim::Air air{clock};
    sim::Gateway gw{air, DEVICE, sim::JoinServerConfig{}};
    int device = air.attach(nullptr);
    std::optional<bridge::UdpSocket> server;
    bridge::Endpoint gateway_address;
    std::unique_ptr<bridge::GatewayBridge> link;
};

TEST_F(BridgeTest, AFrameHeardGoesUpAsRxpkAndItsAnswerComesDownAtItsTmst)
{
    run_to(sec_to_cycles(1));
    const Bytes payload{0x40, 0x34, 0x12, 0x01, 0x26, 0x00, 0x07, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    const Transmission& up = device_sends(payload);
    run_to(up.end);
    const Datagram push = next_datagram();
    ASSERT_EQ(push.id, PacketId::PushData);
    const bridge::PushParse p = bridge::parse_push(push.json);
    ASSERT_EQ(p.rxpk.size(), 1u) << push.json;
    const bridge::RxPacket& rx = p.rxpk[0];
    EXPECT_EQ(rx.tmst, link->tmst(up.end));
    EXPECT_GT(rx.tmst, 0xFFF00000u) << "just before the counter wraps, at 1.5 s: RX1 lies past the wrap";
    EXPECT_EQ(rx.freq_hz, 868300000u);
    EXPECT_EQ(rx.chan, 1) << "868.3 MHz is the second channel of the plan";
    EXPECT_EQ(bridge::lora_datr(rx.mod.sf, rx.mod.bw_khz), "SF9BW125");
    EXPECT_EQ(rx.codr, "4/5");
    EXPECT_EQ(rx.data, payload);
    EXPECT_NE(push.json.find("\"data\":\"" + bridge::base64_encode(payload) + "\""), std::string::npos);
    reply(bridge::encode({2, push.token, PacketId::PushAck, {}, ""}));

    // RX1: one second after the uplink's end on the counter.
    const std::string rx1 = R"({"txpk":{"tmst":)" + std::to_string(rx.tmst + 1'000'000u) +
                            R"(,"freq":868.3,"rfch":0,"powe":14,"modu":"LORA","datr":"SF9BW125","codr":"4/5",)"
                            R"("ipol":true,"ncrc":true,"size":3,"data":"YAEC"}})";
    EXPECT_EQ(pull_resp(rx1), "NONE");
    run_to(up.end + sec_to_cycles(3));
    ASSERT_EQ(gateway_frames().size(), 1u);
    const Transmission down = gateway_frames()[0];
    EXPECT_EQ(down.start, up.end - up.end % 72 + sec_to_cycles(1));
    EXPECT_EQ(down.freq_hz, 868300000u);
    EXPECT_EQ(down.sf, 9);
    EXPECT_TRUE(down.iq_inverted);
    EXPECT_EQ(down.payload, (Bytes{0x60, 0x01, 0x02}));
    EXPECT_EQ(link->counts().protocol.push_acks, 1u);
    EXPECT_EQ(link->counts().frames_sent, 1u);
    EXPECT_TRUE(link->notes().empty());
}

TEST_F(BridgeTest, WhatTheGatewayCannotSendIsRefusedAndTheRunGoesOn)
{
    run_to(sec_to_cycles(2));
    const uint32_t now = link->tmst(clock.now());
    const auto txpk = [](uint32_t tmst, const char* freq, int powe) {
        return R"({"txpk":{"tmst":)" + std::to_string(tmst) + R"(,"freq":)" + freq + R"(,"powe":)" +
               std::to_string(powe) + R"(,"modu":"LORA","datr":"SF7BW125","codr":"4/5","ipol":true,"data":"YA=="}})";
    };
    EXPECT_EQ(pull_resp(txpk(now + 5'000, "868.1", 14)), "TOO_LATE");
    EXPECT_EQ(pull_resp(txpk(now - 5'000'000, "868.1", 14)), "TOO_LATE");
    EXPECT_EQ(pull_resp(txpk(now + 400'000'000, "868.1", 14)), "TOO_EARLY");
    EXPECT_EQ(pull_resp(txpk(now + 1'000'000, "433.175", 14)), "TX_FREQ");
    EXPECT_EQ(pull_resp(txpk(now + 1'000'000, "868.1", 36)), "TX_POWER");
    EXPECT_EQ(pull_resp(txpk(now + 1'000'000, "868.1", 14)), "NONE");
    EXPECT_EQ(pull_resp(txpk(now + 1'010'000, "869.525", 27)), "COLLISION_PACKET");
    EXPECT_EQ(gateway_frames().size(), 1u);
    const bridge::BridgeCounts c = link->counts();
    EXPECT_EQ(c.protocol.tx_acks[int(bridge::TxError::TooLate)], 2u);
    EXPECT_EQ(c.protocol.tx_acks[int(bridge::TxError::None)], 1u);
    ASSERT_EQ(link->notes().size(), 6u);
    EXPECT_NE(link->notes()[0].find("txpk not sent, TX_ACK TOO_LATE"), std::string::npos) << link->notes()[0];

    // A datagram that cannot be read, an unknown identifier, a bad datr:
    // a line each, no TX_ACK for what is no readable txpk, and the gateway
    // still forwards.
    reply(Bytes{0xFF, 0x00});
    reply(Bytes{2, 0, 0, 0x0B});
    reply(bridge::encode({2, 7, PacketId::PullResp, {}, R"({"txpk":{"imme":true,"freq":868.1,"modu":"LORA",)"
                                                        R"("datr":"SF7BW62","codr":"4/5","data":"YA=="}})"}));
    run_to(clock.now() + bridge::GatewayBridge::PERIOD);
    ASSERT_EQ(link->notes().size(), 9u);
    EXPECT_NE(link->notes()[8].find("\"datr\" is \"SF7BW62\""), std::string::npos) << link->notes()[8];
    const Transmission& up = device_sends({0x40, 1, 2, 3, 4, 0, 0, 0, 1, 2, 3, 4});
    run_to(up.end);
    EXPECT_EQ(next_datagram().id, PacketId::PushData);
}

TEST_F(BridgeTest, DownlinksOverTheGatewaysDutyCycleAreSentAndTold)
{
    // SF12 frames of 200 bytes, 7.2 s each, one after the other on
    // 868.1 MHz: the fifth takes the 1 % sub-band past its 36 s in the hour.
    const std::string data = bridge::base64_encode(Bytes(200, 0x60));
    for (int i = 0; i < 5; ++i) {
        run_to(clock.now() + sec_to_cycles(1));
        const uint32_t at = link->tmst(clock.now()) + 100'000;
        EXPECT_EQ(pull_resp(R"({"txpk":{"tmst":)" + std::to_string(at) +
                            R"(,"freq":868.1,"powe":14,"modu":"LORA","datr":"SF12BW125","codr":"4/5","ipol":true,)"
                            R"("data":")" + data + R"("}})"),
                  "NONE");
        run_to(gateway_frames().back().end);
    }
    EXPECT_EQ(gateway_frames().size(), 5u);
    EXPECT_EQ(link->counts().frames_over_duty_cycle, 1u);
    ASSERT_EQ(link->notes().size(), 1u);
    EXPECT_NE(link->notes()[0].find("over its duty cycle in 868.0-868.6 MHz"), std::string::npos) << link->notes()[0];
}

TEST_F(BridgeTest, FramesTheGatewayDoesNotHearAreNotForwarded)
{
    run_to(sec_to_cycles(1));
    const Transmission& off_plan = device_sends({0x40, 1, 2, 3, 4, 0, 0, 0, 1, 2, 3, 4}, 864500000, 7);
    run_to(off_plan.end + sec_to_cycles(1));
    std::string error;
    // Only keep-alives, no PUSH_DATA.
    while (std::optional<bridge::Received> r = server->receive(std::chrono::milliseconds(50), error)) {
        EXPECT_NE(bridge::decode(r->bytes).datagram->id, PacketId::PushData);
    }
    EXPECT_EQ(link->counts().protocol.frames_forwarded, 0u);
    ASSERT_EQ(gw.unheard().size(), 1u);
}

}  // namespace
