// The AES engine against published vectors (FIPS-197, RFC 4493) and against
// OpenSSL's libcrypto on random keys and messages: ECB, counter mode and the
// CMAC with and without the auxiliary block, for every length the engine
// takes, plus the edge cases of its calling convention.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lorawan_crypto.h"
#include "oskelo.h"

namespace {

using Block = std::array<u1_t, 16>;
using Bytes = std::vector<u1_t>;

// Longest buffer the engine processes in one call.
constexpr unsigned MAX_LEN = 127;

Bytes from_hex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<u1_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Block block_from_hex(const std::string& hex)
{
    const Bytes b = from_hex(hex);
    Block out{};
    std::memcpy(out.data(), b.data(), out.size());
    return out;
}

u4_t be32(const u1_t* p)
{
    return (u4_t(p[0]) << 24) | (u4_t(p[1]) << 16) | (u4_t(p[2]) << 8) | u4_t(p[3]);
}

void put_be32(u1_t* p, u4_t v)
{
    p[0] = u1_t(v >> 24);
    p[1] = u1_t(v >> 16);
    p[2] = u1_t(v >> 8);
    p[3] = u1_t(v);
}

// ---------------------------------------------------------------------------
// Reference: libcrypto, through the simulated network's wrappers.

Block ref_ecb(const Block& key, const Block& in)
{
    return sim::aes128_encrypt(key, in);
}

Block ref_cmac(const Block& key, const Bytes& msg)
{
    return sim::aes_cmac(key, msg);
}

// ---------------------------------------------------------------------------
// The engine, called the way the firmware calls it: key and auxiliary block
// written through the byte views right before the call.

u4_t engine(u1_t mode, const Block& key, const Block& aux, u1_t* buf, u2_t len)
{
    std::memcpy(AESkey, key.data(), key.size());
    std::memcpy(AESaux, aux.data(), aux.size());
    return os_aes(mode, buf, len);
}

// AESAUX after a call, as the bytes its big-endian words stand for.
Block aux_as_bytes()
{
    Block out{};
    for (unsigned k = 0; k < 4; k++) {
        put_be32(&out[4 * k], AESAUX[k]);
    }
    return out;
}

// Random keys and data from a fixed seed, so a failure repeats.
class AesCrossCheck : public ::testing::Test {
protected:
    Block random_block()
    {
        Block b{};
        for (auto& x : b) {
            x = u1_t(rng());
        }
        return b;
    }

    // `len` message bytes followed by 16 bytes the engine must leave alone.
    Bytes random_buffer(unsigned len)
    {
        Bytes b(len + 16);
        for (auto& x : b) {
            x = u1_t(rng());
        }
        return b;
    }

    std::mt19937 rng{20240611};
};

// ---------------------------------------------------------------------------
// Published vectors.

TEST(AesVectors, Fips197AppendixC1)
{
    const Block key = block_from_hex("000102030405060708090a0b0c0d0e0f");
    Block buf = block_from_hex("00112233445566778899aabbccddeeff");
    engine(AES_ENC, key, Block{}, buf.data(), 16);
    EXPECT_EQ(buf, block_from_hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

TEST(AesVectors, Rfc4493TagsWithoutAuxBlock)
{
    const Block key = block_from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    const std::string m = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
    struct Case {
        unsigned len;
        const char* tag;
    };
    const Case cases[] = {
        {16, "070a16b46b4d4144f79bdd9dd04a287c"},
        {40, "dfa66747de9ae63030ca32611497c827"},
        {64, "51f0bebf7e3b9d92fc49741779363cfe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        Bytes msg = from_hex(m.substr(0, 2 * c.len));
        const Bytes before = msg;
        const Block tag = block_from_hex(c.tag);
        EXPECT_EQ(engine(AES_MIC | AES_MICNOAUX, key, Block{}, msg.data(), u2_t(c.len)), be32(tag.data()));
        EXPECT_EQ(aux_as_bytes(), tag);
        EXPECT_EQ(msg, before) << "a MIC only reads the message";
    }
}

// ---------------------------------------------------------------------------
// Every length against libcrypto.

// Each 16-byte block encrypted on its own; a short final block is encrypted
// padded with 0x80 and zeros, and only its own bytes are written.
TEST_F(AesCrossCheck, EcbBlockByBlock)
{
    for (unsigned len = 1; len <= 48; len++) {
        SCOPED_TRACE(len);
        const Block key = random_block();
        Bytes buf = random_buffer(len);
        Bytes expected = buf;
        for (unsigned off = 0; off < len; off += 16) {
            const unsigned chunk = std::min(16u, len - off);
            Block in{};
            std::memcpy(in.data(), &buf[off], chunk);
            if (chunk < 16) {
                in[chunk] = 0x80;
            }
            const Block out = ref_ecb(key, in);
            std::memcpy(&expected[off], out.data(), chunk);
        }
        engine(AES_ENC, key, random_block(), buf.data(), u2_t(len));
        EXPECT_EQ(buf, expected);
    }
}

// Keystream block i is E(counter block + i), the increment confined to the
// big-endian word in bytes 12..15; only `len` bytes change; AESAUX ends with
// the counter after the last increment. Includes the 17-byte case (two
// keystream blocks, two increments) and a counter wrapping to zero.
TEST_F(AesCrossCheck, CounterModeKeystream)
{
    struct Case {
        unsigned len;
        u4_t first_counter;
    };
    std::vector<Case> cases;
    for (unsigned len = 1; len <= MAX_LEN; len++) {
        cases.push_back({len, u4_t(rng())});
    }
    cases.push_back({17, 0xFFFFFFFFu});
    cases.push_back({48, 0xFFFFFFFEu});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "len " << c.len << " counter " << std::hex << c.first_counter);
        const Block key = random_block();
        Block ctr = random_block();
        put_be32(&ctr[12], c.first_counter);
        Bytes buf = random_buffer(c.len);
        Bytes expected = buf;
        u4_t n = 0;
        for (unsigned off = 0; off < c.len; off += 16, n++) {
            Block block = ctr;
            put_be32(&block[12], c.first_counter + n);
            const Block ks = ref_ecb(key, block);
            for (unsigned i = 0; i < 16 && off + i < c.len; i++) {
                expected[off + i] ^= ks[i];
            }
        }
        engine(AES_CTR, key, ctr, buf.data(), u2_t(c.len));
        EXPECT_EQ(buf, expected);
        Block after = ctr;
        put_be32(&after[12], c.first_counter + n);
        EXPECT_EQ(aux_as_bytes(), after);
    }
}

// With AES_MIC the tag covers the auxiliary block followed by the message;
// with AES_MICNOAUX too, the message alone. Lengths 15, 16 and 17 take the
// K2, K1 and full-block-then-K2 paths.
TEST_F(AesCrossCheck, MicIsCmac)
{
    for (const u1_t mode : {u1_t(AES_MIC), u1_t(AES_MIC | AES_MICNOAUX)}) {
        for (unsigned len = 1; len <= MAX_LEN; len++) {
            SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " len " << len);
            const Block key = random_block();
            const Block aux = random_block();
            Bytes buf = random_buffer(len);
            const Bytes before = buf;
            Bytes msg(buf.begin(), buf.begin() + len);
            if (mode == AES_MIC) {
                msg.insert(msg.begin(), aux.begin(), aux.end());
            }
            const Block tag = ref_cmac(key, msg);
            EXPECT_EQ(engine(mode, key, aux, buf.data(), u2_t(len)), be32(tag.data()));
            EXPECT_EQ(aux_as_bytes(), tag);
            EXPECT_EQ(buf, before);
        }
    }
}

// ---------------------------------------------------------------------------
// Calling convention.

// No inverse cipher exists: bit 0 of the mode is ignored.
TEST_F(AesCrossCheck, DecryptModeEncrypts)
{
    const Block key = random_block();
    const Bytes plain = random_buffer(32);
    Bytes enc = plain;
    Bytes dec = plain;
    engine(AES_ENC, key, Block{}, enc.data(), 32);
    engine(AES_DEC, key, Block{}, dec.data(), 32);
    EXPECT_EQ(dec, enc);
    EXPECT_NE(enc, plain);
}

// The engine converts key and auxiliary block in place; written again
// before the second call, they must give the same result: nothing from the
// first call carries over.
TEST_F(AesCrossCheck, SameInputsGiveSameOutputTwice)
{
    for (const u1_t mode : {u1_t(AES_ENC), u1_t(AES_CTR), u1_t(AES_MIC), u1_t(AES_MIC | AES_MICNOAUX)}) {
        SCOPED_TRACE(int(mode));
        const Block key = random_block();
        const Block aux = random_block();
        const Bytes input = random_buffer(32);
        Bytes first = input;
        Bytes second = input;
        const u4_t r1 = engine(mode, key, aux, first.data(), 32);
        const Block aux1 = aux_as_bytes();
        const u4_t r2 = engine(mode, key, aux, second.data(), 32);
        EXPECT_EQ(second, first);
        EXPECT_EQ(r2, r1);
        EXPECT_EQ(aux_as_bytes(), aux1);
    }
}

// Zero bytes: nothing is encrypted or written, no tag is computed (unlike
// RFC 4493's empty-message tag), and the result is AESAUX word 0 as
// prepared on entry: zero with AES_MICNOAUX, else the auxiliary block's
// first four bytes.
TEST_F(AesCrossCheck, ZeroLengthProcessesNothing)
{
    const Block aux = block_from_hex("a1a2a3a4b1b2b3b4c1c2c3c4d1d2d3d4");
    struct Case {
        u1_t mode;
        u4_t result;
    };
    const Case cases[] = {
        {AES_ENC, 0xA1A2A3A4u},
        {AES_CTR, 0xA1A2A3A4u},
        {AES_MIC, 0xA1A2A3A4u},
        {AES_MIC | AES_MICNOAUX, 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        Bytes buf = random_buffer(0);
        const Bytes before = buf;
        EXPECT_EQ(engine(c.mode, random_block(), aux, buf.data(), 0), c.result);
        EXPECT_EQ(buf, before);
    }
}

} // namespace
