// What every harness stands on: one simulated board per process, brought
// up as main brings it up (clocks, pins, TIM4, SPI1), with the SX1276 on
// SPI1 and the air around it, and the scheduler, board port and radio
// driver started by os_init. Bringing a board up takes the simulated
// milliseconds of the radio's reset, far longer than a run; so each input
// gets a Run instead: the MAC engine reset (KELO_reset), nothing queued, no
// events seen, and for the harnesses that drive the radio a new chip (and
// air) at its power-on state. What goes on from one input to the next is
// the simulated clock and the radio driver's random pool.
//
// A failure aborts the run with a message: libFuzzer then keeps the input.
// The firmware's fatal stop (hal_failed) is one too: the harnesses link it
// wrapped, so that it fails at once instead of parking the simulated core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "air.h"
#include "board_bringup.h"
#include "kelo.h"
#include "sx1276.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

class Board {
public:
    // The process's board, brought up by the first call.
    static Board& instance();

    // The scheduler's run loop for `ms` of simulated time.
    void runFor(uint32_t ms);
    // A new chip at its power-on state on a new air, asleep as the driver
    // leaves it.
    void freshRadio();

    sim::Mcu mcu;
    std::optional<sim::Air> air;
    std::optional<sim::Sx1276> chip;

private:
    Board();
    test::VectorTable vectors_{};
};

// One input's run on the board (see above); at its end the engine's job is
// taken off the queues.
class Run {
public:
    explicit Run(bool freshRadio);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    Board& board;
};

// Runs `body`, turning an exception out of the simulation (a core parked or
// asleep for good, a model refusing what it was told) into a failure.
void guarded(const std::function<void()>& body);

[[noreturn]] void fail(const char* what);
inline void check(bool ok, const char* what)
{
    if (!ok) {
        fail(what);
    }
}

// Events the engine reported since the board was made; `onEvent`, when
// set, runs after each is recorded (cleared with the board).
extern std::vector<ev_t> g_events;
extern std::function<void(ev_t)> g_onEvent;

// Firmware state outside the MAC record that no MAC operation may change:
// the library handles of TIM4, USART1 and I2C1 and the core clock. Copied
// at construction, compared by check().
class OtherState {
public:
    OtherState();
    void check() const;

private:
    Bytes copy_;
};

// The record with the named byte ranges of it blanked, for comparing two
// states up to the fields an operation may write.
struct Range {
    std::size_t offset;
    std::size_t size;
};
#define KELO_FIELD(f) (fuzz::Range{offsetof(kelo_t, f), sizeof(kelo_t::f)})
Bytes recordWithout(const kelo_t& k, std::initializer_list<Range> skip);

}  // namespace fuzz
