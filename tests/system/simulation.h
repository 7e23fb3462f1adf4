// The child's side of a system-test run: the board, the radio, the air and
// the network built around the firmware, which runs until the scenario's
// time is up. Called once per process: the firmware's globals are not set
// back between runs.
#pragma once

#include "harness.h"

namespace systest {

// Never throws: what stopped the run early goes into `error`.
RunResult simulate(const Scenario& s);

} // namespace systest
