/*
 * Streams the power trace to a CSV file. The constructor opens the file and writes the header,
 * write appends one row per segment, and close reports any failure seen along the way. After the
 * first failed write, no further rows are written.
 */
#include "power_csv.h"

#include <cerrno>
#include <cstring>

namespace report {

std::string seconds_text(sim::cycles_t c)
{
    constexpr uint64_t NS_PER_S = 1'000'000'000;
    const uint64_t whole = c / sim::CPU_HZ;
    // Below 72 MHz times 1e9 the product fits in 64 bits.
    const uint64_t ns = ((c % sim::CPU_HZ) * NS_PER_S + sim::CPU_HZ / 2) / sim::CPU_HZ;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%llu.%09llu", (unsigned long long)(whole + ns / NS_PER_S),
                  (unsigned long long)(ns % NS_PER_S));
    return buf;
}

std::string power_csv_row(const PowerSegment& s)
{
    char tail[128];
    std::snprintf(tail, sizeof tail, ",%.6f,%s,%s,%.1f,%.3f", current_ma(s), std::string(cpu_state_name(s)).c_str(),
                  std::string(radio_state_name(s.radio)).c_str(),
                  s.radio == sim::Sx1276::State::Tx ? s.tx_dbm : 0.0, s.folded_wakeups);
    return seconds_text(s.start) + "," + seconds_text(s.end - s.start) + tail;
}

PowerCsv::PowerCsv(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "w"))
{
    if (file_ == nullptr) {
        open_error_ = std::strerror(errno);
        return;
    }
    failed_ = std::fputs("time_s,duration_s,current_ma,cpu,radio,tx_dbm,wakeups_in_sleep\n", file_) < 0;
}

PowerCsv::~PowerCsv()
{
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void PowerCsv::write(const PowerSegment& s)
{
    if (file_ == nullptr || failed_) {
        return;
    }
    const std::string row = power_csv_row(s) + "\n";
    failed_ = std::fwrite(row.data(), 1, row.size(), file_) != row.size();
}

bool PowerCsv::close(std::string& err)
{
    if (file_ == nullptr) {
        // An open failure also gives the strerror text the constructor kept.
        err = "cannot write the power trace " + path_ + (open_error_.empty() ? "" : ": " + open_error_);
        return false;
    }
    const bool closed = std::fclose(file_) == 0;
    // Cleared so the destructor does not close the file a second time.
    file_ = nullptr;
    if (failed_ || !closed) {
        err = "cannot write the power trace " + path_;
        return false;
    }
    return true;
}

}  // namespace report
