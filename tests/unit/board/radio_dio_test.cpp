// The radio's three DIO lines as the chip raises them: the SX1276 drives
// its pin (DIO0 PA3, DIO1 PB10, DIO2 PB11), the port's edge detector pends
// the EXTI line, and the core takes the interrupt through the firmware's
// own vector table, the one the image starts with: EXTI3 for DIO0, the
// shared EXTI15_10 for DIO1 and DIO2. The radio's handler then shows in
// what it leaves behind, at the tick of the edge: the event recorded for
// the engine, the chip asleep, the engine's job run once.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "radio_fixture.h"
#include "vectors.h"

namespace {

using namespace sim::sx1276;
using test::TICK;

static_assert(VECTOR_COUNT == sim::EXCEPTIONS, "the firmware's table covers every exception of the core");

// A quarter of a millisecond: what the handler's SPI exchanges with the
// chip take (some ten register accesses at 1.125 MHz), with room to spare.
constexpr ostime_t HANDLER_TICKS = 8;

// A rising edge on one of the radio's lines.
struct Edge {
    int port;  // 0 A, 1 B
    int pin;
    sim::cycles_t at;
};

class RadioDio : public test::RadioFixture {
protected:
    RadioDio()
    {
        mcu.cpu.set_vectors(vectors_.data(), vectors_.size());
        for (sim::GpioPort* port : {&mcu.gpioa, &mcu.gpiob}) {
            listeners_.push_back({port, port->on_change([this, port](int pin, bool level) {
                                      if (level && isDio(port->index(), pin)) {
                                          edges_.push_back({port->index(), pin, mcu.clock.now()});
                                      }
                                  })});
        }
        KELO.dataLen = 99;
        KELO.txend = 0;
    }

    ~RadioDio() override
    {
        // A line whose vector no longer clears it would interrupt the
        // teardown for ever: both are switched off at the core itself, as a
        // register access would already let the next one in.
        mcu.cpu.set_enabled(EXTI3_IRQn, false);
        mcu.cpu.set_enabled(EXTI15_10_IRQn, false);
        for (const auto& [port, id] : listeners_) {
            port->remove_listener(id);
        }
    }

    static bool isDio(int port, int pin)
    {
        return (port == 0 && pin == sim::Sx1276::PIN_DIO0) ||
               (port == 1 && (pin == sim::Sx1276::PIN_DIO1 || pin == sim::Sx1276::PIN_DIO2));
    }

    std::vector<Edge> edges_;

private:
    // The handlers by exception number, as the image's vector table has
    // them: a line routed to the wrong slot lands in the default handler,
    // which parks the core.
    const std::array<Vector, VECTOR_COUNT> vectors_ = handler_table();
    std::vector<std::pair<sim::GpioPort*, int>> listeners_;
};

struct DioCase {
    const char* name;
    int port;
    int pin;
    rps_t rps;
    u1_t mode;   // os_radio's request
    u1_t rxsyms;
};

void PrintTo(const DioCase& c, std::ostream* os)
{
    *os << c.name;
}

class RadioDioLine : public RadioDio, public ::testing::WithParamInterface<DioCase> {};

TEST_P(RadioDioLine, ReachesTheRadioHandlerThroughItsVector)
{
    const DioCase& c = GetParam();
    KELO.freq = test::RX_FREQ;
    KELO.txpow = 14;
    KELO.rps = c.rps;
    KELO.rxsyms = c.rxsyms;
    KELO.rxtime = os_getTime() + 100;
    KELO.frame[0] = 0x40;
    os_radio(c.mode);
    ASSERT_NE(chip->mode(), MODE_SLEEP);
    runFor(sim::ms_to_cycles(200));

    ASSERT_EQ(edges_.size(), 1u) << "one line rose";
    EXPECT_EQ(edges_[0].port, c.port);
    EXPECT_EQ(edges_[0].pin, c.pin);
    EXPECT_EQ(test::g_jobRuns.count, 1) << "the handler queued the engine's job";
    // Right after the edge: the handler's own exchanges with the chip take
    // a few ticks of SPI traffic before the job can run.
    const ostime_t late = ostime_t(u4_t(test::g_jobRuns.at) - tickAt(edges_[0].at));
    EXPECT_GE(late, 0);
    EXPECT_LE(late, HANDLER_TICKS);
    EXPECT_EQ(chip->mode(), MODE_SLEEP) << "the handler put the chip to sleep";
    EXPECT_EQ(mcu.exti.pending(), 0u) << "the line's pending bit cleared";
    if (c.mode == RADIO_TX) {
        EXPECT_EQ(u4_t(KELO.txend), tickAt(air.log().back().end) - 1) << "the end of the transmission recorded";
    } else {
        EXPECT_EQ(KELO.dataLen, 0) << "nothing received recorded";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RadioDioLine,
    ::testing::Values(
        // LoRa transmission done: DIO0.
        DioCase{"Dio0TxDone", 0, sim::Sx1276::PIN_DIO0, MAKERPS(SF7, BW125, CR_4_5, 0, 0), RADIO_TX, 0},
        // LoRa single reception timed out after 5 symbols: DIO1.
        DioCase{"Dio1RxTimeout", 1, sim::Sx1276::PIN_DIO1, MAKERPS(SF7, BW125, CR_4_5, 1, 0), RADIO_RX, 5},
        // FSK reception without a preamble until its time-out: DIO2.
        DioCase{"Dio2FskTimeout", 1, sim::Sx1276::PIN_DIO2, MAKERPS(FSK, BW125, CR_4_5, 1, 0), RADIO_RX, 8}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
