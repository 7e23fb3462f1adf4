// The node: the board, its chips, the air and the network, wired as on the
// real device, with the firmware's own handlers in the vector table.
#include "node.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "air.h"
#include "console_receiver.h"
#include "devices/ssd1306.h"
#include "emulated_core.h"
#include "main.h"
#include "mcu.h"
#include "pelago_provisioning.h"
#include "progress_watch.h"
#include "stm32f3xx_it.h"
#include "sx1276.h"

namespace sim {

namespace {

// The device as the network knows it: the firmware's own build settings.
Provisioning provisioning()
{
    Provisioning p;
    std::copy(std::begin(APPEUI), std::end(APPEUI), p.app_eui.begin());
    std::copy(std::begin(DEVEUI), std::end(DEVEUI), p.dev_eui.begin());
    std::copy(std::begin(DEVKEY), std::end(DEVKEY), p.app_key.begin());
    return p;
}

// One seed for the run, spread over the generators so that they do not
// draw the same numbers (splitmix64 steps).
uint64_t derive(uint64_t seed, uint64_t stream)
{
    uint64_t z = seed + stream * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

GatewayScenario seeded(GatewayScenario g, uint64_t seed)
{
    g.seed = derive(seed, 2);
    return g;
}

JoinServerConfig seeded(JoinServerConfig j, uint64_t seed)
{
    j.seed = static_cast<uint32_t>(derive(seed, 3));
    return j;
}

constexpr int LED_PIN = 13;  // PC13

bool g_booted = false;

}  // namespace

struct Node::World {
    explicit World(const NodeConfig& c)
        : air(mcu.clock),
          radio(mcu, air, derive(c.seed, 1)),
          display(mcu),
          console(mcu),
          gateway(air, provisioning(), seeded(c.join, c.seed), seeded(c.gateway, c.seed))
    {
        // The vectors the board uses; every other entry stays empty.
        vectors.fill(nullptr);
        vectors[EXC_SYSTICK] = SysTick_Handler;
        vectors[EXC_IRQ0 + TIM4_IRQn] = TIM4_IRQHandler;
        vectors[EXC_IRQ0 + EXTI3_IRQn] = EXTI3_IRQHandler;
        vectors[EXC_IRQ0 + EXTI15_10_IRQn] = EXTI15_10_IRQHandler;
        if (c.path_loss_db) {
            air.set_path_loss(radio.node(), gateway.node(), *c.path_loss_db);
        }
        mcu.cpu.set_vectors(vectors.data(), vectors.size());
        mcu.cpu.set_systick_mode(c.systick);
        mcu.violations.stop_at_first(c.strict);
        radio.set_version(c.radio_version);
        mcu.i2c1.attach(Ssd1306::ADDRESS, &display);
        if (!c.image.empty()) {
            if (c.boot) {
                throw std::logic_error("a boot function runs host code: it has no place on the emulated core");
            }
            image = ElfImage::load(c.image);
            core = std::make_unique<EmulatedCore>(mcu, *image);
        }
    }

    ~World() { mcu.i2c1.attach(Ssd1306::ADDRESS, nullptr); }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    Mcu mcu;
    std::array<Vector, EXCEPTIONS> vectors{};
    Air air;
    Sx1276 radio;
    Ssd1306 display;
    // The console's far end: a 115 200 baud 8N1 receiver on PA9.
    ConsoleReceiver console;
    Gateway gateway;
    // The image and the core running it, when the node runs the image.
    std::optional<ElfImage> image;
    std::unique_ptr<EmulatedCore> core;
};

Node::Node(const NodeConfig& config) : world_(std::make_unique<World>(config)), boot_(config.boot)
{
}

Node::~Node() = default;

void Node::boot_native()
{
    if (g_booted) {
        throw std::logic_error("the firmware boots once per process: its globals are not set back");
    }
    g_booted = true;
    if (boot_) {
        boot_();
    } else {
        firmware_main();
    }
    // Back from main: the start-up code loops for good, and interrupts
    // are still served.
    for (;;) {
        world_->mcu.cpu.wait_for_interrupt();
    }
}

RunEnd Node::run(cycles_t duration)
{
    if (ran_) {
        throw std::logic_error("a node runs once: make a new one for the next run");
    }
    ran_ = true;
    Mcu& mcu = world_->mcu;
    EmulatedCore* emulated = world_->core.get();
    const ProgressWatch watch{mcu};
    mcu.clock.stop_at(mcu.clock.now() + duration);
    try {
        try {
            if (emulated != nullptr) {
                emulated->run();
            } else {
                boot_native();
            }
        } catch (const Stop&) {
        }
        if (emulated != nullptr) {
            emulated->check_stack_at_end();
        }
    } catch (const CoreFault& f) {
        fault_ = f.report;
        return RunEnd::Faulted;
    }
    return watch.parked() ? RunEnd::FirmwareStopped : RunEnd::TimeUp;
}

EmulatedCore* Node::core()
{
    return world_->core.get();
}

Mcu& Node::mcu() { return world_->mcu; }
Air& Node::air() { return world_->air; }
Sx1276& Node::radio() { return world_->radio; }
Ssd1306& Node::display() { return world_->display; }
Gateway& Node::gateway() { return world_->gateway; }
int Node::device_node() const { return world_->radio.node(); }
int Node::gateway_node() const { return world_->gateway.node(); }

const std::string& Node::console() const
{
    return world_->console.text();
}

void Node::on_console(std::function<void(uint8_t byte, cycles_t at)> sink)
{
    world_->console.on_byte(std::move(sink));
}

void Node::on_display(std::function<void(cycles_t at)> changed)
{
    world_->display.on_change(std::move(changed));
}

bool Node::led() const
{
    return world_->mcu.gpioc.level(LED_PIN);
}

uint64_t Node::wakeups() const
{
    return world_->mcu.cpu.wakeups();
}

}  // namespace sim
