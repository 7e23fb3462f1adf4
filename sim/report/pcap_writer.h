// A Wireshark-readable capture of the air: a pcap file of link type 270
// (LoRaTap), one record per frame, stamped with the frame's simulated start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "air.h"

namespace report {

inline constexpr uint32_t LINKTYPE_LORATAP = 270;
inline constexpr std::size_t LORATAP_HEADER_LEN = 15;

// The 15-byte LoRaTap (version 0) header of a frame as a receiver got it:
// frequency, bandwidth code, SF, RSSI and SNR at that receiver, sync word.
std::vector<uint8_t> loratap_header(const sim::Transmission& t, double rssi_dbm, double snr_db);

// Writes the capture; `receiver_of` gives the node that heard each frame
// (the gateway for uplinks, the device for downlinks). Returns false and
// sets `err` when the file cannot be written.
bool write_pcap(const std::string& path, const sim::Air& air, const std::vector<const sim::Transmission*>& frames,
                int device_node, int gateway_node, std::string& err);

}  // namespace report
