// The board with its SX1276 on SPI1 and the air around it. The radio's DIO
// interrupts reach the board's own EXTI handlers, the MAC record starts
// cleared with a job that counts its runs, and the driver is started as
// os_init starts it (the MAC engine is not part of these tests).
#pragma once

#include <cstring>
#include <optional>
#include <vector>

#include "air.h"
#include "board_fixture.h"
#include "gateway.h"
#include "kelo.h"
#include "sx1276.h"

namespace test {

inline constexpr sim::cycles_t TICK = 2250;  // one TIM4 count at 72 MHz
inline constexpr uint32_t RX_FREQ = 869525000;

// The engine's job, as the driver hands it back.
struct JobRuns {
    int count;
    ostime_t at;
};
inline JobRuns g_jobRuns;

inline void countJobRun(osjob_t*)
{
    g_jobRuns.count++;
    g_jobRuns.at = os_getTime();
}

class RadioFixture : public BoardFixture {
protected:
    explicit RadioFixture(bool withChip = true)
    {
        set_handler(EXTI3_IRQn, EXTI3_IRQHandler);
        set_handler(EXTI15_10_IRQn, EXTI15_10_IRQHandler);
        std::memset(&KELO, 0, sizeof KELO);
        KELO.osjob.func = countJobRun;
        g_jobRuns = {};
        if (withChip) {
            chip.emplace(mcu, air, 7);
            gateway = air.attach(nullptr);
            radio_init();
        }
        findTickEdge();
    }

    ~RadioFixture() override
    {
        // The record outlives the board: its job must not stay queued.
        os_clearCallback(&KELO.osjob);
        // The driver keeps to what the chip allows: documented addresses,
        // nothing before the chip is ready after its reset.
        for (const sim::Violation& v : mcu.violations.kept()) {
            EXPECT_NE(v.model, "SX1276") << sim::describe(v);
        }
    }

    // The tick that the board's time base shows at cycle `c` (not before
    // the fixture was set up), and the first cycle of tick `t`.
    u4_t tickAt(sim::cycles_t c) const { return edgeTick_ + u4_t((c - edge_) / TICK); }
    sim::cycles_t cycleAt(ostime_t t) const { return edge_ + sim::cycles_t(u4_t(t) - edgeTick_) * TICK; }

    // The run loop for `length` of simulated time: the job runs when the
    // driver queues it. The run ends inside the loop, possibly with the lock
    // held: once per board.
    void runFor(sim::cycles_t length)
    {
        mcu.clock.stop_at(mcu.clock.now() + length);
        EXPECT_THROW(os_runloop(), sim::Stop);
        mcu.clock.stop_at(sim::NEVER);
    }

    // `call` ends in the fatal stop: the board is parked until the end of
    // the run. Returns the SPI bytes exchanged on the way.
    template <typename Call>
    uint64_t expectFatalStop(Call call)
    {
        const uint64_t before = mcu.spi1.bytes();
        mcu.clock.stop_at(mcu.clock.now() + sim::ms_to_cycles(50));
        EXPECT_THROW(call(), sim::Stop);
        EXPECT_EQ(__get_PRIMASK(), 1u) << "parked with the lock held";
        return mcu.spi1.bytes() - before;
    }

    uint8_t reg(uint8_t addr) const { return chip->peek(addr); }

    // A frame from the gateway starting at `start`, as a downlink is sent:
    // inverted I/Q, no payload CRC.
    sim::Transmission loraDownlink(int sf, int bwHz, sim::cycles_t start, std::vector<uint8_t> payload) const
    {
        sim::Transmission t = sim::downlink_frame(RX_FREQ, sf, start, 14.0, payload, bwHz);
        t.source = gateway;
        return t;
    }

    sim::Transmission fskDownlink(sim::cycles_t start, std::vector<uint8_t> payload) const
    {
        sim::Transmission t;
        t.source = gateway;
        t.start = start;
        t.freq_hz = RX_FREQ;
        t.lora = false;
        t.payload = std::move(payload);
        return t;
    }

    sim::Air air{mcu.clock};
    std::optional<sim::Sx1276> chip;
    int gateway = -1;

private:
    void findTickEdge()
    {
        const uint16_t start = counter();
        while (counter() == start) {
            mcu.clock.advance_by(1);
        }
        edge_ = mcu.clock.now();
        edgeTick_ = hal_ticks();
    }

    sim::cycles_t edge_ = 0;
    u4_t edgeTick_ = 0;
};

} // namespace test
