// AES-128 engine: the forward cipher of FIPS-197 in three uses over a
// caller's buffer: ECB in place, counter-mode keystream in place, and a CMAC
// (RFC 4493) whose first four bytes are returned.
//
// Assumptions and limits:
// - Key and auxiliary block come through AESKEY and AESAUX, written by the
//   caller through their byte views right before each call. The engine turns
//   them into big-endian words in place and never turns them back, so the key
//   must be written again before every call; no round keys are kept between
//   calls (the node uses up to four keys and has no room to keep a schedule
//   for each).
// - Inside the engine a 16-byte block is four words, word k holding bytes
//   4k..4k+3 with byte 4k most significant.
// - The remaining length is tested as a signed byte, so at most 127 bytes
//   are processed in one call; the callers pass at most 64.
// - No inverse cipher: AES_DEC behaves as AES_ENC.
// - Bytes of the buffer beyond `len` are never written, in any mode.
// - Not re-entrant, run-loop context only.
#include <array>

#include "oskelo.h"

u4_t AESKEY[44];
u4_t AESAUX[4];

namespace {

// Working-mode field, never passed by callers: how many times the CMAC
// subkey is doubled for the final block (1 gives K1, 2 gives K2).
constexpr u1_t AES_MICSUB = 0x30;
constexpr unsigned MICSUB_SHIFT = 4;

// ---------------------------------------------------------------------------
// Tables, computed by the compiler from GF(2^8) arithmetic so that no
// hand-typed constant can be wrong; constexpr keeps them in flash.

// Multiplication by x modulo x^8 + x^4 + x^3 + x + 1.
constexpr u1_t gf_xtime(u1_t a)
{
    return static_cast<u1_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1B : 0x00));
}

constexpr u1_t gf_mul(u1_t a, u1_t b)
{
    u1_t product = 0;
    while (b != 0) {
        if ((b & 1) != 0) {
            product ^= a;
        }
        a = gf_xtime(a);
        b >>= 1;
    }
    return product;
}

// a^254 is the multiplicative inverse of a (the group has 255 elements),
// and maps 0 to 0 as the S-box construction wants.
constexpr u1_t gf_inverse(u1_t a)
{
    u1_t result = 1;
    u1_t square = a;
    for (unsigned e = 254; e != 0; e >>= 1) {
        if ((e & 1) != 0) {
            result = gf_mul(result, square);
        }
        square = gf_mul(square, square);
    }
    return result;
}

constexpr u1_t rotl8(u1_t b, unsigned n)
{
    return static_cast<u1_t>((b << n) | (b >> (8 - n)));
}

// The S-box: inverse in GF(2^8) followed by the affine map of FIPS-197.
constexpr u1_t sbox_entry(u1_t x)
{
    const u1_t b = gf_inverse(x);
    return static_cast<u1_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
}

constexpr std::array<u1_t, 256> make_sbox()
{
    std::array<u1_t, 256> s{};
    for (unsigned x = 0; x < 256; x++) {
        s[x] = sbox_entry(static_cast<u1_t>(x));
    }
    return s;
}

constexpr u4_t rotr32(u4_t w, unsigned n)
{
    return n == 0 ? w : (w >> n) | (w << (32 - n));
}

// T-table entry x is the column (2·S(x), S(x), S(x), 3·S(x)), SubBytes and
// MixColumns folded into one lookup. The four tables are that column rotated
// by 0, 8, 16 and 24 bits, one for each row a byte comes from.
constexpr std::array<u4_t, 256> make_etable(unsigned rotate_bits)
{
    std::array<u4_t, 256> t{};
    for (unsigned x = 0; x < 256; x++) {
        const u1_t s = sbox_entry(static_cast<u1_t>(x));
        const u4_t column =
            (u4_t(gf_mul(s, 2)) << 24) | (u4_t(s) << 16) | (u4_t(s) << 8) | u4_t(gf_mul(s, 3));
        t[x] = rotr32(column, rotate_bits);
    }
    return t;
}

// Round constants x^(i-1) in the top byte, where the key schedule's
// rotated word has its first byte.
constexpr std::array<u4_t, 10> make_rcon()
{
    std::array<u4_t, 10> r{};
    u1_t c = 1;
    for (auto& word : r) {
        word = u4_t(c) << 24;
        c = gf_xtime(c);
    }
    return r;
}

constexpr bool is_permutation(const std::array<u1_t, 256>& s)
{
    std::array<bool, 256> seen{};
    for (const u1_t v : s) {
        if (seen[v]) {
            return false;
        }
        seen[v] = true;
    }
    return true;
}

constexpr std::array<u1_t, 256> AES_S = make_sbox();
constexpr std::array<u4_t, 256> AES_E1 = make_etable(0);
constexpr std::array<u4_t, 256> AES_E2 = make_etable(8);
constexpr std::array<u4_t, 256> AES_E3 = make_etable(16);
constexpr std::array<u4_t, 256> AES_E4 = make_etable(24);
constexpr std::array<u4_t, 10> AES_RCON = make_rcon();

// Known entries: if the arithmetic above were off, these would not hold.
static_assert(AES_S[0x00] == 0x63 && AES_S[0x01] == 0x7C && AES_S[0x53] == 0xED && AES_S[0xFF] == 0x16);
static_assert(is_permutation(AES_S));
static_assert(AES_E1[0x00] == 0xC66363A5u && AES_E1[0x01] == 0xF87C7C84u);
static_assert(AES_E2[0x00] == 0xA5C66363u && AES_E3[0x00] == 0x63A5C663u && AES_E4[0x00] == 0x6363A5C6u);
static_assert(AES_RCON[0] == 0x01000000u && AES_RCON[8] == 0x1B000000u && AES_RCON[9] == 0x36000000u);

// ---------------------------------------------------------------------------
// Word and byte conversions.

// The big-endian word of the four bytes stored in `w`. The bytes are read
// one by one, so the result does not depend on the processor's byte order.
u4_t swapmsbf(const u4_t& w)
{
    const u1_t* b = reinterpret_cast<const u1_t*>(&w);
    return (u4_t(b[0]) << 24) | (u4_t(b[1]) << 16) | (u4_t(b[2]) << 8) | u4_t(b[3]);
}

constexpr u1_t byte0(u4_t w)
{
    return u1_t(w >> 24);
}
constexpr u1_t byte1(u4_t w)
{
    return u1_t(w >> 16);
}
constexpr u1_t byte2(u4_t w)
{
    return u1_t(w >> 8);
}
constexpr u1_t byte3(u4_t w)
{
    return u1_t(w);
}

// ---------------------------------------------------------------------------
// Key schedule and block cipher.

// Converts the caller's key bytes to words and expands them into the ten
// round keys of AES-128.
void aesroundkeys()
{
    for (unsigned i = 0; i < 4; i++) {
        AESKEY[i] = swapmsbf(AESKEY[i]);
    }
    for (unsigned i = 4; i < 44; i++) {
        u4_t t = AESKEY[i - 1];
        if (i % 4 == 0) {
            // SubWord(RotWord(t)): the rotation moves byte 1 to the top.
            t = (u4_t(AES_S[byte1(t)]) << 24) | (u4_t(AES_S[byte2(t)]) << 16) |
                (u4_t(AES_S[byte3(t)]) << 8) | u4_t(AES_S[byte0(t)]);
            t ^= AES_RCON[i / 4 - 1];
        }
        AESKEY[i] = AESKEY[i - 4] ^ t;
    }
}

// One full round from `in` to `out` under the four round-key words at `rk`:
// ShiftRows picks the byte of row r from column j+r, the T-tables do the rest.
void full_round(u4_t out[4], const u4_t in[4], const u4_t* rk)
{
    for (unsigned j = 0; j < 4; j++) {
        out[j] = rk[j] ^ AES_E1[byte0(in[j])] ^ AES_E2[byte1(in[(j + 1) % 4])] ^
                 AES_E3[byte2(in[(j + 2) % 4])] ^ AES_E4[byte3(in[(j + 3) % 4])];
    }
}

// The last round has no MixColumns: plain S-box bytes.
void final_round(u4_t out[4], const u4_t in[4], const u4_t* rk)
{
    for (unsigned j = 0; j < 4; j++) {
        out[j] = rk[j] ^ ((u4_t(AES_S[byte0(in[j])]) << 24) | (u4_t(AES_S[byte1(in[(j + 1) % 4])]) << 16) |
                          (u4_t(AES_S[byte2(in[(j + 2) % 4])]) << 8) | u4_t(AES_S[byte3(in[(j + 3) % 4])]));
    }
}

// Encrypts the block in place with the schedule in AESKEY.
void aesencrypt(u4_t block[4])
{
    u4_t a[4];
    u4_t t[4];
    for (unsigned j = 0; j < 4; j++) {
        a[j] = block[j] ^ AESKEY[j];
    }
    // Rounds 1 to 8 two at a time, so the state ends each pass back in `a`.
    const u4_t* rk = AESKEY;
    do {
        full_round(t, a, rk + 4);
        full_round(a, t, rk + 8);
        rk += 8;
    } while (rk < AESKEY + 32);
    full_round(t, a, AESKEY + 36);
    final_round(block, t, AESKEY + 40);
}

// ---------------------------------------------------------------------------
// Modes.

// A block from the next 16 bytes of `buf`, or from the fewer that remain
// followed by 0x80 and zeros (the pad of a final CMAC block or a short ECB
// block). Bytes past `remaining` are never read.
void load_block(u4_t block[4], const u1_t* buf, u2_t remaining)
{
    for (unsigned k = 0; k < 4; k++) {
        u4_t w = 0;
        for (unsigned i = 0; i < 4; i++) {
            const unsigned p = 4 * k + i;
            const u1_t b = p < remaining ? buf[p] : (p == remaining ? 0x80 : 0x00);
            w = (w << 8) | b;
        }
        block[k] = w;
    }
}

void xor_aux(u4_t block[4])
{
    for (unsigned k = 0; k < 4; k++) {
        block[k] ^= AESAUX[k];
    }
}

// Doubling in GF(2^128) as RFC 4493 defines it for the CMAC subkeys.
void double_block(u4_t block[4])
{
    const bool carry = (block[0] & 0x80000000u) != 0;
    for (unsigned k = 0; k < 3; k++) {
        block[k] = (block[k] << 1) | (block[k + 1] >> 31);
    }
    block[3] = (block[3] << 1) ^ (carry ? 0x87u : 0u);
}

// Writes the first `count` bytes of the block over `buf`, or XORs them in.
void store_bytes(u1_t* buf, const u4_t block[4], unsigned count, bool xor_in)
{
    for (unsigned p = 0; p < count; p++) {
        const u1_t b = u1_t(block[p / 4] >> (24 - 8 * (p % 4)));
        buf[p] = xor_in ? u1_t(buf[p] ^ b) : b;
    }
}

} // namespace

u4_t os_aes(u1_t mode, xref2u1_t buf, u2_t len)
{
    aesroundkeys();
    if ((mode & AES_MICNOAUX) != 0) {
        for (unsigned k = 0; k < 4; k++) {
            AESAUX[k] = 0;
        }
    } else {
        for (unsigned k = 0; k < 4; k++) {
            AESAUX[k] = swapmsbf(AESAUX[k]);
        }
    }

    // Only the low byte of the remaining length counts, as a signed value:
    // it goes negative after the final block and ends the loop.
    while (static_cast<s1_t>(len) > 0) {
        const bool mic = (mode & AES_MIC) != 0;
        const bool aux_block = (mode & AES_CTR) != 0 || (mic && (mode & AES_MICNOAUX) == 0);
        const unsigned chunk = len < 16 ? len : 16;
        u4_t block[4];
        if (aux_block) {
            for (unsigned k = 0; k < 4; k++) {
                block[k] = AESAUX[k];
            }
        } else if (mic && len <= 16) {
            // Final CMAC block: first compute L = E(0) for the subkey.
            for (unsigned k = 0; k < 4; k++) {
                block[k] = 0;
            }
            mode |= static_cast<u1_t>((len == 16 ? 1u : 2u) << MICSUB_SHIFT);
        } else {
            load_block(block, buf, len);
            if (mic) {
                xor_aux(block);
            }
        }
        aesencrypt(block);

        if (mic) {
            const unsigned doublings = (mode & AES_MICSUB) >> MICSUB_SHIFT;
            if (doublings != 0) {
                for (unsigned n = 0; n < doublings; n++) {
                    double_block(block);
                }
                xor_aux(block);
                for (unsigned k = 0; k < 4; k++) {
                    AESAUX[k] = block[k];
                }
                mode &= static_cast<u1_t>(~AES_MICSUB);
                load_block(block, buf, len);
                xor_aux(block);
                aesencrypt(block);
            }
            for (unsigned k = 0; k < 4; k++) {
                AESAUX[k] = block[k];
            }
        } else if ((mode & AES_CTR) != 0) {
            store_bytes(buf, block, chunk, true);
            AESAUX[3] += 1;
        } else {
            // A short final block is encrypted padded, but only `len` bytes
            // are written: the caller's buffer may end there.
            store_bytes(buf, block, chunk, false);
        }

        // The auxiliary block of a MIC comes before the data and uses none of
        // it. After a short final block the length goes below zero; `buf`
        // only moves by the bytes it has, so it never points past its end.
        if (!(mic && (mode & AES_MICNOAUX) == 0)) {
            buf += chunk;
            len = static_cast<u2_t>(len - 16);
        }
        mode |= AES_MICNOAUX;
    }
    return AESAUX[0];
}
