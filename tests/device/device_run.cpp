/*
 * Attaches watchers that turn console bytes, panel updates and LED changes into timed facts while
 * the node runs, runs it for the given time, then adds what the run left behind: how it ended, any
 * fault, the accepted uplinks, the first reception's end and the whole console text. The watchers
 * hold `facts` by reference, so it must outlive the run.
 */
#include "device_run.h"

#include "hex_text.h"
#include "mcu.h"
#include "screens.h"
#include "devices/ssd1306.h"
#include "sx1276.h"

namespace devtest {

namespace {

constexpr int LED_PIN = 13;  // PC13

void watch_console(sim::Node& node, std::vector<Fact>& facts)
{
    // The partial line sits behind a shared pointer so the callback copy held by the node keeps it
    // between bytes; a carriage return before the line feed is dropped, so "ok\r\n" records "ok".
    auto line = std::make_shared<std::string>();
    node.on_console([&facts, line](uint8_t byte, sim::cycles_t at) {
        if (byte == '\n') {
            if (!line->empty() && line->back() == '\r') {
                line->pop_back();
            }
            facts.push_back({"line", at, *line});
            line->clear();
            return;
        }
        *line += static_cast<char>(byte);
    });
}

void watch_screens(sim::Node& node, std::vector<Fact>& facts)
{
    auto screens = std::make_shared<std::vector<Screen>>(device_screens());
    auto last = std::make_shared<std::string>();
    node.on_display([&node, &facts, screens, last](sim::cycles_t at) {
        std::string name = recognise(snapshot(node.display()), *screens);
        if (name.empty()) {
            name = "?";
        }
        // Only a change of screen is recorded, so repeated redraws of one screen, or a stretch of
        // unrecognised frames, give a single fact.
        if (name != *last) {
            facts.push_back({"screen", at, name});
            *last = name;
        }
    });
}

void record_after(sim::Node& node, sim::RunEnd end, std::vector<Fact>& facts)
{
    const char* how = end == sim::RunEnd::TimeUp            ? "TimeUp"
                      : end == sim::RunEnd::FirmwareStopped ? "FirmwareStopped"
                                                            : "Faulted";
    facts.push_back({"end", node.mcu().clock.now(), how});
    if (node.fault()) {
        facts.push_back({"error", 0, node.fault()->text()});
    }
    for (const sim::Uplink& u : node.gateway().uplinks()) {
        // An uplink without a port is recorded with port 0.
        facts.push_back({"uplink", u.rx.time, std::to_string(u.port.value_or(0)) + " " + test::hex_text(u.payload)});
    }
    const auto& rx = node.radio().receptions();
    // Only the first reception's end is recorded.
    if (!rx.empty()) {
        facts.push_back({"noise", rx.front().end, ""});
    }
    facts.push_back({"console", 0, node.console()});
}

} // namespace

void run_recorded(const sim::NodeConfig& config, sim::cycles_t duration, std::vector<Fact>& facts)
{
    sim::Node node{config};
    watch_console(node, facts);
    watch_screens(node, facts);
    node.mcu().gpioc.on_change([&facts, &node](int pin, bool level) {
        if (pin == LED_PIN) {
            facts.push_back({"led", node.mcu().clock.now(), level ? "1" : "0"});
        }
    });
    const sim::RunEnd end = node.run(duration);
    record_after(node, end, facts);
}

std::vector<std::string> lines(const Outcome& o)
{
    return o.texts("line");
}

}  // namespace devtest
