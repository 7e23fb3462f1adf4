// The time model of the emulated core against the Cortex-M4 manual's
// instruction timings and the flash's wait states, worked out by hand.
#include <gtest/gtest.h>

#include <vector>

#include "thumb_timing.h"

namespace {

struct CostCase {
    const char* name;
    std::vector<uint16_t> halfwords;
    uint32_t instructions;
    uint32_t cycles;
    uint32_t flash_loads;
    bool changes_masks;
};

// Failure messages name the case.
void PrintTo(const CostCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<uint8_t> bytes_of(const std::vector<uint16_t>& halfwords)
{
    std::vector<uint8_t> out;
    for (const uint16_t h : halfwords) {
        out.push_back(static_cast<uint8_t>(h));
        out.push_back(static_cast<uint8_t>(h >> 8));
    }
    return out;
}

class InstructionCost : public ::testing::TestWithParam<CostCase> {};

TEST_P(InstructionCost, IsTheManuals)
{
    const CostCase& c = GetParam();
    const std::vector<uint8_t> code = bytes_of(c.halfwords);
    const sim::BlockCost cost = sim::thumb_block_cost(code.data(), static_cast<uint32_t>(code.size()));
    EXPECT_EQ(cost.instructions, c.instructions);
    EXPECT_EQ(cost.cycles, c.cycles);
    EXPECT_EQ(cost.flash_loads, c.flash_loads);
    EXPECT_EQ(cost.changes_masks, c.changes_masks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstructionCost,
    ::testing::Values(CostCase{"AddsSubsBne", {0x3101, 0x3801, 0xD1FC}, 3, 3, 0, false},
                      CostCase{"PushFiveRegisters", {0xB5F0}, 1, 6, 0, false},      // push {r4-r7, lr}: 1 + 5
                      CostCase{"PopWithPc", {0xBD10}, 1, 3, 0, false},              // pop {r4, pc}: 1 + 2
                      CostCase{"LoadLiteral", {0x4801}, 1, 2, 1, false},            // ldr r0, [pc, #4]
                      CostCase{"WideLoadLiteral", {0xF8DF, 0x0008}, 1, 2, 1, false},  // ldr.w r0, [pc, #8]
                      CostCase{"LoadRegister", {0x6818}, 1, 2, 0, false},           // ldr r0, [r3]
                      CostCase{"StoreByteWide", {0xF842, 0x3021}, 1, 2, 0, false},  // str.w r3, [r2, r1, lsl #2]
                      CostCase{"LoadDouble", {0xE9D2, 0x0100}, 1, 3, 0, false},     // ldrd r0, r1, [r2]
                      CostCase{"PushWide", {0xE92D, 0x4FF0}, 1, 10, 0, false},      // push.w {r4-r11, lr}
                      CostCase{"LoadMultiple", {0xC80E}, 1, 4, 0, false},           // ldmia r0!, {r1-r3}
                      CostCase{"Divide", {0xFBB1, 0xF0F2}, 1, 7, 0, false},         // udiv r0, r1, r2
                      CostCase{"Multiply", {0xFB01, 0xF002}, 1, 1, 0, false},       // mul r0, r1, r2
                      CostCase{"Cpsid", {0xB672}, 1, 1, 0, true},
                      CostCase{"Cpsie", {0xB662}, 1, 1, 0, true},
                      CostCase{"MsrPrimask", {0xF380, 0x8810}, 1, 1, 0, true},
                      CostCase{"MrsPrimaskChangesNothing", {0xF3EF, 0x8010}, 1, 1, 0, false},
                      CostCase{"Wfi", {0xBF30}, 1, 1, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct EffectCase {
    const char* name;
    std::vector<uint16_t> halfwords;
    bool side_effects;
};

// Failure messages name the case.
void PrintTo(const EffectCase& c, std::ostream* os)
{
    *os << c.name;
}

class InstructionEffects : public ::testing::TestWithParam<EffectCase> {};

// What a polling loop may hold for its idle turns to be taken in one step:
// register moves, loads and branches; anything else counts.
TEST_P(InstructionEffects, AreSeen)
{
    const std::vector<uint8_t> code = bytes_of(GetParam().halfwords);
    EXPECT_EQ(sim::thumb_block_cost(code.data(), static_cast<uint32_t>(code.size())).side_effects,
              GetParam().side_effects);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstructionEffects,
    ::testing::Values(EffectCase{"LoadTestBranch", {0x6818, 0x0698, 0xD5FC}, false},  // ldr; lsls; bpl
                      EffectCase{"StoreImmediate", {0x6013}, true},                   // str r3, [r2]
                      EffectCase{"StoreByteRegister", {0x5453}, true},                // strb r3, [r2, r1]
                      EffectCase{"LoadHalfRegister", {0x5A53}, false},                // ldrh r3, [r2, r1]
                      EffectCase{"StoreSp", {0x9200}, true},                          // str r2, [sp]
                      EffectCase{"Push", {0xB5F0}, true},
                      EffectCase{"PopWithPc", {0xBD10}, false},
                      EffectCase{"StoreMultiple", {0xC00E}, true},                    // stmia r0!, {r1-r3}
                      EffectCase{"LoadMultiple", {0xC80E}, false},
                      EffectCase{"ItNop", {0xBF2C, 0x2600, 0x2601, 0xBF00}, false},    // ite cs; movs; movs; nop
                      EffectCase{"Wfi", {0xBF30}, true},
                      EffectCase{"Cpsid", {0xB672}, true},
                      EffectCase{"Svc", {0xDF00}, true},
                      EffectCase{"WideStore", {0xF842, 0x3021}, true},                // str.w r3, [r2, r1, lsl #2]
                      EffectCase{"WideLoadLiteral", {0xF8DF, 0x0008}, false},
                      EffectCase{"LoadDouble", {0xE9D2, 0x0100}, false},
                      EffectCase{"StoreDouble", {0xE9C2, 0x0100}, true},               // strd r0, r1, [r2]
                      EffectCase{"StoreExclusive", {0xE840, 0x2300}, true},            // strex r3, r2, [r0]
                      EffectCase{"TableBranch", {0xE8DF, 0xF000}, false},              // tbb [pc, r0]
                      EffectCase{"PushWide", {0xE92D, 0x4FF0}, true},
                      EffectCase{"BranchLink", {0xF7FE, 0xFFBA}, false},               // bl
                      EffectCase{"MrsPrimask", {0xF3EF, 0x8010}, false},
                      EffectCase{"MsrPrimask", {0xF380, 0x8810}, true},
                      EffectCase{"Barrier", {0xF3BF, 0x8F4F}, true},                   // dsb sy
                      EffectCase{"Divide", {0xFBB1, 0xF0F2}, false},
                      EffectCase{"FloatLoad", {0xED9F, 0x0A00}, true},                 // vldr s0, [pc]
                      EffectCase{"CutOffWide", {0xF842}, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct FlashCase {
    const char* name;
    sim::BlockCost cost;
    uint32_t wait_states;
    bool branched;
    uint32_t cycles;
};

// Failure messages name the case.
void PrintTo(const FlashCase& c, std::ostream* os)
{
    *os << c.name;
}

class FlashTime : public ::testing::TestWithParam<FlashCase> {};

// A 64-bit flash line every 1 + wait states cycles; a taken branch waits
// the refill (2) and the wait states out; a literal load waits them too.
TEST_P(FlashTime, AddsWaitStatesWhereThePrefetchCannotHideThem)
{
    const FlashCase& c = GetParam();
    EXPECT_EQ(sim::block_cycles(c.cost, c.wait_states, true, c.branched), c.cycles);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashTime,
    ::testing::Values(
        // Eight 16-bit instructions: 16 bytes come in 2 lines of 3 cycles,
        // less than the 8 cycles they run.
        FlashCase{"NarrowCodeRunsAtItsOwnPace", {8, 8, 0, 16, false}, 2, false, 8},
        // Four 32-bit instructions: 16 bytes in 6 cycles, more than 4.
        FlashCase{"WideCodeWaitsForTheFetch", {4, 4, 0, 16, false}, 2, false, 6},
        FlashCase{"BranchedToWaitsTheRefillAndWaitStates", {8, 8, 0, 16, false}, 2, true, 8 + 2 + 2},
        FlashCase{"LiteralLoadsWait", {2, 4, 2, 4, false}, 2, false, 4 + 2 * 2},
        FlashCase{"NoWaitStatesAtLowClock", {4, 4, 0, 16, false}, 0, true, 4 + 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
