// The simulated network's LoRaWAN frame logic against frames built here by
// hand, byte by byte: the crypto wrappers against published AES and CMAC
// vectors, then join requests and accepts, session keys, uplinks (MIC,
// decryption, counter rebuilding, refusals) and downlinks.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "frames.h"
#include "join_server.h"
#include "lorawan_crypto.h"
#include "network_server.h"

namespace {

using sim::Block;
using sim::Bytes;
using sim::Key;

// Decodes two hex digits per byte, left to right; an odd trailing digit is dropped, so "abc" gives
// {0xab}, and an empty string gives no bytes.
Bytes from_hex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Copies the decoded bytes into a zero-filled array, so the hex text should hold at most 2N
// digits; fewer leave the tail bytes zero.
template <size_t N>
std::array<uint8_t, N> arr(const std::string& hex)
{
    const Bytes b = from_hex(hex);
    std::array<uint8_t, N> out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// Takes the first operand by value and appends the second, so nested calls build a frame strictly
// left to right.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Emits the lowest n bytes of v, least significant first: le(0x123456, 3) is {0x56, 0x34, 0x12}
// and le(0xBEEF, 2) is {0xEF, 0xBE}.
Bytes le(uint32_t v, int n)
{
    Bytes out;
    for (int k = 0; k < n; k++) {
        out.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    return out;
}

// The MIC is the first four bytes of the CMAC tag, kept in tag order.
Bytes mic_of(const Key& key, const Bytes& msg)
{
    const Block tag = sim::aes_cmac(key, msg);
    return Bytes(tag.begin(), tag.begin() + 4);
}

// ---------------------------------------------------------------------------
// Crypto wrappers: FIPS-197 appendix C.1 and RFC 4493 examples 1 and 2.

TEST(NetworkCrypto, MatchesPublishedVectors)
{
    // The FIPS-197 block checks that encryption and decryption are each other's inverse on the
    // published pair.
    const Key fips_key = arr<16>("000102030405060708090a0b0c0d0e0f");
    const Block plain = arr<16>("00112233445566778899aabbccddeeff");
    const Block cipher = arr<16>("69c4e0d86a7b0430d8cdb78070b4c55a");
    EXPECT_EQ(sim::aes128_encrypt(fips_key, plain), cipher);
    EXPECT_EQ(sim::aes128_decrypt(fips_key, cipher), plain);

    const Key rfc_key = arr<16>("2b7e151628aed2a6abf7158809cf4f3c");
    // Examples 1 and 2: an empty message, which CMAC pads into one block, and exactly one full
    // block, which it does not pad.
    EXPECT_EQ(sim::aes_cmac(rfc_key, {}), (arr<16>("bb1d6929e95937287fa37d129b756746")));
    EXPECT_EQ(sim::aes_cmac(rfc_key, from_hex("6bc1bee22e409f96e93d7e117393172a")),
              (arr<16>("070a16b46b4d4144f79bdd9dd04a287c")));
    // The 32-bit MIC takes the first four tag bytes with the first byte most significant, matching
    // the tag in the empty-message case above.
    EXPECT_EQ(sim::cmac_mic(rfc_key, {}), 0xbb1d6929u);
}

// ---------------------------------------------------------------------------
// Join server.

const sim::Provisioning DEVICE = {
    arr<8>("0102030405060708"),
    arr<8>("a1a2a3a4a5a6a7a8"),
    arr<16>("2b7e151628aed2a6abf7158809cf4f3c"),
};

// Lays out MHDR 0x00, AppEUI, DevEUI and the two-byte DevNonce, then signs all 19 bytes under
// AppKey; the result is 23 bytes, with DevNonce at offsets 17–18 and the MIC at 19–22.
Bytes join_request(uint16_t dev_nonce, const sim::Provisioning& d = DEVICE)
{
    Bytes msg = cat(cat(Bytes{0x00}, Bytes(d.app_eui.begin(), d.app_eui.end())),
                    cat(Bytes(d.dev_eui.begin(), d.dev_eui.end()), le(dev_nonce, 2)));
    return cat(msg, mic_of(d.app_key, msg));
}

// What the device does with a join accept: the forward cipher block by block.
Bytes restore_accept(const Bytes& accept)
{
    // Byte 0, the MHDR, stays in the clear, and the rest is taken in whole 16-byte blocks, so the
    // accept length minus one must be a multiple of 16: the 17-byte accept gives one block, the
    // 33-byte accept with a CFList gives two.
    Bytes out{accept[0]};
    for (size_t off = 1; off < accept.size(); off += 16) {
        Block b{};
        std::copy(accept.begin() + off, accept.begin() + off + 16, b.begin());
        const Block p = sim::aes128_encrypt(DEVICE.app_key, b);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// DLSettings should come out as (2 << 4) | 3 = 0x23 from rx1_dr_offset and rx2_dr, and RxDelay as
// 0x05; the fixed seed makes AppNonces repeat from one server to the next.
sim::JoinServerConfig join_config()
{
    sim::JoinServerConfig c;
    c.net_id = 0x123456;
    c.dev_addr = 0x26abcdef;
    c.rx1_dr_offset = 2;
    c.rx2_dr = 3;
    c.rx_delay = 5;
    c.seed = 42;
    return c;
}

TEST(JoinServer, AcceptsRequestAndAnswersWithRestorableAccept)
{
    // One server per test, so DevNonce history never leaks between tests.
    sim::JoinServer js(DEVICE, join_config());
    const sim::JoinResult r = js.handle_join_request(join_request(0xBEEF));
    ASSERT_TRUE(r.accepted()) << sim::to_string(r.status);
    EXPECT_EQ(r.dev_nonce, 0xBEEF);
    ASSERT_EQ(r.accept.size(), sim::JOIN_ACCEPT_LEN);

    const Bytes plain = restore_accept(r.accept);
    const uint32_t app_nonce = r.fields.app_nonce;
    // AppNonce travels in three bytes, hence the 24-bit bound.
    EXPECT_LE(app_nonce, 0xFFFFFFu);
    // Expected plaintext: MHDR 0x20, AppNonce, NetID 0x123456 as 56 34 12, DevAddr 0x26abcdef as
    // ef cd ab 26, DLSettings 0x23, RxDelay 0x05; 13 bytes before the MIC.
    const Bytes body = cat(cat(Bytes{0x20}, le(app_nonce, 3)),
                           cat(from_hex("563412efcdab26"), Bytes{0x23, 0x05}));
    EXPECT_EQ(Bytes(plain.begin(), plain.end() - 4), body);
    // The accept MIC covers the MHDR too, under AppKey.
    EXPECT_EQ(Bytes(plain.end() - 4, plain.end()), mic_of(DEVICE.app_key, body));

    // Session keys: AES(AppKey, 0x01/0x02 | AppNonce | NetID | DevNonce | zeros).
    Block seed{};
    // Eight bytes (AppNonce 3, NetID 3, DevNonce 0xBEEF as ef be) go after the tag byte, leaving
    // the last seven bytes of the block zero.
    const Bytes fields = cat(cat(le(app_nonce, 3), le(0x123456, 3)), from_hex("efbe"));
    std::copy(fields.begin(), fields.end(), seed.begin() + 1);
    seed[0] = 0x01;
    EXPECT_EQ(r.session.keys.nwk_skey, sim::aes128_encrypt(DEVICE.app_key, seed));
    seed[0] = 0x02;
    EXPECT_EQ(r.session.keys.app_skey, sim::aes128_encrypt(DEVICE.app_key, seed));
    EXPECT_EQ(r.session.dev_addr, 0x26abcdefu);
}

TEST(JoinServer, CfListCarriesFiveFrequenciesInHundredHertz)
{
    sim::JoinServerConfig c = join_config();
    // Each frequency is divided by 100 into three little-endian bytes: 867100000 becomes 8671000.
    c.cf_list = std::array<uint32_t, 5>{867100000, 867300000, 867500000, 867700000, 0};
    sim::JoinServer js(DEVICE, c);
    const sim::JoinResult r = js.handle_join_request(join_request(1));
    ASSERT_TRUE(r.accepted());
    ASSERT_EQ(r.accept.size(), sim::JOIN_ACCEPT_CFLIST_LEN);
    // With a CFList the plaintext is 33 bytes: the 13-byte header, 16 CFList bytes at offsets
    // 13–28, then the MIC.
    const Bytes plain = restore_accept(r.accept);
    // Channel 7 left unset, then the RFU byte.
    EXPECT_EQ(Bytes(plain.begin() + 13, plain.begin() + 29),
              cat(cat(le(8671000, 3), le(8673000, 3)),
                  cat(cat(le(8675000, 3), le(8677000, 3)), Bytes{0, 0, 0, 0})));
    // The MIC now also spans the CFList, all 29 bytes before it.
    EXPECT_EQ(Bytes(plain.end() - 4, plain.end()),
              mic_of(DEVICE.app_key, Bytes(plain.begin(), plain.end() - 4)));
}

TEST(JoinServer, RefusesBadRequestsWithReason)
{
    struct Case {
        const char* what;
        Bytes frame;
        sim::JoinStatus status;
    };
    const Bytes good = join_request(7);
    // Each flipped copy changes only the low bit of one byte of the good frame: offset 22 is the
    // last MIC byte, offset 17 the low DevNonce byte (7 becomes 6).
    auto flipped = [&](size_t at) {
        Bytes b = good;
        b[at] ^= 0x01;
        return b;
    };
    sim::Provisioning other_app = DEVICE;
    // These requests are re-signed under the same AppKey, so their MICs hold and only the EUI
    // check can refuse them.
    other_app.app_eui[7] ^= 0x80;
    sim::Provisioning other_dev = DEVICE;
    other_dev.dev_eui[0] ^= 0x01;
    // The short and long frames are 22 and 24 bytes against the 23 a join request takes.
    const Case cases[] = {
        {"short", Bytes(good.begin(), good.end() - 1), sim::JoinStatus::BadLength},
        {"long", cat(good, {0}), sim::JoinStatus::BadLength},
        {"data MHDR", flipped(0), sim::JoinStatus::NotJoinRequest},
        {"other AppEUI", join_request(7, other_app), sim::JoinStatus::UnknownAppEui},
        {"other DevEUI", join_request(7, other_dev), sim::JoinStatus::UnknownDevEui},
        {"MIC bit", flipped(22), sim::JoinStatus::BadMic},
        {"nonce altered", flipped(17), sim::JoinStatus::BadMic},
    };
    sim::JoinServer js(DEVICE, join_config());
    for (const Case& c : cases) {
        EXPECT_EQ(js.handle_join_request(c.frame).status, c.status) << c.what;
    }
    // None of the refusals burnt DevNonce 7; accepting it does.
    EXPECT_TRUE(js.handle_join_request(good).accepted());
    // The same DevNonce a second time is refused even though its MIC is valid.
    EXPECT_EQ(js.handle_join_request(good).status, sim::JoinStatus::DevNonceReused);
    EXPECT_TRUE(js.handle_join_request(join_request(8)).accepted());
}

TEST(JoinServer, AppNoncesFollowTheSeed)
{
    sim::JoinServer a(DEVICE, join_config());
    sim::JoinServer b(DEVICE, join_config());
    const sim::JoinResult a1 = a.handle_join_request(join_request(1));
    const sim::JoinResult a2 = a.handle_join_request(join_request(2));
    // Equal seeds and equal requests give byte-identical accepts on two separate servers.
    EXPECT_EQ(a1.accept, b.handle_join_request(join_request(1)).accept);
    // On one server each accept draws a new AppNonce, and the session keys, derived from it,
    // change with it.
    EXPECT_NE(a1.fields.app_nonce, a2.fields.app_nonce);
    EXPECT_NE(a1.session.keys.nwk_skey, a2.session.keys.nwk_skey);
}

// ---------------------------------------------------------------------------
// Network server: uplinks built here from the layout, not by the code under test.

constexpr uint32_t ADDR = 0x26011bda;
// Brace order follows the Session and keys aggregates; the tests pick each key by member name, not
// by position.
const sim::Session SESSION = {
    ADDR,
    {arr<16>("11111111111111111111111111111111"), arr<16>("22222222222222222222222222222222")},
};

// Builds the 16-byte block tag | four zero bytes | dir | DevAddr LE | 32-bit FCnt LE | 0 | last;
// with tag 0x01 last is the keystream block index, with 0x49 it is the message length for the MIC.
Block frame_block(uint8_t tag, uint8_t dir, uint32_t addr, uint32_t fcnt, uint8_t last)
{
    const Bytes b = cat(cat(Bytes{tag, 0, 0, 0, 0, dir}, le(addr, 4)), cat(le(fcnt, 4), Bytes{0, last}));
    Block out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// Byte i is XORed with byte i % 16 of block i / 16 + 1, so indexes start at 1: an 18-byte payload
// uses blocks 1 and 2. dir is 0 for uplink and 1 for downlink.
Bytes ctr(const Key& key, uint8_t dir, uint32_t addr, uint32_t fcnt, Bytes data)
{
    for (size_t i = 0; i < data.size(); i++) {
        const Block s = sim::aes128_encrypt(key, frame_block(0x01, dir, addr, fcnt, uint8_t(i / 16 + 1)));
        data[i] ^= s[i % 16];
    }
    return data;
}

struct Up {
    uint8_t mhdr = 0x40;
    uint32_t addr = ADDR;
    uint8_t fctrl = 0;       // FOptsLen is added from fopts
    // Full 32-bit counter; only its low 16 bits go on the air, while MIC and keystream use all 32.
    uint32_t fcnt = 0;
    Bytes fopts;
    int port = 1;            // negative: no port, no payload
    Bytes payload;
};

// Lays out MHDR, DevAddr, FCtrl with FOptsLen ORed in, the low 16 FCnt bits and FOpts, then the
// port and encrypted payload, and signs B0 plus the message under NwkSKey.
Bytes uplink(const Up& u, const sim::Session& s = SESSION)
{
    Bytes msg = cat(cat(Bytes{u.mhdr}, le(u.addr, 4)),
                    cat(Bytes{uint8_t(u.fctrl | u.fopts.size())}, le(u.fcnt & 0xFFFF, 2)));
    msg = cat(msg, u.fopts);
    if (u.port >= 0) {
        // Port 0 payloads are encrypted under the network key, any other port under the
        // application key.
        const Key& key = u.port == 0 ? s.keys.nwk_skey : s.keys.app_skey;
        msg = cat(cat(msg, Bytes{uint8_t(u.port)}), ctr(key, 0, u.addr, u.fcnt, u.payload));
    }
    // B0 carries the length of everything before the MIC, taken after the payload is appended.
    const Block b0 = frame_block(0x49, 0, u.addr, u.fcnt, uint8_t(msg.size()));
    return cat(msg, mic_of(s.keys.nwk_skey, cat(Bytes(b0.begin(), b0.end()), msg)));
}

class NetworkServer : public ::testing::Test {
protected:
    // Every test starts from a new server holding SESSION, with both counters at zero.
    void SetUp() override { ns.start_session(SESSION); }

    sim::UplinkStatus send(const Up& u) { return ns.handle_uplink(uplink(u), rx).status; }

    sim::NetworkServer ns;
    // Arbitrary reception metadata; the tests only check that it is copied into the recorded
    // uplink.
    sim::RxInfo rx{123456, 868300000, 5};
};

// MHDR 0x80 marks a confirmed uplink; all three FCtrl flags set here should be reported back.
TEST_F(NetworkServer, AcceptsUplinkAndRecordsItDecrypted)
{
    Up u;
    u.mhdr = 0x80;
    u.fctrl = 0x80 | 0x40 | 0x20;   // ADR, ADRACKReq, ACK
    u.fcnt = 3;
    u.fopts = {0x02};
    u.port = 10;
    u.payload = from_hex("000102030405060708090a0b0c0d0e0f1011");   // two counter blocks
    const sim::UplinkResult r = ns.handle_uplink(uplink(u), rx);
    ASSERT_TRUE(r.accepted()) << sim::to_string(r.status);
    ASSERT_EQ(ns.uplinks().size(), 1u);
    const sim::Uplink& got = ns.uplinks()[0];
    EXPECT_EQ(got.payload, u.payload);
    EXPECT_EQ(got.port, 10);
    EXPECT_EQ(got.fcnt, 3u);
    EXPECT_EQ(got.fopts, u.fopts);
    EXPECT_TRUE(got.confirmed && got.adr && got.adr_ack_req && got.ack);
    EXPECT_EQ(got.rx.time, rx.time);
    EXPECT_EQ(got.rx.freq_hz, rx.freq_hz);
    EXPECT_EQ(got.rx.dr, rx.dr);
    // The next expected uplink counter is the accepted one plus one.
    EXPECT_EQ(ns.next_fcnt_up(), 4u);
}

TEST_F(NetworkServer, PortZeroIsUnderNetworkKeyAndEmptyFramesHaveNoPort)
{
    Up mac;
    mac.port = 0;
    mac.payload = from_hex("0302");
    ASSERT_EQ(send(mac), sim::UplinkStatus::Accepted);
    EXPECT_EQ(ns.uplinks().back().payload, mac.payload);

    Up empty;
    empty.port = -1;
    // Counter 0 was taken by the port-0 frame, so the next frame uses 1.
    empty.fcnt = 1;
    ASSERT_EQ(send(empty), sim::UplinkStatus::Accepted);
    EXPECT_FALSE(ns.uplinks().back().port.has_value());
    EXPECT_TRUE(ns.uplinks().back().payload.empty());
}

// Each refused frame below must leave the next expected counter at 11 and record nothing.
TEST_F(NetworkServer, RefusesBadUplinksWithoutMovingTheCounter)
{
    Up first;
    first.fcnt = 10;
    ASSERT_EQ(send(first), sim::UplinkStatus::Accepted);

    struct Case {
        const char* what;
        Bytes frame;
        sim::UplinkStatus status;
    };
    Up next;
    next.fcnt = 11;
    Up other_addr = next;
    // Signed under the session keys with the other address, so only the address lookup can refuse
    // it.
    other_addr.addr = ADDR + 1;
    Up downlink = next;
    downlink.mhdr = 0x60;
    Up join_accept = next;
    join_accept.mhdr = 0x20;
    Up too_far = next;
    // One past the allowed gap measured from the expected 11.
    too_far.fcnt = 11 + sim::MAX_FCNT_GAP + 1;
    Up older = next;
    older.fcnt = 9;
    Up fopts_port0 = next;
    fopts_port0.fopts = {0x02};
    fopts_port0.port = 0;
    Bytes bad_mic = uplink(next);
    bad_mic.back() ^= 0x01;
    Bytes fopts_overrun = uplink(next);
    // Byte 5 is FCtrl; FOptsLen 15 claims more bytes than the frame holds, and the stale MIC is
    // not what decides the expected status.
    fopts_overrun[5] = 0x0F;
    // The 10-byte frame stops inside the FCnt-and-MIC area, short of the 12 bytes a header plus
    // MIC take.
    const Case cases[] = {
        {"wrong DevAddr", uplink(other_addr), sim::UplinkStatus::WrongDevAddr},
        {"bad MIC", bad_mic, sim::UplinkStatus::BadMic},
        // The last frame again is a copy under NbTrans: not delivered twice.
        {"the last frame again", uplink(first), sim::UplinkStatus::Repetition},
        {"older counter", uplink(older), sim::UplinkStatus::Replayed},
        {"gap too large", uplink(too_far), sim::UplinkStatus::CounterGapTooLarge},
        {"downlink", uplink(downlink), sim::UplinkStatus::NotUplink},
        {"join accept MHDR", uplink(join_accept), sim::UplinkStatus::Malformed},
        {"too short", from_hex("40da1b01260000000000"), sim::UplinkStatus::Malformed},
        {"FOpts past MIC", fopts_overrun, sim::UplinkStatus::Malformed},
        {"FOpts and port 0", uplink(fopts_port0), sim::UplinkStatus::FOptsWithPortZero},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ns.handle_uplink(c.frame, rx).status, c.status) << c.what;
    }
    // Only the first frame was recorded.
    EXPECT_EQ(ns.uplinks().size(), 1u);
    // Counter 11 still passes, so no refusal moved the expected counter.
    EXPECT_EQ(send(next), sim::UplinkStatus::Accepted);

    // A server with no session started refuses even a well-signed frame.
    sim::NetworkServer fresh;
    EXPECT_EQ(fresh.handle_uplink(uplink(next), rx).status, sim::UplinkStatus::NoSession);
}

// The last frame again: a confirmed one is a retransmission (to be
// acknowledged again), an unconfirmed one a copy under NbTrans; either is
// delivered once and counted as a copy, and a new counter is accepted after.
TEST_F(NetworkServer, ARepeatedFrameIsDeliveredOnce)
{
    // repetitions counts unconfirmed copies only: the confirmed case expects 0, the unconfirmed
    // case 2 for its two copies.
    struct Case {
        uint8_t mhdr;
        sim::UplinkStatus again;
        uint64_t repetitions;
    };
    for (const Case c : {Case{0x80, sim::UplinkStatus::Retransmission, 0}, Case{0x40, sim::UplinkStatus::Repetition, 2}}) {
        SCOPED_TRACE(int(c.mhdr));
        sim::NetworkServer server;
        server.start_session(SESSION);
        Up u;
        u.mhdr = c.mhdr;
        u.fcnt = 4;
        u.payload = {0xAA};
        ASSERT_EQ(server.handle_uplink(uplink(u), rx).status, sim::UplinkStatus::Accepted);
        for (int copy = 0; copy < 2; copy++) {
            const sim::UplinkResult again = server.handle_uplink(uplink(u), rx);
            EXPECT_EQ(again.status, c.again);
            // Each repeat still hands back the decrypted uplink, so the caller can answer a
            // retransmission.
            ASSERT_TRUE(again.uplink.has_value());
            EXPECT_EQ(again.uplink->payload, u.payload);
        }
        EXPECT_EQ(server.uplinks().size(), 1u);
        EXPECT_EQ(server.repetitions(), c.repetitions);
        u.fcnt = 5;
        // The repeats did not block progress: the next counter is accepted.
        EXPECT_EQ(server.handle_uplink(uplink(u), rx).status, sim::UplinkStatus::Accepted);
    }
}

TEST(NetworkCounter, RebuildsThirtyTwoBitsFromSixteen)
{
    struct Case {
        uint32_t next;
        uint16_t air;
        std::optional<uint32_t> fcnt;
    };
    // Cases below show the rebuilt counter keeps next's upper bits unless the air value falls
    // behind, which means a wrap: 0xFFFE with 0x0001 gives 0x10001; 0x1FFF0 with 0x3FF0 gives
    // 0x23FF0, a gap of 0x4000, while 0x3FF1 is one further and refused.
    const Case cases[] = {
        {0, 0, 0},
        {0, sim::MAX_FCNT_GAP, sim::MAX_FCNT_GAP},
        {0, sim::MAX_FCNT_GAP + 1, std::nullopt},
        {0x12345, 0x2345, 0x12345},
        {0x12345, 0x2344, std::nullopt},          // one behind: a whole wrap ahead
        {0xFFFE, 0x0001, 0x10001},                // across the wrap
        {0x1FFF0, 0x3FF0, 0x23FF0},               // the largest gap across the wrap
        {0x1FFF0, 0x3FF1, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::rebuild_fcnt(c.next, c.air), c.fcnt) << std::hex << c.next << " " << c.air;
    }
}

TEST_F(NetworkServer, CounterContinuesAcrossTheSixteenBitWrap)
{
    // Steps of exactly the allowed gap from each accepted counter keep every frame within reach,
    // up to just below the 16-bit wrap.
    for (uint32_t fcnt = 0; fcnt < 0x10000; fcnt += sim::MAX_FCNT_GAP) {
        Up u;
        u.fcnt = fcnt;
        ASSERT_EQ(send(u), sim::UplinkStatus::Accepted) << fcnt;
    }
    Up last16;
    last16.fcnt = 0xFFFF;
    // Accepting 0xFFFF makes the next expected counter 0x10000, so air value 0x0002 rebuilds to
    // 0x10002.
    ASSERT_EQ(send(last16), sim::UplinkStatus::Accepted);
    Up wrapped;
    wrapped.fcnt = 0x10002;   // 0x0002 on the air; MIC and keystream over 0x10002
    wrapped.payload = {1, 2, 3};
    ASSERT_EQ(send(wrapped), sim::UplinkStatus::Accepted);
    EXPECT_EQ(ns.uplinks().back().fcnt, 0x10002u);
    EXPECT_EQ(ns.uplinks().back().payload, wrapped.payload);
}

TEST_F(NetworkServer, DownlinkIsLaidOutEncryptedAndSignedDownward)
{
    sim::DownlinkRequest d;
    // Confirmed should give MHDR 0xA0, and ack plus fpending FCtrl bits 0x20 and 0x10.
    d.confirmed = true;
    d.ack = true;
    d.fpending = true;
    d.fopts = {0x02, 0x07, 0x01};
    d.port = 3;
    d.payload = from_hex("48656c6c6f");
    const Bytes first = ns.build_downlink(d);
    const Bytes second = ns.build_downlink(d);
    EXPECT_EQ(ns.next_fcnt_down(), 2u);

    // Header of the second build: MHDR, DevAddr da 1b 01 26, FCtrl with FOptsLen 3, and FCnt 1.
    const Bytes head = cat(from_hex("a0da1b0126"), cat(Bytes{0x20 | 0x10 | 3}, le(1, 2)));
    const Bytes msg = cat(cat(head, d.fopts),
                          cat(Bytes{3}, ctr(SESSION.keys.app_skey, 1, ADDR, 1, d.payload)));
    const Block b0 = frame_block(0x49, 1, ADDR, 1, uint8_t(msg.size()));
    EXPECT_EQ(second, cat(msg, mic_of(SESSION.keys.nwk_skey, cat(Bytes(b0.begin(), b0.end()), msg))));
    // Byte 6 is the low byte of FCnt, 0 for the first build.
    EXPECT_EQ(first[6], 0x00);   // counters 0 and 1

    // The network's own parser reads it back; the uplink path refuses it.
    const std::optional<sim::DataFrame> f = sim::parse_data_frame(second);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->ack && f->fpending);
    EXPECT_EQ(f->fcnt16, 1);
    // The uplink path refuses a downlink MHDR as NotUplink.
    EXPECT_EQ(ns.handle_uplink(second, rx).status, sim::UplinkStatus::NotUplink);

    sim::DownlinkRequest mac;
    mac.port = 0;
    mac.payload = {0x05};
    const Bytes on_port0 = ns.build_downlink(mac);
    // Offset 9 is the first payload byte (MHDR 1, address 4, FCtrl 1, FCnt 2, port 1); this third
    // build uses counter 2 under the network key.
    EXPECT_EQ(on_port0[9], ctr(SESSION.keys.nwk_skey, 1, ADDR, 2, mac.payload)[0]);
}

// A downlink for each fault, one server throughout: every frame built takes
// the next counter, faulty or not, and a skip moves it for good. Each frame
// is read back from its bytes; its MIC is checked over what it carries.
TEST_F(NetworkServer, DownlinkFaultsLayOutTheBytesTheySay)
{
    // Each case names the MHDR, address, FCtrl and counter the frame should show, whether its MIC
    // should verify, and whether the parser should take it.
    struct Case {
        const char* what;
        void (*fault)(sim::DownlinkRequest&);
        uint8_t mhdr;
        uint32_t addr;
        uint8_t fctrl;
        uint32_t fcnt;
        bool mic_ok;
        bool parses;
    };
    // The six FOpts bytes give FCtrl 0x06; each case takes the next counter, and the skip of 100
    // on the ninth frame turns 8 into 108.
    const Case cases[] = {
        {"well-formed", [](sim::DownlinkRequest&) {}, 0x60, ADDR, 0x06, 0, true, true},
        {"another address", [](sim::DownlinkRequest& d) { d.dev_addr = 0x26000001; }, 0x60, 0x26000001, 0x06, 1,
         true, true},
        {"MIC inverted", [](sim::DownlinkRequest& d) { d.bad_mic = true; }, 0x60, ADDR, 0x06, 2, false, true},
        {"major version 1", [](sim::DownlinkRequest& d) { d.mhdr = 0x61; }, 0x61, ADDR, 0x06, 3, true, false},
        {"join-accept type", [](sim::DownlinkRequest& d) { d.mhdr = 0x20; }, 0x20, ADDR, 0x06, 4, true, false},
        {"uplink type", [](sim::DownlinkRequest& d) { d.mhdr = 0x40; }, 0x40, ADDR, 0x06, 5, true, true},
        {"FOptsLen past the MIC", [](sim::DownlinkRequest& d) { d.fopts_len = 15; }, 0x60, ADDR, 0x0F, 6, true,
         false},
        {"FOptsLen cutting LinkADRReq short", [](sim::DownlinkRequest& d) { d.fopts_len = 2; }, 0x60, ADDR, 0x02,
         7, true, true},
        {"counter skipped by 100", [](sim::DownlinkRequest& d) { d.fcnt_skip = 100; }, 0x60, ADDR, 0x06, 108, true,
         true},
        {"after the skip", [](sim::DownlinkRequest&) {}, 0x60, ADDR, 0x06, 109, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::DownlinkRequest d;
        d.fopts = from_hex("060351ff0001");   // DevStatusReq, LinkADRReq
        d.port = 5;
        d.payload = {0xAB};
        // The fault is applied after the common request is filled in, so it overrides the
        // defaults.
        c.fault(d);
        const Bytes frame = ns.build_downlink(d);

        EXPECT_EQ(frame[0], c.mhdr);
        EXPECT_EQ(Bytes(frame.begin() + 1, frame.begin() + 5), le(c.addr, 4));
        EXPECT_EQ(frame[5], c.fctrl);
        EXPECT_EQ(Bytes(frame.begin() + 6, frame.begin() + 8), le(c.fcnt, 2));
        // The body is compared against all six FOpts bytes even when a fault changes FOptsLen,
        // since the declared length does not change what is written.
        const Bytes body = cat(cat(d.fopts, Bytes{5}), ctr(SESSION.keys.app_skey, 1, c.addr, c.fcnt, d.payload));
        EXPECT_EQ(Bytes(frame.begin() + 8, frame.end() - 4), body) << "encrypted under the frame's address";
        const Bytes msg(frame.begin(), frame.end() - 4);
        const Block b0 = frame_block(0x49, 1, c.addr, c.fcnt, uint8_t(msg.size()));
        // MIC verified independently here over the frame's own address and counter, so an inverted
        // MIC shows as a mismatch.
        const bool mic_ok = Bytes(frame.end() - 4, frame.end()) ==
                            mic_of(SESSION.keys.nwk_skey, cat(Bytes(b0.begin(), b0.end()), msg));
        EXPECT_EQ(mic_ok, c.mic_ok);
        const std::optional<sim::DataFrame> f = sim::parse_data_frame(frame);
        EXPECT_EQ(f.has_value(), c.parses);
        // With FOptsLen 2, the parser reads 06 03 as FOpts and takes 0x51, the LinkADRReq's first
        // argument byte, as the port.
        if (f && c.fctrl == 0x02) {
            EXPECT_EQ(f->fopts, from_hex("0603"));
            EXPECT_EQ(f->port, 0x51);
        }
        // Every build, faulty or not, advances the counter by one past the value it used.
        EXPECT_EQ(ns.next_fcnt_down(), c.fcnt + 1);
    }
}

TEST_F(NetworkServer, RefusesDownlinksItCannotBuild)
{
    sim::DownlinkRequest fopts_on_port0;
    fopts_on_port0.fopts = {0x06};
    fopts_on_port0.port = 0;
    sim::DownlinkRequest wide_fopts_len;
    wide_fopts_len.fopts_len = 16;
    sim::DownlinkRequest replay;
    replay.replay_last = true;
    sim::DownlinkRequest raw;
    raw.raw = Bytes(11, 0x60);
    // Each request throws, and none of them takes a downlink counter.
    for (const sim::DownlinkRequest& d : {fopts_on_port0, wide_fopts_len, replay, raw}) {
        EXPECT_THROW(ns.build_downlink(d), std::invalid_argument);
    }
    EXPECT_EQ(ns.next_fcnt_down(), 0u);
}

TEST_F(NetworkServer, ReadsTheDeviceAnswersFromFOpts)
{
    struct Case {
        const char* what;
        Bytes fopts;
        std::vector<std::pair<uint8_t, Bytes>> answers;
        bool truncated;
    };
    // Argument lengths per answer, as this test expects them: 0x10, 0x05, 0x03, 0x11 and 0x07 take
    // one byte, 0x06 two, 0x04, 0x08 and 0x12 none; the full list fills all 15 FOpts bytes.
    const Case cases[] = {
        {"none", {}, {}, false},
        {"every answer, in the device's order",
         from_hex("1072" "04" "0503" "06ff0a" "0307" "12" "1101" "0703"),
         {{0x10, {0x72}}, {0x04, {}}, {0x05, {0x03}}, {0x06, {0xff, 0x0a}}, {0x03, {0x07}}, {0x12, {}},
          {0x11, {0x01}}, {0x07, {0x03}}},
         false},
        {"RXTimingSetupAns has no argument", from_hex("0507" "08" "06ff0a"),
         {{0x05, {0x07}}, {0x08, {}}, {0x06, {0xff, 0x0a}}}, false},
        {"an unknown command ends the reading", from_hex("0503" "0d01" "06ff0a"), {{0x05, {0x03}}}, true},
        {"a command cut short by the end", from_hex("04" "06ff"), {{0x04, {}}}, true},
    };
    // Each case sends its own frame with the next counter, on one server.
    uint32_t fcnt = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Up u;
        u.fcnt = fcnt++;
        u.fopts = c.fopts;
        ASSERT_EQ(send(u), sim::UplinkStatus::Accepted);
        const sim::Uplink& got = ns.uplinks().back();
        // A command cut short or unknown is not recorded; reading stops there.
        ASSERT_EQ(got.answers.size(), c.answers.size());
        for (size_t i = 0; i < c.answers.size(); i++) {
            EXPECT_EQ(got.answers[i].cid, c.answers[i].first);
            EXPECT_EQ(got.answers[i].args, c.answers[i].second);
        }
        // Truncation is flagged when reading ends before FOpts does.
        EXPECT_EQ(got.answers_truncated, c.truncated);
    }
}

}  // namespace
