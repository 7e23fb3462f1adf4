// The order of a frame's commands is the server's (open requests, new
// channels, ADR) and then the queued ones, so that what does not fit in one
// frame is the queued tail, which waits, or the server's own, which it asks
// for again after the next uplink.
#include "compose.h"

#include <algorithm>

#include "frames.h"

namespace sim {

namespace {

bool exact(const DownlinkRequest& d)
{
    return is_hostile(d) || !d.fopts.empty() || d.port == 0;
}

// The queued request's part of what did not fit: its commands are the tail
// of the list, so the rest is theirs up to their length.
Bytes queued_rest(const Bytes& rest, const Bytes& queued_mac)
{
    return rest.size() <= queued_mac.size() ? rest : queued_mac;
}

// Commands alone on port 0, or in FOpts while they all fit. Nothing fits
// when not even the first command (or an unknown list, whole) does.
Composition commands_alone(const DownlinkRequest& queued, const Bytes& commands, std::size_t max,
                           bool on_port0)
{
    Composition c;
    c.frame = queued;
    c.frame.mac.clear();
    if (commands.empty()) {
        return c;
    }
    const CommandSplit in_fopts = split_commands(commands, FOPTS_MAX);
    if (!on_port0 && in_fopts.rest.empty()) {
        c.frame.fopts = in_fopts.taken;
        return c;
    }
    const CommandSplit s = split_commands(commands, max - FHDR_AND_PORT);
    c.fits = !s.taken.empty();
    c.frame.port = 0;
    c.frame.payload = s.taken;
    const Bytes left = queued_rest(s.rest, queued.mac);
    if (!left.empty()) {
        DownlinkRequest r = queued;
        r.mac = left;
        r.after_uplinks = 0;
        c.rest = r;
        c.frame.fpending = true;
    }
    return c;
}

}  // namespace

std::size_t frame_length(const DownlinkRequest& d)
{
    if (d.raw) {
        return d.raw->size();
    }
    return DATA_FRAME_MIN_LEN + d.fopts.size() + (d.port ? 1 + d.payload.size() : 0);
}

Composition compose(const DownlinkRequest& queued, const Bytes& server, int dr, bool commands_on_port0)
{
    const std::size_t max = max_mac_payload(dr);
    if (exact(queued)) {
        Composition c;
        c.frame = queued;
        // A fault is played as asked, a frame too long for its rate included.
        c.fits = is_hostile(queued) || frame_length(queued) <= max + 5;
        return c;
    }
    Bytes commands = server;
    commands.insert(commands.end(), queued.mac.begin(), queued.mac.end());
    if (!queued.port) {
        return commands_alone(queued, commands, max, commands_on_port0);
    }
    Composition c;
    if (FHDR_AND_PORT + queued.payload.size() > max) {
        c.fits = false;
        return c;
    }
    const std::size_t room = std::min(FOPTS_MAX, max - FHDR_AND_PORT - queued.payload.size());
    const CommandSplit s = split_commands(commands, room);
    if (s.rest.empty()) {
        c.frame = queued;
        c.frame.mac.clear();
        c.frame.fopts = s.taken;
        return c;
    }
    // The commands go first, alone on port 0; the payload waits.
    DownlinkRequest commands_only = queued;
    commands_only.port.reset();
    commands_only.payload.clear();
    commands_only.confirmed = false;
    c = commands_alone(commands_only, commands, max, true);
    DownlinkRequest payload = queued;
    payload.mac = c.rest ? c.rest->mac : Bytes{};
    payload.after_uplinks = 0;
    c.rest = payload;
    c.frame.fpending = true;
    return c;
}

}  // namespace sim
