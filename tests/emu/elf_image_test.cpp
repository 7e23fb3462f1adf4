// Loading an image as a flasher writes it, and naming addresses from its
// symbol table; files that are no image of this board are refused with a
// reason.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "elf_image.h"
#include "emulated_core.h"
#include "mcu.h"

namespace {

// A file that cannot be opened gives an empty vector rather than an error.
std::vector<uint8_t> file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A scratch file removed at the end of the test.
struct TempFile {
    // The process id and the per-instance counter keep paths apart between parallel test processes
    // and between cases in one process.
    explicit TempFile(const std::vector<uint8_t>& bytes)
        : path("/tmp/pelago-elf-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++))
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the loader opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    // Runs on every way out of the test body, including FAIL().
    ~TempFile() { std::remove(path.c_str()); }
    std::string path;
    static inline int counter = 0;
};

TEST(ElfImage, LoadsByLoadAddressAndNamesPlaces)
{
    const sim::ElfImage image = sim::ElfImage::load(PELAGO_SNIPPETS);
    ASSERT_FALSE(image.segments().empty());
    const sim::LoadSegment& first = image.segments().front();
    EXPECT_EQ(first.address, sim::FLASH_BASE_ADDRESS);
    // The vector table: the stack's top first.
    uint32_t stack_top = 0;
    // The first word of the vector table, at the first segment's start, is the initial stack
    // pointer.
    std::memcpy(&stack_top, first.bytes.data(), 4);
    EXPECT_EQ(stack_top, 0x2000A000u);
    EXPECT_EQ(image.symbol("_estack"), 0x2000A000u);
    EXPECT_EQ(image.symbol("_Min_Stack_Size"), 0x400u);
    const uint32_t irq_a = image.symbol("irq_a").value();
    EXPECT_EQ(irq_a % 2, 0u) << "a function's address without the Thumb bit";
    EXPECT_EQ(image.function("irq_a"), irq_a);
    EXPECT_EQ(image.place(irq_a), "irq_a");
    // Addresses inside a function are named by the symbol plus a hex offset; an address no symbol
    // covers gives "".
    EXPECT_EQ(image.place(irq_a + 6), "irq_a + 0x6");
    EXPECT_EQ(image.place(0x30000000), "");
    EXPECT_FALSE(image.symbol("no_such_symbol"));
}

struct RefusedCase {
    const char* name;
    std::function<std::vector<uint8_t>()> bytes;
    const char* reason;
};

// Failure messages name the case.
void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedFile : public ::testing::TestWithParam<RefusedCase> {};

// Refused at loading or, for memory the flasher cannot write, by the core.
TEST_P(RefusedFile, SaysWhy)
{
    // Each case's generator builds its bytes anew for this test.
    const TempFile file(GetParam().bytes());
    try {
        const sim::ElfImage image = sim::ElfImage::load(file.path);
        sim::Mcu mcu;
        sim::EmulatedCore core(mcu, image);
        // Reached only when neither loading nor building the core threw; any exception other than
        // ImageError escapes and fails the test as well.
        FAIL() << "accepted";
    } catch (const sim::ImageError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos) << e.what();
    }
}

// Only p_paddr changes, and the two cases using this are then refused as outside the flash, so the
// load address the loader checks is the physical one.
std::vector<uint8_t> snippets_with_first_segment_at(uint32_t address)
{
    std::vector<uint8_t> bytes = file_bytes(PELAGO_SNIPPETS);
    Elf32_Ehdr h;
    // The snippets file is read as a 32-bit ELF; memcpy copies the headers out of the byte buffer
    // whatever its alignment.
    std::memcpy(&h, bytes.data(), sizeof h);
    for (unsigned i = 0; i < h.e_phnum; ++i) {
        Elf32_Phdr ph;
        std::memcpy(&ph, bytes.data() + h.e_phoff + i * h.e_phentsize, sizeof ph);
        // Segments with no file bytes, such as zero-filled RAM, are skipped so the one moved
        // carries code.
        if (ph.p_type == PT_LOAD && ph.p_filesz > 0) {
            ph.p_paddr = address;
            std::memcpy(bytes.data() + h.e_phoff + i * h.e_phentsize, &ph, sizeof ph);
            break;
        }
    }
    return bytes;
}

// The test binary itself stands for a valid ELF of another machine; six bytes carry the magic but
// cut the header short.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedFile,
    ::testing::Values(
        RefusedCase{"NotElf", [] { return std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}; }, "is not an ELF file"},
        RefusedCase{"Truncated", [] { return std::vector<uint8_t>{0x7F, 'E', 'L', 'F', 1, 1}; }, "truncated"},
        RefusedCase{"NotArm", [] { return file_bytes("/proc/self/exe"); },
                    "not an executable for a 32-bit little-endian ARM core"},
        RefusedCase{"SegmentInSram", [] { return snippets_with_first_segment_at(0x20000000); },
                    "outside the flash"},
        RefusedCase{"SegmentPastTheFlash", [] { return snippets_with_first_segment_at(0x0803FF00); },
                    "outside the flash"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
