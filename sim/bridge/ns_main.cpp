// pelago-ns: the project's network server for gateways that speak the UDP
// packet-forwarder protocol, with the device of this build provisioned.
// It runs on the wall clock until its time is up or it is told to stop,
// printing what happens, then a summary.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "device_service.h"
#include "gateway_server.h"
#include "ns_options.h"
#include "pelago_provisioning.h"
#include "udp_socket.h"

namespace {

using namespace bridge;

// Exit codes: 2 for anything wrong on the command line, 1 for a failure once the options were
// good.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// How long one wait for a datagram lasts before the stop flag is looked at.
constexpr auto POLL = std::chrono::milliseconds(100);

// Set from the signal handler and read by the serve loop; atomic so the store made in the handler
// is seen by the loop, which checks it after each wait of at most POLL.
std::atomic<bool> g_stop{false};

// Only sets the flag: the loop then ends on its own and the summary is still printed, instead of
// the process ending in the middle of a datagram.
void on_signal(int)
{
    g_stop = true;
}

// Copies the build's APPEUI, DEVEUI and DEVKEY constants into the provisioning the device service
// is built from; DEVKEY goes into app_key.
sim::Provisioning provisioning()
{
    sim::Provisioning p;
    std::copy(std::begin(APPEUI), std::end(APPEUI), p.app_eui.begin());
    std::copy(std::begin(DEVEUI), std::end(DEVEUI), p.dev_eui.begin());
    std::copy(std::begin(DEVKEY), std::end(DEVKEY), p.app_key.begin());
    return p;
}

// Prefixes each line with the seconds since start, three decimals in a nine-wide field (12.5 s
// prints as "[   12.500 s]"), and flushes so lines appear at once even when stdout is a pipe or a
// file.
void say(double t, const std::string& line)
{
    std::printf("[%9.3f s] %s\n", t, line.c_str());
    std::fflush(stdout);
}

void print_summary(const ServerCounts& c, const ServiceCounts& s)
{
    // Counts are uint64_t; casting each to unsigned long long makes them match %llu on every
    // platform.
    const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("\n==== pelago-ns summary ====\n");
    std::printf("  datagrams          %llu received, %llu sent, %llu unreadable, %llu from gateways not served\n",
                u(c.datagrams_received), u(c.datagrams_sent), u(c.unreadable), u(c.unknown_gateway));
    std::printf("  PUSH_DATA          %llu (%llu stat reports, %llu parts unreadable)\n", u(c.push_data), u(c.stats),
                u(c.json_errors));
    std::printf("  PULL_DATA          %llu\n", u(c.pull_data));
    std::printf("  join requests      %llu, accepted %llu\n", u(s.join_requests), u(s.joins_accepted));
    std::printf("  uplinks            %llu accepted (MIC and counter good), %llu refused, %llu frames ignored\n",
                u(s.uplinks_accepted), u(s.uplinks_refused), u(s.frames_ignored));
    std::printf("  downlinks          %llu data frames; PULL_RESP %llu, %llu with no way down\n", u(s.downlinks),
                u(c.pull_resp), u(c.no_way_down));
    std::printf("  TX_ACK            ");
    // One "NAME count" pair per TX_ACK error, in enum order, so the NONE count comes first.
    for (int e = 0; e < TX_ERRORS; ++e) {
        std::printf(" %s %llu", tx_error_name(static_cast<TxError>(e)), u(c.tx_acks[e]));
    }
    std::printf(", unmatched %llu, unreadable %llu\n", u(c.tx_acks_unmatched), u(c.tx_acks_unreadable));
}

int serve(const NsOptions& o)
{
    std::string error;
    // A listen text that cannot be resolved is a usage error (exit 2); one that resolves but
    // cannot be bound, such as a port already taken, is a runtime failure (exit 1).
    const std::optional<Endpoint> where = resolve(o.listen, error, true);
    if (!where) {
        std::fprintf(stderr, "pelago-ns: --listen %s\n", error.c_str());
        return EXIT_USAGE;
    }
    std::optional<UdpSocket> socket = UdpSocket::bind_to(*where, error);
    if (!socket) {
        std::fprintf(stderr, "pelago-ns: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    ServiceConfig config;
    config.join_window = o.join_window;
    config.plan = o.plan;
    DeviceService service(provisioning(), config);
    // Downlinks are queued in command-line order before any datagram arrives.
    for (const sim::DownlinkRequest& d : o.downlinks) {
        service.queue_downlink(d);
    }
    // Seeded from std::random_device, so each run's server starts from a different seed.
    GatewayServer server(o.gateways, service, std::random_device{}());
    std::string gateways;
    for (const Eui& g : o.gateways) {
        // Joins the served EUIs with ", " for the start line, with no separator before the first.
        gateways += (gateways.empty() ? "" : ", ") + eui_text(g);
    }
    const auto start = std::chrono::steady_clock::now();
    // Seconds since start on the steady clock, so changes to the system time move neither the
    // duration nor the printed times.
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    say(0, "listening on " + socket->local().text() + " for gateway " + gateways);
    // Ends on a signal or, when --duration was given, once elapsed time reaches it; since each
    // receive waits at most POLL, either is noticed within about 100 ms plus the handling of one
    // datagram.
    while (!g_stop && (!o.duration_s || elapsed() < *o.duration_s)) {
        const std::optional<Received> r = socket->receive(POLL, error);
        // receive and send_to share one error string, so it is printed and cleared each time; a
        // receive error does not stop the loop.
        if (!error.empty()) {
            say(elapsed(), error);
            error.clear();
        }
        // No datagram within POLL: go round and check the stop conditions again.
        if (!r) {
            continue;
        }
        // The server's clock is the wall time since start in simulator cycles, elapsed seconds
        // times CPU_HZ, truncated.
        const auto now = static_cast<sim::cycles_t>(elapsed() * sim::CPU_HZ);
        for (const Reply& reply : server.receive(*r, now)) {
            // A failed send is reported and the remaining replies are still sent.
            if (!socket->send_to(reply.bytes, reply.to, error)) {
                say(elapsed(), error);
                error.clear();
            }
        }
        // Notes the server gathered while handling this datagram are printed after its replies
        // went out.
        for (const std::string& line : server.take_notes()) {
            say(elapsed(), line);
        }
    }
    // Reached both on a signal and at the end of --duration; either way the run exits with 0.
    print_summary(server.counts(), service.counts());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // A parse error wins over --help: help is only printed when every option was good.
    const NsParse parsed = parse_ns_options(argc, argv);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "pelago-ns: %s\n", parsed.error.c_str());
        return EXIT_USAGE;
    }
    if (parsed.options.help) {
        std::fputs(ns_usage(), stdout);
        return 0;
    }
    // Zero-initialized, so no flags are set; SIGINT and SIGTERM both only raise g_stop.
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return serve(parsed.options);
}
