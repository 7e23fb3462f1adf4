// System tests: the whole firmware (board, scheduler, radio driver, MAC
// engine) booted on the simulated board with a small test application, next
// to the simulated SX1276, the air and the simulated network, for a given
// stretch of simulated time.
//
// Each run happens in a process of its own (fork): the firmware's globals
// (the MAC record, the scheduler queues, driver statics) are set once per
// process, and its run loop never returns. The child sends its records back
// through a pipe; the caller gets them as plain values.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "gateway.h"
#include "kelo.h"
#include "sx1276.h"

namespace systest {

// One call of the application's onEvent.
struct Event {
    ev_t ev;
    ostime_t tick;      // os_getTime() at the call
    sim::cycles_t at;   // the simulated clock at the call
    kelo_t kelo;        // the MAC record as the handler saw it
};

struct Scenario {
    // The engine's tests meet the lenient network (every channel heard, no
    // downlink unless the test asks for it); sim::GatewayScenario{} is the
    // deployed one.
    sim::GatewayScenario gateway = sim::lenient_gateway();
    sim::JoinServerConfig join{};   // DevAddr etc.; the device's keys always come from test_provisioning.h
    sim::cycles_t duration = sim::sec_to_cycles(60);
    uint64_t radio_seed = 7;        // the SX1276 model's noise seed (varies the device's random draws)
    // Runs in the child, in a scheduler job, once after os_init. Empty:
    // KELO_reset(); KELO_startJoining();
    std::function<void()> start;
    // Runs in the child after each event was recorded, from inside onEvent:
    // the application's reaction (e.g. queue a payload on EV_JOINED). May
    // call the public KELO_ operations. Test assertions here are lost with
    // the child: record decisions in the MAC's calls, check the results.
    std::function<void(const Event&)> on_event;
    // Runs in the child after on_event, for every event: the network's
    // reaction to what the device did (e.g. queue a downlink after the Nth
    // EV_TXCOMPLETE, change the gateway's scenario). The same caveat on
    // assertions holds.
    std::function<void(const Event&, sim::Gateway&)> network;
    // Queued on the gateway before the run: sent after the device's first
    // data frames, one each, as Gateway::queue_downlink says.
    std::vector<sim::DownlinkRequest> downlinks;
};

struct RunResult {
    std::vector<Event> events;
    std::vector<sim::Transmission> air;             // the air's whole log, device and gateway frames
    // The device radio's receive log. It opens with the radio driver's
    // noise sampling at start-up (RX continuous, before the first job);
    // receive windows are the `single` records.
    std::vector<sim::Sx1276::RxRecord> receptions;
    std::vector<sim::JoinRequestSeen> join_requests;
    std::vector<sim::AcceptSent> accepts;
    std::vector<sim::DataFrameSeen> data_frames;
    std::vector<sim::Uplink> uplinks;
    std::vector<sim::DownlinkSent> downlinks;
    int device_node = -1;
    int gateway_node = -1;
    // The board's time base: tick `edge_tick` began at cycle `edge_cycle`.
    sim::cycles_t edge_cycle = 0;
    uint32_t edge_tick = 0;
    // Empty when the child ran to the end; else what went wrong (crash,
    // signal, exception, firmware stopped for good).
    std::string error;

    sim::cycles_t cycle_of_tick(ostime_t t) const;  // first cycle of tick t
    ostime_t tick_at(sim::cycles_t c) const;         // tick shown at cycle c
    // Frames sent by the device, in order.
    std::vector<sim::Transmission> device_frames() const;
    // The device's receive windows: its single receptions, in order.
    std::vector<sim::Sx1276::RxRecord> windows() const;
    std::vector<ev_t> event_kinds() const;
};

// One board tick (a TIM4 count) in CPU cycles: 2250 at 72 MHz.
inline constexpr sim::cycles_t CYCLES_PER_TICK = sim::CPU_HZ / OSTICKS_PER_SEC;
static_assert(sim::CPU_HZ % OSTICKS_PER_SEC == 0);

RunResult run(const Scenario& s);

// Readable name of an event ("EV_JOINED") for failure messages.
const char* event_name(ev_t ev);
// A whole run in text (events with their times, air frames, receptions,
// accepts, error), for failure output.
std::string describe(const RunResult& r);

} // namespace systest
