// The settings the network asked of the device in a downlink, waiting for
// the device's answers in its next uplink. As on a LoRaWAN 1.0 server, a
// setting takes effect on the network's side only when the answer
// acknowledges all of it; a refused one, or one whose answer never comes
// (the downlink or the answer lost), changes nothing there.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "join_server.h"
#include "mac_commands.h"

namespace sim {

// One LinkADRReq's channel mask and how to read it (ChMaskCntl).
struct ChannelMaskStep {
    uint16_t mask = 0;
    uint8_t cntl = CH_MASK_CNTL_MASK;

    bool operator==(const ChannelMaskStep&) const = default;
};

// A LinkADRReq, or a block of them (consecutive in one downlink), which the
// device takes as one: the masks in order, the rate, power and NbTrans of
// the last.
struct LinkAdrRequest {
    int dr = 0;
    int power = 0;                // TXPower index
    std::vector<ChannelMaskStep> masks;
    int nb_trans = 1;             // 0 keeps the device's

    bool operator==(const LinkAdrRequest&) const = default;
};

// The commands of a request, one LinkADRReq per mask, each carrying the
// rate, power and NbTrans.
Bytes link_adr_commands(const LinkAdrRequest& r);

struct RxParamRequest {
    Rx2Settings rx2;
    int rx1_dr_offset = 0;
};

struct NewChannelRequest {
    uint8_t index = 0;
    uint32_t freq_hz = 0;         // 0 removes the channel
};

// What a downlink's MAC commands ask for.
struct MacRequests {
    std::optional<LinkAdrRequest> link_adr;
    std::optional<RxParamRequest> rx_param;
    std::optional<uint8_t> rx_delay_s;   // RXTimingSetupReq, 0 read as 1
    std::optional<uint8_t> max_duty_cycle;   // DutyCycleReq
    std::vector<NewChannelRequest> new_channels;
    bool dev_status = false;

    bool empty() const;
};

// The requests among a downlink's commands; of several of one kind but
// NewChannelReq and LinkADRReq, the last counts (as the device's answers
// do); every LinkADRReq is part of the one block.
MacRequests requests_in(const MacCommands& down);

// The device's status from its DevStatusAns.
struct DevStatus {
    uint8_t battery = 0;          // 0 external power, 1-254 level, 255 unknown
    int margin_db = 0;            // its demodulation margin, -32..31
};

// What the network knows of the device's MAC settings: what it sends with
// and what ADR starts from.
struct DeviceSettings {
    Rx2Settings rx2;
    int rx1_dr_offset = 0;
    uint8_t rx_delay_s = 1;
    int power = 1;                // TXPower index, 14 dBm after the join
    int nb_trans = 1;
    uint8_t max_duty_cycle = 0;   // DutyCycleReq's exponent: 1 / 2^n of the time
    std::array<uint32_t, MAX_DEVICE_CHANNELS> channels{};
    uint16_t ch_mask = 0;         // the channels it has enabled
    std::optional<DevStatus> status;
};

// The channels the device has defined, as a mask.
uint16_t defined_mask(const DeviceSettings& d);

// After a join: the accept's settings and channels, each channel known
// enabled.
DeviceSettings settings_after_join(const Session& s);

// How the answers in one uplink settled what was asked: which requests got
// an answer at all (taken or refused), and LinkADRReq's outcome.
struct AnswerTally {
    int link_adr_acked = 0;
    int link_adr_refused = 0;
    bool link_adr = false;
    bool rx_param = false;
    bool rx_timing = false;
    bool duty_cycle = false;
    bool dev_status = false;
    // NewChannelReq answered, by channel index, and those refused.
    std::vector<uint8_t> new_channels;
    std::vector<uint8_t> new_channels_refused;
};

// Applies to `device` what `asked` asked and `answers` acknowledge.
AnswerTally settle(const MacRequests& asked, const std::vector<MacCommand>& answers, DeviceSettings& device);

}  // namespace sim
