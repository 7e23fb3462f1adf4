// Test applications the system tests share, and small readers of a run.
#pragma once

#include <vector>

#include "harness.h"

namespace systest {

inline const std::vector<uint8_t> REPORT_PAYLOAD = {0xCA, 0xFE};

// Sends two bytes on port 1 right at EV_JOINED and again at every
// EV_TXCOMPLETE (confirmed or not); `reports` limits how many (0: no limit).
inline Scenario reportingDevice(int seconds, bool confirmed = false, int reports = 0)
{
    Scenario s;
    s.duration = sim::sec_to_cycles(seconds);
    s.on_event = [confirmed, reports, sent = 0](const Event& e) mutable {
        if ((e.ev == EV_JOINED || e.ev == EV_TXCOMPLETE) && (reports == 0 || sent < reports)) {
            std::vector<uint8_t> p = REPORT_PAYLOAD;
            KELO_setTxData2(1, p.data(), u1_t(p.size()), confirmed ? 1 : 0);
            sent++;
        }
    };
    return s;
}

namespace detail {
inline osjob_t reportJob;
inline ostime_t reportPeriod;
inline void periodicReport(osjob_t* job)
{
    std::vector<uint8_t> p = REPORT_PAYLOAD;
    KELO_setTxData2(1, p.data(), u1_t(p.size()), 0);
    os_setTimedCallback(job, os_getTime() + reportPeriod, periodicReport);
}
}  // namespace detail

// The application's pattern: an unconfirmed report from EV_JOINED on, then
// one every `period` seconds, whatever the engine reports in between.
inline Scenario periodicReportingDevice(int seconds, int period)
{
    Scenario s;
    s.duration = sim::sec_to_cycles(seconds);
    s.on_event = [period](const Event& e) {
        if (e.ev == EV_JOINED) {
            detail::reportPeriod = sec2osticks(period);
            detail::periodicReport(&detail::reportJob);
        }
    };
    return s;
}

inline std::vector<const Event*> eventsOf(const RunResult& r, ev_t ev)
{
    std::vector<const Event*> found;
    for (const Event& e : r.events) {
        if (e.ev == ev) {
            found.push_back(&e);
        }
    }
    return found;
}

// The device's data frames on the air (not join or rejoin requests).
inline std::vector<sim::Transmission> dataFrames(const RunResult& r)
{
    std::vector<sim::Transmission> out;
    for (const sim::Transmission& t : r.device_frames()) {
        const uint8_t type = t.payload[0] & 0xE0;
        if (type == 0x40 || type == 0x80) {
            out.push_back(t);
        }
    }
    return out;
}

}  // namespace systest
