// The uplink frames as a LoRaWAN 1.0 network server receives them: join
// requests checked with OpenSSL's CMAC under the root key, data frames taken
// apart field by field, their MIC recomputed over B0 and their payload
// decrypted with the AES-ECB keystream of the A blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "kelo_internal.h"
#include "openssl_reference.h"
#include "test_provisioning.h"
#include "case_name.h"

namespace {

using reference::Block;
using reference::Bytes;

// Keys shared by the code under test, which gets copies in SetUp, and the server-side checks
// below.
const Block NWK_KEY = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                       0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
const Block ART_KEY = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17,
                       0x28, 0x39, 0x4A, 0x5B, 0x6C, 0x7D, 0x8E, 0x9F};
// Address the fixture gives the device; upBlock puts it into every B0 and A block.
constexpr uint32_t DEVADDR = 0x26011BDA;

// The MIC is the first four bytes of the AES-CMAC tag.
Bytes cmac4(const Block& key, const Bytes& msg)
{
    const Block tag = reference::cmac(key, msg);
    return Bytes(tag.begin(), tag.begin() + 4);
}

Bytes ecbBlock(const Block& key, const Bytes& in)
{
    return reference::ecb(key, in);
}

// B0 (0x49) or Ai (0x01) of an uplink.
Bytes upBlock(uint8_t first, uint32_t seqno, uint8_t last)
{
    // Direction byte 5 is fixed at 0 because every frame here is an uplink.
    Bytes b = {first, 0, 0, 0, 0, 0};
    // Address and then counter, each least significant first, fill bytes 6 to 13; byte 15 is the
    // length for B0 or the block index for an A block.
    for (uint32_t v : {DEVADDR, seqno}) {
        for (int i = 0; i < 4; i++) {
            b.push_back(uint8_t(v >> (8 * i)));
        }
    }
    b.push_back(0);
    b.push_back(last);
    return b;
}

// Reads n bytes, least significant first, starting at index at, and builds the value from the top
// byte down: DA 1B 01 26 gives 0x26011BDA.
uint32_t le(const Bytes& b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) {
        v = (v << 8) | b[at + i];
    }
    return v;
}

Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = uint8_t(0x30 + 11 * i);
    }
    return b;
}

// Only the first dataLen bytes of the frame buffer are the sent frame.
Bytes sent() { return Bytes(KELO.frame, KELO.frame + KELO.dataLen); }

// A data uplink as the server sees it, given the 32-bit counter it expects.
struct Uplink {
    uint8_t mhdr = 0;
    uint32_t devaddr = 0;
    uint8_t fctrl = 0;
    uint16_t fcnt = 0;
    Bytes fopts;
    bool hasPort = false;
    uint8_t port = 0;
    // Filled only when a port byte is present, already decrypted with the key the port selects.
    Bytes payload;  // decrypted
    bool micOk = false;
};

Uplink receive(const Bytes& air, uint32_t seqno)
{
    Uplink up;
    // Twelve bytes is the smallest data frame: MHDR 1, address 4, FCtrl 1, FCnt 2 and MIC 4.
    if (air.size() < 12) {
        ADD_FAILURE() << "frame of " << air.size() << " bytes";
        return up;
    }
    // body ends where the four MIC bytes begin; the MIC check and B0 both use this length, which
    // includes the MHDR.
    const size_t body = air.size() - 4;
    up.mhdr = air[0];
    up.devaddr = le(air, 1, 4);
    up.fctrl = air[5];
    // Only the low 16 counter bits travel on the air; B0 and the A blocks use the caller's full
    // 32-bit seqno.
    up.fcnt = uint16_t(le(air, 6, 2));
    // FOptsLen is FCtrl's low nibble, so the options end at most 15 bytes after offset 8.
    const size_t optEnd = 8 + (up.fctrl & 0x0F);
    up.fopts.assign(air.begin() + 8, air.begin() + long(optEnd));
    Bytes b0 = upBlock(0x49, seqno, uint8_t(body));
    b0.insert(b0.end(), air.begin(), air.begin() + long(body));
    up.micOk = cmac4(NWK_KEY, b0) == Bytes(air.begin() + long(body), air.end());
    // A port exists only if bytes remain between the options and the MIC, so a frame with a port
    // and an empty payload still reports the port.
    if (optEnd < body) {
        up.hasPort = true;
        up.port = air[optEnd];
        // Port 0 is decrypted with the network key and any other port with ART_KEY.
        const Block& key = up.port == 0 ? NWK_KEY : ART_KEY;
        // k counts payload bytes; byte k uses block A(k/16 + 1) at position k % 16, so k = 17 is
        // byte 1 of A2. The block is recomputed for every byte.
        for (size_t i = optEnd + 1; i < body; i++) {
            const size_t k = i - optEnd - 1;
            const Bytes a = ecbBlock(key, upBlock(0x01, seqno, uint8_t(k / 16 + 1)));
            up.payload.push_back(air[i] ^ a[k % 16]);
        }
    }
    return up;
}

class MacUplink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts from a zeroed state, so no counter, answer or mode carries over between
        // tests.
        KELO = kelo_t{};
        std::copy(NWK_KEY.begin(), NWK_KEY.end(), KELO.nwkKey);
        std::copy(ART_KEY.begin(), ART_KEY.end(), KELO.artKey);
        KELO.devaddr = DEVADDR;
        KELO.adrEnabled = FCT_ADREN;
        KELO.adrAckReq = LINK_CHECK_INIT;
        // 0xFF is the exponent for which the ping tests lay out no slots.
        KELO.ping.intvExp = 0xFF;
        // The byte behind the frame buffer shows an overrun.
        KELO.bcnChnl = 0x5A;
    }

    // ORs OP_TXDATA into whatever opmode holds. len may exceed the size of data, and only data's
    // bytes are copied, so the table can ask for payloads past MAX_LEN_PAYLOAD.
    void queue(uint8_t port, const Bytes& data, uint8_t conf, size_t len)
    {
        KELO.opmode |= OP_TXDATA;
        KELO.pendTxPort = port;
        KELO.pendTxConf = conf;
        KELO.pendTxLen = uint8_t(len);
        std::copy(data.begin(), data.end(), KELO.pendTxData);
    }

    // Runs after every test, including the parameterised ones that derive from this fixture.
    void TearDown() override { EXPECT_EQ(KELO.bcnChnl, 0x5A) << "written past the frame buffer"; }
};

struct JoinCase {
    uint8_t ftype;
    uint16_t devNonce;
};

class MacUplinkJoin : public MacUplink, public ::testing::WithParamInterface<JoinCase> {};

}  // namespace

TEST_P(MacUplinkJoin, RequestCarriesEuisNonceAndRootKeyMic)
{
    const JoinCase c = GetParam();
    KELO.devNonce = c.devNonce;
    Bytes previousMic;
    // Two builds in a row show that buildJoinRequest uses devNonce and then advances it; the
    // uint16_t cast makes 0xFFFF wrap to 0.
    for (uint16_t nonce : {c.devNonce, uint16_t(c.devNonce + 1)}) {
        buildJoinRequest(c.ftype);
        Bytes body = {c.ftype};
        body.insert(body.end(), provisioning::ART_EUI.begin(), provisioning::ART_EUI.end());
        body.insert(body.end(), provisioning::DEV_EUI.begin(), provisioning::DEV_EUI.end());
        body.push_back(uint8_t(nonce));
        body.push_back(uint8_t(nonce >> 8));
        const Bytes mic = cmac4(provisioning::ROOT_KEY, body);
        // The 19 covered bytes plus the 4-byte MIC.
        ASSERT_EQ(KELO.dataLen, 23);
        EXPECT_EQ(Bytes(KELO.frame, KELO.frame + 19), body);
        EXPECT_EQ(Bytes(KELO.frame + 19, KELO.frame + 23), mic);
        // On the first round previousMic is empty, so this check only bites from the second round.
        EXPECT_NE(mic, previousMic) << "a fresh nonce, a fresh MIC";
        EXPECT_EQ(KELO.devNonce, uint16_t(nonce + 1));
        previousMic = mic;
    }
}

INSTANTIATE_TEST_SUITE_P(Mac, MacUplinkJoin,
                         ::testing::Values(JoinCase{HDR_FTYPE_JREQ, 0x1234},     // join
                                           JoinCase{HDR_FTYPE_REJOIN, 0x00FF},   // rejoin layout, carry
                                           JoinCase{HDR_FTYPE_JREQ, 0xFFFF}),  // nonce wraps to 0
                         [](const ::testing::TestParamInfo<JoinCase>& info) {
                             // The names carry frame type and nonce, which tell the three cases
                             // apart.
                             return test::case_name_f("%sNonce%04X", info.param.ftype == HDR_FTYPE_JREQ ? "Join" : "Rejoin",
                                                      unsigned(info.param.devNonce));
                         });

namespace {

// One data uplink: what is queued and the link's state, and what the server
// must see.
struct DataCase {
    const char* name;
    uint16_t opmode;  // OP_POLL or OP_TXDATA or both; 0 takes OP_TXDATA
    uint8_t port;
    uint8_t conf;
    size_t len;
    // Attempts already made for the queued frame; a non-zero value marks a retransmission.
    uint8_t txCnt;
    // Counter for the next new frame.
    uint32_t seqnoUp;
    uint8_t dnConf;
    uint8_t adrEnabled;
    int8_t adrAckReq;
    uint8_t adrChanged;
    // Expected.
    size_t frameLen;
    // 0x40 is an unconfirmed uplink and 0x80 a confirmed one.
    uint8_t mhdr;
    // ADR is 0x80, ACK 0x20 and ADRACKReq 0x40, which the table combines as 0x80, 0xA0 and 0xC0.
    uint8_t fctrl;
    // Whether a port byte and payload follow FCtrl and FCnt.
    bool carried;
    uint8_t txCntAfter;
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class MacUplinkData : public MacUplink, public ::testing::WithParamInterface<DataCase> {};

}  // namespace

TEST_P(MacUplinkData, ServerReadsTheFrame)
{
    const DataCase c = GetParam();
    // Data is capped at MAX_LEN_PAYLOAD while the queued length keeps c.len, so oversize requests
    // are queued exactly as asked.
    const Bytes data = pattern(std::min<size_t>(c.len, MAX_LEN_PAYLOAD));
    queue(c.port, data, c.conf, c.len);
    // Zero keeps the OP_TXDATA that queue set.
    if (c.opmode != 0) {
        KELO.opmode = c.opmode;
    }
    KELO.txCnt = c.txCnt;
    KELO.seqnoUp = c.seqnoUp;
    KELO.dnConf = c.dnConf;
    KELO.adrEnabled = c.adrEnabled;
    KELO.adrAckReq = c.adrAckReq;
    KELO.adrChanged = c.adrChanged;
    // A retry reuses the counter its first attempt already advanced: confirmedRetry, with txCnt 3
    // and seqnoUp 4, sends counter 3 and leaves seqnoUp at 4.
    const uint32_t fcnt = c.txCnt == 0 ? c.seqnoUp : c.seqnoUp - 1;

    buildDataFrame();
    const Uplink up = receive(sent(), fcnt);
    // The length is 12 plus, when a payload is carried, the port byte and the payload: 2 bytes
    // give 15 and 51 give 64, while 52 and 53 are dropped to a bare 12-byte unconfirmed frame.
    EXPECT_EQ(KELO.dataLen, c.frameLen);
    EXPECT_EQ(up.mhdr, c.mhdr);
    EXPECT_EQ(up.devaddr, DEVADDR);
    EXPECT_EQ(up.fctrl, c.fctrl);
    // counterAbove16Bits sends 0xFFFF on the air, yet its MIC matches only with the full 0x1FFFF
    // in B0.
    EXPECT_EQ(up.fcnt, uint16_t(fcnt));
    EXPECT_TRUE(up.micOk);
    // No answer is pending in any table case, so FOptsLen stays 0.
    EXPECT_TRUE(up.fopts.empty());
    EXPECT_EQ(up.hasPort, c.carried);
    if (c.carried) {
        EXPECT_EQ(up.port, c.port);
        EXPECT_EQ(up.payload, data);
    }
    // A first confirmed attempt leaves txCnt at 1 and a retry keeps its count; unconfirmed and
    // dropped frames leave 0.
    EXPECT_EQ(KELO.txCnt, c.txCntAfter);
    EXPECT_EQ(KELO.seqnoUp, fcnt + 1);
    EXPECT_EQ(KELO.dnConf, 0) << "the acknowledgement goes out once";
    EXPECT_EQ(KELO.adrChanged, 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Mac, MacUplinkData, ::testing::Values(
    //        name                      opmode               port conf len txCnt seqnoUp dnConf   adrEn      adrAckReq adrCh  len   mhdr  fctrl carried txCntAfter
    DataCase{"unconfirmed2Bytes",      0,                   1,   0,   2,  0,    0,      0,       FCT_ADREN, -12,      0,     15,   0x40, 0x80, true,  0},
    DataCase{"adrOff",                 0,                   1,   0,   2,  0,    7,      0,       0,         -12,      0,     15,   0x40, 0x00, true,  0},
    DataCase{"confirmedFirst",         0,                   9,   1,   2,  0,    3,      0,       FCT_ADREN, -12,      0,     15,   0x80, 0x80, true,  1},
    DataCase{"confirmedRetry",         0,                   9,   1,   2,  3,    4,      0,       FCT_ADREN, -12,      0,     15,   0x80, 0x80, true,  3},
    DataCase{"counterAbove16Bits",     0,                   1,   0,   20, 0,    0x1FFFF,0,       FCT_ADREN, -12,      0,     33,   0x40, 0x80, true,  0},
    DataCase{"port0NetworkKey",        0,                   0,   0,   5,  0,    0,      0,       FCT_ADREN, -12,      0,     18,   0x40, 0x80, true,  0},
    DataCase{"emptyPayloadKeepsPort",  0,                   5,   0,   0,  0,    0,      0,       FCT_ADREN, -12,      0,     13,   0x40, 0x80, true,  0},
    DataCase{"pollCarriesAckOnly",     OP_POLL,             1,   1,   2,  0,    0,      FCT_ACK, FCT_ADREN, -12,      0,     12,   0x40, 0xA0, false, 0},
    DataCase{"pollWithData",           OP_POLL | OP_TXDATA, 1,   0,   2,  0,    0,      FCT_ACK, FCT_ADREN, -12,      0,     15,   0x40, 0xA0, true,  0},
    DataCase{"adrAckRequested",        0,                   1,   0,   2,  0,    0,      0,       FCT_ADREN, 3,        0,     15,   0x40, 0xC0, true,  0},
    DataCase{"linkAdrRaisesAckReq",    0,                   1,   0,   2,  0,    0,      0,       FCT_ADREN, -12,      1,     15,   0x40, 0xC0, true,  0},
    DataCase{"payload51Fits",          0,                   1,   1,   51, 0,    0,      0,       FCT_ADREN, -12,      0,     64,   0x80, 0x80, true,  1},
    DataCase{"payload52Dropped",       0,                   1,   1,   52, 0,    0,      0,       FCT_ADREN, -12,      0,     12,   0x40, 0x80, false, 0},
    DataCase{"payload53Dropped",       0,                   1,   1,   53, 0,    0,      0,       FCT_ADREN, -12,      0,     12,   0x40, 0x80, false, 0}),
    [](const ::testing::TestParamInfo<DataCase>& i) { return std::string(i.param.name); });
// clang-format on

TEST_F(MacUplink, CounterGrowsPerNewFrameNotPerAttempt)
{
    queue(1, pattern(2), 1, 2);
    // txCnt 0 starts a new frame and a non-zero value repeats the last one, giving counters 0, 0
    // again, 1, 2 and 2 again.
    const uint8_t attempts[] = {0, 2, 0, 0, 5};  // txCnt on entry
    const uint16_t expected[] = {0, 0, 1, 2, 2};
    // sizeof attempts equals its element count because the elements are single bytes.
    for (size_t i = 0; i < sizeof attempts; i++) {
        KELO.txCnt = attempts[i];
        buildDataFrame();
        EXPECT_EQ(receive(sent(), expected[i]).fcnt, expected[i]) << "frame " << i;
        EXPECT_TRUE(receive(sent(), expected[i]).micOk) << "frame " << i;
    }
}

// Every answer pending at once fills FOpts to its 15-byte limit in a fixed
// order; the answers are cleared, the state-driven entries come again.
TEST_F(MacUplink, PendingAnswersGoIntoFOptsInOrderOnce)
{
    queue(1, pattern(2), 0, 2);
    // Tracking and pingable add the state-driven entries, which come again on the next frame.
    KELO.opmode |= OP_TRACK | OP_PINGABLE;
    KELO.ping.dr = DR_SF9;
    KELO.ping.intvExp = 5;
    KELO.dutyCapAns = 1;
    KELO.dn2Ans = 0x80 | MCMD_DN2P_ANS_DRACK;
    KELO.devsAns = 1;
    KELO.margin = 17;
    KELO.ladrAns = 0x80 | MCMD_LADR_ANS_POWACK | MCMD_LADR_ANS_CHACK;
    // Non-zero beacon-info tries add an entry without being counted down here.
    KELO.bcninfoTries = 2;
    KELO.pingSetAns = 0x80 | MCMD_PING_ANS_FQACK;
    KELO.snchAns = 0x80 | MCMD_SNCH_ANS_FQACK;

    buildDataFrame();
    Uplink up = receive(sent(), 0);
    EXPECT_TRUE(up.micOk);
    EXPECT_EQ(up.fopts, (Bytes{0x10, 0x53, 0x04, 0x05, 0x02, 0x06, 0xFF, 17, 0x03, 0x05, 0x12, 0x11, 0x01, 0x07, 0x01}));
    // FCtrl's low nibble carries FOptsLen 15, the most it can express, beside the ADR bit.
    EXPECT_EQ(up.fctrl, FCT_ADREN | 15);
    EXPECT_EQ(up.payload, pattern(2)) << "options stay clear, the payload follows them";
    // 8 header bytes, 15 option bytes, the port, 2 payload bytes and 4 MIC bytes make 30.
    EXPECT_EQ(KELO.dataLen, 8 + 15 + 1 + 2 + 4);
    EXPECT_EQ(KELO.bcninfoTries, 2) << "counted down on completion, not here";

    // Answers that were sent are cleared, so only the three state-driven bytes remain.
    buildDataFrame();
    up = receive(sent(), 1);
    EXPECT_TRUE(up.micOk);
    EXPECT_EQ(up.fopts, (Bytes{0x10, 0x53, 0x12}));
}

// Every answer pending, RXTimingSetupAns among them: 14 bytes, which leave no
// room for the ping-slot info within FOptsLen's 15; it comes with the next
// frame.
TEST_F(MacUplink, PingSlotInfoWaitsWhenTheAnswersFillFOpts)
{
    queue(1, pattern(2), 0, 2);
    KELO.opmode |= OP_TRACK | OP_PINGABLE;
    KELO.ping.dr = DR_SF9;
    KELO.ping.intvExp = 5;
    KELO.dutyCapAns = 1;
    KELO.dn2Ans = 0x80 | MCMD_DN2P_ANS_RX1DROFF_ACK | MCMD_DN2P_ANS_CHACK;
    // RXTimingSetupAns joins the answers, and together they make 14 bytes.
    KELO.rxTimingAns = 1;
    KELO.devsAns = 1;
    KELO.margin = 0x3D;
    KELO.ladrAns = 0x80 | MCMD_LADR_ANS_POWACK;
    KELO.bcninfoTries = 1;
    KELO.pingSetAns = 0x80;
    KELO.snchAns = 0x80 | MCMD_SNCH_ANS_DRACK;

    buildDataFrame();
    Uplink up = receive(sent(), 0);
    EXPECT_TRUE(up.micOk);
    EXPECT_EQ(up.fopts, (Bytes{0x04, 0x05, 0x05, 0x08, 0x06, 0xFF, 0x3D, 0x03, 0x04, 0x12, 0x11, 0x00, 0x07, 0x02}));
    // FOptsLen is 14: adding the ping-slot info would pass 15, so it is held back.
    EXPECT_EQ(up.fctrl, FCT_ADREN | 14);
    EXPECT_EQ(up.payload, pattern(2));

    buildDataFrame();
    up = receive(sent(), 1);
    // With the answers gone, the ping-slot info goes out on its own.
    EXPECT_EQ(up.fopts, (Bytes{0x10, 0x53, 0x12}));
}

// An answer whose acknowledgement bits are all clear is still sent; the
// pending mark itself never reaches the air.
TEST_F(MacUplink, RefusalAnswersAreSentWithoutThePendingMark)
{
    struct Case {
        uint8_t* field;
        Bytes fopts;
    };
    const Case cases[] = {
        {&KELO.dn2Ans, {0x05, 0x00}},
        {&KELO.ladrAns, {0x03, 0x00}},
        {&KELO.pingSetAns, {0x11, 0x00}},
        {&KELO.snchAns, {0x07, 0x00}},
    };
    for (const Case& c : cases) {
        *c.field = 0x80;
        // OP_POLL builds a frame without payload each round, leaving the whole FOpts field to the
        // answer.
        KELO.opmode = OP_POLL;
        buildDataFrame();
        // buildDataFrame has already advanced seqnoUp, so the frame's counter is one below it.
        EXPECT_EQ(receive(sent(), KELO.seqnoUp - 1).fopts, c.fopts);
        // Sending clears the field, pending mark included.
        EXPECT_EQ(*c.field, 0);
    }
}

// Payload and answers that do not fit together: the payload goes, the
// answers stay pending for the next frame (nothing is dropped), and the
// frame never grows beyond the buffer.
TEST_F(MacUplink, AnswersThatDoNotFitBesideThePayloadWaitForTheNextFrame)
{
    struct Case {
        size_t len;
        size_t foptsLen;
        size_t frameLen;
    };
    // Five answer bytes: DevStatusAns (3) and LinkADRAns (2).
    for (const Case c : {Case{46, 5, 64}, Case{47, 0, 60}}) {
        // 46 payload bytes with 5 answer bytes give 12 + 5 + 1 + 46 = 64, which fits; 47 would
        // need 65, so the answers wait and the frame is 12 + 1 + 47 = 60.
        queue(2, pattern(c.len), 1, c.len);
        KELO.txCnt = 0;
        KELO.devsAns = 1;
        // 0x87 is the pending mark with the low three acknowledgement bits set.
        KELO.ladrAns = 0x87;
        buildDataFrame();
        Uplink up = receive(sent(), KELO.seqnoUp - 1);
        EXPECT_EQ(KELO.dataLen, c.frameLen) << c.len;
        EXPECT_EQ(up.fopts.size(), c.foptsLen) << c.len;
        EXPECT_EQ(up.payload, pattern(c.len)) << c.len;
        EXPECT_EQ(up.mhdr, HDR_FTYPE_DCUP) << c.len;
        EXPECT_TRUE(up.micOk) << c.len;
        // The answers remain pending exactly when they were left out of the frame.
        EXPECT_EQ(answersPending(), c.foptsLen == 0) << c.len;

        // The poll after it carries what waited.
        KELO.opmode = OP_POLL;
        // txCnt 0 makes the poll a new frame with a new counter.
        KELO.txCnt = 0;
        buildDataFrame();
        up = receive(sent(), KELO.seqnoUp - 1);
        // The poll carries the five waiting bytes, or nothing if they already went with the data
        // frame.
        EXPECT_EQ(up.fopts.size(), 5 - c.foptsLen) << c.len;
        EXPECT_FALSE(answersPending());
        // Clears the poll, so the next round's queue starts from OP_TXDATA alone.
        KELO.opmode = OP_NONE;
    }
}
