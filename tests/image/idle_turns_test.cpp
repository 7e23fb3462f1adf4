// The image's own polling loops (the display's I2C bytes, the radio's
// SPI) with their idle turns taken in one step, against the same run turn
// by turn: the same console lines at the same cycles, the same frames on
// the air at the same cycles, the same receive windows, and the same
// instructions, busy time and core figures.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "back_end.h"
#include "image_run.h"

namespace imagetest {
namespace {

using devtest::BackEnd;

struct SkipCase {
    const char* name;
    sim::SysTickMode systick;
    sim::cycles_t duration;
};

// Failure messages name the case.
void PrintTo(const SkipCase& c, std::ostream* os)
{
    *os << c.name;
}

ImageRun run_with(const SkipCase& c, bool skip)
{
    sim::NodeConfig config = devtest::on(BackEnd::Emulated);
    config.gateway.plan = sim::any_plan();  // the first join request heard: a report within the run
    config.systick = c.systick;
    return run_image(config, c.duration, [skip](sim::EmulatedCore& core) { core.set_idle_skip(skip); });
}

// The frames on the air, cycle for cycle.
std::vector<std::tuple<sim::cycles_t, sim::cycles_t, uint32_t, std::vector<uint8_t>>> air(const ImageRun& r)
{
    std::vector<std::tuple<sim::cycles_t, sim::cycles_t, uint32_t, std::vector<uint8_t>>> out;
    for (const sim::Transmission& t : r.frames) {
        out.emplace_back(t.start, t.end, t.freq_hz, t.payload);
    }
    return out;
}

// The receive windows: when the chip listened, and the tick planned for it.
std::vector<std::tuple<sim::cycles_t, sim::cycles_t, uint32_t>> windows(const ImageRun& r)
{
    std::vector<std::tuple<sim::cycles_t, sim::cycles_t, uint32_t>> out;
    for (const WindowOpened& w : r.windows) {
        out.emplace_back(w.rx.start, w.rx.end, w.rxtime);
    }
    return out;
}

class ImageIdleTurns : public ::testing::TestWithParam<SkipCase> {
protected:
    void SetUp() override { SKIP_WITHOUT_IMAGE(BackEnd::Emulated); }
};

TEST_P(ImageIdleTurns, LeaveEverythingAsTurnByTurn)
{
    const ImageRun skipped = run_with(GetParam(), true);
    const ImageRun one_by_one = run_with(GetParam(), false);
    ASSERT_FALSE(skipped.fault) << skipped.fault->text();
    ASSERT_FALSE(one_by_one.fault) << one_by_one.fault->text();
    ASSERT_FALSE(one_by_one.frames.empty());
    EXPECT_TRUE(air(skipped) == air(one_by_one));
    EXPECT_TRUE(windows(skipped) == windows(one_by_one));
    EXPECT_TRUE(skipped.lines == one_by_one.lines);  // the console's lines and their cycles
    EXPECT_EQ(skipped.screens, one_by_one.screens);
    EXPECT_EQ(skipped.figures.instructions, one_by_one.figures.instructions);
    EXPECT_EQ(skipped.figures.busy_cycles, one_by_one.figures.busy_cycles);
    EXPECT_EQ(skipped.figures.stack_high_water, one_by_one.figures.stack_high_water);
    EXPECT_EQ(skipped.figures.longest_masked, one_by_one.figures.longest_masked);
    EXPECT_EQ(skipped.figures.longest_latency, one_by_one.figures.longest_latency);
    EXPECT_EQ(one_by_one.figures.idle_turns, 0u);
    // The display's I2C polling alone turns its loop tens of thousands of
    // times a refresh.
    EXPECT_GT(skipped.figures.idle_turns, 100000u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageIdleTurns,
                         ::testing::Values(SkipCase{"Batched", sim::SysTickMode::batched, sim::sec_to_cycles(150)},
                                           SkipCase{"Exact", sim::SysTickMode::exact, sim::sec_to_cycles(30)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imagetest
