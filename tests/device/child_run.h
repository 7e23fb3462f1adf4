// One run of the device per process: the firmware's globals are set once
// and its main never returns, so each test forks, lets the child build the
// node and run it, and gets back what the child recorded as plain facts
// through a pipe. Assertions belong in the parent: the child's are lost.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "clock.h"

namespace devtest {

// Something the child saw: what kind, when (simulated cycles), the text.
struct Fact {
    std::string kind;
    sim::cycles_t at = 0;
    std::string text;
};

struct Outcome {
    std::string error;   // empty when the child ran to its end and reported
    std::vector<Fact> facts;

    std::vector<Fact> of(const std::string& kind) const;
    std::vector<std::string> texts(const std::string& kind) const;
};

// Runs `body` in a child process; `body` appends its facts.
Outcome in_child(const std::function<void(std::vector<Fact>&)>& body);

}  // namespace devtest
