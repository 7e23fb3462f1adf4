// The network's own LoRaWAN 1.0 crypto, built on OpenSSL's libcrypto so that
// it shares nothing with the firmware's AES engine: a fault on either side
// shows up as a refused frame instead of cancelling out.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 16>;
using Block = std::array<uint8_t, 16>;

enum class Direction : uint8_t { Up = 0, Down = 1 };

// One block through AES-128, forward and inverse.
Block aes128_encrypt(const Key& key, const Block& in);
Block aes128_decrypt(const Key& key, const Block& in);

// The full 16-byte AES-CMAC tag, and the first four bytes used as a MIC.
Block aes_cmac(const Key& key, const Bytes& msg);
uint32_t cmac_mic(const Key& key, const Bytes& msg);

// MIC of a data frame (msg = MHDR up to the end of FRMPayload): the CMAC
// over the B0 block followed by the message.
uint32_t data_frame_mic(const Key& nwk_skey, Direction dir, uint32_t dev_addr, uint32_t fcnt32,
                        const Bytes& msg);

// FRMPayload encryption in counter mode; the same call decrypts.
Bytes frm_payload_crypt(const Key& key, Direction dir, uint32_t dev_addr, uint32_t fcnt32,
                        const Bytes& data);

// The MIC as it travels at the end of a frame: first CMAC byte first.
void put_mic(Bytes& frame, uint32_t mic);
uint32_t read_mic(const uint8_t* p);

}  // namespace sim
