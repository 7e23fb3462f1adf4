// The join server for one provisioned device: checks each join request and,
// when it is acceptable, answers with a join accept and the session it opens.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <set>

#include "frames.h"

namespace sim {

// What the device is provisioned with. The EUIs are held in the order they
// travel in the join request (least significant byte first), as the device
// holds them; AppKey is the device's root key.
struct Provisioning {
    std::array<uint8_t, 8> app_eui{};
    std::array<uint8_t, 8> dev_eui{};
    Key app_key{};
};

struct JoinServerConfig {
    uint32_t net_id = 0x000013;
    uint32_t dev_addr = 0x26011234;
    uint8_t rx1_dr_offset = 0;
    uint8_t rx2_dr = 0;
    uint8_t rx_delay = 1;
    // Channels 3..7 announced in every accept; none: what the gateway asks
    // for (its plan's extra channels, or no CFList at all).
    std::optional<std::array<uint32_t, 5>> cf_list;
    uint32_t seed = 1;   // AppNonce generator
};

enum class JoinStatus {
    Accepted,
    BadLength,
    NotJoinRequest,
    UnknownAppEui,
    UnknownDevEui,
    BadMic,
    DevNonceReused,
};

const char* to_string(JoinStatus s);

// Every EU868 device has these three channels, at indexes 0 to 2.
inline constexpr std::array<uint32_t, 3> EU868_DEFAULT_CHANNELS{868100000, 868300000, 868500000};
inline constexpr std::size_t MAX_DEVICE_CHANNELS = 16;

// The session a successful join opens, as the network server needs it,
// with the receive-window settings and channels the device takes from the
// accept.
struct Session {
    uint32_t dev_addr = 0;
    SessionKeys keys;
    uint8_t rx_delay = 1;   // seconds from an uplink's end to RX1
    uint8_t rx2_dr = 0;
    uint8_t rx1_dr_offset = 0;
    // The device's channels by index as the network knows them, 0 where it
    // knows none: the three defaults, then the CFList's.
    std::array<uint32_t, MAX_DEVICE_CHANNELS> channels{};
};

struct JoinResult {
    JoinStatus status = JoinStatus::BadLength;
    uint16_t dev_nonce = 0;       // valid from BadMic on (the frame parsed)
    JoinAcceptFields fields;      // the rest only when accepted
    Bytes accept;
    Session session;

    bool accepted() const { return status == JoinStatus::Accepted; }
};

class JoinServer {
public:
    JoinServer(const Provisioning& device, const JoinServerConfig& config);

    // A refused request changes nothing: its DevNonce is not burnt. The
    // accept carries the config's CFList, or else `cf_list` when given.
    JoinResult handle_join_request(const Bytes& frame,
                                   const std::optional<std::array<uint32_t, 5>>& cf_list = std::nullopt);

    // The device deleted and added again: the DevNonces it used are
    // forgotten with it.
    void forget_device() { seen_nonces_.clear(); }

    const JoinServerConfig& config() const { return config_; }
    JoinServerConfig& config() { return config_; }

private:
    Provisioning device_;
    JoinServerConfig config_;
    std::mt19937 nonce_rng_;
    std::set<uint16_t> seen_nonces_;
};

}  // namespace sim
