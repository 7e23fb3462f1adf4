#include "hostile.h"

#include <array>

#include "hostile_mac.h"
#include "mac_commands.h"

namespace sim {

namespace {

// Far beyond the 16 384 lost frames some devices give up at, within the
// 65 535 this device bridges: it takes the frame and its counter jumps.
constexpr uint32_t FAR_AHEAD = 40000;
constexpr uint8_t UNKNOWN_CID = 0x0F;
constexpr uint8_t HOSTILE_PORT = 2;
// Weights of the kinds, in the order of HostileKind.
constexpr std::array<int, static_cast<std::size_t>(HostileKind::Count)> WEIGHTS{1, 1, 1, 1, 1, 1, 3};

// What a harmless application downlink would carry.
DownlinkRequest plain()
{
    DownlinkRequest d;
    d.port = HOSTILE_PORT;
    d.payload = {0xBA, 0xD0};
    return d;
}

}  // namespace

const char* to_string(HostileKind k)
{
    switch (k) {
    case HostileKind::WrongAddress: return "wrong address";
    case HostileKind::BadMic: return "bad MIC";
    case HostileKind::Replay: return "replay";
    case HostileKind::CounterFarAhead: return "counter far ahead";
    case HostileKind::UnknownCommand: return "unknown command";
    case HostileKind::TruncatedFOpts: return "truncated FOpts";
    case HostileKind::MacCommands: return "MAC commands";
    case HostileKind::Count: break;
    }
    return "?";
}

DownlinkRequest hostile_downlink(HostileKind k, const Session& s, std::mt19937_64& rng)
{
    DownlinkRequest d = plain();
    switch (k) {
    case HostileKind::WrongAddress:
        d.dev_addr = s.dev_addr ^ 0x00FF0000u;
        break;
    case HostileKind::BadMic:
        d.bad_mic = true;
        break;
    case HostileKind::Replay:
        d = DownlinkRequest{};
        d.replay_last = true;
        break;
    case HostileKind::CounterFarAhead:
        // The network's counter jumps with the frame and stays there: the
        // device bridges the gap whether it hears this frame or not, and
        // would drop every later downlink behind a jump the network had not
        // made itself.
        d.fcnt_skip = FAR_AHEAD;
        break;
    case HostileKind::UnknownCommand:
        d.fopts = {UNKNOWN_CID, 0x00};
        break;
    case HostileKind::TruncatedFOpts:
        // LinkADRReq takes four argument bytes; two are there.
        d.fopts = {CID_LINK_ADR, 0x50};
        break;
    case HostileKind::MacCommands:
        // Nothing but the commands: no port, no payload.
        d = DownlinkRequest{};
        d.fopts = hostile_mac_commands(rng);
        break;
    case HostileKind::Count:
        break;
    }
    return d;
}

HostileKind pick_hostile(std::mt19937_64& rng, bool can_replay)
{
    std::discrete_distribution<int> kinds(WEIGHTS.begin(), WEIGHTS.end());
    for (;;) {
        const auto k = static_cast<HostileKind>(kinds(rng));
        if (k != HostileKind::Replay || can_replay) {
            return k;
        }
    }
}

}  // namespace sim
