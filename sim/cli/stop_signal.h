// Ctrl-C (SIGINT) and SIGTERM during a run: the run ends at the simulated
// time it has reached, and everything is written and printed as at the end
// of any run, marked as interrupted. A second signal ends the process at
// once, as without this.
#pragma once

#include <atomic>
#include <optional>
#include <string>

namespace cli {

// From now on, SIGINT and SIGTERM set the flag instead of ending the
// process (once each: the next one has its default effect).
void catch_stop_signals();

// Set by the first SIGINT or SIGTERM; the run's clock watches it.
const std::atomic<bool>& stop_requested();

// The signal that set the flag ("SIGINT", "SIGTERM"), none if none did.
std::optional<std::string> stop_signal_name();

// The exit status of a process ended by that signal, as shells report it:
// 128 + its number (130 for SIGINT, 143 for SIGTERM).
int stop_exit_status();

}  // namespace cli
