// The harnesses' board, application hooks and checks (fuzz_board.h).
#include "fuzz_board.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "pelago_provisioning.h"
#include "stm32f3xx_it.h"

namespace fuzz {

namespace {

// Any seed does: it only needs to be the same for every input.
constexpr uint64_t RADIO_SEED = 7;

}  // namespace

std::vector<ev_t> g_events;
std::function<void(ev_t)> g_onEvent;

Board& Board::instance()
{
    static Board board;
    return board;
}

Board::Board()
{
    test::bring_up_board(mcu, vectors_);
    // The radio's DIO lines reach the board's own EXTI handlers.
    vectors_[sim::EXC_IRQ0 + EXTI3_IRQn] = EXTI3_IRQHandler;
    vectors_[sim::EXC_IRQ0 + EXTI15_10_IRQn] = EXTI15_10_IRQHandler;
    NVIC_EnableIRQ(EXTI3_IRQn);
    NVIC_EnableIRQ(EXTI15_10_IRQn);
    air.emplace(mcu.clock);
    chip.emplace(mcu, *air, RADIO_SEED);
    os_init();
    // Without the 1 kHz tick, which nothing after the bring-up needs, a
    // sleeping core skips straight to the next event: long runs stay cheap.
    SysTick->CTRL = 0;
}

void Board::freshRadio()
{
    chip.reset();
    air.reset();
    air.emplace(mcu.clock);
    chip.emplace(mcu, *air, RADIO_SEED);
    os_radio(RADIO_RST);
}

Run::Run(bool freshRadio) : board(Board::instance())
{
    g_events.clear();
    g_onEvent = nullptr;
    if (freshRadio) {
        board.freshRadio();
    }
    KELO_reset();
}

Run::~Run()
{
    // The record outlives the run: its job must not stay queued. Walking
    // the queues also checks that they are still whole.
    os_clearCallback(&KELO.osjob);
    g_onEvent = nullptr;
}

namespace {

// Ends a run at its time, but only between two SPI transfers: a transfer
// cut off would leave the library's SPI handle locked and the chip
// selected for the next input on the same board.
class RunEnd : public sim::TimedSource {
public:
    struct Reached {};

    RunEnd(sim::Mcu& mcu, sim::cycles_t at) : mcu_(mcu)
    {
        mcu_.clock.add(*this);
        mcu_.clock.schedule(*this, at);
    }
    ~RunEnd() override { mcu_.clock.remove(*this); }
    RunEnd(const RunEnd&) = delete;
    RunEnd& operator=(const RunEnd&) = delete;

    void on_event(sim::cycles_t now) override
    {
        const bool between = hspi1.State == HAL_SPI_STATE_READY &&
                             hspi1.Lock == HAL_UNLOCKED && mcu_.gpioa.level(sim::Sx1276::PIN_NSS);
        if (!between) {
            mcu_.clock.schedule(*this, now + SPI_RETRY);
            return;
        }
        throw Reached{};
    }

private:
    // About one SPI byte at the board's rate.
    static constexpr sim::cycles_t SPI_RETRY = 512;
    sim::Mcu& mcu_;
};

}  // namespace

void Board::runFor(uint32_t ms)
{
    const RunEnd end(mcu, mcu.clock.now() + sim::ms_to_cycles(ms));
    try {
        os_runloop();
    } catch (const RunEnd::Reached&) {
    }
    // The run may end inside the loop or a job with the lock held.
    while (__get_PRIMASK() != 0) {
        hal_enableIRQs();
    }
}

void guarded(const std::function<void()>& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz: the simulation stopped: %s\n", e.what());
        std::abort();
    } catch (const sim::Stop&) {
        fail("the simulation stopped at a stop time the harness did not set");
    }
}

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz: check failed: %s\n", what);
    std::abort();
}

namespace {

template <typename T>
void append(Bytes& out, const T& object)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&object);
    out.insert(out.end(), p, p + sizeof object);
}

Bytes otherStateNow()
{
    Bytes b;
    append(b, htim4);
    append(b, huart1);
    append(b, hi2c1);
    append(b, SystemCoreClock);
    return b;
}

}  // namespace

OtherState::OtherState() : copy_(otherStateNow()) {}

void OtherState::check() const
{
    fuzz::check(otherStateNow() == copy_, "firmware state outside the MAC record changed");
}

Bytes recordWithout(const kelo_t& k, std::initializer_list<Range> skip)
{
    Bytes b(reinterpret_cast<const uint8_t*>(&k), reinterpret_cast<const uint8_t*>(&k) + sizeof k);
    for (const Range& r : skip) {
        std::memset(b.data() + r.offset, 0, r.size);
    }
    return b;
}

}  // namespace fuzz

// The firmware's fatal stop (hal_failed, linked wrapped): a broken
// assertion or a radio the driver gives up on. Parked, the simulated core
// would only wait for the end of a run; any stop is a failure here.
extern "C" [[noreturn]] void __wrap__Z10hal_failedv()
{
    fuzz::fail("the firmware stopped for good (hal_failed)");
}

// The application's hooks: events are recorded, the identity and root key
// are the build's provisioning.
void onEvent(ev_t e)
{
    fuzz::g_events.push_back(e);
    if (fuzz::g_onEvent) {
        fuzz::g_onEvent(e);
    }
}

void os_getArtEui(xref2u1_t buf) { std::memcpy(buf, APPEUI, sizeof APPEUI); }
void os_getDevEui(xref2u1_t buf) { std::memcpy(buf, DEVEUI, sizeof DEVEUI); }
void os_getDevKey(xref2u1_t buf) { std::memcpy(buf, DEVKEY, sizeof DEVKEY); }
