// Join request checks in the order a server can make them: shape, identity,
// MIC, then freshness of the DevNonce (only a genuine request may burn one).
#include "join_server.h"

#include <algorithm>

#include "mac_commands.h"

namespace sim {

namespace {

// Offsets into the join request: AppEUI from byte 1, DevEUI from 9, the two DevNonce bytes at 17
// and 18, and the four MIC bytes from 19, right after the MHDR at 0.
constexpr size_t OFF_APP_EUI = 1;
constexpr size_t OFF_DEV_EUI = 9;
constexpr size_t OFF_DEV_NONCE = 17;
constexpr size_t OFF_MIC = 19;
// Edges of the band a CFList entry must fall in, in Hz, both ends included.
constexpr uint32_t EU868_LOW_HZ = 863000000;
constexpr uint32_t EU868_HIGH_HZ = 870000000;

// Compares the eight EUI bytes at `at` byte for byte, with no reversal, since the EUIs are held in
// wire order; the length check in handle_join_request comes first, so the bytes are there.
bool matches(const Bytes& frame, size_t at, const std::array<uint8_t, 8>& eui)
{
    return std::equal(eui.begin(), eui.end(), frame.begin() + static_cast<std::ptrdiff_t>(at));
}

// As the device takes a CFList: an entry outside 863-870 MHz leaves its
// channel as it was, which the network does not know beyond the defaults.
std::array<uint32_t, MAX_DEVICE_CHANNELS> channels_after(const std::optional<std::array<uint32_t, 5>>& cf_list)
{
    // Indexes 0 to 2 get the defaults, CFList entry i goes to index 3 + i, and indexes 8 to 15
    // stay 0. For example, an entry of 867500000 at position 2 sets index 5, while 875000000 there
    // leaves index 5 at 0.
    std::array<uint32_t, MAX_DEVICE_CHANNELS> ch{};
    std::copy(EU868_DEFAULT_CHANNELS.begin(), EU868_DEFAULT_CHANNELS.end(), ch.begin());
    if (cf_list) {
        for (std::size_t i = 0; i < cf_list->size(); i++) {
            const uint32_t hz = (*cf_list)[i];
            if (hz >= EU868_LOW_HZ && hz <= EU868_HIGH_HZ) {
                ch[EU868_DEFAULT_CHANNELS.size() + i] = hz;
            }
        }
    }
    return ch;
}

}  // namespace

const char* to_string(JoinStatus s)
{
    switch (s) {
    case JoinStatus::Accepted: return "accepted";
    case JoinStatus::BadLength: return "bad length";
    case JoinStatus::NotJoinRequest: return "not a join request";
    case JoinStatus::UnknownAppEui: return "unknown AppEUI";
    case JoinStatus::UnknownDevEui: return "unknown DevEUI";
    case JoinStatus::BadMic: return "bad MIC";
    case JoinStatus::DevNonceReused: return "DevNonce reused";
    }
    return "?";
}

JoinServer::JoinServer(const Provisioning& device, const JoinServerConfig& config)
    : device_(device), config_(config), nonce_rng_(config.seed)
{
}

JoinResult JoinServer::handle_join_request(const Bytes& frame, const std::optional<std::array<uint32_t, 5>>& cf_list)
{
    // Each refusal returns before nonce_rng_ or seen_nonces_ is touched, so a refused request
    // leaves the server as it was and does not advance the AppNonce sequence.
    JoinResult r;
    if (frame.size() != JOIN_REQUEST_LEN) {
        r.status = JoinStatus::BadLength;
        return r;
    }
    if (frame[0] != MHDR_JOIN_REQUEST) {
        r.status = JoinStatus::NotJoinRequest;
        return r;
    }
    if (!matches(frame, OFF_APP_EUI, device_.app_eui)) {
        r.status = JoinStatus::UnknownAppEui;
        return r;
    }
    if (!matches(frame, OFF_DEV_EUI, device_.dev_eui)) {
        r.status = JoinStatus::UnknownDevEui;
        return r;
    }
    // DevNonce travels least significant byte first: bytes 0x34, 0x12 give 0x1234. It is read
    // before the MIC check so that a BadMic result still reports it.
    r.dev_nonce = static_cast<uint16_t>(frame[OFF_DEV_NONCE] | (frame[OFF_DEV_NONCE + 1] << 8));
    // The MIC covers MHDR, both EUIs and DevNonce, the 19 bytes before it, keyed with the AppKey.
    const Bytes covered(frame.begin(), frame.begin() + OFF_MIC);
    if (cmac_mic(device_.app_key, covered) != read_mic(&frame[OFF_MIC])) {
        r.status = JoinStatus::BadMic;
        return r;
    }
    // A nonce that passed once is refused on every later request until forget_device clears the
    // set.
    if (seen_nonces_.count(r.dev_nonce) != 0) {
        r.status = JoinStatus::DevNonceReused;
        return r;
    }

    r.status = JoinStatus::Accepted;
    // AppNonce and NetID are 24-bit fields, so only the low 24 bits are kept. The generator is
    // seeded from config.seed and drawn only on acceptance, so the same seed and the same run give
    // the same AppNonces.
    r.fields.app_nonce = nonce_rng_() & 0xFFFFFF;
    r.fields.net_id = config_.net_id & 0xFFFFFF;
    r.fields.dev_addr = config_.dev_addr;
    r.fields.rx1_dr_offset = config_.rx1_dr_offset;
    r.fields.rx2_dr = config_.rx2_dr;
    r.fields.rx_delay = config_.rx_delay;
    // The config's CFList takes precedence over the caller's. With neither, the accept has no
    // CFList and the session knows only the three defaults.
    r.fields.cf_list = config_.cf_list ? config_.cf_list : cf_list;
    r.accept = build_join_accept(device_.app_key, r.fields);
    r.session.dev_addr = r.fields.dev_addr;
    // The keys come from the same AppNonce, NetID and DevNonce that the accept carries, so the
    // device can derive the same pair.
    r.session.keys = derive_session_keys(device_.app_key, r.fields.app_nonce, r.fields.net_id,
                                         r.dev_nonce);
    // As the device reads them: RxDelay 0 means 1; an RX2 rate outside its
    // plan leaves RX2 at DR0.
    r.session.rx_delay = std::max<uint8_t>(r.fields.rx_delay, 1);
    r.session.rx2_dr = r.fields.rx2_dr <= MAX_DR ? r.fields.rx2_dr : 0;
    r.session.rx1_dr_offset = r.fields.rx1_dr_offset;
    r.session.channels = channels_after(r.fields.cf_list);
    // The nonce is recorded last, only once the accept and session are complete.
    seen_nonces_.insert(r.dev_nonce);
    return r;
}

}  // namespace sim
