// The downlinks a hostile network sends now and then: each one is a frame
// the device must drop (or, for the MAC-command cases, survive) without
// losing its session. The kinds are the faults the network server already
// knows how to build; this file only picks one, from the gateway's seeded
// generator.
#pragma once

#include <cstdint>
#include <random>

#include "network_server.h"

namespace sim {

enum class HostileKind {
    WrongAddress,     // built for another DevAddr
    BadMic,           // MIC bits inverted
    Replay,           // the previous downlink's bytes again
    CounterFarAhead,  // a valid frame whose counter jumped far ahead
    UnknownCommand,   // FOpts starting with a command byte nobody knows
    TruncatedFOpts,   // a LinkADRReq cut short by the end of FOpts
    Count,
};

const char* to_string(HostileKind k);

// A hostile downlink of kind `k` for the session `s`, whose next downlink
// counter is `next_fcnt_down`. The far-ahead counter goes out as raw bytes,
// so the network's own counter does not move with it.
DownlinkRequest hostile_downlink(HostileKind k, const Session& s, uint32_t next_fcnt_down);

// One kind at random; a replay only when there is something to replay.
HostileKind pick_hostile(std::mt19937_64& rng, bool can_replay);

}  // namespace sim
