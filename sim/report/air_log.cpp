/*
 * Writes the air as JSON lines, one object per frame. write_air_log first indexes the gateway's
 * unheard records by frame id. It then decides for each frame whether a verdict applies and hands
 * the frame to air_log_line, which formats the radio fields with snprintf and appends the verdict
 * and the payload in hex.
 */
#include "air_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "air_frames.h"

namespace report {

namespace {

std::string hex(const std::vector<uint8_t>& bytes)
{
    // Two lowercase digits per byte, high nibble first: 0xA5 gives "a5".
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 0x0F];
    }
    return s;
}

// "4/5" … "4/8" for LoRa; FSK has no coding rate.
std::string coding_rate(const sim::Transmission& t)
{
    // The coding rate is 4 over 4 plus cr, so cr 1 gives "4/5" and cr 4 gives "4/8"; FSK frames
    // get an unquoted JSON null.
    return t.lora ? "\"4/" + std::to_string(4 + t.cr) + "\"" : "null";
}

// "heard":true, or "heard":false with the reason, or both null.
std::string verdict_fields(const GatewayVerdict& v)
{
    // A frame that was not judged gets null for both fields, and a judged frame with no reason
    // counts as heard; each result ends in a comma because "phy" always follows.
    if (!v.judged) {
        return "\"heard\":null,\"unheard\":null,";
    }
    if (!v.unheard) {
        return "\"heard\":true,\"unheard\":null,";
    }
    return std::string("\"heard\":false,\"unheard\":\"") + sim::to_string(*v.unheard) + "\",";
}

}  // namespace

std::string air_log_line(const sim::Transmission& t, bool uplink, const GatewayVerdict& verdict)
{
    char head[512];
    // For FSK frames the spreading factor and bandwidth are written as 0.
    std::snprintf(head, sizeof head,
                  "{\"t_start_us\":%.3f,\"t_end_us\":%.3f,\"dir\":\"%s\",\"freq_hz\":%u,\"modem\":\"%s\","
                  "\"sf\":%d,\"bw_hz\":%d,\"cr\":%s,\"iq_inverted\":%s,\"power_dbm\":%.1f,\"cut\":%s,",
                  cycles_to_us(t.start), cycles_to_us(t.end), uplink ? "up" : "down", unsigned(t.freq_hz),
                  t.lora ? "lora" : "fsk", t.lora ? t.sf : 0, t.lora ? t.bw_hz : 0, coding_rate(t).c_str(),
                  t.iq_inverted ? "true" : "false", t.power_dbm, t.cut ? "true" : "false");
    return std::string(head) + verdict_fields(verdict) + "\"phy\":\"" + hex(t.payload) + "\"}";
}

bool write_air_log(const std::string& path, const std::vector<const sim::Transmission*>& frames, int device_node,
                   const std::vector<sim::UnheardFrame>& unheard, sim::cycles_t end, std::string& err)
{
    // emplace keeps the first reason when the same frame id appears twice.
    std::unordered_map<uint64_t, sim::Unheard> why;
    for (const sim::UnheardFrame& u : unheard) {
        why.emplace(u.frame_id, u.reason);
    }
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        err = "cannot write the air log " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (const sim::Transmission* t : frames) {
        const bool uplink = is_uplink(*t, device_node);
        GatewayVerdict v;
        // Only uplinks that were off the air before the run ended are judged, so downlinks and
        // cut-short uplinks get null for both fields.
        v.judged = uplink && t->end < end;
        if (const auto it = why.find(t->id); v.judged && it != why.end()) {
            v.unheard = it->second;
        }
        // Once a write fails, the && short-circuits, so no later line is written.
        ok = ok && std::fprintf(f, "%s\n", air_log_line(*t, uplink, v).c_str()) > 0;
    }
    // The file is closed in every case, and a failed close also fails the call; this message
    // carries no errno text.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        err = "cannot write the air log " + path;
    }
    return ok;
}

}  // namespace report
