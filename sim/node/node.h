// The whole device in the simulator: the simulated board with the SX1276 on
// SPI1, the SSD1306 on I2C1 and the console on USART1, the air around it and
// a LoRaWAN network behind a gateway, running the firmware's own main. The
// network is provisioned from the same generated header as the firmware.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clock.h"
#include "core_fault.h"
#include "cpu.h"
#include "gateway.h"
#include "join_server.h"

// The firmware's main, renamed on the host build (it never returns).
int firmware_main();

namespace sim {

class Mcu;
class Air;
class EmulatedCore;
class Sx1276;
class Ssd1306;

// Which network the node talks to.
struct NodeConfig {
    // Every random thing in the run (radio noise, network nonces, loss); it
    // overrides the seeds of `gateway` and `join`.
    uint64_t seed = 1;
    GatewayScenario gateway{};         // join window, faults, ack_confirmed, uplink loss etc.
    JoinServerConfig join{};           // NetID, DevAddr, RX settings; provisioning comes from the build settings
    // Between the device and the gateway, both ways; none: the air's default.
    std::optional<double> path_loss_db;
    SysTickMode systick = SysTickMode::batched;
    uint8_t radio_version = 0x12;      // what the SX1276 model's RegVersion reads (tests put a wrong one)
    // What the core runs instead of the firmware's main, for tests that
    // drive parts of the application themselves; empty: firmware_main.
    std::function<void()> boot;
    // The first rule violation of the simulated chips ends the run
    // (sim::RuleBroken out of run()); off, they are only recorded
    // (mcu().violations).
    bool strict = true;
    // The flashable image (pelago-f303.elf) to run on the emulated core
    // instead of the host-compiled firmware; empty: the native back end.
    std::string image;
};

// FirmwareStopped: parked for good with the interrupt lock held.
// Faulted: the emulated core hit a fault (Node::fault says which).
enum class RunEnd { TimeUp, FirmwareStopped, Faulted };

class Node {
public:
    explicit Node(const NodeConfig& config);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Boots the firmware's main on the board and runs it for `duration` of
    // simulated time. Should main return, the core idles with interrupts
    // served until the time is up, as on the chip. Native: once per
    // process, since firmware globals are not set back (a second call
    // throws std::logic_error). Emulated: the image boots from reset in the
    // core's own memory, once per node.
    RunEnd run(cycles_t duration);

    // The emulated core running the image; nullptr on the native back end.
    EmulatedCore* core();
    // What ended a Faulted run.
    const std::optional<FaultReport>& fault() const { return fault_; }

    Mcu& mcu();
    Air& air();
    Sx1276& radio();
    Ssd1306& display();
    Gateway& gateway();
    int device_node() const;
    int gateway_node() const;

    // Every byte the console's far end (115 200 baud 8N1 on PA9) received
    // so far: garbled when the USART or its pin is set wrong.
    const std::string& console() const;
    // Each byte at the end of its stop bit, as the far end receives it.
    void on_console(std::function<void(uint8_t byte, cycles_t at)> sink);
    // After each visible change of the panel.
    void on_display(std::function<void(cycles_t at)> changed);
    bool led() const;                     // PC13 level now
    uint64_t wakeups() const;             // CPU wake-ups so far (SysTick batches counted)

private:
    [[noreturn]] void boot_native();

    struct World;
    std::unique_ptr<World> world_;
    std::function<void()> boot_;
    bool ran_ = false;
    std::optional<FaultReport> fault_;
};

}  // namespace sim
