// Argument lengths per command byte and direction, and the walk through
// FOpts that uses them.
#include "mac_commands.h"

namespace sim {

namespace {

// Bytes after the command byte; nullopt for a byte the side does not know.
std::optional<size_t> uplink_args(uint8_t cid)
{
    // Answer lengths, as the network reads the device's FOpts.
    switch (cid) {
    case CID_LINK_ADR: return 1;
    case CID_DUTY_CYCLE: return 0;
    case CID_RX_PARAM_SETUP: return 1;
    case CID_DEV_STATUS: return 2;          // battery, margin
    case CID_NEW_CHANNEL: return 1;
    case CID_RX_TIMING_SETUP: return 0;
    case CID_PING_SLOT_INFO: return 1;
    case CID_PING_SLOT_CHANNEL: return 1;
    case CID_BEACON_TIMING: return 0;
    default: return std::nullopt;
    }
}

std::optional<size_t> downlink_args(uint8_t cid)
{
    // Request lengths, as the device reads the network's FOpts.
    switch (cid) {
    case CID_LINK_CHECK: return 2;          // margin, gateway count
    case CID_LINK_ADR: return 4;
    case CID_DUTY_CYCLE: return 1;
    case CID_RX_PARAM_SETUP: return 4;      // DLsettings, frequency
    case CID_DEV_STATUS: return 0;
    case CID_NEW_CHANNEL: return 5;
    case CID_RX_TIMING_SETUP: return 1;     // RX1 delay
    case CID_PING_SLOT_CHANNEL: return 3;   // frequency
    case CID_BEACON_TIMING: return 3;       // delay, channel
    default: return std::nullopt;
    }
}

MacCommands parse(const Bytes& fopts, std::optional<size_t> (*args_of)(uint8_t))
{
    // Stops at the first unknown byte or at a command whose arguments run past the end, keeping
    // the commands before it and setting truncated. For example, {CID_LINK_ADR, 0x50} needs 1 + 4
    // bytes but has 2, so it yields no commands and truncated.
    MacCommands out;
    size_t at = 0;
    while (at < fopts.size()) {
        const std::optional<size_t> n = args_of(fopts[at]);
        if (!n || at + 1 + *n > fopts.size()) {
            out.truncated = true;
            break;
        }
        const auto first = fopts.begin() + static_cast<std::ptrdiff_t>(at + 1);
        out.commands.push_back({fopts[at], Bytes(first, first + static_cast<std::ptrdiff_t>(*n))});
        at += 1 + *n;
    }
    return out;
}

}  // namespace

MacCommands parse_uplink_mac(const Bytes& fopts)
{
    return parse(fopts, uplink_args);
}

MacCommands parse_downlink_mac(const Bytes& fopts)
{
    return parse(fopts, downlink_args);
}

Bytes link_adr_req(int dr, int power, uint16_t ch_mask, uint8_t ch_mask_cntl, int nb_trans)
{
    // Byte 1 holds DR in the high nibble and power in the low; the channel mask is sent low byte
    // first; the last byte holds ChMaskCntl high and NbTrans low.
    return {CID_LINK_ADR, static_cast<uint8_t>((dr << 4) | (power & 0x0F)), static_cast<uint8_t>(ch_mask),
            static_cast<uint8_t>(ch_mask >> 8), static_cast<uint8_t>((ch_mask_cntl << 4) | (nb_trans & 0x0F))};
}

Bytes new_channel_req(uint8_t index, uint32_t freq_hz, int dr_min, int dr_max)
{
    // The frequency is sent in 100 Hz units, truncated: 868100000 Hz becomes 8681000, written low
    // byte first.
    const uint32_t units = freq_hz / 100;
    return {CID_NEW_CHANNEL,
            index,
            static_cast<uint8_t>(units),
            static_cast<uint8_t>(units >> 8),
            static_cast<uint8_t>(units >> 16),
            static_cast<uint8_t>((dr_max << 4) | (dr_min & 0x0F))};
}

std::size_t max_mac_payload(int dr)
{
    // DR0 to DR2, and any negative rate, allow 59 bytes; DR3 allows 123; every other rate allows
    // 250.
    if (dr <= 2) {
        return 59;
    }
    return dr == 3 ? 123 : 250;
}

CommandSplit split_commands(const Bytes& commands, std::size_t room)
{
    // Commands that fit whole are all taken, unparsed.
    if (commands.size() <= room) {
        return {commands, {}};
    }
    const MacCommands parsed = parse_downlink_mac(commands);
    // If the commands cannot be parsed whole, none are taken and all of them go to rest.
    if (parsed.truncated) {
        return {{}, commands};
    }
    // Units: single commands, or a run of LinkADRReq, each by its length.
    std::vector<std::size_t> units;
    uint8_t previous = 0;
    for (const MacCommand& c : parsed.commands) {
        const std::size_t n = 1 + c.args.size();
        // Adjacent LinkADRReq commands form one unit, so a run is never split between the two
        // parts.
        if (c.cid == CID_LINK_ADR && previous == CID_LINK_ADR) {
            units.back() += n;
        } else {
            units.push_back(n);
        }
        previous = c.cid;
    }
    CommandSplit s;
    auto at = commands.begin();
    for (const std::size_t n : units) {
        // Once a unit goes to rest, every later unit does too, which keeps the order. With room 8
        // and units of 1, 10 (two LinkADRReq) and 2, only the 1 is taken; the 2 follows the 10
        // into rest even though it would fit.
        Bytes& to = s.rest.empty() && s.taken.size() + n <= room ? s.taken : s.rest;
        to.insert(to.end(), at, at + static_cast<std::ptrdiff_t>(n));
        at += static_cast<std::ptrdiff_t>(n);
    }
    return s;
}

}  // namespace sim
