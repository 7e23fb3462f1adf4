// The supply current of the whole run as CSV, one row per segment, written
// while the run goes on (a long run makes a long file, not a big process):
//   time_s,duration_s,current_ma,cpu,radio,tx_dbm,wakeups_in_sleep
// The current holds from `time_s` for `duration_s`; its sum of current times
// duration is the run's charge. `cpu` is run or sleep, `radio` sleep,
// standby, synth, tx or rx; `tx_dbm` the output power while transmitting;
// `wakeups_in_sleep` the SysTick ticks the core ran inside that sleep,
// whose run time the current includes, spread over the row.
#pragma once

#include <cstdio>
#include <string>

#include "power_segment.h"

namespace report {

// Simulated time as seconds with nine decimals, exact to the nanosecond.
std::string seconds_text(sim::cycles_t c);

std::string power_csv_row(const PowerSegment& s);

class PowerCsv {
public:
    // Opens the file and writes the header; `ok()` tells whether it could.
    explicit PowerCsv(const std::string& path);
    ~PowerCsv();
    PowerCsv(const PowerCsv&) = delete;
    PowerCsv& operator=(const PowerCsv&) = delete;

    void write(const PowerSegment& s);
    // Closes the file; false with `err` when anything failed on the way.
    bool close(std::string& err);

    bool ok() const { return file_ != nullptr && !failed_; }

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    std::string open_error_;
    bool failed_ = false;
};

}  // namespace report
