// What the network keeps about the device's link as the run goes, for the
// reports to read: every frame on the air counted by kind as it starts (the
// device's join requests and other frames by data rate, the gateway's
// accepts and other downlinks), and the margin of each heard frame's SNR
// over what its rate needs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "air.h"
#include "mac_commands.h"
#include "network_server.h"

namespace sim {

inline constexpr std::size_t UPLINK_DRS = MAX_DR + 1;

struct FrameTally {
    // Frames from the device (every node but the gateway), heard or not.
    uint64_t join_requests = 0;
    // Every other frame from the device: data frames, and the rejoin
    // requests it sends in place of one; by EU868 uplink rate, or
    // another_rate for a modulation no EU868 uplink rate has.
    uint64_t uplinks = 0;
    std::array<uint64_t, UPLINK_DRS> uplinks_by_dr{};
    uint64_t uplinks_another_rate = 0;
    // Frames from the gateway.
    uint64_t join_accepts = 0;
    uint64_t downlinks = 0;           // every other one (data, beacons)

    void count(const Transmission& frame, bool from_gateway);
};

// The gateway's SNR of a heard frame less the SNR its rate needs
// (required_snr_db), over the LoRa frames it took.
struct SnrMargin {
    uint64_t frames = 0;
    double min_db = 0;
    double average_db = 0;
    double max_db = 0;
};

class SnrMarginTally {
public:
    // A frame the gateway took; FSK (DR7) has no SNR floor of the LoRa
    // kind and stays out.
    void add(const RxInfo& rx);
    // None: nothing heard at a LoRa rate.
    std::optional<SnrMargin> margin() const;

private:
    uint64_t frames_ = 0;
    double min_ = 0;
    double max_ = 0;
    double sum_ = 0;
};

}  // namespace sim
