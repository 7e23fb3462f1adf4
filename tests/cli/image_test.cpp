// pelago-sim --image: the flashable image on the emulated core with every
// other option as before, the summary's figures of the core, a fault as
// exit status 1 with its report, and an image that cannot be run refused
// as a bad command line.
#include <gtest/gtest.h>

#include <elf.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "sim_run.h"

namespace clitest {
namespace {

// True only when PELAGO_IMAGE exists and is readable, so a host-only build skips the image tests
// instead of failing them.
bool image_built()
{
    return ::access(PELAGO_IMAGE, R_OK) == 0;
}

// The do/while(0) makes it a single statement; GTEST_SKIP returns from the test body before the
// image is used.
#define SKIP_WITHOUT_IMAGE()                                                                                   \
    do {                                                                                                       \
        if (!image_built()) {                                                                                  \
            GTEST_SKIP() << "no image at " PELAGO_IMAGE ": build the target preset first (scripts/test does)"; \
        }                                                                                                      \
    } while (0)

TEST(Image, RunsWithTheSameOutputsAndFiguresOfTheCore)
{
    SKIP_WITHOUT_IMAGE();
    // An argument starting with @ names a file that r.file() later finds by its plain name.
    const SimRun r = run_sim({"--image", "--duration", "3m", "--oled", "none", "--summary-json", "@summary.json",
                              "--air-log", "@air.jsonl"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("============== DEBUG STARTED =============="), std::string::npos);
    EXPECT_NE(r.out.find("val = 000000A1"), std::string::npos);
    // Each label is matched without its value, so only the line's presence is checked.
    for (const char* line : {"  image              " PELAGO_IMAGE " (emulated Cortex-M4)", "  instructions       ",
                             "  stack              ", "  interrupts masked  ", "  interrupt latency  "}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    const std::string summary = read_file(r.file("summary.json"));
    const std::optional<std::string> image = json_field(summary, "image");
    ASSERT_TRUE(image) << summary;
    // These are bounds, not exact figures: busy time must stay below 180 s, the length of the
    // whole three-minute run.
    EXPECT_GT(json_number(*image, "instructions"), 1e6);
    EXPECT_GT(json_number(*image, "cpu_busy_s"), 0.0);
    EXPECT_LT(json_number(*image, "cpu_busy_s"), 180.0);
    EXPECT_GT(json_number(*image, "stack_high_water"), 0.0);
    EXPECT_LT(json_number(*image, "stack_high_water"), json_number(*image, "stack_reserve"));
    // json_field gives raw JSON text, so the absence of a fault compares equal to the string null.
    EXPECT_EQ(json_field(*image, "fault"), "null");
    // Join request, join accept, two reports.
    EXPECT_GE(lines(read_file(r.file("air.jsonl"))).size(), 4u);
}

TEST(Image, TheFileMayBeNamed)
{
    SKIP_WITHOUT_IMAGE();
    // The path given as a separate argument and as --image=PATH must both run the same file.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--image", PELAGO_IMAGE}, std::vector<std::string>{"--image=" PELAGO_IMAGE}}) {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--duration", "10s", "--quiet"});
        const SimRun r = run_sim(all);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("(emulated Cortex-M4)"), std::string::npos) << r.out;
    }
}

// The host build's summary has no image block.
TEST(Image, TheHostBuildsSummaryHasNoFiguresOfTheCore)
{
    const SimRun r = run_sim({"--duration", "10s", "--quiet", "--summary-json", "@summary.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("emulated Cortex-M4"), std::string::npos);
    // An absent key gives an empty optional, so the block must be missing, not null.
    EXPECT_FALSE(json_field(read_file(r.file("summary.json")), "image"));
}

TEST(Image, AFileThatIsNoImageIsABadCommandLine)
{
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--image", "/nonexistent/pelago-f303.elf"}, "cannot read the image /nonexistent/pelago-f303.elf"},
        {{"--image", "/proc/self/status"}, "is not an ELF file"},
        {{"--image="}, "--image= needs a file"},
    };
    // Each case is refused before running, with status 2; /proc/self/status is readable but fails
    // the ELF check.
    for (const auto& c : cases) {
        const SimRun r = run_sim(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A copy of the image whose reset vector lacks the Thumb bit: the core
// cannot start it.
std::string image_with_even_reset_vector(const SimRun& r)
{
    std::ifstream in(PELAGO_IMAGE, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // The ELF32 header at offset 0 locates the program headers; memcpy avoids reading the buffer
    // through a misaligned struct pointer.
    Elf32_Ehdr h;
    std::memcpy(&h, bytes.data(), sizeof h);
    // The first loadable segment starts with the vector table.
    for (unsigned i = 0; i < h.e_phnum; ++i) {
        Elf32_Phdr ph;
        // Header i sits at e_phoff + i * e_phentsize; for example, with 32-byte entries after a
        // 52-byte offset, the second one starts at 84.
        std::memcpy(&ph, bytes.data() + h.e_phoff + i * h.e_phentsize, sizeof ph);
        if (ph.p_type == PT_LOAD) {
            // Word 1 of a Cortex-M vector table, at offset 4, is the reset address. Its bit 0, the
            // Thumb bit, lies in the low byte of the little-endian word, so clearing it makes the
            // address even.
            bytes[ph.p_offset + 4] = static_cast<char>(bytes[ph.p_offset + 4] & ~1);
            break;
        }
    }
    // The altered copy is written into the given run's directory.
    const std::string path = r.file("even-reset.elf");
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(Image, AFaultEndsTheRunWithStatus1AndItsReport)
{
    SKIP_WITHOUT_IMAGE();
    // This --help run only provides a directory for the altered copy.
    const SimRun scratch = run_sim({"--help"});
    const SimRun r = run_sim({"--image", image_with_even_reset_vector(scratch), "--duration", "10s", "--quiet"});
    // Status 1, not 2: the file passes the command-line checks and then faults at simulated time
    // zero.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the image faulted at 0.000000 s: a reset vector without the Thumb bit"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  address 0x08000210  Reset_Handler"), std::string::npos) << r.err;
    // The summary on stdout still prints, ending with the same reason.
    EXPECT_NE(r.out.find("  ended              FAULT: a reset vector without the Thumb bit"), std::string::npos)
        << r.out;
}

}  // namespace
}  // namespace clitest
