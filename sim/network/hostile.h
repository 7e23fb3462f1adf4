// The downlinks a hostile network sends now and then: each one is a frame
// the device must drop (or, for the MAC-command cases, survive) without
// losing its session. The kinds are the faults the network server already
// knows how to build, and valid frames full of random MAC commands
// (hostile_mac.h); this file only picks one, from the gateway's seeded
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
    CounterFarAhead,  // a valid frame whose counter jumped 40 000 ahead
    UnknownCommand,   // FOpts starting with a command byte nobody knows
    TruncatedFOpts,   // a LinkADRReq cut short by the end of FOpts
    MacCommands,      // valid frame, random well-formed MAC commands in FOpts
    Count,
};

const char* to_string(HostileKind k);

// A hostile downlink of kind `k` for the session `s`. The far-ahead counter
// moves the network's own counter with it; the MAC commands are drawn from
// `rng`.
DownlinkRequest hostile_downlink(HostileKind k, const Session& s, std::mt19937_64& rng);

// One kind at random, the MAC commands three times as often as each of the
// others (they are the only kind the device takes, and the richest); a
// replay only when there is something to replay.
HostileKind pick_hostile(std::mt19937_64& rng, bool can_replay);

}  // namespace sim
