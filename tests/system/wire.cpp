// Plain values (trivially copyable) go as their bytes; vectors, strings and
// optionals as a length or presence flag and then their content; the other
// records field by field, with one field list per record for both ways.
#include "wire.h"

#include <concepts>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

namespace systest {

namespace {

// Plain values travel as their raw bytes, padding included, which is only sound because the
// encoding and decoding ends are the same binary, with the same layout and byte order.
template <class T>
concept Plain = std::is_trivially_copyable_v<T>;

// Is ignores const, so one fields overload serves both the Writer, which gets a const record, and
// the Reader, which gets a mutable one.
template <class T, class U>
concept Is = std::same_as<std::remove_const_t<T>, U>;

// A field missing from a list below would come back empty without a word:
// a record that grows must fail here until its list is brought up to date.
static_assert(sizeof(sim::Transmission) == 104, "sim::Transmission changed: update its field list");
static_assert(sizeof(sim::JoinRequestSeen) == 64, "sim::JoinRequestSeen changed: update its field list");
static_assert(sizeof(sim::AcceptSent) == 48, "sim::AcceptSent changed: update its field list");
static_assert(sizeof(sim::MacCommand) == 32, "sim::MacCommand changed: update its field list");
static_assert(sizeof(sim::Uplink) == 136, "sim::Uplink changed: update its field list");
static_assert(sizeof(sim::DownlinkRequest) == 160, "sim::DownlinkRequest changed: update its field list");
static_assert(sizeof(sim::DownlinkSent) == 216, "sim::DownlinkSent changed: update its field list");
static_assert(sizeof(RunResult) == 248, "RunResult changed: update its field list");

// The argument order is the wire order, and both directions read this one list, so adding or
// moving a field changes both ends together.
void fields(auto& io, Is<sim::Transmission> auto& t)
{
    io(t.id, t.source, t.start, t.end, t.cut, t.freq_hz, t.power_dbm, t.lora, t.sf, t.bw_hz, t.cr, t.crc,
       t.implicit_header, t.low_data_rate, t.iq_inverted, t.preamble_symbols, t.sync_word, t.bitrate,
       t.preamble_bytes, t.sync_bytes, t.length_byte, t.payload);
}

void fields(auto& io, Is<sim::JoinRequestSeen> auto& j)
{
    io(j.rx, j.frame, j.status, j.dev_nonce);
}

void fields(auto& io, Is<sim::AcceptSent> auto& a)
{
    io(a.start, a.window, a.corrupted, a.frame_id, a.bytes);
}

void fields(auto& io, Is<sim::MacCommand> auto& c)
{
    io(c.cid, c.args);
}

void fields(auto& io, Is<sim::Uplink> auto& u)
{
    io(u.rx, u.dev_addr, u.fcnt, u.confirmed, u.ack, u.adr, u.adr_ack_req, u.fopts, u.port, u.payload, u.answers,
       u.answers_truncated);
}

void fields(auto& io, Is<sim::DownlinkRequest> auto& d)
{
    io(d.confirmed, d.ack, d.fpending, d.adr, d.fopts, d.port, d.payload, d.window, d.after_uplinks, d.dr, d.dev_addr,
       d.bad_mic, d.mhdr, d.fopts_len, d.fcnt_skip, d.replay_last, d.raw, d.mac);
}

void fields(auto& io, Is<sim::DownlinkSent> auto& d)
{
    io(d.start, d.window, d.fcnt, d.frame_id, d.bytes, d.request, d.auto_ack);
}

void fields(auto& io, Is<RunResult> auto& r)
{
    io(r.events, r.air, r.receptions, r.join_requests, r.accepts, r.data_frames, r.uplinks, r.downlinks,
       r.device_node, r.gateway_node, r.edge_cycle, r.edge_tick, r.error);
}

class Writer {
public:
    // Each argument is sent to the put overload for its kind: plain bytes, vector, string,
    // optional, or a record's field list.
    template <class... T>
    void operator()(const T&... v)
    {
        (put(v), ...);
    }

    std::string bytes;

private:
    void raw(const void* p, std::size_t n) { bytes.append(static_cast<const char*>(p), n); }

    template <Plain T>
    void put(const T& v)
    {
        raw(&v, sizeof v);
    }

    template <class T>
    void put(const std::vector<T>& v)
    {
        // The length goes as a native size_t; on a 64-bit build a vector of three uint8_t becomes
        // 8 length bytes followed by 3 data bytes.
        put(v.size());
        // Plain elements go as one block; other elements go one by one, so their own vectors and
        // strings carry their own lengths.
        if constexpr (Plain<T>) {
            raw(v.data(), v.size() * sizeof(T));
        } else {
            for (const T& x : v) {
                put(x);
            }
        }
    }

    void put(const std::string& s)
    {
        put(s.size());
        raw(s.data(), s.size());
    }

    template <class T>
    void put(const std::optional<T>& o)
    {
        put(o.has_value());
        if (o) {
            put(*o);
        }
    }

    // Records that are not plain go through their field list, which calls back into this Writer
    // for each field.
    template <class T>
        requires(!Plain<T>)
    void put(const T& v)
    {
        fields(*this, v);
    }
};

class Reader {
public:
    explicit Reader(const std::string& bytes) : bytes_(bytes) {}

    template <class... T>
    void operator()(T&... v)
    {
        (get(v), ...);
    }

    // Everything read, nothing left over.
    bool complete() const { return ok_ && at_ == bytes_.size(); }

private:
    std::size_t left() const { return bytes_.size() - at_; }

    // Once ok_ is false, every later read is skipped, so a truncated input leaves the remaining
    // fields at their prior values and complete() returns false.
    void raw(void* p, std::size_t n)
    {
        if (!ok_ || left() < n) {
            ok_ = false;
            return;
        }
        // An empty vector's data() may be null, which memcpy must never get.
        if (n > 0) {
            std::memcpy(p, bytes_.data() + at_, n);
        }
        at_ += n;
    }

    // A length no longer than the bytes left, so a bad one cannot ask for
    // a huge allocation.
    std::size_t length()
    {
        std::size_t n = 0;
        get(n);
        // A bad length is capped by the bytes left: a claimed million elements with 20 bytes
        // remaining fails at once and yields 0.
        if (n > left()) {
            ok_ = false;
            return 0;
        }
        return n;
    }

    template <Plain T>
    void get(T& v)
    {
        raw(&v, sizeof v);
    }

    template <class T>
    void get(std::vector<T>& v)
    {
        // When length() fails it returns 0, so the vector is emptied rather than sized from the
        // bad value.
        v.resize(length());
        if constexpr (Plain<T>) {
            raw(v.data(), v.size() * sizeof(T));
        } else {
            for (T& x : v) {
                get(x);
            }
        }
    }

    void get(std::string& s)
    {
        s.resize(length());
        raw(s.data(), s.size());
    }

    template <class T>
    void get(std::optional<T>& o)
    {
        bool has = false;
        get(has);
        // Resetting first means a false flag leaves the optional empty instead of keeping a value
        // it already held.
        o.reset();
        if (has) {
            T v{};
            get(v);
            o = v;
        }
    }

    template <class T>
        requires(!Plain<T>)
    void get(T& v)
    {
        fields(*this, v);
    }

    // Only a reference is held, so the input string must outlive the Reader; decode keeps it alive
    // for the whole call.
    const std::string& bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

} // namespace

std::string encode(const RunResult& r)
{
    Writer w;
    w(r);
    return std::move(w.bytes);
}

// r is filled in place, so after a false return it may hold a partly decoded record.
bool decode(const std::string& bytes, RunResult& r)
{
    Reader in(bytes);
    in(r);
    // complete() demands exact consumption, so trailing bytes fail the decode just as a short
    // input does.
    return in.complete();
}

} // namespace systest
