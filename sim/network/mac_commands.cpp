// Argument lengths per command byte and direction, and the walk through
// FOpts that uses them.
#include "mac_commands.h"

namespace sim {

namespace {

// Bytes after the command byte; nullopt for a byte the side does not know.
std::optional<size_t> uplink_args(uint8_t cid)
{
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

std::optional<Rx2Settings> rx_param_setup_request(const MacCommands& down)
{
    std::optional<Rx2Settings> out;
    for (const MacCommand& c : down.commands) {
        if (c.cid == CID_RX_PARAM_SETUP) {
            const uint32_t units = c.args[1] | (c.args[2] << 8) | (uint32_t{c.args[3]} << 16);
            out = Rx2Settings{units * 100, c.args[0] & 0x0F};
        }
    }
    return out;
}

}  // namespace sim
