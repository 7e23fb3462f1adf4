// One run per process: the test forks, the child runs the simulation and
// writes its records into a pipe, then leaves at once (_exit: nothing of
// the test framework's state is flushed or torn down twice). The parent
// reads to the end of the pipe, then collects the child and judges how it
// ended.
#include "harness.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "pipe_io.h"

#include "simulation.h"
#include "wire.h"

namespace systest {

namespace {

using test::read_all;
using test::write_all;

[[noreturn]] void child(const Scenario& s, int fd)
{
    int status = 2;
    try {
        status = write_all(fd, encode(simulate(s))) ? 0 : 3;
    } catch (...) {
    }
    ::_exit(status);
}

RunResult failed(const std::string& why)
{
    RunResult r;
    r.error = why;
    return r;
}

// How the child ended, "" when it ran to the end and reported.
std::string exit_problem(int status)
{
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        return "the run's process died on signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    }
    if (!WIFEXITED(status)) {
        return "the run's process ended in an unknown way";
    }
    switch (WEXITSTATUS(status)) {
    case 0:
        return "";
    case 3:
        return "the run's process could not send its records";
    default:
        return "the run's process exited with status " + std::to_string(WEXITSTATUS(status));
    }
}

} // namespace

RunResult run(const Scenario& s)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        return failed(std::string("pipe: ") + std::strerror(errno));
    }
    // Output buffered so far is written once, by the parent.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return failed(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::close(fds[0]);
        child(s, fds[1]);
    }
    ::close(fds[1]);
    const std::string bytes = read_all(fds[0]);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return failed(std::string("waitpid: ") + std::strerror(errno));
        }
    }
    const std::string problem = exit_problem(status);
    if (!problem.empty()) {
        return failed(problem);
    }
    RunResult r;
    if (!decode(bytes, r)) {
        return failed("the run's records came back cut short or malformed");
    }
    return r;
}

sim::cycles_t RunResult::cycle_of_tick(ostime_t t) const
{
    // Ticks are 32-bit and wrap: the signed distance from the edge counts.
    const auto ticks = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(t) - edge_tick));
    return static_cast<sim::cycles_t>(static_cast<int64_t>(edge_cycle) + ticks * int64_t{CYCLES_PER_TICK});
}

ostime_t RunResult::tick_at(sim::cycles_t c) const
{
    const int64_t since = static_cast<int64_t>(c) - static_cast<int64_t>(edge_cycle);
    // Rounded down, before the edge too.
    const int64_t per = int64_t{CYCLES_PER_TICK};
    const int64_t ticks = since >= 0 ? since / per : -((-since + per - 1) / per);
    return static_cast<ostime_t>(edge_tick + static_cast<uint32_t>(ticks));
}

std::vector<sim::Transmission> RunResult::device_frames() const
{
    std::vector<sim::Transmission> out;
    std::copy_if(air.begin(), air.end(), std::back_inserter(out),
                 [&](const sim::Transmission& t) { return t.source == device_node; });
    return out;
}

std::vector<sim::Sx1276::RxRecord> RunResult::windows() const
{
    std::vector<sim::Sx1276::RxRecord> out;
    std::copy_if(receptions.begin(), receptions.end(), std::back_inserter(out),
                 [](const sim::Sx1276::RxRecord& rx) { return rx.single; });
    return out;
}

std::vector<ev_t> RunResult::event_kinds() const
{
    std::vector<ev_t> out;
    for (const Event& e : events) {
        out.push_back(e.ev);
    }
    return out;
}

} // namespace systest
