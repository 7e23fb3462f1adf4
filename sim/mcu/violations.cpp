/*
 * Each report goes through record, which stamps the clock time, raises the total count, passes the
 * violation to the listener and stores a copy only while fewer than KEPT are stored. report throws
 * only in strict mode, and fault always throws. count_rule and listing read only the stored
 * copies; listing also says how many were not stored.
 */
#include "violations.h"

#include <cstdio>

namespace sim {

Violation Violations::record(std::string_view model, std::string_view rule, std::string detail)
{
    ++count_;
    Violation violation{clock_.now(), std::string(model), std::string(rule), std::move(detail)};
    // The listener sees every violation, including those past KEPT, and sees it before report or
    // fault throws.
    if (listener_) {
        listener_(violation);
    }
    // After 300 reports, count_ is 300 and kept_ holds the first 256, so listing ends with "...
    // and 44 more".
    if (kept_.size() < KEPT) {
        kept_.push_back(violation);
    }
    return violation;
}

void Violations::report(std::string_view model, std::string_view rule, std::string detail)
{
    Violation violation = record(model, rule, std::move(detail));
    if (stop_at_first_) {
        throw RuleBroken(std::move(violation));
    }
}

void Violations::fault(std::string_view model, std::string_view rule, std::string detail)
{
    throw RuleBroken(record(model, rule, std::move(detail)));
}

// Only stored violations count here, so a rule first broken after the KEPT-th report gives 0.
std::size_t Violations::count_rule(std::string_view rule) const
{
    std::size_t n = 0;
    for (const Violation& v : kept_) {
        if (v.rule == rule) {
            ++n;
        }
    }
    return n;
}

std::string Violations::listing() const
{
    std::string out;
    for (const Violation& v : kept_) {
        out += describe(v) + "\n";
    }
    if (count_ > kept_.size()) {
        out += "... and " + std::to_string(count_ - kept_.size()) + " more\n";
    }
    return out;
}

std::string describe(const Violation& violation)
{
    char when[32];
    std::snprintf(when, sizeof when, "%.6f s", static_cast<double>(violation.at) / static_cast<double>(CPU_HZ));
    return std::string(when) + " " + violation.model + " " + violation.rule + ": " + violation.detail;
}

} // namespace sim
