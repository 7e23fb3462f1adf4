// The power profile of pelago-sim: the CSV trace read back and integrated
// against the summary and against one report cycle worked out by hand, the
// picture read back as a PNG, and the summary's average current and battery
// life.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "report_cycle_by_hand.h"
#include "sim_run.h"

namespace clitest {
namespace {

struct Row {
    double time_s;
    double duration_s;
    double current_ma;
    std::string cpu;
    std::string radio;
};

std::vector<Row> csv_rows(const std::string& text, std::string& header)
{
    std::vector<Row> rows;
    const std::vector<std::string> all = lines(text);
    header = all.empty() ? "" : all.front();
    for (std::size_t i = 1; i < all.size(); ++i) {
        std::istringstream in(all[i]);
        Row r;
        std::string field;
        std::getline(in, field, ',');
        r.time_s = std::stod(field);
        std::getline(in, field, ',');
        r.duration_s = std::stod(field);
        std::getline(in, field, ',');
        r.current_ma = std::stod(field);
        std::getline(in, r.cpu, ',');
        std::getline(in, r.radio, ',');
        rows.push_back(r);
    }
    return rows;
}

// Charge between `from` and `to`, mAh: each row's current holds for its
// duration.
double charge_mah(const std::vector<Row>& rows, double from, double to)
{
    double mas = 0;
    for (const Row& r : rows) {
        const double overlap = std::min(to, r.time_s + r.duration_s) - std::max(from, r.time_s);
        mas += std::max(0.0, overlap) * r.current_ma;
    }
    return mas / 3600.0;
}

double seconds_in(const std::vector<Row>& rows, const std::string& radio, double from, double to)
{
    double s = 0;
    for (const Row& r : rows) {
        if (r.radio == radio) {
            s += std::max(0.0, std::min(to, r.time_s + r.duration_s) - std::max(from, r.time_s));
        }
    }
    return s;
}

TEST(PowerCsv, ItsChargeIsTheSummarysAndOneCycleIsTheHandCalculation)
{
    std::vector<std::string> args = args_for_hand_calculation("420s");
    args.insert(args.end(), {"--power-csv", "@power.csv"});
    const SimRun r = run_sim(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string header;
    const std::vector<Row> rows = csv_rows(read_file(r.file("power.csv")), header);
    EXPECT_EQ(header, "time_s,duration_s,current_ma,cpu,radio,tx_dbm,wakeups_in_sleep");
    ASSERT_GT(rows.size(), 100u);

    // The rows cover the run from its start to its end, each from where the
    // last ended (to the nanosecond the file shows).
    EXPECT_EQ(rows.front().time_s, 0.0);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_NEAR(rows[i].time_s, rows[i - 1].time_s + rows[i - 1].duration_s, 2e-9) << "row " << i + 1;
        ASSERT_GT(rows[i].duration_s, 0.0) << "row " << i + 1;
    }
    EXPECT_NEAR(rows.back().time_s + rows.back().duration_s, 420.0, 1e-9);

    // The whole run: the summary's charge, computed there from the time per
    // state, here row by row.
    const std::string json = read_file(r.file("summary.json"));
    EXPECT_NEAR(charge_mah(rows, 0, 420), json_number(json, "charge_mah"), 2e-6);

    // The report cycle between 300 s and 420 s: the frame where the air
    // log has it, the windows as long as the hand calculation says, and
    // the charge the hand calculation gives.
    const CycleByHand hand = report_cycle_by_hand(r, 300.0, 420.0);
    ASSERT_GT(hand.charge_mah, 0.0);
    SCOPED_TRACE(hand.uplink);
    EXPECT_NEAR(seconds_in(rows, "tx", 300, 420) * 1000, hand.tx_ms, 1e-5);
    EXPECT_NEAR(seconds_in(rows, "rx", 300, 420) * 1000, hand.rx_ms, 1e-5);
    double tx_start = -1;
    for (const Row& row : rows) {
        if (row.radio == "tx" && row.time_s >= 300) {
            tx_start = row.time_s;
            break;
        }
    }
    double air_start = 0;
    for (const std::string& line : lines(read_file(r.file("air.jsonl")))) {
        const double t = json_number(line, "t_start_us") / 1e6;
        air_start = t >= 300 && t < 420 ? t : air_start;
    }
    EXPECT_NEAR(tx_start, air_start, 1e-8);
    EXPECT_NEAR(charge_mah(rows, 300, 420), hand.charge_mah, hand.charge_tolerance_mah);
}

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
    bool clearly(int x, int y, int channel) const
    {
        const uint8_t* p = &rgb[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3];
        const int c = p[channel];
        return c >= 120 && c >= p[(channel + 1) % 3] + 45 && c >= p[(channel + 2) % 3] + 45;
    }
    // The share of the columns from x0 to x1 with a pixel clearly of `channel`
    // (0 red, 1 green, 2 blue) somewhere between y0 and y1.
    double columns_with(int channel, int x0, int x1, int y0, int y1) const
    {
        int hit = 0;
        for (int x = x0; x < x1; ++x) {
            for (int y = y0; y < y1; ++y) {
                if (clearly(x, y, channel)) {
                    ++hit;
                    break;
                }
            }
        }
        return double(hit) / (x1 - x0);
    }
};

bool read_png(const std::string& path, Picture& p, std::string& err)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        err = image.message;
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    p.width = int(image.width);
    p.height = int(image.height);
    p.rgb.resize(PNG_IMAGE_SIZE(image));
    const bool ok = png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr) != 0;
    if (!ok) {
        err = image.message;
    }
    png_image_free(&image);
    return ok;
}

TEST(PowerProfile, IsAPngOfTheStatedSizeWithTheTraceAndTheRunDrawn)
{
    const SimRun r = run_sim({"--quiet", "--power-profile", "@profile.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    Picture p;
    std::string err;
    ASSERT_TRUE(read_png(r.file("profile.png"), p, err)) << err;
    // The size --help states.
    ASSERT_EQ(p.width, 1200);
    ASSERT_EQ(p.height, 1000);
    // The current is drawn in blue across the width in the upper half (the
    // cycle, its busy part, the transmission and windows); the whole run's
    // bars, mostly the sleeping core in green, across the width of the
    // lower part.
    EXPECT_GT(p.columns_with(2, 100, 1150, 0, p.height * 3 / 4), 0.95);
    EXPECT_GT(p.columns_with(1, 100, 1150, p.height * 3 / 4, p.height), 0.95);
    EXPECT_NE(r.out.find("battery life"), std::string::npos);
}

TEST(Summary, AverageCurrentAndBatteryLifeFollowFromTheChargePerDay)
{
    const SimRun r = run_sim({"--quiet", "--battery", "5200", "--summary-json", "@summary.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string json = read_file(r.file("summary.json"));
    const double per_day = json_number(json, "charge_mah_per_day");
    // A mean of 1 mA is 24 mAh a day; a battery lasts its capacity over the
    // charge of a day.
    EXPECT_NEAR(json_number(json, "average_current_ma") * 24, per_day, 1e-3);
    EXPECT_EQ(json_number(json, "battery_mah"), 5200);
    EXPECT_NEAR(json_number(json, "battery_life_days"), 5200 / per_day, 1e-3);
    EXPECT_NE(r.out.find("on 5200 mAh"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace clitest
