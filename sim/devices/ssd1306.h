// The 128 x 64 OLED module on I2C1: an SSD1306-type controller at 7-bit
// address 0x3C with a display RAM of 132 columns x 8 pages, of which the
// panel shows columns 2 to 129. Attach it with mcu.i2c1.attach(0x3C, &oled).
// Include it as "devices/ssd1306.h": the firmware's driver header has the
// same name.
//
// Modelled:
// - The bus protocol: after the address, a control byte. Co = 0 (0x00,
//   0x40) makes the rest of the transaction a stream of commands (D/C# = 0)
//   or display data (D/C# = 1); Co = 1 (0x80, 0xC0) covers one byte, after
//   which another control byte follows. A command's argument bytes may come
//   in later transactions: the decoder keeps its place across STOPs.
//   Reading returns the status byte (bit 6 set while the display is off).
// - Display RAM writes in page, horizontal and vertical addressing modes
//   (0x20; the mode is argument bits 1:0, 00 horizontal, 01 vertical, 10
//   page), the column and page ranges 0x21/0x22 of the horizontal and
//   vertical modes, and the page (0xB0-0xB7) and column (0x00-0x0F,
//   0x10-0x1F) pointers, which this controller honours in every mode. Page
//   mode wraps within the page back to the column last set; writes to
//   columns past the RAM are dropped.
// - What the panel shows: RAM columns 2-129 left to right (mirrored under
//   segment remap A0), the panel's top row driven by COM63 so that COM
//   scan C8 shows RAM row 0 at the top (C0 upside down), multiplex ratio
//   (COMs past it stay dark), display offset and start line; dark while
//   the display is off (AE) or the charge pump is off (8D); entire display
//   on (A5) lights every pixel; inverse (A7) swaps lit and dark.
// - Contrast, clock, pre-charge, COM pins and VCOMH settings are kept for
//   inspection but do not change the picture; scrolling commands are
//   decoded (their arguments skipped) and not animated.
//
// - The reset pin RES# (PB5 on the board): the controller takes commands
//   and data only after a reset pulse, RES# low for at least 3 us
//   (datasheet), then high. While RES# is low the chip is held in reset and
//   does not acknowledge its address; before the first pulse it
//   acknowledges but ignores what it is sent. The pulse sets the state
//   below back, the RAM keeps its content. Both are reported
//   ("ssd1306-reset"), once until the next pulse.
// - Its bus speed: SCL at most 400 kHz (I2C fast mode, datasheet); a faster
//   clock loses the transfer (i2c.h).
//
// State after a reset pulse: display off, charge pump off, contrast 0x7F,
// page addressing, segment remap A0, COM scan C0, multiplex 64. The RAM is
// clear at power-on. Not modelled: scrolling, fade and zoom, the COM pin
// layout's effect on row order, brightness.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "clock.h"
#include "i2c.h"

namespace sim {

class GpioPort;
class Mcu;
class Violations;

class Ssd1306 : public I2cDevice {
public:
    static constexpr uint8_t ADDRESS = 0x3C;
    static constexpr int RAM_COLUMNS = 132;
    static constexpr int PAGES = 8;
    static constexpr int WIDTH = 128;
    static constexpr int HEIGHT = 64;
    static constexpr int FIRST_VISIBLE_COLUMN = 2;
    // Pixels per panel pixel in the PNG picture.
    static constexpr int PNG_SCALE = 4;
    // The board's RES# line: PB5.
    static constexpr int RESET_PORT = 1;
    static constexpr int PIN_RESET = 5;
    static constexpr cycles_t RESET_PULSE = us_to_cycles(3);
    static constexpr uint32_t MAX_SCL_HZ = 400'000;

    enum class Addressing { Horizontal, Vertical, Page };

    // On its own (tests of the bus protocol): RES# is driven through
    // reset_line(); nothing is reported.
    explicit Ssd1306(const Clock& clock);
    // On the board: RES# on PB5, reports to mcu.violations.
    explicit Ssd1306(Mcu& mcu);
    ~Ssd1306() override;
    Ssd1306(const Ssd1306&) = delete;
    Ssd1306& operator=(const Ssd1306&) = delete;

    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;
    void stop() override;
    uint32_t max_scl_hz() const override { return MAX_SCL_HZ; }

    // The level of RES#: low holds the chip in reset, the rise after a low
    // of at least RESET_PULSE resets it.
    void reset_line(bool level);
    bool in_reset() const { return in_reset_; }
    // Whether a reset pulse has been seen: before it, commands are ignored.
    bool reset_done() const { return reset_done_; }

    // Display RAM, page 0 columns 0-131, then page 1, ...; bit 0 of a byte
    // is the top row of its page.
    const std::array<uint8_t, RAM_COLUMNS * PAGES>& ram() const { return ram_; }
    // Whether the panel pixel at column x (from the left) and row y (from
    // the top) is lit now. Outside the panel: false.
    bool pixel(int x, int y) const;
    // The panel as 32 lines of 128 characters, each the two pixels above
    // each other as a UTF-8 half block (▀ ▄ █) or a space; lines end in '\n'.
    std::string render_text() const;
    // The panel as a PNG picture, PNG_SCALE pixels per panel pixel, lit
    // pixels light blue on black. False with a reason in `error` (if given)
    // when the file cannot be written.
    bool write_png(const std::string& path, std::string* error) const;

    // Transactions that changed what the panel shows, and a hook called at
    // the end (STOP) of each with the time. A screen copied page by page
    // thus counts once per page that changed.
    uint64_t changes() const { return changes_; }
    void on_change(std::function<void(cycles_t)> hook) { on_change_ = std::move(hook); }

    bool display_on() const { return s_.display_on_; }
    bool charge_pump_on() const { return (s_.charge_pump_ & 0x04) != 0; }
    uint8_t contrast() const { return s_.contrast_; }
    bool segment_remap() const { return s_.segment_remap_; }
    bool com_scan_reversed() const { return s_.com_reversed_; }
    bool inverted() const { return s_.inverted_; }
    bool entire_on() const { return s_.entire_on_; }
    Addressing addressing() const { return s_.addressing_; }
    uint8_t multiplex_ratio() const { return s_.multiplex_; }  // lines - 1
    uint8_t display_offset() const { return s_.display_offset_; }
    uint8_t start_line() const { return s_.start_line_; }
    uint8_t clock_setting() const { return s_.clock_; }
    uint8_t precharge() const { return s_.precharge_; }
    uint8_t com_pins() const { return s_.com_pins_; }
    uint8_t vcomh() const { return s_.vcomh_; }
    // The RAM write pointer.
    int page() const { return s_.page_; }
    int column() const { return s_.column_; }

private:
    using Picture = std::array<uint8_t, WIDTH * HEIGHT / 8>;

    void command(uint8_t byte);
    void begin_command(uint8_t byte);
    void finish_command();
    void data(uint8_t byte);
    void advance_pointer();
    bool ram_bit(int column, int row) const;
    Picture picture() const;
    // The RAM row that panel row y shows, or one of these two.
    static constexpr int DARK_ROW = -1;  // off, or a line not driven
    static constexpr int LIT_ROW = -2;   // entire display on
    int panel_row(int y) const;
    // The picture after anything that may have changed it: counts a change
    // and tells the hook.
    void show();
    void report(const char* detail);

    const Clock& clock_ref_;
    Violations* violations_ = nullptr;
    GpioPort* reset_port_ = nullptr;
    int reset_listener_ = -1;
    bool in_reset_ = false;
    cycles_t low_since_ = 0;
    bool reset_done_ = false;
    bool reported_ = false;  // since the last pulse
    std::array<uint8_t, RAM_COLUMNS * PAGES> ram_{};

    // Everything a reset pulse sets back: the bus decoder, the settings
    // and the RAM pointer (the RAM itself keeps its content).
    struct State {
        // Bus decoding.
        bool expect_control_ = true;
        bool single_ = false;    // Co: one byte, then a control byte again
        bool data_mode_ = false; // D/C#
        bool touched_ = false;   // this transaction may have changed the picture
        // Command decoding: the command waiting for arguments.
        uint8_t pending_ = 0;
        std::array<uint8_t, 6> args_{};
        int args_needed_ = 0;
        int args_have_ = 0;

        // Settings.
        bool display_on_ = false;
        uint8_t charge_pump_ = 0x10;
        uint8_t contrast_ = 0x7F;
        bool segment_remap_ = false;
        bool com_reversed_ = false;
        bool inverted_ = false;
        bool entire_on_ = false;
        Addressing addressing_ = Addressing::Page;
        uint8_t multiplex_ = 63;
        uint8_t display_offset_ = 0;
        uint8_t start_line_ = 0;
        uint8_t clock_ = 0x80;
        uint8_t precharge_ = 0x22;
        uint8_t com_pins_ = 0x12;
        uint8_t vcomh_ = 0x20;

        // Write pointer and ranges.
        int page_ = 0;
        int column_ = 0;
        int page_column_start_ = 0;  // where page mode wraps to
        int column_first_ = 0;
        int column_last_ = RAM_COLUMNS - 1;
        int page_first_ = 0;
        int page_last_ = PAGES - 1;
    };
    State s_;

    Picture shown_{};
    uint64_t changes_ = 0;
    std::function<void(cycles_t)> on_change_;
};

} // namespace sim
