// What the emulation is for: faults of the binary that the host build
// cannot have show, a fault ending the run with a report a firmware
// engineer can act on. Each case patches the loaded copy of the image (the
// source and the file stay as they are) and runs it.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "back_end.h"
#include "image_run.h"

namespace imagetest {
namespace {

using devtest::BackEnd;

constexpr uint16_t NOP = 0xBF00;

uint32_t function_at(sim::EmulatedCore& core, const char* name)
{
    const std::optional<uint32_t> at = core.image().function(name);
    if (!at) {
        throw std::logic_error(std::string("no function ") + name + " in the image");
    }
    return *at;
}

struct FaultCase {
    const char* name;
    std::function<void(sim::EmulatedCore&)> patch;
    const char* kind;       // part of the report's kind
    const char* place;      // what PC or LR must fall in (the start of the place)
    const char* detail;     // part of the detail, "" for any
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

// The start-up code's first conditional branch enters the loop that copies
// .data from flash to RAM: made a NOP, the loop never runs, and the
// initialised data keep RAM's power-up contents.
void skip_data_copy(sim::EmulatedCore& core)
{
    const uint32_t start = function_at(core, "start_firmware");
    for (uint32_t at = start; at < start + 0x40; at += 2) {
        uint8_t* code = core.memory(at, 2);
        if (code[1] == 0xD3) {  // BCC (unsigned lower): to < end
            patch_code(core, at, {NOP});
            return;
        }
    }
    throw std::logic_error("no copy loop found in start_firmware");
}

// radio_init calls address 0x30000000, where the chip has nothing:
// movs r0, #3; lsls r0, r0, #28; adds r0, #1; blx r0.
void call_nowhere(sim::EmulatedCore& core)
{
    patch_code(core, function_at(core, "radio_init"), {0x2003, 0x0700, 0x3001, 0x4780});
}

// The SysTick handler's tick count returns with 0xFFFFFFF1 (to handler
// mode) while it is the only handler active: movs r0, #14; mvns r0, r0;
// bx r0.
void return_to_handler_mode(sim::EmulatedCore& core)
{
    patch_code(core, function_at(core, "HAL_IncTick"), {0x200E, 0x43C0, 0x4700});
}

class CaughtFault : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override { SKIP_WITHOUT_IMAGE(BackEnd::Emulated); }
};

TEST_P(CaughtFault, EndsTheRunWithAReport)
{
    const FaultCase& c = GetParam();
    const ImageRun r = run_image(devtest::on(BackEnd::Emulated), sim::sec_to_cycles(5), c.patch);
    ASSERT_EQ(r.end, sim::RunEnd::Faulted) << r.console;
    ASSERT_TRUE(r.fault);
    const sim::FaultReport& f = *r.fault;
    std::cout << f.text();
    EXPECT_NE(f.kind.find(c.kind), std::string::npos) << f.text();
    EXPECT_TRUE(f.pc_place.rfind(c.place, 0) == 0 || f.lr_place.rfind(c.place, 0) == 0) << f.text();
    EXPECT_NE(f.detail.find(c.detail), std::string::npos) << f.text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaughtFault,
    ::testing::Values(
        FaultCase{"BranchToAnUnmappedAddress", call_nowhere, "an instruction fetch from an address with no memory",
                  "radio_init()", "radio_init()"},
        FaultCase{"HandlerReturnsWithAWrongExcReturn", return_to_handler_mode, "EXC_RETURN the core refuses",
                  "HAL_IncTick()", "0xFFFFFFF1: a return to handler mode with no other handler active"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the copy, the display's font record (in .data) holds the core's
// RAM paint, as the chip's RAM holds junk at power-up: its glyphs are 165
// pixels wide, so the driver refuses to draw any and every start-up text is
// missing; the host build, whose globals the PC initialises, cannot show
// this. The image as linked shows them all.
TEST(DataCopy, SkippedByTheStartUpCodeTheDisplayShowsNoText)
{
    SKIP_WITHOUT_IMAGE(BackEnd::Emulated);
    const auto shown = [](const ImageRun& r) {
        std::vector<std::string> texts;
        for (const std::string& s : r.screens) {
            if (s != "blank") {
                texts.push_back(s);
            }
        }
        return texts;
    };
    const ImageRun skipped = run_image(devtest::on(BackEnd::Emulated), sim::sec_to_cycles(3), skip_data_copy);
    const ImageRun whole = run_image(devtest::on(BackEnd::Emulated), sim::sec_to_cycles(3));
    EXPECT_EQ(skipped.end, sim::RunEnd::TimeUp);
    EXPECT_EQ(shown(skipped), std::vector<std::string>{});
    ASSERT_GE(shown(whole).size(), 2u);
    EXPECT_EQ(shown(whole)[0], "Pelago F303");
}

}  // namespace
}  // namespace imagetest
