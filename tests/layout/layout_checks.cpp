// The MAC state as both builds lay it out. The host's tests exercise the
// firmware on the simulator; they speak for the chip only if the state they
// drive has the chip's shape. This file is compiled in both builds (no code,
// only checks), with the expected numbers written once, here.
//
// Pointers differ in size (4 bytes on the chip, 8 on the PC), so kelo_t
// differs from its job record osjob on: the fields before it are checked at
// their offsets, the fields after it relative to bands, the first field
// after the job. Every field from bands on is at most 4-byte aligned and
// bands starts 4-byte aligned on both builds, so those distances agree.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kelo.h"

#define AT(record, field, offset) static_assert(offsetof(record, field) == (offset), #record "." #field)
#define AFTER_JOB(field, distance) \
    static_assert(offsetof(kelo_t, field) - offsetof(kelo_t, bands) == (distance), "kelo_t." #field)
#define COUNT(array, n) static_assert(std::extent_v<decltype(array)> == (n), #array)

// The integer and time types every record is made of.
static_assert(sizeof(u1_t) == 1 && sizeof(u2_t) == 2 && sizeof(u4_t) == 4 && sizeof(s4_t) == 4);
static_assert(sizeof(ostime_t) == 4 && std::is_signed_v<ostime_t>);
static_assert(sizeof(rps_t) == 2 && sizeof(devaddr_t) == 4 && sizeof(bit_t) == 1);

// osjob_t: next, then the deadline and the callback. Only the deadline is
// the same size on both builds.
static_assert(std::is_same_v<decltype(osjob_t::deadline), ostime_t>);
AT(osjob_t, deadline, sizeof(osjob_t*));
static_assert(offsetof(osjob_t, func) >= offsetof(osjob_t, deadline) + sizeof(ostime_t));

// Duty-cycle band.
AT(band_t, txcap, 0);
AT(band_t, txpow, 2);
AT(band_t, lastchnl, 3);
AT(band_t, avail, 4);
static_assert(sizeof(band_t) == 8);

// Beacon information.
AT(bcninfo_t, txtime, 0);
AT(bcninfo_t, rssi, 4);
AT(bcninfo_t, snr, 5);
AT(bcninfo_t, flags, 6);
AT(bcninfo_t, time, 8);
AT(bcninfo_t, info, 12);
AT(bcninfo_t, lat, 16);
AT(bcninfo_t, lon, 20);
static_assert(sizeof(bcninfo_t) == 24);

// Ping-slot schedule.
AT(rxsched_t, dr, 0);
AT(rxsched_t, intvExp, 1);
AT(rxsched_t, slot, 2);
AT(rxsched_t, rxsyms, 3);
AT(rxsched_t, rxbase, 4);
AT(rxsched_t, rxtime, 8);
AT(rxsched_t, freq, 12);
static_assert(sizeof(rxsched_t) == 16);

// kelo_t up to its job: the radio parameters the driver reads and its
// results.
AT(kelo_t, txend, 0);
AT(kelo_t, rxtime, 4);
AT(kelo_t, freq, 8);
AT(kelo_t, rssi, 12);
AT(kelo_t, snr, 13);
AT(kelo_t, rps, 14);
AT(kelo_t, rxsyms, 16);
AT(kelo_t, dndr, 17);
AT(kelo_t, txpow, 18);
static_assert(offsetof(kelo_t, bands) % 4 == 0);

// kelo_t after its job: the tables, the session, the frame buffer and the
// beacon state, up to the last field.
AFTER_JOB(channelFreq, 32);
AFTER_JOB(channelDrMap, 96);
AFTER_JOB(globalDutyAvail, 132);
AFTER_JOB(netid, 136);
AFTER_JOB(pendTxData, 157);
AFTER_JOB(nwkKey, 212);
AFTER_JOB(artKey, 228);
AFTER_JOB(devaddr, 244);
AFTER_JOB(seqnoDn, 248);
AFTER_JOB(seqnoUp, 252);
AFTER_JOB(dn2Freq, 268);
AFTER_JOB(dn2Ans, 272);
AFTER_JOB(rx1DrOffset, 273);
AFTER_JOB(rxTimingAns, 274);
AFTER_JOB(ping, 280);
AFTER_JOB(txCnt, 296);
AFTER_JOB(txrxFlags, 297);
AFTER_JOB(dataBeg, 298);
AFTER_JOB(dataLen, 299);
AFTER_JOB(frame, 300);
AFTER_JOB(bcnRxtime, 368);
AFTER_JOB(bcninfo, 372);
AFTER_JOB(noRXIQinversion, 396);

// The fixed-size arrays.
COUNT(kelo_t::bands, 4);
COUNT(kelo_t::channelFreq, 16);
COUNT(kelo_t::channelDrMap, 16);
COUNT(kelo_t::pendTxData, 52);
COUNT(kelo_t::nwkKey, 16);
COUNT(kelo_t::artKey, 16);
COUNT(kelo_t::frame, 64);

#undef AT
#undef AFTER_JOB
#undef COUNT
