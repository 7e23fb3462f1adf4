// MAC commands as the network reads them: the device's answers in an
// uplink's FOpts, and the network's own requests in the FOpts of a downlink
// it sends. Each is a command byte followed by arguments of a length fixed by
// the command and its direction.
#pragma once

#include <cstddef>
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

// RXParamSetupAns status bits: the channel, the RX2 data rate and the RX1
// data-rate offset taken.
inline constexpr uint8_t RX_PARAM_CHANNEL_ACK = 0x01;
inline constexpr uint8_t RX_PARAM_DR_ACK = 0x02;
inline constexpr uint8_t RX_PARAM_RX1_OFFSET_ACK = 0x04;
// LinkADRAns status bits: channel mask, data rate and power taken.
inline constexpr uint8_t LINK_ADR_CHANNEL_MASK_ACK = 0x01;
inline constexpr uint8_t LINK_ADR_DR_ACK = 0x02;
inline constexpr uint8_t LINK_ADR_POWER_ACK = 0x04;
// NewChannelAns status bits: the channel's frequency and rate range taken.
inline constexpr uint8_t NEW_CHANNEL_FREQ_ACK = 0x01;
inline constexpr uint8_t NEW_CHANNEL_DR_ACK = 0x02;
// LinkADRReq ChMaskCntl: 0 the mask covers channels 0-15; 6 every defined
// channel on, whatever the mask says.
inline constexpr uint8_t CH_MASK_CNTL_MASK = 0;
inline constexpr uint8_t CH_MASK_CNTL_ALL_ON = 6;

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

// LinkADRReq: data rate and TXPower index, channel mask for ChMaskCntl,
// NbTrans (1: each uplink sent once).
Bytes link_adr_req(int dr, int power, uint16_t ch_mask, uint8_t ch_mask_cntl = 0, int nb_trans = 1);
// NewChannelReq: the channel's index, frequency (0 removes it) and range of
// data rates.
Bytes new_channel_req(uint8_t index, uint32_t freq_hz, int dr_min = 0, int dr_max = 5);

// The longest MACPayload (FHDR, FPort, FRMPayload) an EU868 frame may carry
// at a data rate: 59 bytes at DR0-2, 123 at DR3, 250 at DR4-7. A downlink's
// MAC commands on port 0 have that less FHDR's 7 bytes and the port.
std::size_t max_mac_payload(int dr);
inline constexpr std::size_t FHDR_AND_PORT = 8;
// The longest MAC command list a downlink carries on port 0: at DR4-7.
inline constexpr std::size_t MAX_PORT0_COMMANDS = 250 - FHDR_AND_PORT;

// The commands of a list that fit `room` bytes, whole and in order, and
// the rest. A run of LinkADRReq is one block to the device and stays
// together; a list that does not parse (an unknown command) is taken only
// whole.
struct CommandSplit {
    Bytes taken;
    Bytes rest;
};
CommandSplit split_commands(const Bytes& commands, std::size_t room);

}  // namespace sim
