/*
 * Writes a classic pcap capture in which each record carries a LoRaTap header before the frame's
 * bytes. write_pcap first writes the file header. For each frame it then picks the node at the
 * other end: the gateway when is_uplink says the device sent the frame, the device otherwise. It
 * asks the air for the power and SNR at that node, builds the LoRaTap header and wraps it with the
 * payload in a record. The pcap headers go in host byte order, while the LoRaTap fields go
 * big-endian.
 */
#include "pcap_writer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "air_frames.h"

namespace report {

namespace {

constexpr uint32_t PCAP_MAGIC_US = 0xA1B2C3D4;   // microsecond time stamps
constexpr uint32_t SNAPLEN = 65535;
// LoRaTap keeps RSSI as dBm + 139 in an unsigned byte, SNR in quarter dB.
constexpr double RSSI_OFFSET_DB = 139.0;

// Big-endian, the order in which LoRaTap stores its length and frequency fields.
void put_be16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void put_be32(std::vector<uint8_t>& out, uint32_t v)
{
    put_be16(out, uint16_t(v >> 16));
    put_be16(out, uint16_t(v));
}

// pcap's own headers are in the writer's byte order, which the magic tells.
void put_native32(std::vector<uint8_t>& out, uint32_t v)
{
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}

void put_native16(std::vector<uint8_t>& out, uint16_t v)
{
    uint8_t b[2];
    std::memcpy(b, &v, 2);
    out.insert(out.end(), b, b + 2);
}

uint8_t bandwidth_code(const sim::Transmission& t)
{
    if (!t.lora) {
        return 0;   // FSK has no LoRa bandwidth: LoRaTap's "unknown"
    }
    switch (t.bw_hz) {
    case 125000: return 1;
    case 250000: return 2;
    case 500000: return 3;
    default: return 0;
    }
}

// Clamps before rounding, so out-of-range values saturate at the bound instead of wrapping in the
// byte conversion.
uint8_t clamp_byte(double v, double lo, double hi)
{
    return uint8_t(std::lround(std::fmin(std::fmax(v, lo), hi)));
}

std::vector<uint8_t> file_header()
{
    std::vector<uint8_t> h;
    put_native32(h, PCAP_MAGIC_US);
    // Format version 2.4.
    put_native16(h, 2);
    put_native16(h, 4);
    put_native32(h, 0);   // time zone
    put_native32(h, 0);   // accuracy
    put_native32(h, SNAPLEN);
    put_native32(h, LINKTYPE_LORATAP);
    return h;
}

std::vector<uint8_t> record(const sim::Transmission& t, const std::vector<uint8_t>& header)
{
    // Microseconds of simulated time; any fraction of a microsecond is dropped.
    const uint64_t us = t.start / (sim::CPU_HZ / 1'000'000);
    const uint32_t length = uint32_t(header.size() + t.payload.size());
    std::vector<uint8_t> r;
    put_native32(r, uint32_t(us / 1'000'000));
    put_native32(r, uint32_t(us % 1'000'000));
    // Both the captured and the original length are the whole record body, header plus payload.
    put_native32(r, length);
    put_native32(r, length);
    r.insert(r.end(), header.begin(), header.end());
    r.insert(r.end(), t.payload.begin(), t.payload.end());
    return r;
}

}  // namespace

std::vector<uint8_t> loratap_header(const sim::Transmission& t, double rssi_dbm, double snr_db)
{
    std::vector<uint8_t> h;
    h.push_back(0);   // version
    h.push_back(0);   // padding
    put_be16(h, uint16_t(LORATAP_HEADER_LEN));
    put_be32(h, t.freq_hz);
    h.push_back(bandwidth_code(t));
    h.push_back(t.lora ? uint8_t(t.sf) : 0);
    // Example: -100 dBm gives 39, and anything below -139 dBm gives 0.
    const uint8_t rssi = clamp_byte(rssi_dbm + RSSI_OFFSET_DB, 0, 255);
    h.push_back(rssi);   // packet
    h.push_back(rssi);   // max
    h.push_back(rssi);   // current
    // Quarter dB as a signed byte. The value is shifted by 128 so the unsigned clamp keeps -32 to
    // +31.75 dB, then shifted back. Example: -7.5 dB gives 98, then -30, stored as 0xE2.
    h.push_back(uint8_t(int8_t(clamp_byte(snr_db * 4 + 128, 0, 255) - 128)));
    h.push_back(t.sync_word);
    return h;
}

bool write_pcap(const std::string& path, const sim::Air& air, const std::vector<const sim::Transmission*>& frames,
                int device_node, int gateway_node, std::string& err)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        err = "cannot write the capture " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    const auto put = [&](const std::vector<uint8_t>& bytes) {
        // Once a write fails, ok stays false, and the short-circuit skips every later write.
        ok = ok && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    };
    put(file_header());
    for (const sim::Transmission* t : frames) {
        const int receiver = is_uplink(*t, device_node) ? gateway_node : device_node;
        put(record(*t, loratap_header(*t, air.rx_power_dbm(*t, receiver), air.snr_db(*t, receiver))));
    }
    // fclose runs whatever happened before it, so the file is always released, and a failed close
    // also fails the capture.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        // Only an open failure carries the system's error text.
        err = "cannot write the capture " + path;
    }
    return ok;
}

}  // namespace report
