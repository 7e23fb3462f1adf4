// Downlink frames as the network builds them (OpenSSL's crypto), handed to
// the MAC engine's decoder: which frames it drops, with nothing changed but
// the length; how it rebuilds the 32-bit counter; what the application is
// given; and what each MAC command does and leaves to be answered.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelo_internal.h"
#include "lorawan_crypto.h"
#include "radio_fixture.h"

namespace {

using sim::Bytes;

// Builds downlink data frames with the simulator's crypto helpers, copies each into the engine's
// frame buffer and runs decodeFrame, then checks the global KELO state. Down is the one frame
// builder: a test sets fields, and bytes() serializes header, FOpts, port and encrypted payload
// and appends a MIC computed over all of it, so a changed field still carries a valid MIC. The
// MacDecode fixture leaves KELO in a joined session that expects downlink counter 10, and fakes an
// RX1 reception. Tests call receivedInRx1 again before each further decode, since a decode
// rewrites txrxFlags.
const sim::Key NWK_KEY = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                          0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
const sim::Key ART_KEY = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17,
                          0x28, 0x39, 0x4A, 0x5B, 0x6C, 0x7D, 0x8E, 0x9F};
constexpr uint32_t DEVADDR = 0x26011BDA;

// A downlink data frame. FOptsLen is the length of `fopts` unless given.
struct Down {
    uint8_t mhdr = HDR_FTYPE_DADN;
    uint32_t devaddr = DEVADDR;
    uint8_t fctrl = 0;  // ACK / FPending bits
    // Only the low 16 bits go on the air, because bytes() writes two counter bytes, while the MIC
    // and the payload cipher use all 32. The receiver must rebuild the high half to verify the
    // frame.
    uint32_t fcnt = 0;  // the 32-bit counter the MIC is computed with
    Bytes fopts;
    // When set, it replaces the length ORed into FCtrl, so the header can claim option bytes that
    // are not there.
    std::optional<uint8_t> foptsLen;
    // Empty means no FPort and no FRMPayload, and bytes() then ignores payload entirely.
    std::optional<uint8_t> port;
    Bytes payload;      // in clear
    // XORs 1 into the computed MIC, so the frame differs from a good one in the MIC alone.
    bool badMic = false;

    Bytes bytes() const
    {
        // Byte order: MHDR, DevAddr little-endian, FCtrl, FCnt low then high byte, FOpts, then the
        // optional FPort with its encrypted payload, and last the MIC.
        Bytes f = {mhdr};
        for (int i = 0; i < 4; i++) {
            f.push_back(uint8_t(devaddr >> (8 * i)));
        }
        // The option length shares this byte with the flags in fctrl. For example, fctrl FCT_ACK
        // with one option byte gives FCT_ACK | 1.
        f.push_back(uint8_t(fctrl | (foptsLen ? *foptsLen : fopts.size())));
        f.push_back(uint8_t(fcnt));
        f.push_back(uint8_t(fcnt >> 8));
        f.insert(f.end(), fopts.begin(), fopts.end());
        if (port) {
            f.push_back(*port);
            // Port 0 carries MAC commands, so it is encrypted under the network key. Every other
            // port uses the application key, the same choice the decoder must make to decrypt.
            const sim::Key& key = *port == 0 ? NWK_KEY : ART_KEY;
            const Bytes enc = sim::frm_payload_crypt(key, sim::Direction::Down, devaddr, fcnt, payload);
            f.insert(f.end(), enc.begin(), enc.end());
        }
        // The MIC covers every byte built so far and uses the full 32-bit fcnt, so a wrong rebuilt
        // high half fails the check.
        sim::put_mic(f, sim::data_frame_mic(NWK_KEY, sim::Direction::Down, devaddr, fcnt, f) ^ (badMic ? 1u : 0u));
        return f;
    }
};

// Fixture on the simulated radio board. Its constructor leaves the engine in a joined session,
// waiting in a receive window after a transmission.
class MacDecode : public test::RadioFixture {
protected:
    MacDecode()
    {
        // KELO is global and outlives each test, so a reset first makes every field not set below
        // start from its reset value.
        KELO_reset();
        KELO.devaddr = DEVADDR;
        std::copy(NWK_KEY.begin(), NWK_KEY.end(), KELO.nwkKey);
        std::copy(ART_KEY.begin(), ART_KEY.end(), KELO.artKey);
        initDefaultChannels(0);
        KELO.datarate = DR_SF7;
        KELO.adrTxPow = 14;
        KELO.adrAckReq = 5;
        // The next expected downlink counter: FCnt 10 is taken and 9 is a replay.
        KELO.seqnoDn = 10;
        // The engine is mid transmit-receive cycle, the state in which a window delivers a frame.
        KELO.opmode = OP_TXRXPEND;
        receivedInRx1();
    }

    // The window's state as the driver leaves it: SF7 without CRC, -60 dBm.
    void receivedInRx1()
    {
        KELO.txrxFlags = TXRX_DNW1;
        KELO.rps = dndr2rps(DR_SF7);
        // RSSI is stored with RSSI_OFF added, so -60 dBm is written as -60 + RSSI_OFF.
        KELO.rssi = (s1_t)(-60 + RSSI_OFF);
    }

    bit_t decode(const Down& d) { return decode(d.bytes()); }
    // Precondition: f fits in KELO.frame. decodeFrame reads the frame and its length from KELO,
    // where the radio driver would leave them.
    bit_t decode(const Bytes& f)
    {
        std::memcpy(KELO.frame, f.data(), f.size());
        KELO.dataLen = u1_t(f.size());
        return decodeFrame();
    }

    // The application's view after a decode: dataBeg and dataLen locate the decrypted payload
    // inside frame, and a port byte sits at dataBeg - 1.
    Bytes payloadSeen() const { return Bytes(KELO.frame + KELO.dataBeg, KELO.frame + KELO.dataBeg + KELO.dataLen); }
};

// Each frame is dropped with nothing changed but dataLen.
TEST_F(MacDecode, RejectedFramesChangeNothingButTheLength)
{
    Down ok;
    ok.fcnt = 10;
    ok.port = 1;
    ok.payload = {1, 2, 3};
    const Bytes good = ok.bytes();
    // Each variant copies the good frame and changes one field, so every rejection has a single
    // cause and the MIC stays valid except in the bad-MIC case.
    auto with = [&](auto change) {
        Down d = ok;
        change(d);
        return d.bytes();
    };
    // The 11-byte case is the good frame cut short. FOptsLen 1 with no options or port claims a
    // byte inside the MIC. Counter 9 is below the expected 10. Counter 3, with an expected counter
    // near 2^32, could only be reached by wrapping.
    const struct {
        const char* name;
        Bytes frame;
    } cases[] = {
        {"11 bytes", Bytes(good.begin(), good.begin() + 11)},
        {"major version 1", with([](Down& d) { d.mhdr = HDR_FTYPE_DADN | 1; })},
        {"join accept type", with([](Down& d) { d.mhdr = HDR_FTYPE_JACC; })},
        {"uplink type", with([](Down& d) { d.mhdr = HDR_FTYPE_DAUP; })},
        {"wrong address", with([](Down& d) { d.devaddr = DEVADDR + 1; })},
        {"FOptsLen past the MIC", with([](Down& d) { d.port.reset(); d.payload.clear(); d.foptsLen = 1; })},
        {"bad MIC", with([](Down& d) { d.badMic = true; })},
        {"replay of an older counter", with([](Down& d) { d.fcnt = 9; })},
        {"counter wrapped past 2^32", with([](Down& d) { d.fcnt = 3; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the wrap case needs an expected counter near 2^32. The others start from 10 again
        // so one case's state cannot leak into the next.
        KELO.seqnoDn = std::string(c.name) == "counter wrapped past 2^32" ? 0xFFFFFFF0u : 10u;
        kelo_t before;
        // Snapshot of the whole global state, byte for byte.
        std::memcpy(&before, &KELO, sizeof before);
        EXPECT_EQ(decode(c.frame), 0);
        // A rejected frame is expected to zero dataLen. The frame buffer holds the bytes just
        // copied in, so it is taken from KELO instead of being compared.
        before.dataLen = 0;
        std::memcpy(before.frame, KELO.frame, sizeof before.frame);  // what the radio wrote
        EXPECT_EQ(std::memcmp(&KELO, &before, sizeof before), 0);
    }
}

// Taking a frame advances seqnoDn to FCnt + 1, which turns the identical frame into a replay.
TEST_F(MacDecode, TheSameFrameTwiceIsTakenOnce)
{
    Down d;
    d.fcnt = 10;
    const Bytes f = d.bytes();
    EXPECT_EQ(decode(f), 1);
    EXPECT_EQ(KELO.seqnoDn, 11u);
    // Restore the window state the first decode changed, so the second decode fails only on its
    // counter.
    receivedInRx1();
    EXPECT_EQ(decode(f), 0);
    EXPECT_EQ(KELO.seqnoDn, 11u);
}

// The counter is the first one from the next expected on whose low half is
// FCnt: up to 65 535 lost frames are bridged.
TEST_F(MacDecode, CounterRebuiltFromItsLowHalf)
{
    // Traced: from expected 0x2FFF0, FCnt 0x0005 rebuilds to 0x30005, the first counter at or
    // above 0x2FFF0 with that low half. 0x12345 + 0xFFFF is the farthest reachable. From
    // 0xFFFFFFF0, low half 0x0003 would need 0x100000003. 0xFFFFFFFF is refused because seqnoDn +
    // 1 would wrap to 0.
    const struct {
        u4_t seqnoDn;
        u4_t sent;  // the network's 32-bit counter
        bool taken;
    } cases[] = {
        {0x30000 - 16, 0x30005, true},
        {0x12345, 0x12345, true},
        {0x12345, 0x12345 + 0xFFFF, true},
        {0xFFFFFFF0, 0x00000003, false},   // would need a counter past 2^32
        {0xFFFFFFF0, 0xFFFFFFFF, false},   // the last counter: its successor wraps
        {0xFFFFFFF0, 0xFFFFFFFE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.seqnoDn << " " << c.sent);
        KELO.seqnoDn = c.seqnoDn;
        receivedInRx1();
        Down d;
        d.fcnt = c.sent;
        EXPECT_EQ(decode(d), c.taken ? 1 : 0);
        // A taken frame sets seqnoDn one past the rebuilt counter, and a refused one leaves it
        // unchanged.
        EXPECT_EQ(KELO.seqnoDn, c.taken ? c.sent + 1 : c.seqnoDn);
    }
}

// What the application is handed, and the flags of the window.
TEST_F(MacDecode, ApplicationSeesPortAndDecryptedPayload)
{
    // NOPORT when the frame ends after FOpts. PORT whenever an FPort is present, even with an
    // empty payload.
    const struct {
        const char* name;
        std::optional<uint8_t> port;
        Bytes payload;
        u1_t flags;
    } cases[] = {
        {"FOpts end at the MIC", std::nullopt, {}, TXRX_DNW1 | TXRX_NOPORT},
        {"port without payload", 5, {}, TXRX_DNW1 | TXRX_PORT},
        {"port and payload", 5, {0xDE, 0xAD, 0xBE, 0xEF}, TXRX_DNW1 | TXRX_PORT},
        {"port 0 under the network key", 0, {0x06, 0x06}, TXRX_DNW1 | TXRX_PORT},
    };
    // Each case takes the next counter, since a repeated one would be dropped as a replay.
    u4_t fcnt = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receivedInRx1();
        Down d;
        d.fcnt = fcnt++;
        // Every frame carries a DevStatusReq in FOpts, so the FOpts parse is checked alongside
        // each port case, including port 0, whose payload bytes are not parsed as commands.
        d.fopts = {MCMD_DEVS_REQ};
        d.port = c.port;
        d.payload = c.payload;
        ASSERT_EQ(decode(d), 1);
        EXPECT_EQ(KELO.txrxFlags, c.flags);
        EXPECT_EQ(payloadSeen(), c.payload);
        if (c.port) {
            EXPECT_EQ(KELO.frame[KELO.dataBeg - 1], *c.port);
        }
        // A new frame that is taken resets the link-check countdown to LINK_CHECK_INIT.
        EXPECT_EQ(KELO.adrAckReq, LINK_CHECK_INIT);
        EXPECT_EQ(KELO.devsAns, 1) << "a port-0 payload is not parsed, FOpts are";
    }
}

// Acknowledgement owed, and the ACK of a confirmed uplink.
TEST_F(MacDecode, ConfirmationAndAcknowledgementFlags)
{
    // A confirmed downlink leaves FCT_ACK owed and sets OP_POLL, and FPending sets OP_POLL too.
    // Every other frame clears the owed acknowledgement. ACK or NACK is reported only while txCnt
    // is nonzero, that is, when a confirmed uplink waits.
    const struct {
        const char* name;
        uint8_t mhdr;
        uint8_t fctrl;
        u1_t txCnt;
        u1_t dnConf;
        bool poll;
        u1_t ackFlags;
    } cases[] = {
        {"confirmed", HDR_FTYPE_DCDN, 0, 0, FCT_ACK, true, 0},
        {"more data pending", HDR_FTYPE_DADN, FCT_MORE, 0, 0, true, 0},
        {"ACK without a confirmed uplink", HDR_FTYPE_DADN, FCT_ACK, 0, 0, false, 0},
        {"ACK of a confirmed uplink", HDR_FTYPE_DADN, FCT_ACK, 1, 0, false, TXRX_ACK},
        {"no ACK for a confirmed uplink", HDR_FTYPE_DADN, 0, 3, 0, false, TXRX_NACK},
    };
    u4_t fcnt = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receivedInRx1();
        KELO.opmode = OP_TXRXPEND;
        // Starting every case with one owed lets the table show which frames keep it and which
        // clear it.
        KELO.dnConf = FCT_ACK;  // an acknowledgement not sent yet
        KELO.txCnt = c.txCnt;
        Down d;
        d.mhdr = c.mhdr;
        d.fctrl = c.fctrl;
        d.fcnt = fcnt++;
        ASSERT_EQ(decode(d), 1);
        EXPECT_EQ(KELO.dnConf, c.dnConf);
        EXPECT_EQ((KELO.opmode & OP_POLL) != 0, c.poll);
        EXPECT_EQ(KELO.txrxFlags & (TXRX_ACK | TXRX_NACK), c.ackFlags);
    }
}

// DevStatusAns margin: the SNR the radio measured for the frame that carried
// the request (quarter dB), rounded to whole dB with halves away from zero,
// limited to -32..31 and sent as 6 bits, two's complement.
TEST_F(MacDecode, DevStatusMarginIsTheRequestsSnrInSixBits)
{
    // Traced: 9 quarters is 2.25 dB and rounds to 2. -10 quarters is -2.5 dB and rounds to -3,
    // which in 6-bit two's complement is 64 - 3 = 0x3D. -128 quarters is -32 dB, giving 0x20.
    const struct {
        s1_t snrQuarters;
        u1_t margin;
    } cases[] = {
        {0, 0x00},    {9, 0x02},     // 2.25 dB
        {10, 0x03},   {-10, 0x3D},   // +-2.5 dB: 3, -3
        {-9, 0x3E},                  // -2.25 dB: -2
        {124, 0x1F}, {127, 0x1F},    // 31, and 31.75 limited to 31
        {-128, 0x20},                // -32 dB
    };
    u4_t fcnt = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.snrQuarters));
        receivedInRx1();
        // Set before the decode, because the margin comes from the frame that carries the request.
        KELO.snr = c.snrQuarters;
        Down d;
        d.fcnt = fcnt++;
        d.fopts = {MCMD_DEVS_REQ};
        ASSERT_EQ(decode(d), 1);
        EXPECT_EQ(KELO.margin, c.margin);
        EXPECT_EQ(KELO.devsAns, 1);
    }
    // A later frame without the request leaves the margin to be sent alone.
    receivedInRx1();
    // This frame's SNR is 10 dB, yet the margin read afterwards is 0x20, not a value derived from
    // 10 dB.
    KELO.snr = 40;
    Down d;
    d.fcnt = fcnt++;
    ASSERT_EQ(decode(d), 1);
    EXPECT_EQ(KELO.margin, 0x20);
}

// A copy of the last confirmed downlink while its acknowledgement is still
// owed: taken, with nothing taken twice and no ACK or NACK for an uplink (the
// owed acknowledgement answers both copies). Once an uplink has carried the
// acknowledgement, a copy is dropped like any replay.
TEST_F(MacDecode, RepeatedConfirmedDownlinkIsTakenOnlyWhileItsAcknowledgementIsOwed)
{
    Down d;
    d.mhdr = HDR_FTYPE_DCDN;
    d.fcnt = 10;
    d.fopts = {MCMD_DEVS_REQ};
    d.port = 3;
    d.payload = {7, 7};
    const Bytes f = d.bytes();
    ASSERT_EQ(decode(f), 1);
    ASSERT_EQ(KELO.dnConf, FCT_ACK);
    // Clear the pending answer and set the link-check countdown to a marker value, so the second
    // decode can be seen taking neither.
    KELO.devsAns = 0;
    KELO.adrAckReq = 3;
    KELO.txCnt = 2;  // a confirmed uplink waits for its acknowledgement

    receivedInRx1();
    // Same bytes and counter 10 while seqnoDn is 11: the frame is taken only because its
    // acknowledgement is still owed.
    ASSERT_EQ(decode(f), 1);
    EXPECT_EQ(KELO.dnConf, FCT_ACK);
    EXPECT_TRUE(KELO.opmode & OP_POLL);
    EXPECT_EQ(KELO.txrxFlags, TXRX_DNW1 | TXRX_NOPORT) << "neither ACK nor NACK";
    // dataLen 0 with NOPORT means the port and payload are not handed to the application a second
    // time.
    EXPECT_EQ(KELO.dataLen, 0);
    EXPECT_EQ(KELO.devsAns, 0);
    EXPECT_EQ(KELO.adrAckReq, 3) << "an old frame is no sign of the network";
    EXPECT_EQ(KELO.seqnoDn, 11u);

    KELO.dnConf = 0;  // carried by an uplink
    KELO.opmode = OP_TXRXPEND;
    receivedInRx1();
    // Now the same bytes are a plain replay: the window flags stay DNW1 alone and opmode is
    // untouched.
    EXPECT_EQ(decode(f), 0);
    EXPECT_EQ(KELO.txrxFlags, TXRX_DNW1);
    EXPECT_EQ(KELO.opmode, OP_TXRXPEND);

    // An unconfirmed frame is never taken twice.
    Down u = d;
    // Counter 11 keeps the frame new, and only the frame type differs from the confirmed one.
    u.mhdr = HDR_FTYPE_DADN;
    u.fcnt = 11;
    receivedInRx1();
    ASSERT_EQ(decode(u), 1);
    receivedInRx1();
    EXPECT_EQ(decode(u), 0);
}

// Each command's effect and the answer it leaves pending. Frequencies are
// 3 bytes in units of 100 Hz: 869.525 MHz is D2 AD 84, 867.1 MHz 18 4F 84.
struct CommandCase {
    const char* name;
    Bytes fopts;
    // Optional setup, run after the common reset and before the decode, for example adding channel
    // 6 or a pending beacon request.
    std::function<void()> prepare;
    // Called unconditionally after the decode, so every case must set it.
    std::function<void()> check;
};

TEST_F(MacDecode, MacCommandsApplyAndQueueTheirAnswers)
{
    // All frames use counter 0, which a fresh reset expects. 0x87 is the answer the fully accepted
    // cases expect, and most refused cases compare only its low three bits.
    const CommandCase cases[] = {
        {"LinkADRReq accepted", {MCMD_LADR_REQ, 0x31, 0x07, 0x00, 0x02}, nullptr,
         [] {
             EXPECT_EQ(KELO.ladrAns, 0x87);
             EXPECT_EQ(KELO.datarate, DR_SF9);
             EXPECT_EQ(KELO.adrTxPow, 14);
             EXPECT_EQ(KELO.channelMap, 0x0007);
             EXPECT_EQ(KELO.upRepeat, 2);
             EXPECT_TRUE(KELO.opmode & OP_NEXTCHNL);
             EXPECT_EQ(KELO.adrChanged, 1);
         }},
        {"LinkADRReq ChMaskCntl 1", {MCMD_LADR_REQ, 0x31, 0x07, 0x00, 0x10}, nullptr,
         [] {
             EXPECT_EQ(KELO.ladrAns & 0x07, 0x06);
             EXPECT_EQ(KELO.datarate, DR_SF7);
             EXPECT_EQ(KELO.channelMap, 0x003F);
         }},
        {"LinkADRReq enabling an off channel", {MCMD_LADR_REQ, 0x31, 0x40, 0x00, 0x00}, nullptr,
         [] {
             EXPECT_EQ(KELO.ladrAns & 0x07, 0x06);
             EXPECT_EQ(KELO.channelMap, 0x003F);
         }},
        {"LinkADRReq DR 8", {MCMD_LADR_REQ, 0x81, 0x03, 0x00, 0x00}, nullptr,
         [] {
             EXPECT_EQ(KELO.ladrAns & 0x07, 0x05);
             EXPECT_EQ(KELO.datarate, DR_SF7);
             EXPECT_EQ(KELO.adrTxPow, 14);
             EXPECT_EQ(KELO.channelMap, 0x003F) << "a refused command changes nothing, the mask included";
             EXPECT_EQ(KELO.upRepeat, 0);
         }},
        {"LinkADRReq DR 6 on channels made for DR 0-5", {MCMD_LADR_REQ, 0x61, 0x07, 0x00, 0x00}, nullptr,
         [] {
             EXPECT_EQ(KELO.ladrAns & 0x07, 0x05);
             EXPECT_EQ(KELO.datarate, DR_SF7);
             EXPECT_EQ(KELO.channelMap, 0x003F);
         }},
        {"LinkADRReq DR 6 with its channel masked off", {MCMD_LADR_REQ, 0x61, 0x01, 0x00, 0x00},
         [] { KELO_setupChannel(6, 868300000, DR_RANGE_MAP(DR_SF12, DR_SF7B), -1); },
         [] {
             EXPECT_EQ(KELO.ladrAns & 0x07, 0x05);
             EXPECT_EQ(KELO.datarate, DR_SF7);
             // The mask in force before the command stays: the six defaults plus channel 6 from
             // prepare.
             EXPECT_EQ(KELO.channelMap, 0x007F);
         }},
        {"LinkADRReq DR 6 kept on a channel that allows it", {MCMD_LADR_REQ, 0x61, 0x41, 0x00, 0x00},
         [] { KELO_setupChannel(6, 868300000, DR_RANGE_MAP(DR_SF12, DR_SF7B), -1); },
         [] {
             EXPECT_EQ(KELO.ladrAns, 0x87);
             EXPECT_EQ(KELO.datarate, DR_SF7B);
             // The new mask replaces the old one, and only channels 0 and 6 stay enabled.
             EXPECT_EQ(KELO.channelMap, 0x0041);
         }},
        {"LinkADRReq DR 7 with a mask refused", {MCMD_LADR_REQ, 0x71, 0x00, 0x00, 0x00},
         [] { KELO_setupChannel(6, 868800000, DR_RANGE_MAP(DR_FSK, DR_FSK), -1); },
         [] {
             EXPECT_EQ(KELO.ladrAns & 0x07, 0x06) << "the rate judged against the mask in force";
             EXPECT_EQ(KELO.datarate, DR_SF7);
             EXPECT_EQ(KELO.channelMap, 0x007F);
         }},
        {"LinkADRReq power index 5 (2 dBm)", {MCMD_LADR_REQ, 0x55, 0x3F, 0x00, 0x00}, nullptr,
         [] {
             EXPECT_EQ(KELO.ladrAns, 0x87);
             EXPECT_EQ(KELO.adrTxPow, 2);
         }},
        {"LinkADRReq reserved power index 6 refused", {MCMD_LADR_REQ, 0x46, 0x07, 0x00, 0x00}, nullptr,
         [] {
             EXPECT_EQ(KELO.ladrAns, 0x83) << "rate and mask acknowledged, the power not";
             EXPECT_EQ(KELO.adrTxPow, 14);
             EXPECT_EQ(KELO.datarate, DR_SF7) << "a refused command changes nothing";
             EXPECT_EQ(KELO.channelMap, 0x003F) << "the mask as before";
         }},
        {"DutyCycleReq 0x0F", {MCMD_DCAP_REQ, 0x0F}, nullptr,
         [] {
             EXPECT_EQ(KELO.globalDutyRate, 15);
             EXPECT_EQ(KELO.dutyCapAns, 1);
             // 0x0F leaves the engine running, while 0xFF in the next case shuts it down.
             EXPECT_FALSE(KELO.opmode & OP_SHUTDOWN);
         }},
        {"DutyCycleReq 0xFF", {MCMD_DCAP_REQ, 0xFF}, nullptr, [] { EXPECT_TRUE(KELO.opmode & OP_SHUTDOWN); }},
        {"RXParamSetupReq", {MCMD_DN2P_SET, 0x23, 0x18, 0x4F, 0x84}, nullptr,  // 867.1 MHz
         [] {
             EXPECT_EQ(KELO.dn2Ans, 0x87);
             EXPECT_EQ(KELO.rx1DrOffset, 2);
             EXPECT_EQ(KELO.dn2Dr, DR_SF9);
             EXPECT_EQ(KELO.dn2Freq, 867100000u);
         }},
        {"RXParamSetupReq offset 7", {MCMD_DN2P_SET, 0x73, 0x18, 0x4F, 0x84}, nullptr,
         [] {
             EXPECT_EQ(KELO.dn2Ans, 0x83);
             // A refused RXParamSetupReq leaves all three settings at their defaults.
             EXPECT_EQ(KELO.rx1DrOffset, 0);
             EXPECT_EQ(KELO.dn2Dr, DR_SF12);
             EXPECT_EQ(KELO.dn2Freq, 869525000u);
         }},
        {"RXParamSetupReq frequency 0", {MCMD_DN2P_SET, 0x13, 0, 0, 0}, nullptr,
         [] {
             EXPECT_EQ(KELO.dn2Ans, 0x86);
             EXPECT_EQ(KELO.rx1DrOffset, 0);
             EXPECT_EQ(KELO.dn2Dr, DR_SF12);
         }},
        {"DevStatusReq", {MCMD_DEVS_REQ}, nullptr, [] { EXPECT_EQ(KELO.devsAns, 1); }},
        {"NewChannelReq channel 16", {MCMD_SNCH_REQ, 16, 0x18, 0x4F, 0x84, 0x50}, nullptr,
         [] { EXPECT_EQ(KELO.snchAns, 0x80); }},
        {"NewChannelReq channel 3", {MCMD_SNCH_REQ, 3, 0x18, 0x4F, 0x84, 0x50}, nullptr,  // 867.1 MHz
         [] {
             EXPECT_EQ(KELO.snchAns, 0x83);
             // The stored frequency is 867.1 MHz ORed with the band tag BAND_MILLI.
             EXPECT_EQ(KELO.channelFreq[3], 867100000u | BAND_MILLI);
             EXPECT_EQ(KELO.channelDrMap[3], 0x003F);
         }},
        {"RXTimingSetupReq", {MCMD_RXTM_REQ, 0x0F, MCMD_DEVS_REQ}, nullptr,
         [] {
             EXPECT_EQ(KELO.rxDelay, 15);
             EXPECT_EQ(KELO.rxTimingAns, 1);
             EXPECT_EQ(KELO.devsAns, 1) << "the parse goes on";
         }},
        {"RXTimingSetupReq Del 0", {MCMD_RXTM_REQ, 0xF0}, [] { KELO.rxDelay = 5; },
         [] {
             // Delay 0 is stored as 1, the same value a reset leaves.
             EXPECT_EQ(KELO.rxDelay, 1);
             EXPECT_EQ(KELO.rxTimingAns, 1);
         }},
        {"unknown command ends the parse", {MCMD_DEVS_REQ, 0x0D, MCMD_DCAP_REQ, 0x0F}, nullptr,
         [] {
             EXPECT_EQ(KELO.devsAns, 1);
             // The DutyCycleReq after the unknown 0x0D is never reached, so globalDutyRate keeps
             // its reset 0.
             EXPECT_EQ(KELO.globalDutyRate, 0);
         }},
        {"ping-slot channel", {MCMD_PING_SET, 0xD2, 0xAD, 0x84}, nullptr,
         [] {
             EXPECT_EQ(KELO.pingSetAns, 0x81);
             EXPECT_EQ(KELO.ping.freq, 869525000u);
         }},
        {"BeaconTimingAns channel 16 is not taken", {MCMD_BCNI_ANS, 10, 0, 16}, [] { KELO.bcninfoTries = 2; },
         [] {
             EXPECT_FALSE(KELO.opmode & OP_TRACK);
             EXPECT_EQ(KELO.bcnChnl, 0);
         }},
        {"BeaconTimingAns", {MCMD_BCNI_ANS, 10, 0, 5}, [] { KELO.bcninfoTries = 2; },
         [] {
             EXPECT_TRUE(KELO.opmode & OP_TRACK);
             EXPECT_EQ(KELO.bcnChnl, 5);
             // The loop fixes rxtime at 5000000, so these expected times are exact numbers and do
             // not depend on the clock.
             EXPECT_EQ(KELO.bcninfo.txtime, KELO.rxtime + 9600 + 480 - 4096000);
             EXPECT_EQ(KELO.bcnRxsyms, 19);
             EXPECT_EQ(KELO.bcnRxtime, KELO.bcninfo.txtime + 4096000 - 726);
         }},
        {"BeaconTimingAns without a request", {MCMD_BCNI_ANS, 10, 0, 5}, nullptr,
         [] { EXPECT_FALSE(KELO.opmode & OP_TRACK); }},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Full reset per case, since KELO is global and each check compares against defaults.
        KELO_reset();
        KELO.devaddr = DEVADDR;
        std::copy(NWK_KEY.begin(), NWK_KEY.end(), KELO.nwkKey);
        initDefaultChannels(0);
        KELO.datarate = DR_SF7;
        KELO.adrTxPow = 14;
        KELO.opmode = OP_TXRXPEND;
        KELO.rxtime = 5000000;
        receivedInRx1();
        if (c.prepare) {
            c.prepare();
        }
        Down d;
        d.fopts = c.fopts;
        // Counter 0 is taken because the reset leaves seqnoDn at 0.
        ASSERT_EQ(decode(d), 1);
        c.check();
    }
}

// The arguments of a command cut short by FOptsLen come from the bytes that
// follow: here the port and payload.
TEST_F(MacDecode, CommandArgumentsRunningPastFOptsAreReadFromTheFrame)
{
    // FOptsLen counts one byte, the command alone, so its arguments are read from the port byte
    // and the encrypted payload that follow.
    Down d;
    d.fcnt = 10;
    d.fopts = {MCMD_DN2P_SET};
    d.port = 0x03;
    d.payload = {0};  // encrypted: the bytes on the air are what the command reads
    const Bytes f = d.bytes();
    ASSERT_EQ(decode(f), 1);
    // The answer is still queued, and the frame is also delivered with its port.
    EXPECT_EQ(KELO.dn2Ans & 0x80, 0x80);
    EXPECT_EQ(KELO.dn2Ans & MCMD_DN2P_ANS_DRACK, MCMD_DN2P_ANS_DRACK) << "DR 3 from the port byte";
    EXPECT_EQ(KELO.txrxFlags, TXRX_DNW1 | TXRX_PORT);
}

}  // namespace
