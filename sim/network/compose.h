// How the network server lays out one downlink from what waits for the
// device: its own MAC commands (requests sent again, new ones) and a
// queued request, which may carry MAC commands of its own to lay out
// (DownlinkRequest::mac) and an application payload. MAC commands travel in
// FOpts beside a payload when they fit its 15 bytes, else alone on port 0,
// encrypted with the network's session key; never both in one frame. A
// payload that cannot go with them waits for the next downlink, the frame
// saying so (FPending). Every frame fits the EU868 length of its data rate.
#pragma once

#include <optional>

#include "network_server.h"

namespace sim {

struct Composition {
    // Nothing of the queued request fits a frame at this data rate.
    bool fits = true;
    DownlinkRequest frame;
    // What waits for the next downlink: the queued payload, or the queued
    // commands that did not fit.
    std::optional<DownlinkRequest> rest;
};

// `queued` as the test or the command line asked (or an empty request when
// the server sends only its own); `server` the server's commands, which go
// first. A queued request that plays a fault, names its FOpts or carries
// commands on port 0 itself goes out as it is, the server's commands left
// for later. Without a payload, commands go on port 0, or in FOpts while
// they fit when `commands_on_port0` is false.
Composition compose(const DownlinkRequest& queued, const Bytes& server, int dr, bool commands_on_port0);

// The length of the frame a request builds (the builder's own rules).
std::size_t frame_length(const DownlinkRequest& d);

}  // namespace sim
