/*
 * Reads a classic microsecond pcap file whole and splits it into records: a 24-byte file header,
 * then records of a 16-byte header and their captured bytes, back to back. Fields are read in host
 * byte order, so only files whose magic reads as 0xA1B2C3D4 here are accepted. The first malformed
 * spot sets Pcap::error and returns the records read so far.
 */
#include "pcap_file.h"

#include <cstring>

#include "sim_run.h"

namespace clitest {

namespace {

constexpr std::size_t FILE_HEADER = 24;
constexpr std::size_t RECORD_HEADER = 16;

uint32_t u32(const std::string& s, std::size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

}  // namespace

Pcap read_pcap(const std::string& path)
{
    Pcap p;
    const std::string bytes = read_file(path);
    if (bytes.size() < FILE_HEADER || u32(bytes, 0) != 0xA1B2C3D4) {
        p.error = "not a microsecond pcap file in this machine's byte order";
        return p;
    }
    p.linktype = u32(bytes, 20);
    std::size_t at = FILE_HEADER;
    while (at < bytes.size()) {
        if (bytes.size() - at < RECORD_HEADER) {
            p.error = "a record header is cut short";
            return p;
        }
        PcapRecord r;
        r.ts_sec = u32(bytes, at);
        r.ts_usec = u32(bytes, at + 4);
        const uint32_t caplen = u32(bytes, at + 8);
        // A record whose captured length differs from its original length is refused, as is one
        // running past the end.
        if (caplen != u32(bytes, at + 12) || bytes.size() - at - RECORD_HEADER < caplen) {
            p.error = "a record is cut short";
            return p;
        }
        r.data.assign(bytes.begin() + long(at + RECORD_HEADER), bytes.begin() + long(at + RECORD_HEADER + caplen));
        p.records.push_back(std::move(r));
        at += RECORD_HEADER + caplen;
    }
    return p;
}

}  // namespace clitest
