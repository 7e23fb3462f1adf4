// MAC commands as the network reads them: the device's answers in an
// uplink's FOpts, and the network's own requests in the FOpts of a downlink
// it sends. Each is a command byte followed by arguments of a length fixed by
// the command and its direction.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lorawan_crypto.h"

namespace sim {

// Command bytes. Downlink and uplink halves of one exchange share a byte.
inline constexpr uint8_t CID_LINK_CHECK = 0x02;
inline constexpr uint8_t CID_LINK_ADR = 0x03;
inline constexpr uint8_t CID_DUTY_CYCLE = 0x04;
inline constexpr uint8_t CID_RX_PARAM_SETUP = 0x05;
inline constexpr uint8_t CID_DEV_STATUS = 0x06;
inline constexpr uint8_t CID_NEW_CHANNEL = 0x07;
inline constexpr uint8_t CID_RX_TIMING_SETUP = 0x08;
inline constexpr uint8_t CID_PING_SLOT_INFO = 0x10;
inline constexpr uint8_t CID_PING_SLOT_CHANNEL = 0x11;
inline constexpr uint8_t CID_BEACON_TIMING = 0x12;

// RXParamSetupAns status bits: the channel and the RX2 data rate taken.
inline constexpr uint8_t RX_PARAM_CHANNEL_ACK = 0x01;
inline constexpr uint8_t RX_PARAM_DR_ACK = 0x02;

struct MacCommand {
    uint8_t cid = 0;
    Bytes args;
};

// A command byte nobody knows (or arguments cut off by the end of FOpts)
// stops the reading: what follows cannot be delimited.
struct MacCommands {
    std::vector<MacCommand> commands;
    bool truncated = false;
};

// The device's side: LinkADRAns, DutyCycleAns, RXParamSetupAns, DevStatusAns,
// NewChannelAns, RXTimingSetupAns, PingSlotInfoReq, PingSlotChannelAns,
// BeaconTimingReq.
MacCommands parse_uplink_mac(const Bytes& fopts);

// The network's side, limited to the commands this device understands; an
// unknown one ends the device's reading too, so nothing after it counts.
MacCommands parse_downlink_mac(const Bytes& fopts);

// EU868 data rates the device has: DR0..DR5 LoRa SF12..SF7 at 125 kHz,
// DR6 SF7 at 250 kHz, DR7 FSK at 50 kbit/s.
inline constexpr int MAX_DR = 7;

// The channel and data rate of the device's second receive window.
inline constexpr uint32_t RX2_FREQ_HZ = 869525000;

struct Rx2Settings {
    uint32_t freq_hz = RX2_FREQ_HZ;
    int dr = 0;
};

// The RX2 settings the last RXParamSetupReq among the commands asks for.
std::optional<Rx2Settings> rx_param_setup_request(const MacCommands& down);

}  // namespace sim
