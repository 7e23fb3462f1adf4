/*
 * Starts programs as child processes and captures their stdout and stderr through files in a fresh
 * temporary directory. run_sim_with builds the simulator's argument list, maps "@name" arguments
 * into a directory kept with the returned SimRun, and can hand the live child's pid to a callback.
 * run_sim_signalled uses that hook to wait on an output file and then signal the child. The
 * remaining helpers read whole files, split lines and pull raw fields out of flat JSON text.
 */
#include "sim_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace clitest {

namespace {

// mkdtemp fills in the X's in place and creates the directory, so the template itself becomes the
// returned path.
std::string new_dir()
{
    char tmpl[] = "/tmp/pelago-cli-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        throw std::runtime_error("cannot make a directory for the run");
    }
    return tmpl;
}

}  // namespace

int run_program(const std::vector<std::string>& argv, std::string& out, std::string& err,
                const std::function<void(int pid)>& while_running)
{
    const std::string dir = new_dir();
    const std::string out_path = dir + "/stdout";
    const std::string err_path = dir + "/stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        // execvp only returns on failure; exit code 127 then reaches the parent as the run's
        // status.
        execvp(args[0], args.data());
        std::fprintf(stderr, "cannot start %s\n", args[0]);
        _exit(127);
    }
    if (while_running) {
        while_running(pid);
    }
    int wstatus = 0;
    // Reaping the child first makes the output files complete before they are read; a death by
    // signal yields -1 below.
    waitpid(pid, &wstatus, 0);
    out = read_file(out_path);
    err = read_file(err_path);
    std::filesystem::remove_all(dir);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

namespace {

SimRun run_sim_with(const std::vector<std::string>& args, const std::function<void(const SimRun&, int)>& while_running)
{
    SimRun r;
    r.dir = new_dir();
    // The deleter ignores its null pointer; it removes the directory when the last SimRun copy
    // sharing this pointer is destroyed.
    r.cleanup = std::shared_ptr<void>(nullptr, [dir = r.dir](void*) { std::filesystem::remove_all(dir); });
    // Every run is strict: the firmware must break no rule of the simulated
    // chips in any of them.
    std::vector<std::string> argv{PELAGO_SIM_EXE, "--strict"};
    for (const std::string& a : args) {
        argv.push_back(a.starts_with("@") ? r.file(a.substr(1)) : a);
    }
    std::function<void(int)> during;
    if (while_running) {
        // r is captured by reference, which holds because run_program calls this before
        // run_sim_with returns.
        during = [&r, &while_running](int pid) { while_running(r, pid); };
    }
    r.status = run_program(argv, r.out, r.err, during);
    return r;
}

}  // namespace

SimRun run_sim(const std::vector<std::string>& args)
{
    return run_sim_with(args, {});
}

SimRun run_sim_signalled(const std::vector<std::string>& args, int signal, const std::string& wait_for,
                         std::size_t bytes)
{
    return run_sim_with(args, [&](const SimRun& r, int pid) {
        const auto size = [&r, &wait_for] {
            std::error_code ec;
            const auto n = std::filesystem::file_size(r.file(wait_for), ec);
            return ec ? 0 : n;
        };
        // Until the file shows the run under way, or the child has ended
        // (seen without reaping it: run_program waits for it).
        siginfo_t info{};
        // WNOWAIT leaves the child for run_program's waitpid; si_pid stays 0 while the child runs,
        // and a missing file counts as 0 bytes.
        while (size() < bytes && waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
            usleep(10'000);
        }
        kill(pid, signal);
    });
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') {
            l.pop_back();
        }
        out.push_back(l);
    }
    return out;
}

int count_lines(const std::string& text, const std::string& line)
{
    int n = 0;
    for (const std::string& l : lines(text)) {
        n += l == line;
    }
    return n;
}

std::optional<std::string> json_field(const std::string& object, const std::string& key)
{
    const std::string quoted = "\"" + key + "\":";
    const std::size_t at = object.find(quoted);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // Scans to the first comma or closing bracket at depth 0, skipping string contents; e.g. for b
    // in {"a":1,"b":{"c":2}} it yields {"c":2}. The key is found by plain text search, so its
    // first occurrence anywhere wins.
    std::size_t i = at + quoted.size();
    const std::size_t start = i;
    int depth = 0;
    bool in_string = false;
    for (; i < object.size(); ++i) {
        const char c = object[i];
        if (in_string) {
            in_string = c != '"';
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            depth++;
        } else if (c == '}' || c == ']') {
            if (depth == 0) {
                break;
            }
            depth--;
        } else if (c == ',' && depth == 0) {
            break;
        }
    }
    return object.substr(start, i - start);
}

double json_number(const std::string& object, const std::string& key)
{
    const std::optional<std::string> v = json_field(object, key);
    if (!v) {
        throw std::runtime_error("no field " + key);
    }
    std::size_t used = 0;
    const double d = std::stod(*v, &used);
    // Requiring stod to consume the whole field rejects text such as 12abc; a field like null
    // makes stod itself throw.
    if (used != v->size()) {
        throw std::runtime_error("field " + key + " is not a number: " + *v);
    }
    return d;
}

std::string hex(const uint8_t* bytes, std::size_t n)
{
    std::string s;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        s += b;
    }
    return s;
}

}  // namespace clitest
