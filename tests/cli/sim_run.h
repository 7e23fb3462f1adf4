// Runs the built pelago-sim as a child process and keeps what it left:
// exit status, stdout, stderr and the files it was asked to write, in a
// directory of the run's own.
#pragma once

#include <cstdint>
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

// Runs any program; stdout and stderr into `out`/`err`.
int run_program(const std::vector<std::string>& argv, std::string& out, std::string& err);

std::string read_file(const std::string& path);
std::vector<std::string> lines(const std::string& text);
int count_lines(const std::string& text, const std::string& line);

// The raw text of a field of a flat JSON object ("600.000000", "null",
// "\"up\"", "{...}" for a nested object); nullopt when absent.
std::optional<std::string> json_field(const std::string& object, const std::string& key);
double json_number(const std::string& object, const std::string& key);

std::string hex(const uint8_t* bytes, std::size_t n);

}  // namespace clitest
