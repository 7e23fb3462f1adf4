// One place where every model reports what the real chip would refuse or
// leave undefined: a register written while its peripheral locks it, a pin
// without its alternate function, a clock faster than the flash allows, an
// address the radio's datasheet does not define. A model still does what the
// chip does (ignores the write, leaves the line idle); the report is what
// lets a test or `pelago-sim --strict` fail on it, with the time, the model,
// the rule and the register.
//
// Two kinds of report:
// - report(): the chip goes on (it ignored the write, the line stayed idle,
//   the far end got garbage). Recorded; in strict mode (stop_at_first) it
//   also ends the run at once by throwing RuleBroken.
// - fault(): the chip cannot go on in any meaningful way (the core reads
//   its flash faster than the flash answers). Recorded and always thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"

namespace sim {

struct Violation {
    cycles_t at;
    std::string model;   // "RCC", "SX1276", "SSD1306", ...
    std::string rule;    // short stable name of the rule, e.g. "flash-latency"
    std::string detail;  // the register and values involved
};

// One line for a report: "12.345678 s RCC flash-latency: SYSCLK 72 MHz with 0 wait states".
std::string describe(const Violation& violation);

// Thrown out of the register access (or the timed event) that broke a rule,
// when the run is to end there. Firmware never catches it.
struct RuleBroken : std::runtime_error {
    explicit RuleBroken(Violation v) : std::runtime_error(describe(v)), violation(std::move(v)) {}
    Violation violation;
};

class Violations {
public:
    explicit Violations(const Clock& clock) : clock_(clock) {}

    // Records a violation at the present time. The first KEPT are kept
    // whole; after that only the count grows, so a run that repeats one
    // fault for a month stays small. Throws RuleBroken in strict mode.
    void report(std::string_view model, std::string_view rule, std::string detail);
    // Records a violation the chip cannot run on after, and ends the run.
    [[noreturn]] void fault(std::string_view model, std::string_view rule, std::string detail);

    // Strict mode: the first report ends the run (pelago-sim --strict, the
    // child processes of the test runs).
    void stop_at_first(bool on) { stop_at_first_ = on; }

    // Called with each violation as it is reported, before a strict stop.
    void on_report(std::function<void(const Violation&)> listener) { listener_ = std::move(listener); }

    const std::vector<Violation>& kept() const { return kept_; }
    uint64_t count() const { return count_; }
    bool empty() const { return count_ == 0; }
    // How many of the kept ones broke `rule`.
    std::size_t count_rule(std::string_view rule) const;
    // The kept ones, a line each (describe), and how many more there were.
    std::string listing() const;

    static constexpr std::size_t KEPT = 256;

private:
    Violation record(std::string_view model, std::string_view rule, std::string detail);

    const Clock& clock_;
    std::vector<Violation> kept_;
    uint64_t count_ = 0;
    bool stop_at_first_ = false;
    std::function<void(const Violation&)> listener_;
};

} // namespace sim
