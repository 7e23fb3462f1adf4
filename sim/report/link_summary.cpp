/*
 * Builds the link part of the summary from what the simulated gateway, its network server and the
 * device's console recorded, then renders it two ways. link_summary gathers the counts into a
 * LinkSummary. print_link_summary writes them as aligned text lines. link_summary_json writes them
 * as JSON fields that the caller appends to an object it already opened. The JSON always carries
 * every field, with a null SNR margin when no frame was heard, while the text leaves out the
 * another-rate count when it is zero.
 */
#include "link_summary.h"

namespace report {

namespace {

// Three decimals for JSON numbers, so 4.25 becomes 4.250.
std::string number(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// An absent margin becomes JSON null rather than an object of zeros, so a reader can tell that no
// frame was heard.
std::string margin_json(const std::optional<SnrMargin>& m)
{
    if (!m) {
        return "null";
    }
    return "{\"frames\":" + std::to_string(m->frames) + ",\"min\":" + number(m->min_db) +
           ",\"average\":" + number(m->average_db) + ",\"max\":" + number(m->max_db) + "}";
}

}  // namespace

uint64_t count_console_lines(const std::string& console, const std::string& line)
{
    uint64_t n = 0;
    std::size_t start = 0;
    // Scans whole lines only: "A\r\nB\nA" with line "A" counts 1, because the last A has no
    // newline yet.
    while (start < console.size()) {
        std::size_t end = console.find('\n', start);
        if (end == std::string::npos) {
            // A line still being sent when the run ended is not whole yet.
            break;
        }
        std::size_t len = end - start;
        // A CR before the LF is not part of the line, so "EV_LINK_DEAD\r\n" still matches.
        if (len > 0 && console[start + len - 1] == '\r') {
            len--;
        }
        // Only an exact match counts; a line that merely starts with `line` does not.
        n += console.compare(start, len, line) == 0;
        start = end + 1;
    }
    return n;
}

LinkSummary link_summary(sim::Node& node)
{
    LinkSummary s;
    const sim::Gateway& gw = node.gateway();
    const sim::FrameTally& frames = gw.frames_seen();
    s.uplinks_by_dr = frames.uplinks_by_dr;
    s.uplinks_another_rate = frames.uplinks_another_rate;
    s.snr_margin = gw.snr_margin();
    const sim::NetworkServer& ns = node.gateway().network_server();
    s.link_adr_sent = ns.link_adr_sent();
    s.link_adr_acked = ns.link_adr_acked();
    s.link_adr_refused = ns.link_adr_refused();
    // Link deaths come from the console text, so only the whole EV_LINK_DEAD lines received before
    // the run ended are counted.
    s.link_dead = count_console_lines(node.console(), "EV_LINK_DEAD");
    s.rejoin_requests = gw.rejoin_requests();
    return s;
}

void print_link_summary(std::FILE* out, const LinkSummary& s)
{
    std::fprintf(out, "  uplink data rates ");
    for (std::size_t dr = 0; dr < UPLINK_DRS; ++dr) {
        // The first rate gets no comma, so the line reads " DR0 5, DR1 0, ...".
        std::fprintf(out, "%s DR%zu %llu", dr ? "," : "", dr, (unsigned long long)s.uplinks_by_dr[dr]);
    }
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
    // The JSON keeps the another-rate count even when it is zero, unlike the text layout.
    rates += ",\"another\":" + u(s.uplinks_another_rate) + "}";
    return ",\"uplinks_by_dr\":" + rates + ",\"snr_margin_db\":" + margin_json(s.snr_margin) +
           ",\"link_adr_req_sent\":" + u(s.link_adr_sent) + ",\"link_adr_req_acked\":" + u(s.link_adr_acked) +
           ",\"link_adr_req_refused\":" + u(s.link_adr_refused) + ",\"link_dead\":" + u(s.link_dead) +
           ",\"rejoin_requests\":" + u(s.rejoin_requests);
}

}  // namespace report
