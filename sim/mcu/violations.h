// One place where every model reports what the real chip would refuse or
// leave undefined: a register written while its peripheral locks it, a pin
// without its alternate function, a clock faster than the flash allows, an
// address the radio's datasheet does not define. A model still does what the
// chip does (ignores the write, leaves the line idle); the report is what
// lets a test or `pelago-sim --strict` fail on it, with the time, the model,
// the rule and the register.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

class Violations {
public:
    explicit Violations(const Clock& clock) : clock_(clock) {}

    // Records a violation at the present time. The first KEPT are kept
    // whole; after that only the count grows, so a run that repeats one
    // fault for a month stays small.
    void report(std::string_view model, std::string_view rule, std::string detail);

    // Called with each violation as it is reported (e.g. to end a run at
    // the first one).
    void on_report(std::function<void(const Violation&)> listener) { listener_ = std::move(listener); }

    const std::vector<Violation>& kept() const { return kept_; }
    uint64_t count() const { return count_; }
    bool empty() const { return count_ == 0; }
    // How many of the kept ones broke `rule`.
    std::size_t count_rule(std::string_view rule) const;

    static constexpr std::size_t KEPT = 256;

private:
    const Clock& clock_;
    std::vector<Violation> kept_;
    uint64_t count_ = 0;
    std::function<void(const Violation&)> listener_;
};

// One line for a report: "12.345678 s RCC flash-latency: SYSCLK 72 MHz with 0 wait states".
std::string describe(const Violation& violation);

} // namespace sim
