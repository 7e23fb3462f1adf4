// The simulated OLED driven byte by byte as the bus delivers them: the
// control byte, the commands and their state, display RAM addressing, what
// the panel shows under each orientation and power setting, the change
// hook, and the text and PNG pictures.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "devices/ssd1306.h"
#include "mcu.h"
#include "stm32f303xc.h"

namespace {

using sim::Ssd1306;
using sim::cycles_t;
using sim::ms_to_cycles;
using sim::us_to_cycles;
using Bytes = std::vector<uint8_t>;

// The reset pulse the controller needs before it takes commands: RES# low
// for the datasheet's 3 us, then high.
void reset_pulse(Ssd1306& oled, sim::Clock& clock)
{
    // RES# goes low on the model's clock and then high again. The model measures the pulse from
    // the time the clock advanced between the two edges, so a low with no advance is not a reset.
    // The hook test expects the first change at RESET_PULSE because this advance is the only time
    // the fixture spends.
    oled.reset_line(false);
    clock.advance_by(Ssd1306::RESET_PULSE);
    oled.reset_line(true);
}

// One bus transaction: START, the bytes, STOP.
void transaction(Ssd1306& oled, const Bytes& bytes)
{
    // start's result, whether the address was acknowledged, is ignored here; the RES# tests check
    // it. Every byte of a transaction must be acknowledged.
    oled.start(false);
    for (uint8_t b : bytes) {
        EXPECT_TRUE(oled.write(b));
    }
    oled.stop();
}

// Control byte 0x00 has Co and D/C# both clear, so every byte after it up to STOP is a command or
// a command's argument.
void commands(Ssd1306& oled, Bytes bytes)
{
    bytes.insert(bytes.begin(), 0x00);
    transaction(oled, bytes);
}

// Control byte 0x40 sets D/C#, so every byte after it up to STOP goes to display RAM at the
// current address.
void data(Ssd1306& oled, Bytes bytes)
{
    bytes.insert(bytes.begin(), 0x40);
    transaction(oled, bytes);
}

// The panel the right way up: segment remap, reversed COM scan, pump, on.
void upright(Ssd1306& oled)
{
    // The charge pump (0x8D 0x14) and display on (0xAF) are both needed before any pixel lights.
    // With either off the panel stays dark whatever RAM holds, as the power test shows.
    commands(oled, {0xA1, 0xC8, 0x8D, 0x14, 0xAF});
}

// Lights one RAM bit (all else dark) in page addressing mode.
void light_ram_bit(Ssd1306& oled, int column, int row)
{
    // Page is row / 8, sent as 0xB0 + page. The column is split into a low nibble (0x00-0x0F) and
    // a high nibble (0x10 | high). Example: column 129 = 0x81, row 9 sends 0xB1, 0x01, 0x18, then
    // data 1 << 1 = 0x02.
    commands(oled, {static_cast<uint8_t>(0xB0 + row / 8), static_cast<uint8_t>(column & 0x0F),
                    static_cast<uint8_t>(0x10 | (column >> 4))});
    // One RAM byte is eight rows of one column with bit 0 on top. Writing it whole darkens the
    // other seven rows of that column in the page.
    data(oled, {static_cast<uint8_t>(1u << (row % 8))});
}

// Counts lit pixels on the visible panel, 128 x 64 = 8192 per the power cases. pixel() reflects
// orientation and power settings, so this counts what is seen, not RAM bits.
int lit_count(const Ssd1306& oled)
{
    int n = 0;
    for (int y = 0; y < Ssd1306::HEIGHT; ++y) {
        for (int x = 0; x < Ssd1306::WIDTH; ++x) {
            n += oled.pixel(x, y) ? 1 : 0;
        }
    }
    return n;
}

// Every test in this fixture starts from a chip that has had its reset pulse; without it commands
// are dropped, as the RES# cases show.
class Ssd1306Model : public ::testing::Test {
protected:
    Ssd1306Model() { reset_pulse(oled, clock); }

    // clock is declared before oled on purpose: members are built in declaration order, and oled
    // is given the clock at construction.
    sim::Clock clock;
    Ssd1306 oled{clock};
};

TEST_F(Ssd1306Model, StartsDarkWithTheDisplayAndPumpOff)
{
    // These are the values after the fixture's reset pulse. read() returns the status byte, which
    // is 0x40 while the display is off.
    EXPECT_FALSE(oled.display_on());
    EXPECT_FALSE(oled.charge_pump_on());
    EXPECT_EQ(oled.contrast(), 0x7F);
    EXPECT_EQ(oled.addressing(), Ssd1306::Addressing::Page);
    EXPECT_EQ(lit_count(oled), 0);
    EXPECT_EQ(oled.read(), 0x40) << "status: display off";
}

TEST_F(Ssd1306Model, DecodesEveryCommandAndItsArguments)
{
    struct Case {
        const char* what;
        std::vector<Bytes> transactions;  // each with its control bytes
        std::function<bool(const Ssd1306&)> holds;
    };
    using A = Ssd1306::Addressing;
    // Notable cases: 0xAF after 0x81 is taken as the contrast argument, not as display on. 0x20
    // 0x11 keeps only bits 1:0 (01, vertical). 0xB5 0x0A 0x13 gives page 5 and column 0x3A from
    // the two nibbles. 0x26 swallows its six argument bytes, so the final 0xAF is a command.
    // Control bytes 0x80 and 0xC0 set Co, so each covers just one byte before the next control
    // byte.
    const std::vector<Case> cases = {
        {"display on", {{0x00, 0xAF}}, [](auto& o) { return o.display_on(); }},
        {"display on then off", {{0x00, 0xAF, 0xAE}}, [](auto& o) { return !o.display_on(); }},
        {"contrast", {{0x00, 0x81, 0x42}}, [](auto& o) { return o.contrast() == 0x42; }},
        {"argument in the next transaction", {{0x00, 0x81}, {0x00, 0x33}},
         [](auto& o) { return o.contrast() == 0x33; }},
        {"argument that looks like a command", {{0x00, 0x81, 0xAF}},
         [](auto& o) { return o.contrast() == 0xAF && !o.display_on(); }},
        {"segment remap", {{0x00, 0xA1}}, [](auto& o) { return o.segment_remap(); }},
        {"COM scan reversed", {{0x00, 0xC8}}, [](auto& o) { return o.com_scan_reversed(); }},
        {"COM scan normal again", {{0x00, 0xC8, 0xC0}}, [](auto& o) { return !o.com_scan_reversed(); }},
        {"multiplex", {{0x00, 0xA8, 0x1F}}, [](auto& o) { return o.multiplex_ratio() == 0x1F; }},
        {"display offset", {{0x00, 0xD3, 0x05}}, [](auto& o) { return o.display_offset() == 5; }},
        {"start line", {{0x00, 0x45}}, [](auto& o) { return o.start_line() == 5; }},
        {"charge pump on", {{0x00, 0x8D, 0x14}}, [](auto& o) { return o.charge_pump_on(); }},
        {"charge pump off", {{0x00, 0x8D, 0x14, 0x8D, 0x10}}, [](auto& o) { return !o.charge_pump_on(); }},
        {"entire display on", {{0x00, 0xA5}}, [](auto& o) { return o.entire_on(); }},
        {"follow RAM", {{0x00, 0xA5, 0xA4}}, [](auto& o) { return !o.entire_on(); }},
        {"inverse", {{0x00, 0xA7}}, [](auto& o) { return o.inverted(); }},
        {"clock", {{0x00, 0xD5, 0xF0}}, [](auto& o) { return o.clock_setting() == 0xF0; }},
        {"pre-charge", {{0x00, 0xD9, 0xF1}}, [](auto& o) { return o.precharge() == 0xF1; }},
        {"COM pins", {{0x00, 0xDA, 0x02}}, [](auto& o) { return o.com_pins() == 0x02; }},
        {"VCOMH", {{0x00, 0xDB, 0x30}}, [](auto& o) { return o.vcomh() == 0x30; }},
        {"horizontal", {{0x00, 0x20, 0x00}}, [](auto& o) { return o.addressing() == A::Horizontal; }},
        {"vertical", {{0x00, 0x20, 0x01}}, [](auto& o) { return o.addressing() == A::Vertical; }},
        {"page", {{0x00, 0x20, 0x00, 0x20, 0x02}}, [](auto& o) { return o.addressing() == A::Page; }},
        {"mode from bits 1:0 only", {{0x00, 0x20, 0x11}}, [](auto& o) { return o.addressing() == A::Vertical; }},
        {"page and column", {{0x00, 0xB5, 0x0A, 0x13}},
         [](auto& o) { return o.page() == 5 && o.column() == 0x3A; }},
        {"column range", {{0x00, 0x21, 0x10, 0x20}}, [](auto& o) { return o.column() == 0x10; }},
        {"page range", {{0x00, 0x22, 0x03, 0x06}}, [](auto& o) { return o.page() == 3; }},
        {"scroll set-up skipped whole", {{0x00, 0x26, 0x00, 0x00, 0x00, 0x07, 0x00, 0xFF, 0xAF}},
         [](auto& o) { return o.display_on(); }},
        {"one command per control byte", {{0x80, 0xAF, 0x80, 0xA1}},
         [](auto& o) { return o.display_on() && o.segment_remap(); }},
        {"one data byte, then a command", {{0xC0, 0x5A, 0x80, 0xAF}},
         [](auto& o) { return o.display_on() && o.ram()[0] == 0x5A; }},
    };
    // Each case gets its own clock, chip and reset pulse, so no setting carries over from the case
    // before.
    for (const Case& c : cases) {
        sim::Clock clock;
        Ssd1306 oled(clock);
        reset_pulse(oled, clock);
        for (const Bytes& t : c.transactions) {
            transaction(oled, t);
        }
        EXPECT_TRUE(c.holds(oled)) << c.what;
    }
}

TEST_F(Ssd1306Model, PageModeWritesFromTheColumnSet)
{
    // 0xB3 selects page 3; 0x02 and 0x10 are the column's low and high nibbles.
    commands(oled, {0xB3, 0x02, 0x10});  // page 3, column 2
    data(oled, {0x11, 0x22});
    // RAM is page-major with 132 bytes per page, so a byte's index is page * 132 + column; here 3
    // * 132 + 2 = 398.
    EXPECT_EQ(oled.ram()[3 * 132 + 2], 0x11);
    EXPECT_EQ(oled.ram()[3 * 132 + 3], 0x22);
    EXPECT_EQ(oled.ram()[3 * 132 + 1], 0x00);
    // The column moves one per data byte: 2 + 2 = 4.
    EXPECT_EQ(oled.column(), 4);
}

TEST_F(Ssd1306Model, PageModeWrapGoesBackToTheColumnLastSet)
{
    // Column 0x80 = 128 from low nibble 0 and high nibble 8.
    commands(oled, {0xB1, 0x00, 0x18});  // page 1, column 128
    // In page mode, after column 131 (the last of 132) the column goes back to the one last set,
    // 128, and the page stays. The six bytes land on 128, 129, 130, 131, 128 and 129, leaving the
    // column at 130.
    data(oled, Bytes(6, 0xEE));          // 128..131, then 128, 129 again
    for (int column = 128; column < 132; ++column) {
        EXPECT_EQ(oled.ram()[132 + column], 0xEE) << column;
    }
    EXPECT_EQ(oled.ram()[132 + 127], 0x00);
    EXPECT_EQ(oled.ram()[2 * 132], 0x00) << "stays in its page";
    EXPECT_EQ(oled.column(), 130);
}

TEST_F(Ssd1306Model, HorizontalAndVerticalModesWalkTheirRanges)
{
    // Columns 10-11 of pages 2-3: four bytes fill the block.
    commands(oled, {0x20, 0x00, 0x21, 10, 11, 0x22, 2, 3});
    // Horizontal mode walks columns 10 and 11 of page 2, then of page 3, and then wraps to the
    // range's start. The fifth byte, 5, therefore overwrites the first.
    data(oled, {1, 2, 3, 4, 5});
    EXPECT_EQ(oled.ram()[2 * 132 + 10], 5) << "back to the start of the range";
    EXPECT_EQ(oled.ram()[2 * 132 + 11], 2);
    EXPECT_EQ(oled.ram()[3 * 132 + 10], 3);
    EXPECT_EQ(oled.ram()[3 * 132 + 11], 4);

    // Vertical mode walks pages before columns: (page 0, col 20), (page 1, col 20), then (page 0,
    // col 21).
    commands(oled, {0x20, 0x01, 0x21, 20, 21, 0x22, 0, 1});
    data(oled, {1, 2, 3});
    EXPECT_EQ(oled.ram()[0 * 132 + 20], 1);
    EXPECT_EQ(oled.ram()[1 * 132 + 20], 2);
    EXPECT_EQ(oled.ram()[0 * 132 + 21], 3);
}

TEST_F(Ssd1306Model, ColumnsPastTheRamAreDropped)
{
    // The column range 130-200 runs past the 132-byte RAM. Only columns 130 and 131 are written;
    // the other 78 bytes do not spill into page 1.
    commands(oled, {0x20, 0x00, 0x21, 130, 200, 0x22, 0, 0});
    data(oled, Bytes(80, 0x77));
    EXPECT_EQ(oled.ram()[130], 0x77);
    EXPECT_EQ(oled.ram()[131], 0x77);
    EXPECT_EQ(oled.ram()[132], 0x00) << "page 1 untouched";
}

TEST_F(Ssd1306Model, OrientationPlacesRamColumnTwoRowZero)
{
    // RAM column 2 is the first visible column. With remap 0xA1 it shows at x = 0; without remap
    // it shows at x = 127. Reversed scan 0xC8 puts RAM row 0 at the top; normal scan 0xC0 puts it
    // at y = 63.
    struct Case {
        uint8_t remap, scan;
        int x, y;  // where RAM column 2, row 0 shows
    };
    const Case cases[] = {
        {0xA1, 0xC8, 0, 0},
        {0xA0, 0xC8, 127, 0},
        {0xA1, 0xC0, 0, 63},
        {0xA0, 0xC0, 127, 63},
    };
    for (const Case& c : cases) {
        sim::Clock clock;
        Ssd1306 oled(clock);
        reset_pulse(oled, clock);
        commands(oled, {c.remap, c.scan, 0x8D, 0x14, 0xAF});
        light_ram_bit(oled, 2, 0);
        EXPECT_TRUE(oled.pixel(c.x, c.y)) << std::hex << int(c.remap) << " " << int(c.scan);
        // Exactly one lit pixel shows the bit appears in one place only under each orientation.
        EXPECT_EQ(lit_count(oled), 1);
    }
}

TEST_F(Ssd1306Model, ShowsRamColumnsTwoTo129Only)
{
    upright(oled);
    // Columns 0, 1, 130 and 131 fall outside the 128-wide window 2..129. Column 129 is its last,
    // at x = 127 when upright.
    for (int column : {0, 1, 130, 131}) {
        light_ram_bit(oled, column, 9);
    }
    EXPECT_EQ(lit_count(oled), 0);
    light_ram_bit(oled, 129, 9);
    EXPECT_TRUE(oled.pixel(127, 9));
}

TEST_F(Ssd1306Model, StartLineOffsetAndMultiplexMoveOrHideRows)
{
    upright(oled);
    light_ram_bit(oled, 2, 10);
    commands(oled, {0x42});  // start line 2: RAM row 10 shows on row 8
    EXPECT_TRUE(oled.pixel(0, 8));
    // 0x40 sets the start line back to 0. An offset of 3 then moves RAM row 10 to row 10 - 3 = 7.
    commands(oled, {0x40, 0xD3, 0x03});  // offset 3
    EXPECT_TRUE(oled.pixel(0, 7));
    // Multiplex 0x1F drives 32 COM lines. With reversed scan, RAM row 10 is driven on COM31 - 10 =
    // COM21. That line shows at y = 63 - 21 = 42, the same mapping that puts row 0 at y = 0 with
    // all 64 lines.
    commands(oled, {0xD3, 0x00, 0xA8, 0x1F});  // 32 lines: the lower half dark
    EXPECT_TRUE(oled.pixel(0, 42)) << "COM21 of 32, scanned from COM31";
    // RAM row 40 lies past the 32 lines, so lighting it adds no pixel.
    light_ram_bit(oled, 2, 40);
    EXPECT_EQ(lit_count(oled), 1) << "RAM row 40 is past the 32 lines";
}

TEST_F(Ssd1306Model, PowerAndModeSettingsChangeWhatIsSeen)
{
    struct Case {
        const char* what;
        Bytes commands;
        int lit;  // of 8192, with one RAM pixel lit
    };
    // Inverse leaves every pixel but the lit one on: 8192 - 1. Entire display on ignores RAM and
    // lights all 8192. Display off darkens the panel even with entire display on.
    const Case cases[] = {
        {"on", {}, 1},
        {"display off", {0xAE}, 0},
        {"charge pump off", {0x8D, 0x10}, 0},
        {"inverse", {0xA7}, 8191},
        {"entire display on", {0xA5}, 8192},
        {"entire on, display off", {0xA5, 0xAE}, 0},
    };
    for (const Case& c : cases) {
        sim::Clock clock;
        Ssd1306 oled(clock);
        reset_pulse(oled, clock);
        upright(oled);
        light_ram_bit(oled, 50, 20);
        // An empty list would still send a control byte with no command, so it is skipped.
        if (!c.commands.empty()) {
            commands(oled, c.commands);
        }
        EXPECT_EQ(lit_count(oled), c.lit) << c.what;
    }
}

TEST_F(Ssd1306Model, ReportsEachTransactionThatChangedThePicture)
{
    std::vector<sim::cycles_t> seen;
    // The hook receives the clock time of each transaction that changed the visible picture.
    oled.on_change([&](sim::cycles_t at) { seen.push_back(at); });

    // RAM written while the display is off changes nothing visible, so it is not counted.
    light_ram_bit(oled, 2, 0);
    EXPECT_EQ(oled.changes(), 0u) << "RAM written while the display is off";
    // Turning the panel on shows the lit bit. The clock has only moved by the reset pulse, so this
    // change is stamped RESET_PULSE.
    upright(oled);
    EXPECT_EQ(oled.changes(), 1u);
    clock.advance_to(1234);
    // Rewriting the same byte and changing the contrast leave the lit/unlit picture as it was, so
    // neither counts.
    light_ram_bit(oled, 2, 0);  // the same byte again
    commands(oled, {0x81, 0x10});
    EXPECT_EQ(oled.changes(), 1u) << "nothing visible changed";
    light_ram_bit(oled, 3, 0);
    EXPECT_EQ(oled.changes(), 2u);
    EXPECT_EQ(seen, (std::vector<sim::cycles_t>{Ssd1306::RESET_PULSE, 1234}));  // after the reset pulse
}

TEST_F(Ssd1306Model, RendersTwoRowsPerLineOfHalfBlocks)
{
    upright(oled);
    commands(oled, {0xB0, 0x02, 0x10});
    // Bit 0 is row 0, so the five bytes light row 0, row 1, both, none and row 7 in panel columns
    // 0-4.
    data(oled, {0x01, 0x02, 0x03, 0x00, 0x80});  // rows 0, 1, both, none, 7
    // render_text draws 32 lines for 64 rows, one character per two rows: U+2580 top only, U+2584
    // bottom only, U+2588 both, space for none.
    const std::string text = oled.render_text();
    std::vector<std::string> lines;
    for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
        lines.push_back(text.substr(pos, end - pos));
    }
    ASSERT_EQ(lines.size(), 32u);
    // Each block character is three bytes in UTF-8, so three blocks and two spaces take 3 * 3 + 2
    // = 11 bytes.
    EXPECT_EQ(lines[0].substr(0, 3 * 3 + 2), "\u2580\u2584\u2588  ");
    EXPECT_EQ(lines[3], "    \u2584" + std::string(123, ' ')) << "row 7: bottom of line 3";
    EXPECT_EQ(lines[1], std::string(128, ' '));
}

TEST_F(Ssd1306Model, WritesAPngOfThePanelFourTimesLarger)
{
    upright(oled);
    light_ram_bit(oled, 2, 0);  // panel (0, 0)
    const std::string path = ::testing::TempDir() + "ssd1306_test.png";
    std::string error;
    // The picture is 4x larger than the 128 x 64 panel: 512 x 256.
    ASSERT_TRUE(oled.write_png(path, &error)) << error;

    // libpng's simplified API requires version to be set before begin_read.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
    EXPECT_EQ(image.width, 512u);
    EXPECT_EQ(image.height, 256u);
    // Asking for 8-bit gray makes each pixel one byte, so pixel (x, y) is at index y * 512 + x.
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> gray(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, gray.data(), 0, nullptr)) << image.message;
    // Panel pixel (0, 0) covers image pixels 0-3 on both axes; 3 * 512 + 3 is its far corner.
    // gray[4] and gray[4 * 512] are the first pixels of the neighbours to the right and below.
    EXPECT_GT(gray[3 * 512 + 3], 128) << "the lit pixel, 4 x 4";
    EXPECT_EQ(gray[4], 0) << "its neighbour";
    EXPECT_EQ(gray[4 * 512], 0);
    std::remove(path.c_str());

    // On failure write_png returns false and puts the path into the error text.
    EXPECT_FALSE(oled.write_png("/nonexistent-dir/x.png", &error));
    EXPECT_NE(error.find("/nonexistent-dir/x.png"), std::string::npos);
}

// ---------------------------------------------------------------------------
// RES#: commands count only after a low pulse of at least 3 us (datasheet).

struct PulseCase {
    const char* name;
    cycles_t low;     // how long RES# is held low; 0: never
    bool released;    // RES# high again before the commands
    bool answers;     // the address is acknowledged
    bool takes;       // the commands take effect
};

// No shared state: each parameter builds its own clock and chip so it controls RES# from power-on.
class Ssd1306Reset : public ::testing::TestWithParam<PulseCase> {};

TEST_P(Ssd1306Reset, CommandsCountOnlyAfterAPulseOfThreeMicroseconds)
{
    const PulseCase& c = GetParam();
    sim::Clock clock;
    Ssd1306 oled(clock);
    // low == 0 leaves RES# untouched, so the chip never sees a low.
    if (c.low > 0) {
        oled.reset_line(false);
        clock.advance_by(c.low);
        if (c.released) {
            oled.reset_line(true);
        }
    }
    // While RES# is still held low the chip does not acknowledge its address.
    EXPECT_EQ(oled.start(false), c.answers);
    // These are the upright bytes after control byte 0x00; takes requires all three settings they
    // make.
    for (uint8_t b : {0x00, 0xA1, 0x8D, 0x14, 0xAF}) {
        oled.write(b);
    }
    oled.stop();
    EXPECT_EQ(oled.display_on() && oled.charge_pump_on() && oled.segment_remap(), c.takes);
}

// 2 us is under the 3 us minimum: the address is acknowledged but the commands are dropped.
// Exactly 3 us is enough. HeldLow never releases RES#, so even the address goes unanswered.
INSTANTIATE_TEST_SUITE_P(Ssd1306Model, Ssd1306Reset,
                         ::testing::Values(PulseCase{"NoPulse", 0, false, true, false},
                                           PulseCase{"TwoMicroseconds", us_to_cycles(2), true, true, false},
                                           PulseCase{"ThreeMicroseconds", us_to_cycles(3), true, true, true},
                                           PulseCase{"FiftyMilliseconds", ms_to_cycles(50), true, true, true},
                                           PulseCase{"HeldLow", ms_to_cycles(50), false, false, false}),
                         [](const ::testing::TestParamInfo<PulseCase>& info) { return std::string(info.param.name); });

TEST_F(Ssd1306Model, AResetPulseSetsTheSettingsBackAndKeepsTheRam)
{
    upright(oled);
    light_ram_bit(oled, 2, 0);
    ASSERT_TRUE(oled.pixel(0, 0));
    // A second pulse restores the reset settings, which turns the display and pump off while RAM
    // keeps the lit byte.
    reset_pulse(oled, clock);
    EXPECT_FALSE(oled.display_on());
    EXPECT_FALSE(oled.segment_remap());
    EXPECT_EQ(oled.contrast(), 0x7F);
    EXPECT_EQ(oled.ram()[2], 0x01) << "the RAM keeps its content";
    EXPECT_EQ(lit_count(oled), 0) << "dark: display and charge pump off";
    // The two changes are the panel lighting up and then going dark.
    EXPECT_EQ(oled.changes(), 2u) << "the panel went dark";
}

// On the board, RES# is PB5: pulled high from power-on it never gave the
// chip its pulse; the commands are dropped and the models say why.
TEST(Ssd1306OnTheBoard, ResetLineHighFromPowerOnLeavesTheChipUnreset)
{
    sim::Mcu mcu;
    // Built on the Mcu, the model takes RES# from GPIOB pin PIN_RESET instead of from reset_line.
    Ssd1306 oled(mcu);
    RCC->AHBENR |= RCC_AHBENR_IOPBEN;
    // Each pin has two PUPDR bits at 2 * pin, and 01 is pull-up. Setting it right after the clock
    // is enabled leaves the line low only for the few cycles since power-on, far short of
    // RESET_PULSE.
    GPIOB->PUPDR = 1u << (2 * Ssd1306::PIN_RESET);  // pulled up at once: a low of a few cycles
    ASSERT_TRUE(mcu.gpiob.level(Ssd1306::PIN_RESET));
    // The address is still acknowledged, as in the NoPulse case, but the command is dropped and
    // reported once under rule "ssd1306-reset".
    EXPECT_TRUE(oled.start(false));
    oled.write(0x00);
    oled.write(0xAF);
    oled.stop();
    EXPECT_FALSE(oled.display_on());
    ASSERT_EQ(mcu.violations.count_rule("ssd1306-reset"), 1u);
    EXPECT_EQ(mcu.violations.kept()[0].model, "SSD1306");

    // With the pull cleared the line floats low. Holding that for RESET_PULSE and then pulling up
    // gives the chip a valid pulse.
    GPIOB->PUPDR = 0u;  // floats low: the chip is held in reset
    mcu.clock.advance_by(Ssd1306::RESET_PULSE);
    GPIOB->PUPDR = 1u << (2 * Ssd1306::PIN_RESET);
    EXPECT_TRUE(oled.reset_done());
    oled.start(false);
    oled.write(0x00);
    oled.write(0xAF);
    oled.stop();
    // After the pulse the same bytes take effect.
    EXPECT_TRUE(oled.display_on());
}

} // namespace
