/*
 * Gathers the run's link figures for the summary. These are the uplinks counted by data rate from
 * the air, the SNR margin of the device frames the gateway heard, the network server's LinkADRReq
 * counts, the EV_LINK_DEAD console lines and the rejoin requests. link_summary fills a LinkSummary
 * once; print_link_summary and link_summary_json render that same struct as text or as JSON
 * fields.
 */
#include "link_summary.h"

#include <algorithm>

#include "adr.h"
#include "air_frames.h"
#include "frames.h"
#include "hearing.h"

namespace cli {

namespace {

// FSK (DR7) has no SNR floor of the LoRa kind: its frames stay out of the
// margin.
constexpr int LAST_LORA_DR = 6;

// The same frames as the summary's uplinks line: every device frame but the
// join requests, lost or heard.
void count_rates(sim::Node& node, sim::cycles_t end, LinkSummary& s)
{
    // Takes frames that started before end, so a frame still on the air at the end counts.
    for (const sim::Transmission* t : frames_started_before(node.air(), end)) {
        if (!is_uplink(*t, node.device_node()) || has_message_type(*t, sim::MHDR_JOIN_REQUEST)) {
            continue;
        }
        const std::optional<int> dr = sim::uplink_dr(*t);
        // A rate with no slot in uplinks_by_dr, or no rate at all, goes to the another-rate count.
        if (dr && *dr >= 0 && static_cast<std::size_t>(*dr) < UPLINK_DRS) {
            s.uplinks_by_dr[static_cast<std::size_t>(*dr)]++;
        } else {
            s.uplinks_another_rate++;
        }
    }
}

class MarginTally {
public:
    void add(const sim::RxInfo& rx)
    {
        // Negative rates and FSK are left out.
        if (rx.dr < 0 || rx.dr > LAST_LORA_DR) {
            return;
        }
        // The margin above the floor: a frame at 3 dB whose rate needs -10 dB has 13 dB.
        const double m = rx.snr_db - sim::required_snr_db(rx.dr);
        // The first frame sets both bounds, so the zero starting values never show.
        min_ = frames_ == 0 ? m : std::min(min_, m);
        max_ = frames_ == 0 ? m : std::max(max_, m);
        sum_ += m;
        frames_++;
    }

    std::optional<SnrMargin> result() const
    {
        if (frames_ == 0) {
            return std::nullopt;
        }
        // The average is the sum over the count, which is nonzero here.
        return SnrMargin{frames_, min_, sum_ / double(frames_), max_};
    }

private:
    uint64_t frames_ = 0;
    double min_ = 0;
    double max_ = 0;
    double sum_ = 0;
};

// Every frame the gateway took from the device and recorded with how it
// arrived: join requests and data frames (whatever the servers made of them).
std::optional<SnrMargin> snr_margin(const sim::Gateway& gw)
{
    MarginTally tally;
    for (const sim::JoinRequestSeen& j : gw.join_requests()) {
        tally.add(j.rx);
    }
    for (const sim::DataFrameSeen& d : gw.data_frames()) {
        tally.add(d.rx);
    }
    return tally.result();
}

std::string number(double v)
{
    char buf[32];
    // Three decimals: 2.5 gives "2.500".
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

std::string margin_json(const std::optional<SnrMargin>& m)
{
    if (!m) {
        // No frame heard becomes JSON null.
        return "null";
    }
    return "{\"frames\":" + std::to_string(m->frames) + ",\"min\":" + number(m->min_db) +
           ",\"average\":" + number(m->average_db) + ",\"max\":" + number(m->max_db) + "}";
}

}  // namespace

// Counts exact whole-line matches: with line "EV_LINK_DEAD", "EV_LINK_DEAD\r\n" counts and
// "EV_LINK_DEAD x\n" does not.
uint64_t count_console_lines(const std::string& console, const std::string& line)
{
    uint64_t n = 0;
    std::size_t start = 0;
    while (start < console.size()) {
        std::size_t end = console.find('\n', start);
        if (end == std::string::npos) {
            // A line still being sent when the run ended is not whole yet.
            break;
        }
        std::size_t len = end - start;
        // One trailing carriage return is dropped before comparing.
        if (len > 0 && console[start + len - 1] == '\r') {
            len--;
        }
        n += console.compare(start, len, line) == 0;
        start = end + 1;
    }
    return n;
}

LinkSummary link_summary(sim::Node& node, sim::cycles_t end)
{
    LinkSummary s;
    count_rates(node, end, s);
    const sim::Gateway& gw = node.gateway();
    s.snr_margin = snr_margin(gw);
    const sim::NetworkServer& ns = node.gateway().network_server();
    s.link_adr_sent = ns.link_adr_sent();
    s.link_adr_acked = ns.link_adr_acked();
    s.link_adr_refused = ns.link_adr_refused();
    s.link_dead = count_console_lines(node.console(), "EV_LINK_DEAD");
    s.rejoin_requests = gw.rejoin_requests();
    return s;
}

void print_link_summary(std::FILE* out, const LinkSummary& s)
{
    std::fprintf(out, "  uplink data rates ");
    for (std::size_t dr = 0; dr < UPLINK_DRS; ++dr) {
        // Comma-separated counts, e.g. " DR0 3, DR1 0".
        std::fprintf(out, "%s DR%zu %llu", dr ? "," : "", dr, (unsigned long long)s.uplinks_by_dr[dr]);
    }
    // The another-rate count shows only when nonzero, while the JSON always has it.
    if (s.uplinks_another_rate > 0) {
        std::fprintf(out, ", another rate %llu", (unsigned long long)s.uplinks_another_rate);
    }
    std::fprintf(out, "\n");
    if (s.snr_margin) {
        const SnrMargin& m = *s.snr_margin;
        std::fprintf(out, "  SNR margin         min %.1f dB, average %.1f dB, max %.1f dB over %llu frames heard\n",
                     m.min_db, m.average_db, m.max_db, (unsigned long long)m.frames);
    } else {
        std::fprintf(out, "  SNR margin         none (no frame heard)\n");
    }
    std::fprintf(out, "  LinkADRReq         %llu sent, %llu acknowledged, %llu refused\n",
                 (unsigned long long)s.link_adr_sent, (unsigned long long)s.link_adr_acked,
                 (unsigned long long)s.link_adr_refused);
    std::fprintf(out, "  link dead          %llu times (EV_LINK_DEAD)\n", (unsigned long long)s.link_dead);
    std::fprintf(out, "  rejoin requests    %llu (heard and dropped)\n", (unsigned long long)s.rejoin_requests);
}

std::string link_summary_json(const LinkSummary& s)
{
    const auto u = [](uint64_t v) { return std::to_string(v); };
    std::string rates = "{";
    for (std::size_t dr = 0; dr < UPLINK_DRS; ++dr) {
        rates += std::string(dr ? "," : "") + "\"DR" + std::to_string(dr) + "\":" + u(s.uplinks_by_dr[dr]);
    }
    rates += ",\"another\":" + u(s.uplinks_another_rate) + "}";
    // Starts with a comma: the fields are meant to follow others inside an enclosing object.
    return ",\"uplinks_by_dr\":" + rates + ",\"snr_margin_db\":" + margin_json(s.snr_margin) +
           ",\"link_adr_req_sent\":" + u(s.link_adr_sent) + ",\"link_adr_req_acked\":" + u(s.link_adr_acked) +
           ",\"link_adr_req_refused\":" + u(s.link_adr_refused) + ",\"link_dead\":" + u(s.link_dead) +
           ",\"rejoin_requests\":" + u(s.rejoin_requests);
}

}  // namespace cli
