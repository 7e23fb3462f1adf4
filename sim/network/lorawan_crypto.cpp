// OpenSSL 3 EVP wrappers; any failure inside libcrypto is a broken
// environment, not a refused frame, so it throws.
#include "lorawan_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>

namespace sim {

namespace {

// The EVP calls used here return 1 on success; anything else throws with the step's name.
void check(int ok, const char* what)
{
    if (ok != 1) {
        throw std::runtime_error(std::string("libcrypto: ") + what);
    }
}

Block aes128_ecb(const Key& key, const Block& in, bool encrypt)
{
    // A fresh context per block, freed by the unique_ptr on every path, including throws.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                         EVP_CIPHER_CTX_free);
    if (!ctx) {
        throw std::runtime_error("libcrypto: cipher context");
    }
    check(EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0),
          "ecb init");
    // With padding off, one 16-byte block in gives exactly 16 bytes out and no padding block; any
    // other count throws.
    check(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), "ecb padding");
    Block out{};
    int n = 0;
    check(EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), "ecb");
    if (n != static_cast<int>(out.size())) {
        throw std::runtime_error("libcrypto: short ecb block");
    }
    return out;
}

// The block shared by B0 and the A_i blocks: tag, direction, address, counter.
Block frame_block(uint8_t tag, Direction dir, uint32_t dev_addr, uint32_t fcnt32)
{
    // Layout: byte 0 tag, bytes 1 to 4 zero, byte 5 direction, bytes 6 to 9 DevAddr and 10 to 13
    // the 32-bit counter, both least significant byte first, byte 14 zero, byte 15 left for the
    // caller. DevAddr 0x26011234 is written as 34 12 01 26.
    Block b{};
    b[0] = tag;
    b[5] = static_cast<uint8_t>(dir);
    for (int k = 0; k < 4; k++) {
        b[6 + k] = static_cast<uint8_t>(dev_addr >> (8 * k));
        b[10 + k] = static_cast<uint8_t>(fcnt32 >> (8 * k));
    }
    return b;
}

}  // namespace

Block aes128_encrypt(const Key& key, const Block& in)
{
    return aes128_ecb(key, in, true);
}

Block aes128_decrypt(const Key& key, const Block& in)
{
    return aes128_ecb(key, in, false);
}

Block aes_cmac(const Key& key, const Bytes& msg)
{
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr),
                                                          EVP_MAC_free);
    if (!mac) {
        throw std::runtime_error("libcrypto: no CMAC");
    }
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                  EVP_MAC_CTX_free);
    if (!ctx) {
        throw std::runtime_error("libcrypto: mac context");
    }
    // The CMAC is run over AES-128-CBC. The string length of 0 lets OpenSSL take the length from
    // the text.
    char cipher[] = "AES-128-CBC";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                                 OSSL_PARAM_construct_end()};
    check(EVP_MAC_init(ctx.get(), key.data(), key.size(), params), "cmac init");
    check(EVP_MAC_update(ctx.get(), msg.data(), msg.size()), "cmac update");
    Block tag{};
    size_t n = 0;
    // The tag buffer allows 16 bytes, a full AES block.
    check(EVP_MAC_final(ctx.get(), tag.data(), &n, tag.size()), "cmac final");
    return tag;
}

uint32_t cmac_mic(const Key& key, const Bytes& msg)
{
    // The first four tag bytes, read as read_mic reads them from a frame.
    return read_mic(aes_cmac(key, msg).data());
}

uint32_t data_frame_mic(const Key& nwk_skey, Direction dir, uint32_t dev_addr, uint32_t fcnt32,
                        const Bytes& msg)
{
    // B0 states the message length in one byte, so anything longer than 255 bytes throws.
    if (msg.size() > 255) {
        throw std::invalid_argument("data frame longer than B0 can state");
    }
    Block b0 = frame_block(0x49, dir, dev_addr, fcnt32);
    b0[15] = static_cast<uint8_t>(msg.size());
    Bytes covered(b0.begin(), b0.end());
    covered.insert(covered.end(), msg.begin(), msg.end());
    return cmac_mic(nwk_skey, covered);
}

Bytes frm_payload_crypt(const Key& key, Direction dir, uint32_t dev_addr, uint32_t fcnt32,
                        const Bytes& data)
{
    Bytes out = data;
    // Counter mode: block i (from 1) is encrypted into a keystream that is XORed over bytes
    // 16(i-1) onward. For 20 bytes, block 1 covers bytes 0 to 15 and block 2 uses four bytes for
    // 16 to 19. XORing again undoes it, which is why the same call decrypts.
    Block a = frame_block(0x01, dir, dev_addr, fcnt32);
    for (size_t off = 0; off < out.size(); off += 16) {
        a[15] = static_cast<uint8_t>(off / 16 + 1);
        const Block s = aes128_encrypt(key, a);
        for (size_t k = 0; k < 16 && off + k < out.size(); k++) {
            out[off + k] ^= s[k];
        }
    }
    return out;
}

void put_mic(Bytes& frame, uint32_t mic)
{
    // Most significant byte first: 0xAABBCCDD goes out as AA BB CC DD, the inverse of read_mic.
    for (int k = 3; k >= 0; k--) {
        frame.push_back(static_cast<uint8_t>(mic >> (8 * k)));
    }
}

uint32_t read_mic(const uint8_t* p)
{
    // `p` must point at four readable bytes.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace sim
