#include "image_run.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "air.h"
#include "devices/ssd1306.h"
#include "kelo.h"
#include "mcu.h"
#include "screens.h"
#include "stm32f303xc.h"

namespace imagetest {

namespace {

// The accesses that tell the tests when TIM4 started and when the chip
// entered receive (the MAC record's times are read then, from the core's
// RAM: their offsets are the same in both builds).
void watch_bus(sim::Node& node, ImageRun& r)
{
    sim::EmulatedCore& core = *node.core();
    const uint32_t kelo = core.image().symbol("KELO").value();
    auto seen = std::make_shared<std::size_t>(0);
    node.mcu().bus.set_observer([&node, &r, &core, kelo, seen](const sim::Bus::Access& a) {
        if (r.tim4_started == 0 && a.write && a.address == TIM4_BASE + offsetof(TIM_TypeDef, CR1) &&
            (a.value & TIM_CR1_CEN) != 0) {
            r.tim4_started = node.mcu().clock.now();
        }
        const auto& rx = node.radio().receptions();
        if (rx.size() > *seen) {
            *seen = rx.size();
            if (rx.back().single) {
                r.windows.push_back({rx.back(), core.word(kelo + offsetof(kelo_t, txend)),
                                     core.word(kelo + offsetof(kelo_t, rxtime))});
            }
        }
    });
}

void watch_console(sim::Node& node, ImageRun& r)
{
    auto line = std::make_shared<std::string>();
    node.on_console([&r, line](uint8_t byte, sim::cycles_t at) {
        if (byte == '\n') {
            if (!line->empty() && line->back() == '\r') {
                line->pop_back();
            }
            r.lines.emplace_back(at, *line);
            line->clear();
            return;
        }
        *line += static_cast<char>(byte);
    });
}

void watch_display(sim::Node& node, ImageRun& r)
{
    auto screens = std::make_shared<std::vector<devtest::Screen>>(devtest::device_screens());
    node.on_display([&node, &r, screens](sim::cycles_t) {
        const std::string name = devtest::recognise(devtest::snapshot(node.display()), *screens);
        if (!name.empty() && (r.screens.empty() || r.screens.back() != name)) {
            r.screens.push_back(name);
        }
    });
}

// The receptions as they ended, in place of the records taken as they began.
void finish_windows(sim::Node& node, ImageRun& r)
{
    for (WindowOpened& w : r.windows) {
        for (const sim::Sx1276::RxRecord& rx : node.radio().receptions()) {
            if (rx.start == w.rx.start) {
                w.rx = rx;
            }
        }
    }
}

}  // namespace

std::vector<sim::Transmission> ImageRun::device_frames() const
{
    std::vector<sim::Transmission> out;
    for (const sim::Transmission& t : frames) {
        if (t.source == device_node) {
            out.push_back(t);
        }
    }
    return out;
}

ImageRun run_image(const sim::NodeConfig& config, sim::cycles_t duration,
                   const std::function<void(sim::EmulatedCore&)>& patch)
{
    ImageRun r;
    sim::Node node(config);
    if (node.core() == nullptr) {
        throw std::logic_error("run_image needs a node with an image");
    }
    if (patch) {
        patch(*node.core());
    }
    watch_bus(node, r);
    watch_console(node, r);
    watch_display(node, r);
    r.end = node.run(duration);
    r.fault = node.fault();
    r.console = node.console();
    r.led = node.led();
    r.device_node = node.device_node();
    r.frames.assign(node.air().log().begin(), node.air().log().end());
    r.uplinks = node.gateway().uplinks();
    r.data_frames = node.gateway().data_frames();
    finish_windows(node, r);
    r.figures = node.core()->figures();
    return r;
}

void patch_code(sim::EmulatedCore& core, uint32_t address, const std::vector<uint16_t>& halfwords)
{
    uint8_t* at = core.memory(address, static_cast<uint32_t>(2 * halfwords.size()));
    if (at == nullptr) {
        throw std::logic_error("no code to patch there");
    }
    for (const uint16_t h : halfwords) {
        *at++ = static_cast<uint8_t>(h);
        *at++ = static_cast<uint8_t>(h >> 8);
    }
}

}  // namespace imagetest
