#include "hostile.h"

#include "mac_commands.h"

namespace sim {

namespace {

// Far beyond the gap a device accepts between two downlink counters.
constexpr uint32_t FAR_AHEAD = 40000;
constexpr uint8_t UNKNOWN_CID = 0x0F;
constexpr uint8_t HOSTILE_PORT = 2;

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
    case HostileKind::Count: break;
    }
    return "?";
}

DownlinkRequest hostile_downlink(HostileKind k, const Session& s, uint32_t next_fcnt_down)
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
        d.raw = build_data_frame_down(s, next_fcnt_down + FAR_AHEAD, plain());
        d.port.reset();
        d.payload.clear();
        break;
    case HostileKind::UnknownCommand:
        d.fopts = {UNKNOWN_CID, 0x00};
        break;
    case HostileKind::TruncatedFOpts:
        // LinkADRReq takes four argument bytes; two are there.
        d.fopts = {CID_LINK_ADR, 0x50};
        break;
    case HostileKind::Count:
        break;
    }
    return d;
}

HostileKind pick_hostile(std::mt19937_64& rng, bool can_replay)
{
    const int kinds = static_cast<int>(HostileKind::Count);
    for (;;) {
        const auto k = static_cast<HostileKind>(std::uniform_int_distribution<int>(0, kinds - 1)(rng));
        if (k != HostileKind::Replay || can_replay) {
            return k;
        }
    }
}

}  // namespace sim
