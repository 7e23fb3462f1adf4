#include "stop_signal.h"

#include <csignal>

namespace cli {

namespace {

std::atomic<bool> g_stop{false};
volatile std::sig_atomic_t g_signal = 0;

// Only what is safe in a signal handler: a lock-free atomic and a
// sig_atomic_t. SA_RESETHAND puts the default back for the next one.
extern "C" void on_stop_signal(int signal)
{
    g_signal = signal;
    g_stop.store(true, std::memory_order_relaxed);
}

}  // namespace

void catch_stop_signals()
{
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

const std::atomic<bool>& stop_requested()
{
    return g_stop;
}

std::optional<std::string> stop_signal_name()
{
    switch (g_signal) {
    case 0:
        return std::nullopt;
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "signal " + std::to_string(int(g_signal));
    }
}

int stop_exit_status()
{
    return 128 + int(g_signal);
}

}  // namespace cli
