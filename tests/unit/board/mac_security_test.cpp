// Frame security against OpenSSL: data-frame MIC with block B0, payload
// encryption with the A blocks, join-request MIC, join-accept restoring with
// the forward cipher and the session keys, as a LoRaWAN 1.0 network server
// computes them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "kelo_internal.h"
#include "openssl_reference.h"
#include "test_provisioning.h"
#include "case_name.h"

namespace {

using reference::Block;
using reference::Bytes;

using provisioning::ART_EUI;
using provisioning::DEV_EUI;
using provisioning::ROOT_KEY;

// Arbitrary non-zero key handed both to the functions under test and to the OpenSSL reference, so
// every expected MIC and keystream comes from the same key.
const Block NWK_KEY = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                       0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};

using reference::cmac;
using reference::ecb;

// Four bytes, least significant first, the order in which the blocks carry address and counter:
// 0x26011BDA gives DA 1B 01 26.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// The 16-byte block of a data frame: B0 (0x49) or Ai (0x01).
Bytes frameBlock(uint8_t first, uint32_t devaddr, uint32_t seqno, bool down, uint8_t last)
{
    // Bytes 1 to 4 stay zero and byte 5 is the direction, 0 up and 1 down; any non-zero dndir from
    // the caller is folded to 1.
    Bytes b = {first, 0, 0, 0, 0, uint8_t(down ? 1 : 0)};
    for (Bytes part : {le32(devaddr), le32(seqno)}) {
        b.insert(b.end(), part.begin(), part.end());
    }
    // Byte 14 is zero. Byte 15 is the message length for B0 and the block index for an A block,
    // which makes 16 bytes in all.
    b.push_back(0);
    b.push_back(last);
    return b;
}

// Takes its first argument by value, so the caller's vector stays untouched while the copy grows.
Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = uint8_t(seed + 37 * i);
    }
    return b;
}

}  // namespace

// len must be at least 1, because the tamper loop below indexes c.len - 1.
struct DataFrameCase {
    uint32_t devaddr;
    uint32_t seqno;
    int dndir;
    size_t len;
};

// Google Test calls this to print a failing parameter; address and counter are printed in hex,
// then the stream switches back to decimal.
void PrintTo(const DataFrameCase& c, std::ostream* os)
{
    *os << "devaddr " << std::hex << c.devaddr << " seqno " << c.seqno << std::dec << " dndir " << c.dndir << " len "
        << c.len;
}

class MacSecurityDataFrame : public ::testing::TestWithParam<DataFrameCase> {};

TEST_P(MacSecurityDataFrame, MicCoversBlockB0AndTheFrame)
{
    const DataFrameCase c = GetParam();
    const Bytes msg = pattern(c.len, 0x40);
    // Five sentinel bytes: four take the MIC and the fifth shows any write past it.
    Bytes frame = concat(msg, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
    // The expected tag is the CMAC over B0, whose last byte is the length, followed by the
    // message; only its first four bytes form the MIC.
    const Block tag = cmac(NWK_KEY, concat(frameBlock(0x49, c.devaddr, c.seqno, c.dndir != 0, uint8_t(c.len)), msg));

    aes_appendMic(NWK_KEY.data(), c.devaddr, c.seqno, c.dndir, frame.data(), int(c.len));
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + c.len), msg) << "the covered bytes stay";
    EXPECT_EQ(Bytes(frame.begin() + c.len, frame.begin() + c.len + 4), Bytes(tag.begin(), tag.begin() + 4));
    EXPECT_EQ(frame.back(), 0xEE) << "nothing written beyond the MIC";

    // Each following call changes exactly one input (counter, address or direction) and must fail.
    EXPECT_EQ(aes_verifyMic(NWK_KEY.data(), c.devaddr, c.seqno, c.dndir, frame.data(), int(c.len)), 1);
    EXPECT_EQ(aes_verifyMic(NWK_KEY.data(), c.devaddr, c.seqno + 1, c.dndir, frame.data(), int(c.len)), 0);
    EXPECT_EQ(aes_verifyMic(NWK_KEY.data(), c.devaddr ^ 1, c.seqno, c.dndir, frame.data(), int(c.len)), 0);
    EXPECT_EQ(aes_verifyMic(NWK_KEY.data(), c.devaddr, c.seqno, !c.dndir, frame.data(), int(c.len)), 0);
    // Flips the first covered byte, the last covered byte and the first MIC byte, so both the
    // message and the tag are checked.
    for (size_t i : {size_t(0), c.len - 1, c.len}) {
        Bytes tampered = frame;
        tampered[i] ^= 0x01;
        EXPECT_EQ(aes_verifyMic(NWK_KEY.data(), c.devaddr, c.seqno, c.dndir, tampered.data(), int(c.len)), 0)
            << "byte " << i;
    }
}

TEST_P(MacSecurityDataFrame, PayloadCipherXorsTheABlockKeystream)
{
    const DataFrameCase c = GetParam();
    const Bytes plain = pattern(c.len, 0x07);
    Bytes keystream;
    // Appends A1, A2, ... until the stream covers the payload: 17 bytes need A1 and A2, and 33
    // bytes need A1 to A3.
    for (uint8_t i = 1; keystream.size() < c.len; i++) {
        keystream = concat(keystream, ecb(NWK_KEY, frameBlock(0x01, c.devaddr, c.seqno, c.dndir != 0, i)));
    }
    Bytes expected(c.len);
    for (size_t i = 0; i < c.len; i++) {
        expected[i] = plain[i] ^ keystream[i];
    }
    Bytes buf = concat(plain, {0xA5, 0xA5});

    aes_cipher(NWK_KEY.data(), c.devaddr, c.seqno, c.dndir, buf.data(), int(c.len));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.len), expected);
    EXPECT_EQ(buf[c.len], 0xA5) << "nothing written beyond the payload";

    // XOR with the same keystream a second time restores the plain bytes.
    aes_cipher(NWK_KEY.data(), c.devaddr, c.seqno, c.dndir, buf.data(), int(c.len));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.len), plain) << "the same call decrypts";
}

INSTANTIATE_TEST_SUITE_P(Mac, MacSecurityDataFrame,
                         ::testing::Values(DataFrameCase{0x26011BDA, 1, 0, 13},     // short uplink
                                           DataFrameCase{0x26011BDA, 0x00010203, 1, 16},  // one block
                                           DataFrameCase{0x01020304, 0xFFFFFFFF, 1, 17},  // A1 and A2
                                           DataFrameCase{0x01020304, 7, 2, 33},      // any non-zero direction is down
                                           DataFrameCase{0xFEDCBA98, 42, 0, 64}),    // a full frame
                         [](const ::testing::TestParamInfo<DataFrameCase>& info) {
                             const DataFrameCase& c = info.param;
                             // Direction, length and counter differ across all five cases, which
                             // keeps the generated names unique as Google Test requires.
                             return test::case_name_f("Dir%d_%zuBytes_Fcnt%X", c.dndir, c.len, unsigned(c.seqno));
                         });

TEST(MacSecurity, EmptyPayloadLeavesTheAesBuffersAlone)
{
    // Sentinels in the shared AES buffers show that a zero-length call writes neither these
    // buffers nor the payload.
    std::memset(AESkey, 0x5A, 16);
    std::memset(AESaux, 0xC3, 16);
    uint8_t payload[1] = {0x99};
    aes_cipher(NWK_KEY.data(), 1, 1, 0, payload, 0);
    EXPECT_EQ(payload[0], 0x99);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(AESkey[i], 0x5A);
        EXPECT_EQ(AESaux[i], 0xC3);
    }
}

TEST(MacSecurity, JoinRequestMicUsesTheRootKeyOverAllNineteenBytes)
{
    // MHDR, both EUIs and the nonce 0x1234, least significant first, make up the 19 bytes the MIC
    // covers.
    Bytes req = {0x00};
    req.insert(req.end(), ART_EUI.begin(), ART_EUI.end());
    req.insert(req.end(), DEV_EUI.begin(), DEV_EUI.end());
    req.push_back(0x34);
    req.push_back(0x12);
    const Block tag = cmac(ROOT_KEY, req);
    Bytes frame = concat(req, {0, 0, 0, 0});

    // aes_appendMic0 takes no key; matching the CMAC under ROOT_KEY shows that it uses the root
    // key.
    aes_appendMic0(frame.data(), 19);
    EXPECT_EQ(Bytes(frame.begin() + 19, frame.end()), Bytes(tag.begin(), tag.begin() + 4));
    EXPECT_EQ(aes_verifyMic0(frame.data(), 19), 1);
    // Flips the top bit of the nonce's high byte, the last covered byte.
    frame[18] ^= 0x80;
    EXPECT_EQ(aes_verifyMic0(frame.data(), 19), 0);
}

// The network encrypts the accept with the inverse cipher; the device
// restores it with the forward one and checks the MIC over the plain bytes.
TEST(MacSecurity, JoinAcceptIsRestoredAndItsMicChecked)
{
    const Bytes shortAccept = {0x20, 0x01, 0x02, 0x03, 0x13, 0x00, 0x00, 0xDA, 0x1B, 0x01, 0x26, 0x03, 0x01};
    const Bytes cfList = concat(pattern(15, 0x10), {0x00});
    // The short accept leaves a 16-byte body after the MHDR (12 bytes plus the 4-byte MIC), and
    // with the CFList 32 bytes, so ECB always works on whole blocks.
    for (const Bytes& plain : {shortAccept, concat(shortAccept, cfList)}) {
        const Block tag = cmac(ROOT_KEY, plain);
        const Bytes withMic = concat(plain, Bytes(tag.begin(), tag.begin() + 4));
        const Bytes body(withMic.begin() + 1, withMic.end());
        // The false flag gives the inverse cipher, producing the frame as the network sends it;
        // the MHDR stays in clear.
        Bytes frame = concat({withMic[0]}, ecb(ROOT_KEY, body, false));

        // The forward cipher over the body must give back the plain bytes and the MIC exactly.
        aes_encrypt(frame.data() + 1, int(body.size()));
        EXPECT_EQ(frame, withMic);
        EXPECT_EQ(aes_verifyMic0(frame.data(), int(frame.size()) - 4), 1);
        // Corrupts one restored body byte; the MIC check over the plain bytes must then fail.
        frame[5] ^= 0x01;
        EXPECT_EQ(aes_verifyMic0(frame.data(), int(frame.size()) - 4), 0);
    }
}

TEST(MacSecurity, SessionKeysEncryptNonceNetIdAndDevNonceUnderTheRootKey)
{
    const uint8_t artnonce[6] = {0xA1, 0xA2, 0xA3, 0x13, 0x00, 0x00};  // AppNonce, NetID
    const uint16_t devnonce = 0xBEEF;
    // Type byte, AppNonce and NetID as given, the nonce 0xBEEF least significant first (EF BE),
    // then seven zero bytes padding to 16.
    Bytes block = {0x01, 0xA1, 0xA2, 0xA3, 0x13, 0x00, 0x00, 0xEF, 0xBE, 0, 0, 0, 0, 0, 0, 0};
    const Bytes nwk = ecb(ROOT_KEY, block);
    // Only the first byte differs between the two keys: 0x01 for the network key, 0x02 for the
    // other.
    block[0] = 0x02;
    const Bytes art = ecb(ROOT_KEY, block);

    uint8_t nwkkey[16];
    uint8_t artkey[16];
    aes_sessKeys(devnonce, artnonce, nwkkey, artkey);
    EXPECT_EQ(Bytes(nwkkey, nwkkey + 16), nwk);
    EXPECT_EQ(Bytes(artkey, artkey + 16), art);
}
