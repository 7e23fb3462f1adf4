// The capture as Wireshark reads it: with the build's root key and the
// network's session keys, tshark finds every join request and every data
// frame with a port of 1 or more to be LoRaWAN with a valid MIC, and the
// device's report decrypted. Frames tshark cannot judge are skipped: join
// accepts (it cannot decrypt them), port 0 (it uses the wrong key) and
// frames without a port (it calls them malformed).
#include <gtest/gtest.h>

#include <map>

#include "pelago_provisioning.h"
#include "sim_run.h"

namespace clitest {
namespace {

struct Frame {
    int number = 0;        // in the capture, from 1
    std::vector<uint8_t> phy;
};

std::vector<uint8_t> unhex(const std::string& s)
{
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::vector<Frame> frames_of(const std::string& air_log)
{
    std::vector<Frame> frames;
    for (const std::string& l : lines(air_log)) {
        std::string phy = json_field(l, "phy").value_or("\"\"");
        frames.push_back({int(frames.size()) + 1, unhex(phy.substr(1, phy.size() - 2))});
    }
    return frames;
}

bool is_join_request(const Frame& f)
{
    return !f.phy.empty() && (f.phy[0] & 0xE0) == 0x00;
}

// A data frame's port, if it has one: MHDR, DevAddr, FCtrl, FCnt, FOpts,
// then the port when anything is left before the 4-byte MIC.
std::optional<uint8_t> port_of(const Frame& f)
{
    const uint8_t mtype = f.phy.empty() ? 0 : f.phy[0] & 0xE0;
    if (mtype < 0x40 || mtype > 0xA0 || f.phy.size() < 12) {
        return std::nullopt;
    }
    const std::size_t port_at = 8 + (f.phy[5] & 0x0F);
    if (f.phy.size() <= port_at + 4) {
        return std::nullopt;
    }
    return f.phy[port_at];
}

std::map<std::string, std::string> session_keys(const std::string& text)
{
    std::map<std::string, std::string> keys;
    for (const std::string& l : lines(text)) {
        const std::size_t sp = l.find(' ');
        if (sp != std::string::npos) {
            keys[l.substr(0, sp)] = l.substr(sp + 1);
        }
    }
    return keys;
}

std::string uat(const std::string& dev_addr, const std::string& nwk, const std::string& app,
                const std::string& app_eui)
{
    return "uat:encryption_keys_lorawan:\"" + dev_addr + "\",\"" + nwk + "\",\"" + app + "\",\"" + app_eui + "\"";
}

// tshark's fields per frame number: mic status, decrypted payload.
std::map<int, std::pair<std::string, std::string>> tshark_fields(const SimRun& run)
{
    const auto keys = session_keys(read_file(run.file("keys.txt")));
    const std::string app_eui = hex(APPEUI, sizeof APPEUI);   // as it travels
    const std::string zero_key(32, '0');
    // Join requests are found by AppEUI, with the root key in the third
    // column; the entry for the session, found by DevAddr, comes after it.
    const std::vector<std::string> argv{
        "tshark", "-r", run.file("air.pcap"),
        "-o", uat("00000000", zero_key, hex(DEVKEY, sizeof DEVKEY), app_eui),
        "-o", uat(keys.at("dev_addr_air"), keys.at("nwk_skey"), keys.at("app_skey"), app_eui),
        "-T", "fields", "-e", "frame.number", "-e", "frame.protocols", "-e", "lorawan.mic.status",
        "-e", "lorawan.frmpayload_decrypted"};
    std::string out;
    std::string err;
    const int status = run_program(argv, out, err);
    if (status != 0) {
        ADD_FAILURE() << "tshark failed (" << status << "): " << err;
    }
    std::map<int, std::pair<std::string, std::string>> fields;
    for (const std::string& l : lines(out)) {
        std::vector<std::string> cols;
        std::size_t from = 0;
        for (std::size_t tab; (tab = l.find('\t', from)) != std::string::npos; from = tab + 1) {
            cols.push_back(l.substr(from, tab - from));
        }
        cols.push_back(l.substr(from));
        if (cols.size() == 4) {
            EXPECT_NE(cols[1].find("loratap:lorawan"), std::string::npos) << "frame " << cols[0];
            fields[std::stoi(cols[0])] = {cols[2], cols[3]};
        }
    }
    return fields;
}

TEST(Tshark, DecodesEveryJoinRequestAndDataFrameWithValidMicAndThePayload)
{
    std::string out;
    std::string err;
    ASSERT_EQ(run_program({"tshark", "--version"}, out, err), 0)
        << "tshark is needed for this test and was not found; scripts/setup installs it";

    const SimRun run = run_sim({"--duration", "10m", "--quiet", "--pcap", "@air.pcap", "--air-log", "@air.jsonl",
                                "--session-keys", "@keys.txt"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Frame> frames = frames_of(read_file(run.file("air.jsonl")));
    const auto fields = tshark_fields(run);
    ASSERT_EQ(fields.size(), frames.size()) << "tshark sees every frame of the capture";

    int joins = 0;
    int reports = 0;
    for (const Frame& f : frames) {
        const std::optional<uint8_t> port = port_of(f);
        if (!is_join_request(f) && !(port && *port >= 1)) {
            continue;
        }
        SCOPED_TRACE("frame " + std::to_string(f.number));
        const auto& [mic_status, decrypted] = fields.at(f.number);
        EXPECT_EQ(mic_status, "1") << "valid MIC";
        if (is_join_request(f)) {
            joins++;
        } else if (*port == 1) {
            EXPECT_EQ(decrypted, "00a1");
            reports++;
        }
    }
    EXPECT_GE(joins, 1);
    EXPECT_GE(reports, 4);
}

}  // namespace
}  // namespace clitest
