// Received data frames into the downlink decoder (decodeFrame) of a joined
// session with known keys, as the receive window hands them over. A few
// bytes set the session's state (expected counter, window, an unacknowledged
// confirmed uplink, a beacon-timing request outstanding, the signal). The
// first byte picks how the rest is read:
//   even: the frame as received, any bytes;
//   odd:  the fields of a well-formed downlink (type, FCtrl flags, FOpts of
//         0 to 15 bytes, port, payload, a counter near the device's) that
//         the harness encrypts and signs under the session keys with the
//         network's own crypto, so the MAC commands and the payload are
//         reached.
// Checks: a refused frame changes nothing but dataLen; a taken one leaves
// the keys and address alone and the frame as received outside the
// payload it hands over; a well-formed frame with a fresh counter is taken
// and its payload reads as sent. Then the answers it left go out in the
// next uplink, which must fit the frame buffer, and no MAC operation
// touches the radio or firmware state outside the record.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>

#include "fuzz_board.h"
#include "kelo_internal.h"
#include "lorawan_crypto.h"

namespace {

const sim::Key NWK_KEY = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                          0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
const sim::Key ART_KEY = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17,
                          0x28, 0x39, 0x4A, 0x5B, 0x6C, 0x7D, 0x8E, 0x9F};
constexpr uint32_t DEVADDR = 0x26011BDA;
// What the frame buffer holds past the received bytes.
constexpr uint8_t STALE = 0xEE;

// The session after a join, waiting in a receive window of a data uplink.
void joinedSession(FuzzedDataProvider& in)
{
    KELO.devaddr = DEVADDR;
    std::copy(NWK_KEY.begin(), NWK_KEY.end(), KELO.nwkKey);
    std::copy(ART_KEY.begin(), ART_KEY.end(), KELO.artKey);
    initDefaultChannels(0);
    KELO.datarate = DR_SF7;
    KELO.adrTxPow = 14;
    KELO.adrAckReq = in.ConsumeIntegralInRange<s1_t>(LINK_CHECK_INIT, LINK_CHECK_DEAD);
    KELO.seqnoDn = in.ConsumeIntegral<uint32_t>();
    KELO.opmode = OP_TXRXPEND;
    const u1_t state = in.ConsumeIntegral<u1_t>();
    KELO.txrxFlags = (state & 1) ? TXRX_DNW2 : TXRX_DNW1;
    KELO.txCnt = (state & 2) ? 1 : 0;
    KELO.bcninfoTries = (state & 4) ? 2 : 0;
    if (state & 8) {
        KELO.opmode |= OP_TRACK;
    }
    KELO.rps = dndr2rps((dr_t)((state >> 4) % (DR_FSK + 1)));
    KELO.rssi = in.ConsumeIntegral<s1_t>();
    KELO.rxtime = os_getTime();
}

// A downlink as the network would send it.
struct Downlink {
    sim::Bytes frame;
    sim::Bytes payload;  // in clear
    bool port = false;
    u4_t seqno = 0;
};

Downlink wellFormed(FuzzedDataProvider& in)
{
    Downlink d;
    const u1_t mhdr = in.ConsumeBool() ? HDR_FTYPE_DCDN : HDR_FTYPE_DADN;
    const u1_t flags = in.ConsumeIntegral<u1_t>() & (u1_t)~FCT_OPTLEN;
    // Near the device's: a little behind it (a replay or the repeat of the
    // last confirmed frame) or ahead of it.
    d.seqno = KELO.seqnoDn + (u4_t)in.ConsumeIntegralInRange<int32_t>(-3, 70000);
    const sim::Bytes fopts = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<int>(0, 15));
    d.port = in.ConsumeBool();
    const u1_t port = in.ConsumeIntegral<u1_t>();
    const int room = (int)MAX_LEN_FRAME - (int)OFF_DAT_OPTS - (int)fopts.size() - 1 - (int)MIC_LEN;
    if (d.port) {
        d.payload = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<int>(0, room));
    }

    sim::Bytes& f = d.frame;
    f = {mhdr, u1_t(DEVADDR), u1_t(DEVADDR >> 8), u1_t(DEVADDR >> 16), u1_t(DEVADDR >> 24),
         u1_t(flags | fopts.size()), u1_t(d.seqno), u1_t(d.seqno >> 8)};
    f.insert(f.end(), fopts.begin(), fopts.end());
    if (d.port) {
        f.push_back(port);
        const sim::Key& key = port == 0 ? NWK_KEY : ART_KEY;
        const sim::Bytes enc = sim::frm_payload_crypt(key, sim::Direction::Down, DEVADDR, d.seqno, d.payload);
        f.insert(f.end(), enc.begin(), enc.end());
    }
    sim::put_mic(f, sim::data_frame_mic(NWK_KEY, sim::Direction::Down, DEVADDR, d.seqno, f));
    return d;
}

void receive(const sim::Bytes& frame)
{
    std::memset(KELO.frame, STALE, sizeof KELO.frame);
    std::copy(frame.begin(), frame.end(), KELO.frame);
    KELO.dataLen = (u1_t)frame.size();
}

// What decodeFrame did, against what it was given.
void checkDecode(bit_t taken, const kelo_t& before, const sim::Bytes& frame)
{
    if (!taken) {
        kelo_t expected = before;
        expected.dataLen = 0;
        fuzz::check(std::memcmp(&KELO, &expected, sizeof KELO) == 0, "a refused frame changed the record");
        return;
    }
    fuzz::check(std::memcmp(KELO.nwkKey, before.nwkKey, 16) == 0 && std::memcmp(KELO.artKey, before.artKey, 16) == 0 &&
                    KELO.devaddr == before.devaddr,
                "a taken frame changed the session keys or the address");
    fuzz::check(frame.size() >= (size_t)OFF_DAT_OPTS + MIC_LEN, "a frame shorter than a header was taken");
    fuzz::check(KELO.dataBeg + KELO.dataLen <= frame.size() - MIC_LEN, "the payload handed over reaches past the MIC");
    for (size_t i = 0; i < sizeof KELO.frame; i++) {
        const bool inPayload = i >= KELO.dataBeg && i < (size_t)KELO.dataBeg + KELO.dataLen;
        const u1_t received = i < frame.size() ? frame[i] : STALE;
        fuzz::check(inPayload || KELO.frame[i] == received, "the frame changed outside the payload handed over");
    }
}

void checkWellFormed(bit_t taken, const kelo_t& before, const Downlink& d)
{
    // Within reach of the 16 bits on the air, and no wrap past 2^32.
    const bool fresh = d.seqno - before.seqnoDn <= 0xFFFFu && d.seqno >= before.seqnoDn && d.seqno != 0xFFFFFFFFu;
    if (!fresh) {
        return;
    }
    fuzz::check(taken, "a well-formed frame with a fresh counter was refused");
    fuzz::check(KELO.seqnoDn == d.seqno + 1, "the expected counter did not move past the frame's");
    if (d.port) {
        fuzz::check((KELO.txrxFlags & TXRX_PORT) && KELO.dataLen == d.payload.size() &&
                        std::equal(d.payload.begin(), d.payload.end(), KELO.frame + KELO.dataBeg),
                    "the payload handed over is not the one sent");
    }
}

// The next uplink carries the answers the frame left, beside a payload
// that the application may have queued meanwhile.
void nextUplink(FuzzedDataProvider& in)
{
    KELO.opmode &= (u2_t)~OP_TXRXPEND;
    if (in.ConsumeBool()) {
        KELO.opmode |= OP_TXDATA;
        KELO.pendTxPort = in.ConsumeIntegral<u1_t>();
        KELO.pendTxConf = in.ConsumeBool();
        KELO.pendTxLen = in.ConsumeIntegralInRange<u1_t>(0, MAX_TXDATA_LEN);
    }
    buildDataFrame();
    fuzz::check(KELO.dataLen <= MAX_LEN_FRAME, "the uplink is longer than the frame buffer");
    fuzz::check(KELO.dataLen >= OFF_DAT_OPTS + (KELO.frame[OFF_DAT_FCT] & FCT_OPTLEN) + MIC_LEN,
                "the uplink's FOpts run past its end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const bool wellFormedMode = (data[0] & 1) != 0;
    FuzzedDataProvider in(data + 1, size - 1);
    fuzz::guarded([&] {
        fuzz::Run run(false);
        joinedSession(in);
        Downlink d;
        if (wellFormedMode) {
            d = wellFormed(in);
        } else {
            d.frame = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<int>(0, MAX_LEN_FRAME));
        }
        receive(d.frame);
        const fuzz::OtherState other;
        const uint64_t spiBefore = run.board.mcu.spi1.bytes();
        const kelo_t before = KELO;

        const bit_t taken = decodeFrame();
        checkDecode(taken, before, d.frame);
        if (wellFormedMode) {
            checkWellFormed(taken, before, d);
        }
        if (taken) {
            nextUplink(in);
        }
        fuzz::check(run.board.mcu.spi1.bytes() == spiBefore, "the MAC engine talked to the radio");
        other.check();
    });
    return 0;
}
