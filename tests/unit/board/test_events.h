// The board tests' application hook: every event the engine reports is
// recorded with the time and the MAC record as the handler saw it; a test
// may add its own reaction.
#pragma once

#include <functional>
#include <vector>

#include "kelo.h"

namespace test {

struct SeenEvent {
    ev_t ev;
    ostime_t tick;
    kelo_t kelo;
};

inline std::vector<SeenEvent> g_events;
inline std::function<void(ev_t)> g_onEvent;

inline std::vector<ev_t> eventKinds()
{
    std::vector<ev_t> kinds;
    for (const SeenEvent& e : g_events) {
        kinds.push_back(e.ev);
    }
    return kinds;
}

}  // namespace test
