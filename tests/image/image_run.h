// A run of the flashable image on the emulated core, next to the default
// network, with what the tests of the image look at: the console and the
// display, the air, what the network accepted, each receive window with the
// instants the firmware planned for it, and the core's figures.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulated_core.h"
#include "node.h"
#include "sx1276.h"

namespace imagetest {

// One board tick (a TIM4 count at 32 000 Hz) in 72 MHz cycles.
inline constexpr sim::cycles_t CYCLES_PER_TICK = 2250;

// A single reception the radio driver opened, and the MAC record's times
// (board ticks) when the chip entered receive.
struct WindowOpened {
    sim::Sx1276::RxRecord rx;
    uint32_t txend;   // end of the uplink before it
    uint32_t rxtime;  // the instant the window was planned for
};

struct ImageRun {
    sim::RunEnd end = sim::RunEnd::TimeUp;
    std::optional<sim::FaultReport> fault;
    std::string console;
    std::vector<std::pair<sim::cycles_t, std::string>> lines;  // console lines, at their last byte
    std::vector<std::string> screens;                          // the screens recognised, in order
    bool led = false;
    int device_node = -1;
    std::vector<sim::Transmission> frames;  // the air's log
    std::vector<sim::Uplink> uplinks;       // accepted by the network, decrypted
    std::vector<sim::DataFrameSeen> data_frames;
    std::vector<WindowOpened> windows;
    sim::cycles_t tim4_started = 0;         // TIM4 began counting from 0 here
    sim::CoreFigures figures;

    // The board tick shown at cycle `c`, and the first cycle of tick `t`
    // (the firmware's time base counts TIM4 from its start).
    uint32_t tick_at(sim::cycles_t c) const { return static_cast<uint32_t>((c - tim4_started) / CYCLES_PER_TICK); }
    sim::cycles_t cycle_of_tick(uint32_t t) const { return tim4_started + t * CYCLES_PER_TICK; }
    std::vector<sim::Transmission> device_frames() const;
};

// Runs `config` (its image set) for `duration`; `patch` may change the
// loaded image first.
ImageRun run_image(const sim::NodeConfig& config, sim::cycles_t duration,
                   const std::function<void(sim::EmulatedCore&)>& patch = {});

// Thumb halfwords written over the code at `address` of the loaded image.
void patch_code(sim::EmulatedCore& core, uint32_t address, const std::vector<uint16_t>& halfwords);

}  // namespace imagetest
