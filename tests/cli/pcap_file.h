// A pcap file read back, as the tests check it: link type and records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace clitest {

struct PcapRecord {
    uint32_t ts_sec = 0;
    uint32_t ts_usec = 0;
    std::vector<uint8_t> data;
};

struct Pcap {
    uint32_t linktype = 0;
    std::vector<PcapRecord> records;
    std::string error;   // empty when the file read cleanly
};

Pcap read_pcap(const std::string& path);

}  // namespace clitest
