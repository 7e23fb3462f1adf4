/*
 * Connects a node to the power record. The constructor hooks the radio's state watcher and the
 * core's sleep and wake watchers into a PowerTrace, which cuts segments and passes each to take.
 * take feeds the whole-run buckets, the cycle selection and, if a path was given, the CSV. finish
 * closes the trace; after it, profile builds the picture's input from the chosen cycle, with that
 * cycle's transmission and receive windows labelled. The destructor hands both watchers empty
 * callbacks, because the hooked lambdas capture this.
 */
#include "power_profiler.h"

#include <cstdio>

#include "display_refresh.h"
#include "mcu.h"
#include "sx1276.h"

namespace report {

namespace {

// The EU868 data rate of a LoRa or FSK setting, for the labels.
std::string data_rate(bool lora, int sf, int bw_hz)
{
    if (!lora) {
        return "FSK 50 kbit/s (DR7)";
    }
    char buf[48];
    // BW250 with SF7 is DR6; at BW125, SF7 to SF12 give DR5 down to DR0, so SF9 gives DR3. Any
    // other setting has no DR and is labelled by SF and bandwidth only.
    const int dr = bw_hz == 250000 && sf == 7 ? 6 : (bw_hz == 125000 && sf >= 7 && sf <= 12 ? 12 - sf : -1);
    if (dr < 0) {
        std::snprintf(buf, sizeof buf, "SF%d BW%d", sf, bw_hz / 1000);
    } else {
        std::snprintf(buf, sizeof buf, "SF%d BW%d (DR%d)", sf, bw_hz / 1000, dr);
    }
    return buf;
}

std::string length_text(sim::cycles_t c)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f ms", double(c) * 1e3 / double(sim::CPU_HZ));
    return buf;
}

std::string tx_label(const sim::Transmission& t)
{
    char head[48];
    std::snprintf(head, sizeof head, "TX %.0f dBm %.3f MHz ", t.power_dbm, t.freq_hz / 1e6);
    return head + data_rate(t.lora, t.sf, t.bw_hz) + ", " + length_text(t.end - t.start);
}

std::string rx_label(int n, const sim::Sx1276::RxRecord& rx, sim::cycles_t end)
{
    char head[48];
    std::snprintf(head, sizeof head, "RX%d %.3f MHz ", n, rx.freq_hz / 1e6);
    return head + data_rate(rx.lora, rx.sf, rx.bw_hz) + ", " + length_text(end - rx.start) +
           (rx.received ? ", a frame" : "");
}

}  // namespace

// trace_ is declared after buckets_, cycles_ and csv_, so all of them exist before the trace's
// callback can reach take.
PowerProfiler::PowerProfiler(sim::Node& node, sim::cycles_t run_length, const std::string& csv_path)
    : node_(node),
      buckets_(run_length),
      cycles_(node.mcu().clock.now()),
      csv_(csv_path.empty() ? nullptr : std::make_unique<PowerCsv>(csv_path)),
      trace_(node.mcu().clock.now(), [this](const PowerSegment& s) { take(s); })
{
    node_.radio().watch_state(
        [this](sim::Sx1276::State state, sim::cycles_t at, double dbm) { trace_.radio_state(state, at, dbm); });
    node_.mcu().cpu.watch_sleep({[this](sim::cycles_t at) { trace_.cpu_asleep(at); },
                                 [this](sim::cycles_t at, uint64_t folded) { trace_.cpu_awake(at, folded); }});
}

PowerProfiler::~PowerProfiler()
{
    node_.radio().watch_state({});
    node_.mcu().cpu.watch_sleep({});
}

void PowerProfiler::take(const PowerSegment& s)
{
    buckets_.add(s);
    cycles_.add(s);
    if (csv_) {
        csv_->write(s);
    }
}

void PowerProfiler::console_byte(uint8_t byte, sim::cycles_t at)
{
    // A newline ends the line and marks it at the newline's time, but only when it holds text.
    if (byte == '\n') {
        if (!line_.empty()) {
            cycles_.mark({at, PowerMarker::Kind::Console, line_});
        }
        line_.clear();
    } else if (byte >= 0x20 && byte < 0x7F && line_.size() < 60) {
        line_ += static_cast<char>(byte);
    }
}

void PowerProfiler::display_changed(sim::cycles_t at)
{
    // A change more than DISPLAY_REFRESH_GAP after the previous one starts a new mark. The time
    // updates on every change, so a steady run of close changes stays one mark.
    if (!last_display_change_ || at - *last_display_change_ > DISPLAY_REFRESH_GAP) {
        cycles_.mark({at, PowerMarker::Kind::Display, ""});
    }
    last_display_change_ = at;
}

bool PowerProfiler::finish(sim::cycles_t end, std::string& err)
{
    trace_.finish(end);
    // Without a CSV there is nothing to close, so only the CSV can fail.
    return !csv_ || csv_->close(err);
}

ProfileInput PowerProfiler::profile(const ProfileTotals& totals,
                                    const std::vector<const sim::Transmission*>& frames) const
{
    return {cycles_.chosen(), buckets_,
            radio_events(frames, node_.device_node(), node_.radio().receptions(), cycles_.chosen()), totals};
}

std::vector<RadioEvent> radio_events(const std::vector<const sim::Transmission*>& frames, int device_node,
                                     const std::vector<sim::Sx1276::RxRecord>& receptions, const PowerCycle& cycle)
{
    std::vector<RadioEvent> events;
    const sim::Transmission* tx = nullptr;
    for (const sim::Transmission* t : frames) {
        // Because frames are in order of start, this is the device's earliest frame starting
        // inside the cycle.
        if (t->source == device_node && t->start >= cycle.start && t->start < cycle.end) {
            tx = t;
            break;
        }
    }
    if (tx == nullptr) {
        return events;
    }
    events.push_back({true, tx->start, tx->end, tx_label(*tx)});
    int n = 0;
    for (const sim::Sx1276::RxRecord& rx : receptions) {
        // Only receptions starting at or after the transmission's end and inside the cycle count,
        // at most two, numbered RX1 and RX2. A reception still open (NEVER) is cut at the cycle's
        // end.
        if (rx.start >= tx->end && rx.start < cycle.end && n < 2) {
            const sim::cycles_t end = rx.end == sim::NEVER ? cycle.end : rx.end;
            events.push_back({false, rx.start, end, rx_label(++n, rx, end)});
        }
    }
    return events;
}

}  // namespace report
