/*
 * Converts between the packet-forwarder protocol's JSON and the RxPacket, Stat, TxPacket and
 * TxError structures, using nlohmann::json. The writers (push_json, txpk_json, tx_ack_json) build
 * an object from a struct and dump it as compact text. The readers parse the text with
 * parse_object, then hand each part to field readers that return an empty string on success or the
 * reason a field is wrong, so the first reason found is the one reported. In PUSH_DATA each rxpk
 * entry and the stat are judged separately; a txpk or TX_ACK is taken whole or refused.
 */
#include "packets.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base64.h"

namespace bridge {

namespace {

using nlohmann::json;

// Frequencies travel in MHz and are kept in Hz.
constexpr double HZ_PER_MHZ = 1e6;
// The widest frame a concentrator sends or takes.
constexpr std::size_t MAX_FRAME = 255;
// LoRa preamble lengths a concentrator sends; FSK preambles in bytes.
constexpr int MIN_PREAMBLE = 6;
// Bounds a txpk "prea" must fall in; when it is absent, read_txpk uses 8 for LoRa and 5 for FSK.
constexpr int MAX_PREAMBLE = 65535;
// What a frequency in MHz may be: above zero and below 10 GHz keeps the
// value in Hz within 32 bits.
constexpr double MAX_FREQ_MHZ = 4294.0;

// Rounds lsnr and ackr to one decimal: 5.46 becomes round(54.6) = 55, then 5.5.
double one_decimal(double v)
{
    return std::round(v * 10.0) / 10.0;
}

// The only LoRa coding rates accepted, both in rxpk and in txpk.
bool valid_codr(const std::string& c)
{
    return c == "4/5" || c == "4/6" || c == "4/7" || c == "4/8";
}

// "time" is written only when set, and the LoRa-only fields codr and lsnr only for LoRa frames;
// FSK carries its bit rate as a number in "datr". rssi goes out whole by lround, so -87.5 becomes
// -88.
json rxpk_object(const RxPacket& r)
{
    json o;
    if (!r.time.empty()) {
        o["time"] = r.time;
    }
    o["tmst"] = r.tmst;
    o["chan"] = r.chan;
    o["rfch"] = r.rfch;
    // Hz to MHz: 868100000 is written as 868.1.
    o["freq"] = r.freq_hz / HZ_PER_MHZ;
    o["stat"] = r.stat;
    if (r.mod.lora) {
        o["modu"] = "LORA";
        o["datr"] = lora_datr(r.mod.sf, r.mod.bw_khz);
        o["codr"] = r.codr;
        o["lsnr"] = one_decimal(r.lsnr_db);
    } else {
        o["modu"] = "FSK";
        o["datr"] = r.mod.bitrate;
    }
    o["rssi"] = static_cast<int>(std::lround(r.rssi_dbm));
    // size is always the length of data, so a reader's size check agrees with it.
    o["size"] = r.data.size();
    o["data"] = base64_encode(r.data);
    return o;
}

json stat_object(const Stat& s)
{
    return json{{"time", s.time}, {"rxnb", s.rxnb}, {"rxok", s.rxok}, {"rxfw", s.rxfw},
                {"ackr", one_decimal(s.ackr)}, {"dwnb", s.dwnb}, {"txnb", s.txnb}};
}

// Field readers: each says what is wrong with the field, or fills `out`.
std::string need_number(const json& o, const char* key, double& out)
{
    const auto it = o.find(key);
    if (it == o.end()) {
        return std::string("no \"") + key + "\"";
    }
    if (!it->is_number()) {
        return std::string("\"") + key + "\" is no number";
    }
    // Any JSON number, whole or not, is read as a double.
    out = it->get<double>();
    return "";
}

std::string need_u32(const json& o, const char* key, uint32_t& out)
{
    const auto it = o.find(key);
    if (it == o.end()) {
        return std::string("no \"") + key + "\"";
    }
    // is_number_unsigned is false for negative and fractional numbers, so -1 and 1.5 are refused,
    // as is 4294967296 for being too large.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
        return std::string("\"") + key + "\" is no whole number from 0 to 4294967295";
    }
    out = static_cast<uint32_t>(it->get<uint64_t>());
    return "";
}

std::string need_string(const json& o, const char* key, std::string& out)
{
    const auto it = o.find(key);
    if (it == o.end()) {
        return std::string("no \"") + key + "\"";
    }
    if (!it->is_string()) {
        return std::string("\"") + key + "\" is no string";
    }
    out = it->get<std::string>();
    return "";
}

// An absent key leaves out untouched and is no error, so the caller's default stays; a present one
// must be an integer within lo..hi.
std::string optional_int(const json& o, const char* key, int lo, int hi, std::optional<int>& out)
{
    const auto it = o.find(key);
    if (it == o.end()) {
        return "";
    }
    if (!it->is_number_integer() || it->get<int64_t>() < lo || it->get<int64_t>() > hi) {
        return std::string("\"") + key + "\" is no whole number from " + std::to_string(lo) + " to " +
               std::to_string(hi);
    }
    out = static_cast<int>(it->get<int64_t>());
    return "";
}

// As with optional_int, an absent key keeps the value already in out.
std::string optional_bool(const json& o, const char* key, bool& out)
{
    const auto it = o.find(key);
    if (it == o.end()) {
        return "";
    }
    if (!it->is_boolean()) {
        return std::string("\"") + key + "\" is not true or false";
    }
    out = it->get<bool>();
    return "";
}

// Rounds to the nearest Hz, so 868.1 becomes 868100000 even when mhz * 1e6 lands slightly below
// it; the upper bound keeps the result under 2^32.
std::string read_frequency(const json& o, uint32_t& hz)
{
    double mhz = 0;
    if (std::string e = need_number(o, "freq", mhz); !e.empty()) {
        return e;
    }
    if (!(mhz > 0 && mhz < MAX_FREQ_MHZ)) {
        return "\"freq\" is no frequency in MHz";
    }
    hz = static_cast<uint32_t>(std::llround(mhz * HZ_PER_MHZ));
    return "";
}

// "modu" and "datr" (and for LoRa "codr") together.
std::string read_modulation(const json& o, Modulation& mod, std::string& codr, bool codr_needed)
{
    // The modulation is decided from "modu" first, since "datr" is a number for FSK and a string
    // for LoRa. codr is checked when given and required only when codr_needed (txpk); FSK frames
    // never read it.
    std::string modu;
    if (std::string e = need_string(o, "modu", modu); !e.empty()) {
        return e;
    }
    if (modu == "FSK") {
        mod.lora = false;
        uint32_t bitrate = 0;
        // A missing, non-whole or zero rate all give the same message.
        if (need_u32(o, "datr", bitrate) != "" || bitrate == 0) {
            return "\"datr\" of an FSK frame is no bit rate";
        }
        mod.bitrate = bitrate;
        return "";
    }
    if (modu != "LORA") {
        return "\"modu\" is \"" + modu + "\", not \"LORA\" or \"FSK\"";
    }
    std::string datr;
    if (std::string e = need_string(o, "datr", datr); !e.empty()) {
        return e;
    }
    const std::optional<Modulation> m = parse_lora_datr(datr);
    if (!m) {
        return "\"datr\" is \"" + datr + "\", no LoRa rate SF7..SF12 at BW125, BW250 or BW500";
    }
    // mod is replaced whole by the parsed value, whose lora flag is true by Modulation's default.
    mod = *m;
    if (o.contains("codr") || codr_needed) {
        if (std::string e = need_string(o, "codr", codr); !e.empty()) {
            return e;
        }
        if (!valid_codr(codr)) {
            return "\"codr\" is \"" + codr + "\", not 4/5, 4/6, 4/7 or 4/8";
        }
    }
    return "";
}

// "data" in base64 and, when given, "size" that must agree with it.
std::string read_data(const json& o, Bytes& data)
{
    // The frame is decoded first so "size" can be compared with its byte count; more than 255
    // bytes is refused whatever "size" says.
    std::string text;
    if (std::string e = need_string(o, "data", text); !e.empty()) {
        return e;
    }
    std::optional<Bytes> bytes = base64_decode(text);
    if (!bytes) {
        return "\"data\" is not base64";
    }
    if (bytes->size() > MAX_FRAME) {
        return "\"data\" holds " + std::to_string(bytes->size()) + " bytes, more than a frame's 255";
    }
    if (o.contains("size")) {
        uint32_t size = 0;
        if (need_u32(o, "size", size) != "" || size != bytes->size()) {
            return "\"size\" does not match the " + std::to_string(bytes->size()) + " bytes of \"data\"";
        }
    }
    data = std::move(*bytes);
    return "";
}

// "time" is copied only when it is a string; any other value is ignored rather than refused. Every
// reader in the list runs, in order, before any result is checked, so r may be partly filled when
// an error is returned; the first failure in list order is the one reported.
std::string read_rxpk(const json& o, RxPacket& r)
{
    if (!o.is_object()) {
        return "an rxpk entry is no object";
    }
    if (o.contains("time") && o["time"].is_string()) {
        r.time = o["time"].get<std::string>();
    }
    std::optional<int> chan;
    std::optional<int> rfch;
    std::optional<int> stat;
    double rssi = 0;
    for (std::string e : {need_u32(o, "tmst", r.tmst), read_frequency(o, r.freq_hz),
                          read_modulation(o, r.mod, r.codr, false), optional_int(o, "chan", 0, 255, chan),
                          optional_int(o, "rfch", 0, 255, rfch), optional_int(o, "stat", -1, 1, stat),
                          need_number(o, "rssi", rssi), read_data(o, r.data)}) {
        if (!e.empty()) {
            return e;
        }
    }
    // Defaults for what the gateway left out: chan and rfch 0, stat 1 (CRC good).
    r.chan = chan.value_or(0);
    r.rfch = rfch.value_or(0);
    r.stat = stat.value_or(1);
    r.rssi_dbm = rssi;
    // lsnr is required for LoRa only, so it can only be read once the modulation is known.
    if (r.mod.lora) {
        if (std::string e = need_number(o, "lsnr", r.lsnr_db); !e.empty()) {
            return e;
        }
    }
    return "";
}

std::string read_stat(const json& o, Stat& s)
{
    if (!o.is_object()) {
        return "\"stat\" is no object";
    }
    if (o.contains("time") && o["time"].is_string()) {
        s.time = o["time"].get<std::string>();
    }
    // Every count is optional: gateways leave out what they do not keep.
    for (auto [key, field] : {std::pair{"rxnb", &s.rxnb}, {"rxok", &s.rxok}, {"rxfw", &s.rxfw},
                              {"dwnb", &s.dwnb}, {"txnb", &s.txnb}}) {
        if (o.contains(key)) {
            if (std::string e = need_u32(o, key, *field); !e.empty()) {
                return "stat: " + e;
            }
        }
    }
    // ackr may be fractional, so it is read as a number, not as a u32.
    if (o.contains("ackr")) {
        if (std::string e = need_number(o, "ackr", s.ackr); !e.empty()) {
            return "stat: " + e;
        }
    }
    return "";
}

// A frame needs a time to go out: imme, or tmst, or, failing both, "tmms" or "time", which marks
// it as timed by GPS only. An engaged tmst counts even when it is 0.
std::string read_timing(const json& o, TxPacket& t)
{
    if (std::string e = optional_bool(o, "imme", t.imme); !e.empty()) {
        return e;
    }
    if (o.contains("tmst")) {
        uint32_t tmst = 0;
        if (std::string e = need_u32(o, "tmst", tmst); !e.empty()) {
            return e;
        }
        t.tmst = tmst;
    }
    t.gps_time = !t.imme && !t.tmst && (o.contains("tmms") || o.contains("time"));
    if (!t.imme && !t.tmst && !t.gps_time) {
        return "no \"tmst\", no \"imme\": no time to send at";
    }
    return "";
}

// The timing check is first in the list, so a txpk with no time to send at reports that before
// other field errors. "powe" takes any integer and "fdev" 1 to 200000 Hz.
std::string read_txpk(const json& o, TxPacket& t)
{
    std::optional<int> rfch;
    std::optional<int> prea;
    std::optional<int> fdev;
    for (std::string e : {read_timing(o, t), read_frequency(o, t.freq_hz), read_modulation(o, t.mod, t.codr, true),
                          optional_int(o, "rfch", 0, 255, rfch),
                          optional_int(o, "powe", std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                                       t.powe_dbm),
                          optional_int(o, "prea", MIN_PREAMBLE, MAX_PREAMBLE, prea),
                          optional_int(o, "fdev", 1, 200000, fdev), optional_bool(o, "ipol", t.ipol),
                          optional_bool(o, "ncrc", t.ncrc), read_data(o, t.data)}) {
        if (!e.empty()) {
            return e;
        }
    }
    t.rfch = rfch.value_or(0);
    // Preamble default: 8 symbols for LoRa, 5 bytes for FSK.
    t.prea = prea.value_or(t.mod.lora ? 8 : 5);
    t.fdev_hz = static_cast<uint32_t>(fdev.value_or(0));
    // An absent fdev becomes 0, which an FSK frame is refused for; LoRa frames ignore it.
    if (!t.mod.lora && t.fdev_hz == 0) {
        return "an FSK frame without \"fdev\"";
    }
    return "";
}

std::optional<json> parse_object(const std::string& text, std::string& error)
{
    // Parses without exceptions: bad JSON comes back as a discarded value, turned here into an
    // error message.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        error = "the JSON cannot be read";
        return std::nullopt;
    }
    if (!j.is_object()) {
        error = "the JSON is no object";
        return std::nullopt;
    }
    return j;
}

}  // namespace

// lora_datr(9, 125) gives "SF9BW125".
std::string lora_datr(int sf, int bw_khz)
{
    return "SF" + std::to_string(sf) + "BW" + std::to_string(bw_khz);
}

// Tries each of the 18 combinations of SF7..SF12 and BW125/250/500 against the text, so only that
// exact spelling matches: "SF7BW125" does, while "sf7bw125" and "SF6BW125" do not.
std::optional<Modulation> parse_lora_datr(const std::string& text)
{
    for (int sf = 7; sf <= 12; ++sf) {
        for (int bw : {125, 250, 500}) {
            if (text == lora_datr(sf, bw)) {
                Modulation m;
                m.sf = sf;
                m.bw_khz = bw;
                return m;
            }
        }
    }
    return std::nullopt;
}

const char* tx_error_name(TxError e)
{
    // The names follow TxError's order, so the enum's value indexes its name.
    static const char* const NAMES[TX_ERRORS] = {"NONE",             "TOO_LATE", "TOO_EARLY", "COLLISION_PACKET",
                                                 "COLLISION_BEACON", "TX_FREQ",  "TX_POWER",  "GPS_UNLOCKED"};
    return NAMES[static_cast<int>(e)];
}

// Linear search of the eight names; the match must be exact.
std::optional<TxError> parse_tx_error(const std::string& name)
{
    for (int i = 0; i < TX_ERRORS; ++i) {
        if (name == tx_error_name(static_cast<TxError>(i))) {
            return static_cast<TxError>(i);
        }
    }
    return std::nullopt;
}

// An empty rxpk list and an absent stat are left out, so with neither the result is "{}".
std::string push_json(const std::vector<RxPacket>& rxpk, const std::optional<Stat>& stat)
{
    json o = json::object();
    if (!rxpk.empty()) {
        json list = json::array();
        for (const RxPacket& r : rxpk) {
            list.push_back(rxpk_object(r));
        }
        o["rxpk"] = std::move(list);
    }
    if (stat) {
        o["stat"] = stat_object(*stat);
    }
    return o.dump();
}

// Only fields that are set or belong to the modulation go out: imme only when true, tmst and powe
// only when engaged, ipol only for LoRa, fdev only for FSK. The object is wrapped as {"txpk":
// ...}.
std::string txpk_json(const TxPacket& t)
{
    json o;
    if (t.imme) {
        o["imme"] = true;
    }
    if (t.tmst) {
        o["tmst"] = *t.tmst;
    }
    o["freq"] = t.freq_hz / HZ_PER_MHZ;
    o["rfch"] = t.rfch;
    if (t.powe_dbm) {
        o["powe"] = *t.powe_dbm;
    }
    if (t.mod.lora) {
        o["modu"] = "LORA";
        o["datr"] = lora_datr(t.mod.sf, t.mod.bw_khz);
        o["codr"] = t.codr;
        o["ipol"] = t.ipol;
    } else {
        o["modu"] = "FSK";
        o["datr"] = t.mod.bitrate;
        o["fdev"] = t.fdev_hz;
    }
    o["prea"] = t.prea;
    o["ncrc"] = t.ncrc;
    o["size"] = t.data.size();
    o["data"] = base64_encode(t.data);
    return json{{"txpk", o}}.dump();
}

std::string tx_ack_json(TxError e)
{
    // Always names the error, NONE included.
    return json{{"txpk_ack", {{"error", tx_error_name(e)}}}}.dump();
}

// Unreadable JSON gives one error and nothing else. Otherwise each rxpk entry is read on its own:
// good ones are kept, each bad one adds an "rxpk: " error, and a bad stat does not drop the
// frames.
PushParse parse_push(const std::string& text)
{
    PushParse p;
    std::string error;
    const std::optional<json> j = parse_object(text, error);
    if (!j) {
        p.errors.push_back(error);
        return p;
    }
    if (j->contains("rxpk")) {
        const json& list = (*j)["rxpk"];
        if (!list.is_array()) {
            p.errors.push_back("\"rxpk\" is no list");
        } else {
            for (const json& o : list) {
                RxPacket r;
                if (std::string e = read_rxpk(o, r); !e.empty()) {
                    p.errors.push_back("rxpk: " + e);
                } else {
                    p.rxpk.push_back(std::move(r));
                }
            }
        }
    }
    if (j->contains("stat")) {
        Stat s;
        if (std::string e = read_stat((*j)["stat"], s); !e.empty()) {
            p.errors.push_back(e);
        } else {
            p.stat = s;
        }
    }
    return p;
}

// All or nothing: txpk stays empty whenever error is set, including when the JSON itself cannot be
// read.
TxParse parse_txpk(const std::string& text)
{
    TxParse p;
    const std::optional<json> j = parse_object(text, p.error);
    if (!j) {
        return p;
    }
    if (!j->contains("txpk") || !(*j)["txpk"].is_object()) {
        p.error = "no \"txpk\" object";
        return p;
    }
    TxPacket t;
    if (std::string e = read_txpk((*j)["txpk"], t); !e.empty()) {
        p.error = "txpk: " + e;
        return p;
    }
    p.txpk = std::move(t);
    return p;
}

// Ends one of two ways: error holds a known error (NONE for an empty ack or one without "error"),
// or error stays empty and problem says why.
TxAckParse parse_tx_ack(const std::string& text)
{
    TxAckParse p;
    // A gateway with nothing to say sends no JSON at all (some send a NUL).
    if (text.empty() || text == std::string(1, '\0')) {
        p.error = TxError::None;
        return p;
    }
    const std::optional<json> j = parse_object(text, p.problem);
    if (!j) {
        return p;
    }
    const auto ack = j->find("txpk_ack");
    if (ack == j->end() || !ack->is_object()) {
        p.problem = "no \"txpk_ack\" object";
        return p;
    }
    const auto err = ack->find("error");
    if (err == ack->end()) {
        p.error = TxError::None;
        return p;
    }
    // A non-string or unknown error name is a problem; error stays empty.
    if (!err->is_string() || !parse_tx_error(err->get<std::string>())) {
        p.problem = "\"error\" is no TX_ACK error of the protocol";
        return p;
    }
    p.error = parse_tx_error(err->get<std::string>());
    return p;
}

}  // namespace bridge
