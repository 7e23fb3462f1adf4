// The gateway's side of the protocol without a socket: what it sends when,
// how acknowledgements are matched by token and counted lost, and what the
// gateway makes of each txpk (the TX_ACK errors).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "concentrator_clock.h"
#include "datagram.h"
#include "forwarder.h"
#include "lora_timing.h"
#include "tx_judge.h"

namespace {

using bridge::Bytes;
using bridge::Datagram;
using bridge::PacketId;
using sim::sec_to_cycles;

// The identifier the forwarder is built with; every datagram it sends carries it, as the checks on
// `d.gateway` and the TX_ACK's gateway show.
const bridge::Eui EUI{0x02, 0x50, 0x45, 0x4C, 0x41, 0x47, 0x4F, 0x01};

// Decodes bytes the forwarder produced. On a parse failure it records a test failure with the
// parser's error and returns a default Datagram, so the caller's later checks fail instead of
// reading an empty optional.
Datagram read(const Bytes& b)
{
    const bridge::DatagramParse p = bridge::decode(b);
    EXPECT_TRUE(p.datagram) << p.error;
    return p.datagram.value_or(Datagram{});
}

// Builds a server-to-gateway datagram: protocol version 2, the given token and kind, an empty
// gateway identifier and an empty JSON body.
Bytes ack(PacketId id, uint16_t token)
{
    return bridge::encode({2, token, id, {}, ""});
}

struct ForwarderTest : ::testing::Test {
    // A fresh fixture is built for each TEST_F, so counts and notes start at zero in every test.
    bridge::Forwarder f{EUI, {}, 7, {}};
};

TEST_F(ForwarderTest, KeepAlivesEveryTenSecondsAndStatEveryThirty)
{
    std::vector<std::pair<double, PacketId>> sent;
    // Steps in 10 ms through 60 s. The `<=` includes the tick at exactly 60 s, so the keep-alive
    // and the stat report due then are sent.
    for (sim::cycles_t t = 0; t <= sec_to_cycles(60); t += sim::ms_to_cycles(10)) {
        for (const Bytes& b : f.due(t)) {
            const Datagram d = read(b);
            EXPECT_EQ(d.gateway, EUI);
            // Records the sending time in seconds: cycles divided by CPU_HZ, so sec_to_cycles(30)
            // is recorded as 30.
            sent.push_back({double(t) / sim::CPU_HZ, d.id});
            // Answers each datagram at once with the acknowledgement of its kind and token. No
            // acknowledgement is counted lost, and no note is written.
            f.receive(ack(d.id == PacketId::PullData ? PacketId::PullAck : PacketId::PushAck, d.token), t);
        }
    }
    // Keep-alives at 0, 10, …, 60 s make 7, and stat reports at 30 and 60 s make 2. At a shared
    // tick the PULL_DATA comes before the PUSH_DATA.
    const std::vector<std::pair<double, PacketId>> expected{
        {0, PacketId::PullData},  {10, PacketId::PullData}, {20, PacketId::PullData}, {30, PacketId::PullData},
        {30, PacketId::PushData}, {40, PacketId::PullData}, {50, PacketId::PullData}, {60, PacketId::PullData},
        {60, PacketId::PushData}};
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(f.counts().pull_acks, 7u);
    EXPECT_EQ(f.counts().push_acks, 2u);
    EXPECT_EQ(f.counts().stats, 2u);
    EXPECT_TRUE(f.take_notes().empty());
}

TEST_F(ForwarderTest, AcknowledgementsAreMatchedByTokenAndKind)
{
    // The first datagram due at time 0 is the keep-alive. push() returns the PUSH_DATA for one
    // default-built received packet.
    const Datagram pull = read(f.due(0).at(0));
    const Datagram push = read(f.push({bridge::RxPacket{}}, 0));
    // The tokens must differ; otherwise the cross-kind acknowledgements below could not show that
    // matching also needs the kind.
    EXPECT_NE(pull.token, push.token);
    // Another token, or the right token under the other kind: matches nothing.
    f.receive(ack(PacketId::PushAck, static_cast<uint16_t>(push.token + 1)), 0);
    f.receive(ack(PacketId::PushAck, pull.token), 0);
    f.receive(ack(PacketId::PullAck, push.token), 0);
    EXPECT_EQ(f.counts().acks_unmatched, 3u);
    f.receive(ack(PacketId::PushAck, push.token), 0);
    f.receive(ack(PacketId::PullAck, pull.token), 0);
    EXPECT_EQ(f.counts().push_acks, 1u);
    EXPECT_EQ(f.counts().pull_acks, 1u);
    // Twice is once too many.
    f.receive(ack(PacketId::PushAck, push.token), 0);
    EXPECT_EQ(f.counts().push_acks, 1u);
    EXPECT_EQ(f.counts().acks_unmatched, 4u);
}

TEST_F(ForwarderTest, AServerThatDoesNotAnswerIsToldOnceAndCounted)
{
    uint16_t first_pull = 0;
    // Nothing is ever received, so no acknowledgement arrives. Keep-alives go out at 0, 10, 20 and
    // 30 s, and the one at 30 s is already counted lost by 35 s.
    for (sim::cycles_t t = 0; t <= sec_to_cycles(35); t += sim::ms_to_cycles(10)) {
        for (const Bytes& b : f.due(t)) {
            // Keeps the first keep-alive's token so that an acknowledgement for it can arrive long
            // after its time.
            if (t == 0) {
                first_pull = read(b).token;
            }
        }
    }
    EXPECT_EQ(f.counts().pull_data, 4u);
    EXPECT_EQ(f.counts().pull_acks_lost, 4u);
    EXPECT_EQ(f.counts().push_acks_lost, 1u);      // the stat report at 30 s
    // Four lost keep-alives and one lost stat report give only two notes: one per kind of silence,
    // not one per lost acknowledgement.
    const std::vector<std::string> notes = f.take_notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("no PULL_ACK from the server"), std::string::npos);
    EXPECT_NE(notes[1].find("no PUSH_ACK"), std::string::npos);
    // It answers again: said once. An acknowledgement after its time is
    // late, not taken.
    const Datagram next = read(f.due(sec_to_cycles(40)).at(0));
    // The answer comes 30 ms after the keep-alive, in time. It is counted and ends the silence
    // with a single note.
    f.receive(ack(PacketId::PullAck, next.token), sec_to_cycles(40) + sim::ms_to_cycles(30));
    EXPECT_EQ(f.take_notes(), std::vector<std::string>{"the server answers the keep-alives again (PULL_ACK)"});
    // The answer to the keep-alive sent at 0 s arrives at 41 s. It is counted as late and not as a
    // PULL_ACK, so pull_acks stays 1.
    f.receive(ack(PacketId::PullAck, first_pull), sec_to_cycles(41));
    EXPECT_EQ(f.counts().acks_late, 1u);
    EXPECT_EQ(f.counts().pull_acks, 1u);
}

TEST_F(ForwarderTest, PullRespBecomesATxRequestOrANote)
{
    const Bytes txpk = bridge::encode({2, 0x1234, PacketId::PullResp, {},
                                       R"({"txpk":{"imme":true,"freq":869.525,"powe":14,"modu":"LORA",)"
                                       R"("datr":"SF9BW125","codr":"4/5","ipol":true,"data":"AA=="}})"});
    // Only a readable PULL_RESP yields a TxRequest. The request keeps the server's token so that
    // the TX_ACK can echo it.
    const std::optional<bridge::TxRequest> r = f.receive(txpk, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->token, 0x1234);
    const Datagram txack = read(f.tx_ack(r->token, bridge::TxError::TooLate));
    EXPECT_EQ(txack.id, PacketId::TxAck);
    EXPECT_EQ(txack.token, 0x1234);
    EXPECT_EQ(txack.gateway, EUI);
    EXPECT_EQ(txack.json, R"({"txpk_ack":{"error":"TOO_LATE"}})");

    // A bad datr, an unknown identifier, bytes of no datagram, a datagram
    // only a gateway sends: each dropped with a line.
    const std::vector<Bytes> bad{
        bridge::encode({2, 0x99, PacketId::PullResp, {},
                        R"({"txpk":{"imme":true,"freq":869.525,"modu":"LORA","datr":"SF6BW125","codr":"4/5","data":""}})"}),
        Bytes{2, 0, 0, 0x0A},
        Bytes{0x7B, 0x7D},
        bridge::encode({2, 1, PacketId::PullData, EUI, ""}),
    };
    // Each bad datagram yields no TxRequest and leaves one note, in the order of `bad`.
    for (const Bytes& b : bad) {
        EXPECT_FALSE(f.receive(b, 0));
    }
    const std::vector<std::string> notes = f.take_notes();
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_NE(notes[0].find("PULL_RESP 0x0099 refused, nothing sent: txpk: \"datr\" is \"SF6BW125\""),
              std::string::npos)
        << notes[0];
    EXPECT_NE(notes[1].find("unknown identifier 0x0A"), std::string::npos) << notes[1];
    EXPECT_NE(notes[2].find("cannot be read"), std::string::npos) << notes[2];
    EXPECT_NE(notes[3].find("PULL_DATA from the server, which only a gateway sends"), std::string::npos) << notes[3];
    // The refused txpk is counted apart from the datagrams that could not be read.
    EXPECT_EQ(f.counts().txpk_unreadable, 1u);
    EXPECT_EQ(f.counts().unreadable, 2u);
}

// A txpk at RX1 of a frame heard at tmst 5 000 000, judged at `now`.
bridge::TxPacket rx1_txpk()
{
    bridge::TxPacket t;
    // The counter is in microseconds, so 6 000 000 lies 1 s after the frame heard at 5 000 000.
    t.tmst = 6'000'000;
    t.freq_hz = 868100000;
    t.powe_dbm = 14;
    t.mod.sf = 7;
    t.ipol = true;
    // With ncrc set, the frame is built without a CRC, as the check on `frame.crc` shows.
    t.ncrc = true;
    t.data = Bytes(12, 0x60);
    return t;
}

TEST(TxJudge, TheConcentratorsVerdicts)
{
    // judge_txpk gets the simulated time and the counter's value at that time, so the default txpk
    // lies 1 s ahead.
    const sim::cycles_t now = sec_to_cycles(5);   // counter 5 000 000 with start 0
    sim::Transmission booked = sim::Transmission{};
    // Books a transmission from 5 ms before to 5 ms after 6 s, so the unchanged txpk at 6 s
    // overlaps it.
    booked.start = sec_to_cycles(6) - sim::ms_to_cycles(5);
    booked.end = sec_to_cycles(6) + sim::ms_to_cycles(5);
    struct Case {
        const char* what;
        void (*change)(bridge::TxPacket&);
        std::vector<sim::Transmission> booked;
        bridge::TxError error;
    };
    // "385 s ahead": 390 000 000 − 5 000 000 = 385 000 000 µs is TOO_EARLY. A txpk only 29 ms
    // ahead is already TOO_LATE.
    const std::vector<Case> cases{
        {"in time", [](bridge::TxPacket&) {}, {}, bridge::TxError::None},
        {"29 ms ahead", [](bridge::TxPacket& t) { t.tmst = 5'029'000; }, {}, bridge::TxError::TooLate},
        {"passed", [](bridge::TxPacket& t) { t.tmst = 4'000'000; }, {}, bridge::TxError::TooLate},
        {"385 s ahead", [](bridge::TxPacket& t) { t.tmst = 390'000'000; }, {}, bridge::TxError::TooEarly},
        {"915 MHz", [](bridge::TxPacket& t) { t.freq_hz = 915000000; }, {}, bridge::TxError::TxFreq},
        {"30 dBm", [](bridge::TxPacket& t) { t.powe_dbm = 30; }, {}, bridge::TxError::TxPower},
        {"-3 dBm", [](bridge::TxPacket& t) { t.powe_dbm = -3; }, {}, bridge::TxError::TxPower},
        {"GPS time", [](bridge::TxPacket& t) { t.tmst.reset(); t.gps_time = true; }, {}, bridge::TxError::GpsUnlocked},
        {"over its own frame", [](bridge::TxPacket&) {}, {booked}, bridge::TxError::CollisionPacket},
    };
    for (const Case& c : cases) {
        bridge::TxPacket t = rx1_txpk();
        // Each case starts from a fresh rx1_txpk and changes one thing, so each verdict comes from
        // that change alone.
        c.change(t);
        EXPECT_EQ(bridge::judge_txpk(t, now, 5'000'000, c.booked).error, c.error) << c.what;
    }
}

TEST(TxJudge, TheFrameIsTheTxpksAtItsMicrosecondAcrossTheWrap)
{
    // The counter wraps in 100 ms; RX1 is due 700 ms from now, past the wrap.
    const uint32_t tmst_now = 0xFFFFFFFFu - 99'999u;
    const sim::cycles_t now = sec_to_cycles(100) + 13;   // between two ticks of the counter
    bridge::TxPacket t = rx1_txpk();
    // The unsigned sum wraps: tmst_now + 700 000 = 600 000, which is below tmst_now.
    t.tmst = tmst_now + 700'000u;
    ASSERT_LT(*t.tmst, tmst_now);
    const bridge::TxVerdict v = bridge::judge_txpk(t, now, tmst_now, {});
    ASSERT_EQ(v.error, bridge::TxError::None);
    // The 13 stray cycles of `now` are absent from the expected start, so the frame begins at the
    // microsecond its tmst names, not at now plus the difference.
    EXPECT_EQ(v.frame.start, sec_to_cycles(100) + sim::us_to_cycles(700'000));
    EXPECT_EQ(v.frame.freq_hz, 868100000u);
    EXPECT_EQ(v.frame.sf, 7);
    EXPECT_EQ(v.frame.bw_hz, 125000);
    EXPECT_TRUE(v.frame.iq_inverted);
    EXPECT_FALSE(v.frame.crc);
    EXPECT_FALSE(v.frame.low_data_rate);
    EXPECT_EQ(v.frame.sync_word, 0x34);
    EXPECT_DOUBLE_EQ(v.frame.power_dbm, 14.0);
    // SF12 turns low_data_rate on, where SF7 left it off.
    t.mod.sf = 12;
    EXPECT_TRUE(bridge::frame_of(t, 0).low_data_rate);
}

}  // namespace
