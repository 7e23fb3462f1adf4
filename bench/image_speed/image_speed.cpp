// How fast the flashable image runs on the emulated core, against the host
// build of the same sources in the same run: simulated seconds per wall
// second over one simulated hour and one simulated day, with SysTick exact
// (every millisecond tick wakes the core and runs its handler) and batched
// (the ticks of a sleep run back to back). Each run is the whole device on
// the default network, in a child process of its own (the host build's
// firmware runs once per process).
//   build/host/bench/image_speed/pelago_image_speed [IMAGE]
//   build/host/bench/image_speed/pelago_image_speed IMAGE exact|batched SECONDS [turn-by-turn]
// The second form runs the image alone, once, in this process (for a
// profiler); `turn-by-turn` runs polling loops without taking their idle
// turns in one step, to compare.
// A figure of this machine at this moment: the machine is shared, so run it
// a few times before comparing.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "air/air.h"
#include "emulated_core.h"
#include "node.h"

namespace {

struct Result {
    double wall_s = -1;
    double cpu_s = -1;  // the process's own: what the run cost, whatever else the machine ran
    double instructions = 0;
    sim::CoreFigures figures;  // run_here's alone: not sent back from a child
    std::string outputs;       // the same: what the device put out, in short
};

// FNV-1a, to show in a line whether two runs put out the same.
uint64_t fnv(uint64_t hash, const void* data, size_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    }
    return hash;
}

// The frames on the air (times, channels, payloads), the console's bytes
// and the wake-ups: a change of speed leaves them as they were.
std::string outputs(sim::Node& node)
{
    uint64_t air = 0xCBF29CE484222325ull;
    for (const sim::Transmission& t : node.air().log()) {
        for (const uint64_t v : {uint64_t(t.start), uint64_t(t.end), uint64_t(t.freq_hz), uint64_t(t.sf)}) {
            air = fnv(air, &v, sizeof v);
        }
        air = fnv(air, t.payload.data(), t.payload.size());
    }
    const std::string& console = node.console();
    char text[160];
    std::snprintf(text, sizeof text, "%zu frames on the air (digest %016llx), %zu console bytes (digest %016llx), %llu wake-ups",
                  node.air().log().size(), static_cast<unsigned long long>(air), console.size(),
                  static_cast<unsigned long long>(fnv(0xCBF29CE484222325ull, console.data(), console.size())),
                  static_cast<unsigned long long>(node.wakeups()));
    return text;
}

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs one device for `seconds` in this process; wall time < 0 on failure.
Result run_here(const std::string& image, sim::SysTickMode mode, uint64_t seconds, bool idle_skip = true)
{
    sim::NodeConfig config;
    config.systick = mode;
    config.image = image;
    sim::Node node(config);
    if (node.core() != nullptr) {
        node.core()->set_idle_skip(idle_skip);
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    const sim::RunEnd end = node.run(sim::sec_to_cycles(seconds));
    Result r;
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu_s = cpu_seconds() - cpu_start;
    if (node.core() != nullptr) {
        r.figures = node.core()->figures();
        r.instructions = double(r.figures.instructions);
    }
    r.outputs = outputs(node);
    if (end != sim::RunEnd::TimeUp) {
        r.wall_s = -1;
    }
    return r;
}

// The same in a child; wall time < 0 on failure.
Result run(const std::string& image, sim::SysTickMode mode, uint64_t seconds)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const Result r = run_here(image, mode, seconds);
        const bool sent = write(fds[1], &r.wall_s, sizeof r.wall_s) == sizeof r.wall_s &&
                          write(fds[1], &r.cpu_s, sizeof r.cpu_s) == sizeof r.cpu_s &&
                          write(fds[1], &r.instructions, sizeof r.instructions) == sizeof r.instructions;
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    Result r;
    if (read(fds[0], &r.wall_s, sizeof r.wall_s) != sizeof r.wall_s ||
        read(fds[0], &r.cpu_s, sizeof r.cpu_s) != sizeof r.cpu_s ||
        read(fds[0], &r.instructions, sizeof r.instructions) != sizeof r.instructions) {
        r = Result{};
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return r;
}

void report(const char* build, const char* span, const char* mode, uint64_t seconds, const Result& r)
{
    if (r.wall_s <= 0) {
        std::printf("%-6s %-6s %-8s failed\n", build, span, mode);
        return;
    }
    std::printf("%-6s %-6s %-8s %8.1f s wall %8.1f s CPU %9.0f simulated s per wall s %9.0f per CPU s", build,
                span, mode, r.wall_s, r.cpu_s, double(seconds) / r.wall_s, double(seconds) / r.cpu_s);
    if (r.instructions > 0) {
        std::printf("  %6.1f M instructions per CPU s", r.instructions / r.cpu_s / 1e6);
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string image = argc > 1 ? argv[1] : PELAGO_DEFAULT_IMAGE;
    if (access(image.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "pelago_image_speed: no image at %s: build the target preset first\n", image.c_str());
        return 2;
    }
    if (argc == 4 || argc == 5) {
        const std::string mode = argv[2];
        const uint64_t seconds = std::strtoull(argv[3], nullptr, 10);
        const bool turn_by_turn = argc == 5 && std::string(argv[4]) == "turn-by-turn";
        if ((mode != "exact" && mode != "batched") || seconds == 0 || (argc == 5 && !turn_by_turn)) {
            std::fprintf(stderr, "pelago_image_speed: IMAGE exact|batched SECONDS [turn-by-turn]\n");
            return 2;
        }
        const Result r = run_here(image, mode == "exact" ? sim::SysTickMode::exact : sim::SysTickMode::batched,
                                  seconds, !turn_by_turn);
        report("image", argv[3], mode.c_str(), seconds, r);
        std::printf("%llu instructions, busy %llu cycles, stack %u bytes, masked %llu cycles in %s, latency %llu cycles of %s\n",
                    static_cast<unsigned long long>(r.figures.instructions),
                    static_cast<unsigned long long>(r.figures.busy_cycles), r.figures.stack_high_water,
                    static_cast<unsigned long long>(r.figures.longest_masked), r.figures.longest_masked_in.c_str(),
                    static_cast<unsigned long long>(r.figures.longest_latency), r.figures.longest_latency_of.c_str());
        std::printf("%llu idle turns of polling loops taken in one step\n",
                    static_cast<unsigned long long>(r.figures.idle_turns));
        std::printf("%s\n", r.outputs.c_str());
        return r.wall_s > 0 ? 0 : 1;
    }
    struct Span {
        const char* name;
        uint64_t seconds;
    };
    for (const Span span : {Span{"1 h", 3600}, Span{"1 day", 86400}}) {
        for (const sim::SysTickMode mode : {sim::SysTickMode::exact, sim::SysTickMode::batched}) {
            const char* m = mode == sim::SysTickMode::exact ? "exact" : "batched";
            report("image", span.name, m, span.seconds, run(image, mode, span.seconds));
            report("host", span.name, m, span.seconds, run("", mode, span.seconds));
        }
    }
    return 0;
}
