// The firmware on the simulated board for one scenario: the board brought
// up as main brings it up, the radio and the network around it, the
// scheduler started with the scenario's first job, and the run loop left to
// itself until the scenario's time is up. The application is the harness:
// its onEvent records each event and hands it to the scenario, then to the
// scenario's network.
#include "simulation.h"

#include <cstring>
#include <exception>
#include <string>
#include <type_traits>

#include "air.h"
#include "board_bringup.h"
#include "progress_watch.h"
#include "test_provisioning.h"

namespace systest {

namespace {

static_assert(std::is_trivially_copyable_v<kelo_t>, "an event keeps the MAC record as a plain copy");

// The run of this process, for onEvent and the first job, which the
// firmware calls without context.
struct Current {
    const Scenario* scenario = nullptr;
    sim::Mcu* mcu = nullptr;
    sim::Gateway* gateway = nullptr;
    std::vector<Event>* events = nullptr;
};
Current g_run;
osjob_t g_startJob;

void startJob(osjob_t*)
{
    if (g_run.scenario->start) {
        g_run.scenario->start();
        return;
    }
    KELO_reset();
    KELO_startJoining();
}

sim::Provisioning device_provisioning()
{
    return {provisioning::ART_EUI, provisioning::DEV_EUI, provisioning::ROOT_KEY};
}

// The board's time base as radio_fixture.h finds it: the first cycle of a
// new TIM4 count and the tick the firmware shows there.
void find_tick_edge(sim::Mcu& mcu, RunResult& r)
{
    const auto counter = [] { return static_cast<uint16_t>(uint32_t(TIM4->CNT)); };
    const uint16_t start = counter();
    while (counter() == start) {
        mcu.clock.advance_by(1);
    }
    r.edge_cycle = mcu.clock.now();
    r.edge_tick = hal_ticks();
}

std::string seconds(sim::cycles_t c)
{
    return std::to_string(double(c) / double(sim::CPU_HZ)) + " s";
}

// The run loop until the stop; what ended it otherwise ("" when nothing).
std::string run_loop(const sim::ProgressWatch& watch)
{
    try {
        os_runloop();
    } catch (const sim::Stop&) {
        if (watch.parked()) {
            return "the firmware stopped for good with interrupts masked (fatal stop); last register access "
                   "seen by " + seconds(watch.last_progress());
        }
        return "";
    } catch (const std::exception& e) {
        return std::string("exception out of the run loop: ") + e.what();
    } catch (...) {
        return "unknown exception out of the run loop";
    }
    return "the run loop returned";
}

void run_world(const Scenario& s, RunResult& r)
{
    test::VectorTable vectors{};
    sim::Mcu mcu;
    // The first rule of the simulated chips the firmware breaks ends the run
    // with the rule as its error.
    mcu.violations.stop_at_first(true);
    test::bring_up_board(mcu, vectors);
    // The radio's DIO0 (PA3) and DIO1/DIO2 (PB10/PB11) lines.
    vectors[sim::EXC_IRQ0 + EXTI3_IRQn] = EXTI3_IRQHandler;
    vectors[sim::EXC_IRQ0 + EXTI15_10_IRQn] = EXTI15_10_IRQHandler;
    // Millisecond ticks inside a sleep run without ending it: hours of
    // simulated time stay fast.
    mcu.cpu.set_systick_mode(sim::SysTickMode::batched);

    sim::Air air{mcu.clock};
    sim::Sx1276 radio{mcu, air, s.radio_seed};
    sim::Gateway gateway{air, device_provisioning(), s.join, s.gateway};
    for (const sim::DownlinkRequest& d : s.downlinks) {
        gateway.queue_downlink(d);
    }
    r.device_node = radio.node();
    r.gateway_node = gateway.node();
    g_run = {&s, &mcu, &gateway, &r.events};

    // Bounds a start-up that never finishes; the run's own time is counted
    // from the tick edge below.
    mcu.clock.stop_at(mcu.clock.now() + s.duration);
    os_init();
    os_setCallback(&g_startJob, startJob);
    find_tick_edge(mcu, r);
    const sim::ProgressWatch watch{mcu};
    mcu.clock.stop_at(mcu.clock.now() + s.duration);
    r.error = run_loop(watch);
    g_run = {};

    r.air.assign(air.log().begin(), air.log().end());
    r.receptions = radio.receptions();
    r.join_requests = gateway.join_requests();
    r.accepts = gateway.accepts();
    r.data_frames = gateway.data_frames();
    r.uplinks = gateway.uplinks();
    r.downlinks = gateway.downlinks();
}

} // namespace

RunResult simulate(const Scenario& s)
{
    RunResult r;
    try {
        run_world(s, r);
    } catch (const sim::Stop&) {
        r.error = "the run's time was up before the firmware had started";
    } catch (const std::exception& e) {
        r.error = std::string("exception while setting up the run: ") + e.what();
    } catch (...) {
        r.error = "unknown exception while setting up the run";
    }
    return r;
}

} // namespace systest

// The application's event hook: each event is kept with the time and the
// MAC record, then the scenario reacts to it.
DECL_ON_KELO_EVENT
{
    using systest::g_run;
    if (g_run.events == nullptr) {
        return;
    }
    systest::Event event{};
    event.ev = e;
    event.at = g_run.mcu->clock.now();
    event.tick = os_getTime();
    std::memcpy(&event.kelo, &KELO, sizeof KELO);
    g_run.events->push_back(event);
    // The scenario's reaction may call into the engine, which may report
    // again from inside: it gets its own copy, not a reference into the log.
    if (g_run.scenario->on_event) {
        g_run.scenario->on_event(event);
    }
    if (g_run.scenario->network) {
        g_run.scenario->network(event, *g_run.gateway);
    }
}
