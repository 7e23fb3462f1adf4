// MAC engine: beacon timing. The receive window of the next beacon follows
// from the time of the last one (or the time the network announced) and how
// far the clock may have drifted since.
#include "kelo_internal.h"

// ini resets the drift statistics: the timing did not come from a beacon
// this device received.
void calcBcnRxWindowFromMillis(u1_t ms, bit_t ini)
{
    if (ini) {
        KELO.drift = 0;
        KELO.maxDriftDiff = 0;
        KELO.missedBcns = 0;
        KELO.bcninfo.flags |= BCN_NODRIFT | BCN_NODDIFF;
    }
    const ostime_t hsym = dr2hsym(DR_BCN);
    KELO.bcnRxsyms = (u1_t)(MINRX_SYMS + ms2osticksCeil(ms) / hsym);
    KELO.bcnRxtime = KELO.bcninfo.txtime + BCN_INTV_osticks - (KELO.bcnRxsyms - PAMBL_SYMS) * hsym;
}
