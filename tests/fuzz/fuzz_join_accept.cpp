// Join accepts into processJoinAccept while the device waits for one, after
// a join request (joining) or a rejoin request of a joined device, in the
// first or second receive window. A few bytes set that state (which, the
// nonce the request carried, the data rate, application data queued
// meanwhile). The first byte picks how the rest is read:
//   even: the frame as received, any bytes;
//   odd:  the fields of an accept (header RFU bits, AppNonce, NetID,
//         DevAddr, DLSettings, RxDelay, a CFList or none, any content),
//         signed and encrypted under the device's root key from the build's
//         provisioning with the network's own crypto, sometimes cut or
//         extended to another length.
// Checks: an accept of the right form is taken (unless it assigns address
// 0, which stands for no session and is refused), with the session keys the
// network derives, its address and NetID, an RX2 data rate the plan has and
// an RX1 delay of 1 to 15 s; the channels past the CFList's stay unset;
// whatever happens, the frame buffer past the received bytes and the
// queued payload are left alone, and unless the engine went on to transmit
// the radio and firmware state outside the record are not touched.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>

#include "frames.h"
#include "fuzz_board.h"
#include "kelo_internal.h"
#include "lorawan_crypto.h"
#include "pelago_provisioning.h"

namespace {

constexpr uint8_t STALE = 0xEE;
constexpr uint32_t SESSION_ADDR = 0x26011BDA;
constexpr size_t LEN_ACCEPT = 17;
constexpr size_t LEN_ACCEPT_CFLIST = 33;

sim::Key rootKey()
{
    sim::Key k;
    std::copy(std::begin(DEVKEY), std::end(DEVKEY), k.begin());
    return k;
}

// The device waiting in a receive window of its join or rejoin request.
void awaitingAccept(FuzzedDataProvider& in, bool rejoin)
{
    if (rejoin) {
        KELO.devaddr = SESSION_ADDR;
        std::memset(KELO.nwkKey, 0x5A, sizeof KELO.nwkKey);
        std::memset(KELO.artKey, 0xA5, sizeof KELO.artKey);
        initDefaultChannels(0);
        KELO.rejoinCnt = in.ConsumeIntegralInRange<u1_t>(0, MAX_REJOIN_CNT);
        // Whatever else a joined device may be doing when it rejoins.
        KELO.opmode = OP_REJOIN | (in.ConsumeIntegral<u2_t>() & (OP_POLL | OP_TRACK | OP_PINGABLE | OP_LINKDEAD));
    } else {
        KELO_startJoining();
        KELO.txCnt = in.ConsumeIntegralInRange<u1_t>(0, 11);
    }
    // The request's job is done: the window's completion runs now.
    os_clearCallback(&KELO.osjob);
    KELO.osjob.func = runEngineUpdate;
    KELO.opmode |= OP_TXRXPEND;
    KELO.datarate = in.ConsumeIntegralInRange<u1_t>(DR_SF12, DR_SF7);
    KELO.devNonce = in.ConsumeIntegral<u2_t>();
    if (in.ConsumeBool()) {
        KELO.opmode |= OP_TXDATA;
        KELO.pendTxPort = 1;
        KELO.pendTxLen = in.ConsumeIntegralInRange<u1_t>(0, MAX_TXDATA_LEN);
        std::memset(KELO.pendTxData, 0x3C, sizeof KELO.pendTxData);
    }
}

struct Accept {
    sim::Bytes frame;
    bool wellFormed = false;  // the right length and header, signed
    uint32_t appNonce = 0;
    uint32_t netId = 0;
    uint32_t devAddr = 0;
    bool cfList = false;
};

uint32_t le(const sim::Bytes& b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) {
        v = (v << 8) | b[at + i];
    }
    return v;
}

Accept signedAccept(FuzzedDataProvider& in)
{
    Accept a;
    a.cfList = in.ConsumeBool();
    const u1_t rfu = in.ConsumeIntegral<u1_t>() & 0x1C;
    sim::Bytes plain{u1_t(HDR_FTYPE_JACC | rfu)};
    const sim::Bytes body = in.ConsumeBytes<uint8_t>(a.cfList ? 28 : 12);
    plain.insert(plain.end(), body.begin(), body.end());
    plain.resize(a.cfList ? LEN_ACCEPT_CFLIST - MIC_LEN : LEN_ACCEPT - MIC_LEN, 0);
    a.appNonce = le(plain, 1, 3);
    a.netId = le(plain, 4, 3);
    a.devAddr = le(plain, 7, 4);
    sim::put_mic(plain, sim::cmac_mic(rootKey(), plain));
    // The network sends the inverse cipher of each block: the device's
    // forward cipher restores it.
    a.frame = {plain[0]};
    for (size_t off = 1; off < plain.size(); off += 16) {
        sim::Block b;
        std::copy(plain.begin() + off, plain.begin() + off + 16, b.begin());
        const sim::Block c = sim::aes128_decrypt(rootKey(), b);
        a.frame.insert(a.frame.end(), c.begin(), c.end());
    }
    a.wellFormed = true;
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
        // Another length: cut short, or more bytes behind.
        const size_t len = in.ConsumeIntegralInRange<size_t>(1, MAX_LEN_FRAME);
        const sim::Bytes more = in.ConsumeBytes<uint8_t>(MAX_LEN_FRAME);
        a.frame.insert(a.frame.end(), more.begin(), more.end());
        a.frame.resize(len, 0);
        a.wellFormed = len == LEN_ACCEPT || len == LEN_ACCEPT_CFLIST ? a.wellFormed && len == plain.size() : false;
    }
    return a;
}

void checkJoined(const Accept& a, u2_t devNonce)
{
    fuzz::check(KELO.devaddr == a.devAddr && KELO.netid == a.netId, "the session's address or NetID is not the accept's");
    const sim::SessionKeys keys = sim::derive_session_keys(rootKey(), a.appNonce, a.netId, (u2_t)(devNonce - 1));
    fuzz::check(std::equal(keys.nwk_skey.begin(), keys.nwk_skey.end(), KELO.nwkKey) &&
                    std::equal(keys.app_skey.begin(), keys.app_skey.end(), KELO.artKey),
                "the session keys are not the network's");
    fuzz::check((KELO.opmode & (OP_JOINING | OP_REJOIN)) == 0, "still joining after the accept");
    // The cycle ends with the accept, unless queued data went out at once.
    const bool sent = std::count(fuzz::g_events.begin(), fuzz::g_events.end(), EV_TXSTART) != 0;
    fuzz::check(sent || (KELO.opmode & OP_TXRXPEND) == 0, "a cycle pending after the accept with nothing sent");
    fuzz::check(validDR(KELO.dn2Dr), "an RX2 data rate the plan does not have");
    fuzz::check(KELO.rxDelay >= 1 && KELO.rxDelay <= 15, "an RX1 delay outside 1 to 15 s");
    fuzz::check(std::count(fuzz::g_events.begin(), fuzz::g_events.end(), EV_JOINED) == 1, "EV_JOINED not reported once");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const bool signedMode = (data[0] & 1) != 0;
    FuzzedDataProvider in(data + 1, size - 1);
    fuzz::guarded([&] {
        fuzz::Run run(true);
        const bool rejoin = in.ConsumeBool();
        const bool rx1 = in.ConsumeBool();
        awaitingAccept(in, rejoin);
        Accept a;
        if (signedMode) {
            a = signedAccept(in);
        } else {
            a.frame = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<int>(0, MAX_LEN_FRAME));
        }
        std::memset(KELO.frame, STALE, sizeof KELO.frame);
        std::copy(a.frame.begin(), a.frame.end(), KELO.frame);
        KELO.dataLen = (u1_t)a.frame.size();
        // The driver reports nothing received in the second window only:
        // the first one's silence opens the second without a call.
        KELO.txrxFlags = a.frame.empty() ? 0 : (rx1 ? TXRX_DNW1 : TXRX_DNW2);
        const fuzz::OtherState other;
        const uint64_t spiBefore = run.board.mcu.spi1.bytes();
        const kelo_t before = KELO;

        processJoinAccept();
        const bool joined = std::count(fuzz::g_events.begin(), fuzz::g_events.end(), EV_JOINED) != 0;
        if (a.wellFormed && a.devAddr != 0) {
            checkJoined(a, before.devNonce);
        }
        // Address 0 stands for no session: such an accept is refused.
        fuzz::check(!joined || KELO.devaddr != 0, "an accept assigning address 0 was taken");
        if (!joined) {
            fuzz::check(std::memcmp(KELO.nwkKey, before.nwkKey, 16) == 0 && std::memcmp(KELO.artKey, before.artKey, 16) == 0,
                        "the session keys changed without a join");
        }
        for (u1_t ch = 8; ch < MAX_CHANNELS; ch++) {
            fuzz::check(KELO.channelFreq[ch] == before.channelFreq[ch], "a channel past the CFList's changed");
        }
        fuzz::check(std::memcmp(KELO.pendTxData, before.pendTxData, sizeof KELO.pendTxData) == 0,
                    "the queued payload changed");
        // Unless the engine went on to send what was queued (data, a poll).
        if (std::count(fuzz::g_events.begin(), fuzz::g_events.end(), EV_TXSTART) == 0) {
            fuzz::check(std::all_of(KELO.frame + a.frame.size(), KELO.frame + MAX_LEN_FRAME, [](u1_t b) { return b == STALE; }),
                        "the frame buffer changed past the received bytes");
            fuzz::check(run.board.mcu.spi1.bytes() == spiBefore, "the MAC engine talked to the radio");
        }
        other.check();
    });
    return 0;
}
