// Runs the built pelago-sim as a child process and keeps what it left:
// exit status, stdout, stderr and the files it was asked to write, in a
// directory of the run's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace clitest {

struct SimRun {
    int status = -1;           // exit status; -1 if it did not exit normally
    std::string out;
    std::string err;
    std::string dir;           // where the run's files are
    std::string file(const std::string& name) const { return dir + "/" + name; }
    // Removes the directory when the last copy of the run goes.
    std::shared_ptr<void> cleanup;
};

// `args` may name files as "@name", which becomes a path in the run's
// directory (e.g. "--pcap", "@air.pcap"). The run is strict (--strict goes
// first): a rule of the simulated chips broken fails it.
SimRun run_sim(const std::vector<std::string>& args);

// The same, sent `signal` while it runs, once the file `wait_for` (a name
// in the run's directory) has reached `bytes`: the run is under way then.
SimRun run_sim_signalled(const std::vector<std::string>& args, int signal, const std::string& wait_for,
                         std::size_t bytes);

// Runs any program; stdout and stderr into `out`/`err`. `while_running`,
// if given, is called with the child's pid once it has started.
int run_program(const std::vector<std::string>& argv, std::string& out, std::string& err,
                const std::function<void(int pid)>& while_running = {});

std::string read_file(const std::string& path);
std::vector<std::string> lines(const std::string& text);
int count_lines(const std::string& text, const std::string& line);

// The raw text of a field of a flat JSON object ("600.000000", "null",
// "\"up\"", "{...}" for a nested object); nullopt when absent.
std::optional<std::string> json_field(const std::string& object, const std::string& key);
double json_number(const std::string& object, const std::string& key);

std::string hex(const uint8_t* bytes, std::size_t n);

}  // namespace clitest
