// A node run inside the child, recorded as facts:
//   "line"   a console line (without its line end), at its last byte;
//   "led"    "1" or "0" at each change of the LED line;
//   "screen" the name of each new screen the panel shows ("?" when it is
//            none of device_screens(), e.g. half drawn);
//   "uplink" "<port> <payload hex>" of each uplink the network accepted,
//            at its reception;
//   "noise"  the end of the radio's start-up noise sampling;
//   "end"    "TimeUp", "FirmwareStopped" or "Faulted" (the emulated core's
//            fault then comes back as the outcome's error);
//   "console" everything the console sent, as one text.
#pragma once

#include <vector>

#include "child_run.h"
#include "node.h"

namespace devtest {

// Builds the node from `config`, runs it for `duration`, records. Runs in
// the child (in_child).
void run_recorded(const sim::NodeConfig& config, sim::cycles_t duration, std::vector<Fact>& facts);

// Console lines without facts' times, for comparing texts.
std::vector<std::string> lines(const Outcome& o);

}  // namespace devtest
