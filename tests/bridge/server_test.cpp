// pelago-ns's logic without its socket: a gateway's datagrams in, the
// server's answers out. Join requests and data frames are built here as the
// device builds them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "datagram.h"
#include "device_service.h"
#include "frames.h"
#include "gateway_server.h"
#include "ns_options.h"
#include "lorawan_crypto.h"
#include "packets.h"

namespace {

using bridge::Bytes;
using bridge::Datagram;
using bridge::PacketId;

// The service and join_request use the same provisioning, so the MIC computed here is the one the
// service checks.
const sim::Provisioning DEVICE = {
    {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
    {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8},
    {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c},
};
// SERVED is the only gateway in the server's list. STRANGER is not in it.
const bridge::Eui SERVED{0x02, 0x50, 0x45, 0x4C, 0x41, 0x47, 0x4F, 0x01};
const bridge::Eui STRANGER{0xAA, 0, 0, 0, 0, 0, 0, 1};

// Built as the device builds it: the MHDR, the two EUIs, and the DevNonce low byte first (0x0102
// goes out as 02 01). The MIC is a CMAC under the app key over those bytes.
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

// An IPv4 endpoint with the port in network order. `len` is the size of sockaddr_in, so endpoints
// built here compare as equal.
bridge::Endpoint address(const char* ip, uint16_t port)
{
    bridge::Endpoint e;
    auto* a = reinterpret_cast<sockaddr_in*>(&e.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip, &a->sin_addr);
    e.len = sizeof(sockaddr_in);
    return e;
}

struct ServerTest : ::testing::Test {
    // Wraps a version-2 datagram from gateway `gw` as if it arrived from `where`, at time 0.
    std::vector<bridge::Reply> from(const bridge::Eui& gw, PacketId id, uint16_t token, const std::string& json,
                                    const bridge::Endpoint& where)
    {
        return server.receive({bridge::encode({2, token, id, gw, json}), where}, 0);
    }

    // PUSH_DATA JSON for one rxpk on 868.5 MHz at SF10 with the given tmst. The nullopt means no
    // stat object is sent.
    std::string push_of(const Bytes& frame, uint32_t tmst)
    {
        bridge::RxPacket r;
        r.tmst = tmst;
        r.freq_hz = 868500000;
        r.mod.sf = 10;
        r.data = frame;
        return bridge::push_json({r}, std::nullopt);
    }

    bridge::DeviceService service{DEVICE, bridge::ServiceConfig{}};
    bridge::GatewayServer server{{SERVED}, service, 3};
    // Two ports, like a gateway's push and pull sockets. The checks show that answers go to the
    // PULL_DATA's endpoint, not to the PUSH_DATA's.
    bridge::Endpoint up = address("127.0.0.1", 40001);
    bridge::Endpoint down = address("127.0.0.1", 40002);
};

TEST_F(ServerTest, AJoinRequestIsAnsweredThroughTheWayDownAtRx1)
{
    // The PULL_DATA records `down` as the way down and is answered there with a PULL_ACK.
    const auto pulled = from(SERVED, PacketId::PullData, 0x1111, "", down);
    ASSERT_EQ(pulled.size(), 1u);
    EXPECT_EQ(pulled[0].bytes, bridge::encode({2, 0x1111, PacketId::PullAck, {}, ""}));
    EXPECT_TRUE(pulled[0].to == down);

    // Just before the counter wraps: RX1 lies past it.
    const auto replies = from(SERVED, PacketId::PushData, 0x2222, push_of(join_request(0x0102), 0xFFFFFF00u), up);
    // There are two replies: the PUSH_ACK to `up` and the PULL_RESP carrying the join accept to
    // `down`.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].bytes, bridge::encode({2, 0x2222, PacketId::PushAck, {}, ""}));
    EXPECT_TRUE(replies[0].to == up);
    EXPECT_TRUE(replies[1].to == down);
    const Datagram resp = *bridge::decode(replies[1].bytes).datagram;
    ASSERT_EQ(resp.id, PacketId::PullResp);
    const bridge::TxParse t = bridge::parse_txpk(resp.json);
    ASSERT_TRUE(t.txpk) << t.error;
    // RX1 lies 5 s after the request. In uint32, 0xFFFFFF00 + 5 000 000 wraps to 4 999 744, on the
    // uplink's frequency and SF with inverted IQ.
    EXPECT_EQ(*t.txpk->tmst, 0xFFFFFF00u + 5'000'000u);
    EXPECT_EQ(t.txpk->freq_hz, 868500000u);
    EXPECT_EQ(t.txpk->mod.sf, 10);
    EXPECT_TRUE(t.txpk->ipol);
    EXPECT_EQ(t.txpk->data.size(), sim::JOIN_ACCEPT_CFLIST_LEN);
    EXPECT_EQ(service.counts().joins_accepted, 1u);

    // Its TX_ACK is matched by token; another token is not ours.
    from(SERVED, PacketId::TxAck, resp.token, bridge::tx_ack_json(bridge::TxError::TooLate), down);
    from(SERVED, PacketId::TxAck, static_cast<uint16_t>(resp.token + 1), "", down);
    EXPECT_EQ(server.counts().tx_acks[int(bridge::TxError::TooLate)], 1u);
    EXPECT_EQ(server.counts().tx_acks_unmatched, 1u);
    const std::vector<std::string> notes = server.take_notes();
    EXPECT_NE(std::find(notes.begin(), notes.end(), "TX_ACK TOO_LATE: the gateway did not send the downlink"),
              notes.end());
}

TEST_F(ServerTest, OnlyServedGatewaysWithAWayDownGetAnswers)
{
    // Nothing from an unserved gateway is answered, and its join request never reaches the
    // service.
    EXPECT_TRUE(from(STRANGER, PacketId::PullData, 1, "", down).empty());
    EXPECT_TRUE(from(STRANGER, PacketId::PushData, 2, push_of(join_request(1), 0), up).empty());
    EXPECT_EQ(service.counts().join_requests, 0u);
    EXPECT_EQ(server.counts().unknown_gateway, 2u);

    // Served, but no PULL_DATA yet: the accept has no way down.
    const auto replies = from(SERVED, PacketId::PushData, 3, push_of(join_request(2), 0), up);
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(server.counts().no_way_down, 1u);

    // Bytes of no datagram, and a datagram only a server sends.
    EXPECT_TRUE(server.receive({Bytes{2, 0}, up}, 0).empty());
    EXPECT_TRUE(server.receive({bridge::encode({2, 4, PacketId::PullAck, {}, ""}), up}, 0).empty());
    EXPECT_EQ(server.counts().unreadable, 2u);
    const std::vector<std::string> notes = server.take_notes();
    ASSERT_GE(notes.size(), 1u);
    EXPECT_NE(notes[0].find("gateway AA00000000000001 is not served"), std::string::npos) << notes[0];
}

TEST(ServerOptions, Downlinks)
{
    // Takes PORT:HEX with an optional rx2 or confirmed. Refused inputs: port 0 or 224, an odd
    // number of hex digits, an unknown option, no payload, a repeated option, or a port that is no
    // number.
    const auto d = bridge::parse_ns_downlink("2:CAFE:rx2");
    ASSERT_TRUE(d);
    EXPECT_EQ(*d->port, 2);
    EXPECT_EQ(d->payload, (Bytes{0xCA, 0xFE}));
    EXPECT_EQ(d->window, sim::JoinWindow::Rx2);
    EXPECT_TRUE(bridge::parse_ns_downlink("1:00:confirmed")->confirmed);
    for (const char* bad : {"0:CAFE", "224:CA", "2:CAF", "2:CAFE:rx3", "2", "2:CAFE:rx2:rx2", "x:CA"}) {
        EXPECT_FALSE(bridge::parse_ns_downlink(bad)) << bad;
    }
}

}  // namespace
