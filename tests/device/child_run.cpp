// The fork and the pipe: facts travel as lines of "kind TAB cycles TAB
// text", the text escaped so that line ends inside it survive.
#include "child_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>

#include "pipe_io.h"

namespace devtest {

namespace {

// Doubles backslashes and writes line ends, carriage returns and tabs as backslash sequences, so a
// fact's text can neither end its line nor add a column.
std::string escape(const std::string& s)
{
    std::string out;
    for (const char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

std::string unescape(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end stays literal; otherwise n, r and t map back, and any other
        // escaped character, the doubled backslash included, stands for itself.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
}

std::string encode(const std::vector<Fact>& facts)
{
    std::string out;
    for (const Fact& f : facts) {
        out += f.kind + '\t' + std::to_string(f.at) + '\t' + escape(f.text) + '\n';
    }
    return out;
}

std::vector<Fact> decode(const std::string& bytes)
{
    std::vector<Fact> facts;
    std::istringstream in(bytes);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab1 = line.find('\t');
        const auto tab2 = line.find('\t', tab1 + 1);
        if (tab1 == std::string::npos || tab2 == std::string::npos) {
            continue;
        }
        facts.push_back({line.substr(0, tab1), std::stoull(line.substr(tab1 + 1, tab2 - tab1 - 1)),
                         unescape(line.substr(tab2 + 1))});
    }
    return facts;
}

using test::read_all;
using test::write_all;

// An exception in the body becomes an "error" fact, so the facts recorded before it still reach
// the parent; _exit skips the handlers and destructors copied from the parent, and status 3 marks
// a failed write.
[[noreturn]] void child(const std::function<void(std::vector<Fact>&)>& body, int fd)
{
    std::vector<Fact> facts;
    int status = 0;
    try {
        body(facts);
    } catch (const std::exception& e) {
        facts.push_back({"error", 0, std::string("exception in the run: ") + e.what()});
    } catch (...) {
        facts.push_back({"error", 0, "unknown exception in the run"});
    }
    if (!write_all(fd, encode(facts))) {
        status = 3;
    }
    ::_exit(status);
}

} // namespace

std::vector<Fact> Outcome::of(const std::string& kind) const
{
    std::vector<Fact> out;
    for (const Fact& f : facts) {
        if (f.kind == kind) {
            out.push_back(f);
        }
    }
    return out;
}

std::vector<std::string> Outcome::texts(const std::string& kind) const
{
    std::vector<std::string> out;
    for (const Fact& f : of(kind)) {
        out.push_back(f.text);
    }
    return out;
}

Outcome in_child(const std::function<void(std::vector<Fact>&)>& body)
{
    Outcome o;
    int fds[2];
    if (::pipe(fds) != 0) {
        o.error = std::string("pipe: ") + std::strerror(errno);
        return o;
    }
    // Output still buffered in the parent would otherwise be copied into the child and could be
    // written twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        o.error = std::string("fork: ") + std::strerror(errno);
        return o;
    }
    if (pid == 0) {
        ::close(fds[0]);
        child(body, fds[1]);
    }
    ::close(fds[1]);
    // Closing the write end leaves the child as the only writer, so the read end sees end of file
    // once it exits; reading before waiting keeps a child blocked on a full pipe from never
    // exiting.
    const std::string bytes = read_all(fds[0]);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A death by signal, such as a crash, is named; a nonzero exit, such as 3 from a failed write,
    // counts as a failure to report.
    if (WIFSIGNALED(status)) {
        o.error = std::string("the run's process died on signal ") + strsignal(WTERMSIG(status));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        o.error = "the run's process failed to report";
    }
    // Facts are decoded even after a failure, and every "error" fact's text is appended to the
    // error.
    o.facts = decode(bytes);
    for (const Fact& f : o.of("error")) {
        o.error += f.text;
    }
    return o;
}

}  // namespace devtest
