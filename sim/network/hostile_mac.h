// The MAC commands of a hostile network: well-formed commands with random,
// often unusable, arguments, sent in the FOpts of an otherwise valid
// downlink (the network's own address, next counter and MIC). The device
// takes or refuses each one and must keep its session and its reports
// either way.
//
// Only commands whose outcome the network can follow are drawn: the answer
// to an RXParamSetupReq tells the network where RX2 now is, and nothing the
// network does depends on the device's duty cycle, channels or uplink data
// rate (RX1 answers on the uplink's own channel and rate). Commands the
// device applies without saying so (RXTimingSetupReq) are left out.
#pragma once

#include <random>

#include "lorawan_crypto.h"

namespace sim {

// One to four commands, at most 15 bytes together, from DutyCycleReq
// (MaxDCycle 0..15, never the switch-off 255), RXParamSetupReq (mostly with
// one value out of range, now and then a valid one; at most one per frame,
// since the device answers only the last and the network must know which
// RX2 the answer is about), NewChannelReq (any index, frequencies in and
// out of the band or 0, data-rate ranges valid or not), LinkADRReq (random
// fields) and DevStatusReq. Every draw comes from `rng`.
Bytes hostile_mac_commands(std::mt19937_64& rng);

}  // namespace sim
