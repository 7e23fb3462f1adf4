// Received beacons into decodeBeacon, on a joined device whose network the
// first bytes choose. The first byte picks how the rest is read:
//   even: the 17 bytes as received, any content;
//   odd:  17 bytes of any content with both CRCs made valid by the
//         network's own CRC (the NetID the device's or, now and then,
//         another), so the time and gateway fields are taken.
// Checks: the result follows the CRCs and the NetID; what is taken is what
// the beacon says (time; info and the sign-extended coordinates of a full
// one); the call writes nothing but the beacon record, never the frame, the
// radio or firmware state outside the MAC record.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>

#include "beacon.h"
#include "fuzz_board.h"
#include "kelo_internal.h"

namespace {

uint32_t le(const u1_t* p, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

int32_t signed24(const u1_t* p)
{
    const uint32_t v = le(p, 3);
    return (v & 0x800000u) ? int32_t(v | 0xFF000000u) : int32_t(v);
}

void withValidCrcs(u1_t* b)
{
    b[OFF_BCN_CRC1] = u1_t(sim::beacon_crc16(b, OFF_BCN_CRC1));
    const uint16_t crc2 = sim::beacon_crc16(b, OFF_BCN_CRC2);
    b[OFF_BCN_CRC2] = u1_t(crc2);
    b[OFF_BCN_CRC2 + 1] = u1_t(crc2 >> 8);
}

// What decodeBeacon should answer for beacon b.
int expectedResult(const u1_t* b)
{
    if (b[OFF_BCN_CRC1] != u1_t(sim::beacon_crc16(b, OFF_BCN_CRC1))) {
        return BCN_DECODE_NONE;
    }
    if ((le(b + OFF_BCN_NETID, 3) ^ KELO.netid) & 0xFFFFFF) {
        return BCN_DECODE_FOREIGN;
    }
    return le(b + OFF_BCN_CRC2, 2) == sim::beacon_crc16(b, OFF_BCN_CRC2) ? BCN_DECODE_FULL : BCN_DECODE_PARTIAL;
}

void checkTaken(int result, const kelo_t& before, const u1_t* b)
{
    const fuzz::Bytes rest = fuzz::recordWithout(KELO, {KELO_FIELD(bcninfo)});
    fuzz::check(rest == fuzz::recordWithout(before, {KELO_FIELD(bcninfo)}), "a beacon changed the record outside bcninfo");
    if (result <= BCN_DECODE_NONE) {
        fuzz::check(std::memcmp(&KELO.bcninfo, &before.bcninfo, sizeof KELO.bcninfo) == 0,
                    "a refused beacon changed bcninfo");
        return;
    }
    const bcninfo_t& i = KELO.bcninfo;
    fuzz::check(i.time == le(b + OFF_BCN_TIME, 4) && os_timeDiff(KELO.rxtime, i.txtime) == AIRTIME_BCN_osticks &&
                    i.rssi == KELO.rssi && i.snr == KELO.snr,
                "the beacon's time or timing taken wrongly");
    fuzz::check((i.flags & BCN_PARTIAL) != 0, "a beacon with a good first part not marked partial");
    if (result == BCN_DECODE_FULL) {
        fuzz::check((i.flags & BCN_FULL) && i.info == b[OFF_BCN_INFO] && i.lat == signed24(b + OFF_BCN_LAT) &&
                        i.lon == signed24(b + OFF_BCN_LON),
                    "the gateway fields taken wrongly");
    } else {
        fuzz::check((i.flags & BCN_FULL) == 0 && i.info == before.bcninfo.info && i.lat == before.bcninfo.lat &&
                        i.lon == before.bcninfo.lon,
                    "gateway fields taken from a beacon whose second CRC is wrong");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const bool validMode = (data[0] & 1) != 0;
    FuzzedDataProvider in(data + 1, size - 1);
    fuzz::guarded([&] {
        fuzz::Run run(false);
        KELO.devaddr = 0x26011BDA;
        KELO.netid = in.ConsumeIntegral<u4_t>();
        KELO.rxtime = in.ConsumeIntegral<ostime_t>();
        KELO.rssi = in.ConsumeIntegral<s1_t>();
        KELO.snr = in.ConsumeIntegral<s1_t>();
        KELO.bcninfo.flags = in.ConsumeIntegral<u1_t>();
        KELO.bcninfo.info = 0x77;
        KELO.bcninfo.lat = -1;
        KELO.bcninfo.lon = 1;
        u1_t b[LEN_BCN] = {};
        const fuzz::Bytes content = in.ConsumeBytes<uint8_t>(LEN_BCN);
        std::copy(content.begin(), content.end(), b);
        if (validMode) {
            if (in.ConsumeIntegralInRange<int>(0, 7) != 0) {
                // Mostly the device's own network.
                b[0] = u1_t(KELO.netid);
                b[1] = u1_t(KELO.netid >> 8);
                b[2] = u1_t(KELO.netid >> 16);
            }
            withValidCrcs(b);
        }
        std::memset(KELO.frame, 0xEE, sizeof KELO.frame);
        std::memcpy(KELO.frame, b, sizeof b);
        KELO.dataLen = LEN_BCN;
        const fuzz::OtherState other;
        const uint64_t spiBefore = run.board.mcu.spi1.bytes();
        const kelo_t before = KELO;

        const int result = decodeBeacon();
        fuzz::check(result == expectedResult(b), "the beacon's result does not follow its CRCs and NetID");
        checkTaken(result, before, b);
        fuzz::check(run.board.mcu.spi1.bytes() == spiBefore, "the MAC engine talked to the radio");
        other.check();
    });
    return 0;
}
