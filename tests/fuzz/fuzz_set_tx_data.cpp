// KELO_setTxData2, the application's way to queue a payload, with every
// length 0 to 255, a null pointer, any port and confirmed flag, in every
// state of the engine the input can reach. The first byte picks the start:
// powered up (engine parked), reset and not joined, joining, or joined (a
// session installed, its counters anywhere). Then up to 16 steps, each one
// of: a call from the run loop; a call from inside the next event the
// engine reports (as an application queues its next report on
// EV_TXCOMPLETE, or one queued while a transmission starts); the run loop
// for up to 8 simulated seconds, in which requests and frames go out and
// receive windows open and close (no network answers).
//
// Checks: a payload longer than a frame can carry is refused and changes
// nothing; an accepted one is queued as given (the old bytes kept for a
// null pointer), the data read no further than its length (an exact-size
// copy lies between ASan's redzones); the session's keys and address never
// change; every frame on the air fits the frame buffer; firmware state
// outside the MAC record is not touched.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "fuzz_board.h"
#include "kelo_internal.h"

namespace {

const u1_t NWK_KEY[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                          0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
const u1_t ART_KEY[16] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17,
                          0x28, 0x39, 0x4A, 0x5B, 0x6C, 0x7D, 0x8E, 0x9F};

enum class Start { PoweredUp, NotJoined, Joining, Joined, Count };

void startIn(Start s, FuzzedDataProvider& in)
{
    switch (s) {
    case Start::PoweredUp: KELO_init(); break;
    case Start::NotJoined: break;
    case Start::Joining: KELO_startJoining(); break;
    default:
        KELO.devaddr = 0x26011BDA;
        std::memcpy(KELO.nwkKey, NWK_KEY, 16);
        std::memcpy(KELO.artKey, ART_KEY, 16);
        initDefaultChannels(0);
        KELO.datarate = in.ConsumeIntegralInRange<u1_t>(DR_SF12, DR_SF7);
        KELO.adrTxPow = 14;
        KELO.adrAckReq = LINK_CHECK_INIT;
        KELO.seqnoUp = in.ConsumeIntegral<u4_t>();
        KELO.seqnoDn = in.ConsumeIntegral<u4_t>();
        break;
    }
}

struct Call {
    u1_t port;
    bool null;
    u1_t dlen;
    u1_t confirmed;
    fuzz::Bytes data;
};

Call nextCall(FuzzedDataProvider& in)
{
    Call c;
    c.port = in.ConsumeIntegral<u1_t>();
    c.null = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    c.dlen = in.ConsumeIntegral<u1_t>();
    c.confirmed = in.ConsumeIntegral<u1_t>();
    c.data = in.ConsumeBytes<uint8_t>(c.dlen);
    c.data.resize(c.dlen, 0x5C);
    return c;
}

// Calls made so far: a call made from an event inside another call changes
// what the outer one can check.
int g_calls;

void makeCall(const Call& c)
{
    const kelo_t before = KELO;
    // Exactly the length given, on the heap: a read past it is ASan's.
    std::unique_ptr<u1_t[]> data;
    if (!c.null) {
        data.reset(new u1_t[std::max<size_t>(c.dlen, 1)]);
        std::copy(c.data.begin(), c.data.end(), data.get());
    }
    const int callsBefore = ++g_calls;
    const int result = KELO_setTxData2(c.port, data.get(), c.dlen, c.confirmed);
    if (c.dlen > MAX_TXDATA_LEN) {
        fuzz::check(result == -2, "a payload longer than a frame carries was not refused");
        fuzz::check(std::memcmp(&KELO, &before, sizeof KELO) == 0, "a refused payload changed the record");
        return;
    }
    fuzz::check(result == 0, "a payload that fits was refused");
    if (g_calls != callsBefore) {
        return;  // an event inside queued another payload
    }
    fuzz::check(KELO.pendTxLen == c.dlen && KELO.pendTxPort == c.port && KELO.pendTxConf == c.confirmed,
                "the payload's length, port or confirmed flag not queued as given");
    const u1_t* want = c.null ? before.pendTxData : c.data.data();
    fuzz::check(std::equal(want, want + c.dlen, KELO.pendTxData), "the queued bytes are not the ones given");
    fuzz::check(std::memcmp(KELO.pendTxData + c.dlen, before.pendTxData + c.dlen, MAX_LEN_PAYLOAD - c.dlen) == 0,
                "bytes past the payload changed");
}

// A call armed for the next event, made once from inside it.
std::optional<Call> g_armed;

void callFromEvent(ev_t)
{
    if (g_armed) {
        const Call c = *g_armed;
        g_armed.reset();
        makeCall(c);
    }
}

void checkAir(const sim::Air& air)
{
    for (const sim::Transmission& t : air.log()) {
        fuzz::check(t.payload.size() <= MAX_LEN_FRAME, "a frame longer than the frame buffer went out");
        const u1_t type = t.payload.empty() ? 0 : t.payload[0] & HDR_FTYPE;
        if (type == HDR_FTYPE_DAUP || type == HDR_FTYPE_DCUP) {
            fuzz::check(t.payload.size() >= size_t(OFF_DAT_OPTS + (t.payload[OFF_DAT_FCT] & FCT_OPTLEN) + MIC_LEN),
                        "an uplink's FOpts run past its end");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    fuzz::guarded([&] {
        fuzz::Run run(true);
        g_calls = 0;
        g_armed.reset();
        fuzz::g_onEvent = callFromEvent;
        startIn(Start(in.ConsumeIntegralInRange<int>(0, int(Start::Count) - 1)), in);
        const u4_t devaddr = KELO.devaddr;
        u1_t keys[32];
        std::memcpy(keys, KELO.nwkKey, 16);
        std::memcpy(keys + 16, KELO.artKey, 16);
        const fuzz::OtherState other;
        for (int step = 0; step < 16 && in.remaining_bytes() > 0; step++) {
            switch (in.ConsumeIntegralInRange<int>(0, 2)) {
            case 0: makeCall(nextCall(in)); break;
            case 1: g_armed = nextCall(in); break;
            default: run.board.runFor(in.ConsumeIntegralInRange<uint32_t>(0, 8000)); break;
            }
            if (KELO.devaddr == devaddr) {
                fuzz::check(std::memcmp(keys, KELO.nwkKey, 16) == 0 && std::memcmp(keys + 16, KELO.artKey, 16) == 0,
                            "the session keys changed");
            }
            fuzz::check(devaddr == 0 || KELO.devaddr == devaddr || KELO.devaddr == 0, "the session address changed");
        }
        checkAir(*run.board.air);
        other.check();
    });
    return 0;
}
