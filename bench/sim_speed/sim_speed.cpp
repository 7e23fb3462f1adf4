// How fast the simulator runs the device: simulated seconds per wall-clock
// second, for
//   - pelago-sim --duration 30d --quiet (batched SysTick), run as the
//     program it is, reading the wall time from its summary, and
//   - one simulated hour of the same device with exact SysTick (every
//     millisecond tick wakes the core), on sim::Node in a child process.
// Run by hand: build/host/bench/sim_speed/pelago_sim_speed [DAYS [HOURS]]
// A figure of this machine at this moment: the machine is shared, so run it
// a few times before comparing.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "node.h"

namespace {

// The wall time pelago-sim's summary gives, in seconds; negative on failure.
double run_pelago_sim(int days)
{
    const std::string json = "/tmp/pelago-sim-speed-" + std::to_string(getpid()) + ".json";
    const std::string cmd = std::string(PELAGO_SIM) + " --duration " + std::to_string(days) +
                            "d --quiet --summary-json " + json + " > /dev/null";
    if (std::system(cmd.c_str()) != 0) {
        return -1;
    }
    FILE* f = std::fopen(json.c_str(), "r");
    if (f == nullptr) {
        return -1;
    }
    char text[4096] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    std::remove(json.c_str());
    const std::string s(text, n);
    const size_t at = s.find("\"wall_s\":");
    return at == std::string::npos ? -1 : std::atof(s.c_str() + at + 9);
}

// Wall seconds of `hours` simulated with exact SysTick, in a child (the
// firmware runs once per process); negative on failure.
double run_exact(int hours)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        sim::NodeConfig config;
        config.systick = sim::SysTickMode::exact;
        sim::Node node(config);
        const auto start = std::chrono::steady_clock::now();
        node.run(sim::sec_to_cycles(3600) * static_cast<sim::cycles_t>(hours));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const ssize_t w = write(fds[1], &wall, sizeof wall);
        _exit(w == sizeof wall ? 0 : 1);
    }
    close(fds[1]);
    double wall = -1;
    if (read(fds[0], &wall, sizeof wall) != sizeof wall) {
        wall = -1;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return wall;
}

void report(const char* what, double simulated_s, double wall_s)
{
    if (wall_s <= 0) {
        std::printf("%-44s failed\n", what);
        return;
    }
    std::printf("%-44s %8.1f s wall  %10.0f simulated s per wall s\n", what, wall_s, simulated_s / wall_s);
}

}  // namespace

int main(int argc, char** argv)
{
    const int days = argc > 1 ? std::atoi(argv[1]) : 30;
    const int hours = argc > 2 ? std::atoi(argv[2]) : 1;
    if (days <= 0 || hours <= 0) {
        std::fprintf(stderr, "usage: pelago_sim_speed [DAYS [HOURS]] (positive whole numbers)\n");
        return 2;
    }
    const std::string batched = "pelago-sim --duration " + std::to_string(days) + "d --quiet";
    report(batched.c_str(), days * 86400.0, run_pelago_sim(days));
    const std::string exact = std::to_string(hours) + " h, exact SysTick";
    report(exact.c_str(), hours * 3600.0, run_exact(hours));
    return 0;
}
