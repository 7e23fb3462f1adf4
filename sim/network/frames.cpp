// Byte layouts of data frames, the join accept and session-key derivation.
#include "frames.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

// Converts raw data-frame bytes to and from the DataFrame fields, derives the two session keys
// from a join, and builds the ciphered join accept. put_le and get_le write and read each
// multi-byte field least significant byte first. parse_data_frame and serialize_without_mic share
// one FCtrl layout: four flag bits on top, and the FOpts length in the low nibble.
constexpr uint8_t FCTRL_ADR = 0x80;
constexpr uint8_t FCTRL_ADR_ACK_REQ = 0x40;
constexpr uint8_t FCTRL_ACK = 0x20;
constexpr uint8_t FCTRL_FPENDING = 0x10;
constexpr uint8_t FCTRL_FOPTS_LEN = 0x0F;

void put_le(Bytes& out, uint32_t v, int n)
{
    // Keeps only the low n bytes: v=0x123456 with n=3 appends 56 34 12.
    for (int k = 0; k < n; k++) {
        out.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
}

uint32_t get_le(const uint8_t* p, int n)
{
    uint32_t v = 0;
    // Walks from the last byte back, so p[0] lands least significant: 56 34 12 reads as 0x123456.
    for (int k = n - 1; k >= 0; k--) {
        v = (v << 8) | p[k];
    }
    return v;
}

bool is_data_mhdr(uint8_t mhdr)
{
    switch (mhdr) {
    case MHDR_UNCONFIRMED_UP:
    case MHDR_UNCONFIRMED_DOWN:
    case MHDR_CONFIRMED_UP:
    case MHDR_CONFIRMED_DOWN:
        return true;
    default:
        return false;
    }
}

}  // namespace

Direction direction_of(uint8_t mhdr)
{
    return (mhdr == MHDR_UNCONFIRMED_DOWN || mhdr == MHDR_CONFIRMED_DOWN) ? Direction::Down
                                                                          : Direction::Up;
}

bool is_confirmed(uint8_t mhdr)
{
    return mhdr == MHDR_CONFIRMED_UP || mhdr == MHDR_CONFIRMED_DOWN;
}

std::optional<DataFrame> parse_data_frame(const Bytes& frame)
{
    // The whole MHDR byte is compared, so a data message type with nonzero low bits is rejected.
    if (frame.size() < DATA_FRAME_MIN_LEN || !is_data_mhdr(frame[0])) {
        return std::nullopt;
    }
    DataFrame f;
    f.mhdr = frame[0];
    f.dev_addr = get_le(&frame[1], 4);
    const uint8_t fctrl = frame[5];
    f.adr = (fctrl & FCTRL_ADR) != 0;
    f.adr_ack_req = (fctrl & FCTRL_ADR_ACK_REQ) != 0;
    f.ack = (fctrl & FCTRL_ACK) != 0;
    f.fpending = (fctrl & FCTRL_FPENDING) != 0;
    f.fcnt16 = static_cast<uint16_t>(get_le(&frame[6], 2));
    const size_t fopts_len = fctrl & FCTRL_FOPTS_LEN;
    // The minimum length of 12 keeps mic_at at 8 or more, so this subtraction cannot wrap.
    const size_t mic_at = frame.size() - 4;
    size_t at = 8;
    // A 12-byte frame has mic_at 8, so any nonzero FOpts length is rejected here.
    if (at + fopts_len > mic_at) {
        return std::nullopt;
    }
    f.fopts.assign(frame.begin() + at, frame.begin() + at + fopts_len);
    at += fopts_len;
    // With no byte between FOpts and MIC, port stays unset; a single byte there gives a port with
    // an empty payload.
    if (at < mic_at) {
        f.port = frame[at];
        f.frm_payload.assign(frame.begin() + at + 1, frame.begin() + mic_at);
    }
    f.mic = read_mic(&frame[mic_at]);
    return f;
}

Bytes serialize_without_mic(const DataFrame& f)
{
    if (f.fopts.size() > FOPTS_MAX) {
        throw std::invalid_argument("FOpts longer than 15 bytes");
    }
    if (!f.port && !f.frm_payload.empty()) {
        throw std::invalid_argument("FRMPayload without FPort");
    }
    Bytes out{f.mhdr};
    put_le(out, f.dev_addr, 4);
    // The size was checked to be 15 or less, so it fits the low nibble without touching the flag
    // bits.
    uint8_t fctrl = static_cast<uint8_t>(f.fopts.size());
    fctrl |= f.adr ? FCTRL_ADR : 0;
    fctrl |= f.adr_ack_req ? FCTRL_ADR_ACK_REQ : 0;
    fctrl |= f.ack ? FCTRL_ACK : 0;
    fctrl |= f.fpending ? FCTRL_FPENDING : 0;
    out.push_back(fctrl);
    put_le(out, f.fcnt16, 2);
    out.insert(out.end(), f.fopts.begin(), f.fopts.end());
    if (f.port) {
        out.push_back(*f.port);
        out.insert(out.end(), f.frm_payload.begin(), f.frm_payload.end());
    }
    return out;
}

SessionKeys derive_session_keys(const Key& app_key, uint32_t app_nonce, uint32_t net_id,
                                uint16_t dev_nonce)
{
    Bytes seed;
    // Eight seed bytes go into block bytes 1..8; the rest of the block stays zero as padding.
    put_le(seed, app_nonce, 3);
    put_le(seed, net_id, 3);
    put_le(seed, dev_nonce, 2);
    Block b{};
    std::copy(seed.begin(), seed.end(), b.begin() + 1);
    SessionKeys keys;
    b[0] = 0x01;
    keys.nwk_skey = aes128_encrypt(app_key, b);
    b[0] = 0x02;
    keys.app_skey = aes128_encrypt(app_key, b);
    return keys;
}

Bytes build_join_accept(const Key& app_key, const JoinAcceptFields& f)
{
    // The offset fills the high nibble of the DLSettings byte, so it must be 7 or less.
    if (f.rx1_dr_offset > 7 || f.rx2_dr > 15 || f.rx_delay > 15) {
        throw std::invalid_argument("join accept setting out of range");
    }
    Bytes plain{f.mhdr};
    put_le(plain, f.app_nonce, 3);
    put_le(plain, f.net_id, 3);
    put_le(plain, f.dev_addr, 4);
    plain.push_back(static_cast<uint8_t>((f.rx1_dr_offset << 4) | f.rx2_dr));
    plain.push_back(f.rx_delay);
    if (f.cf_list) {
        for (uint32_t hz : *f.cf_list) {
            // Each frequency is stored in 100 Hz units: 868100000 Hz becomes 8681000.
            if (hz % 100 != 0 || hz / 100 > 0xFFFFFF) {
                throw std::invalid_argument("CFList frequency not expressible in 100 Hz units");
            }
            put_le(plain, hz / 100, 3);
        }
        plain.push_back(0x00);   // RFU
    }
    // The MIC covers the MHDR and the plain fields, and is added before ciphering so it travels
    // ciphered.
    put_mic(plain, cmac_mic(app_key, plain));

    Bytes out{f.mhdr};
    // After the MHDR come 12 field bytes plus 4 MIC bytes, and the CFList adds 16 more, so whole
    // 16-byte blocks always remain.
    for (size_t off = 1; off < plain.size(); off += 16) {
        Block b{};
        std::copy(plain.begin() + off, plain.begin() + off + 16, b.begin());
        const Block c = aes128_decrypt(app_key, b);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

}  // namespace sim
