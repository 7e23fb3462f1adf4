/*
 * Models an SSD1306 display controller driven by byte transactions (start, write, read, stop) and
 * by a reset line on a port pin. After a long enough reset pulse, each transaction opens with a
 * control byte. Command bytes that follow are parsed with their argument counts into the state s_,
 * and data bytes are written into ram_ at a pointer that moves by the addressing mode. picture()
 * and pixel() map ram_ to the panel through the display, charge pump, multiplex, COM direction,
 * offset, start line and segment settings. show() compares that picture with the last one, counts
 * changes and calls on_change_, and the panel can be drawn as half-block text or as a scaled PNG
 * through libpng's simplified API.
 */
#include "ssd1306.h"

#include <png.h>

#include <vector>

#include "mcu.h"

namespace sim {

namespace {

// Argument bytes that follow each multi-byte command.
int argument_count(uint8_t command)
{
    // Codes not listed, unknown ones included, take no arguments, so the next byte is read as a
    // new command.
    switch (command) {
    case 0x20:  // addressing mode
    case 0x23:  // fade / blink
    case 0x81:  // contrast
    case 0x8D:  // charge pump
    case 0xA8:  // multiplex ratio
    case 0xD3:  // display offset
    case 0xD5:  // clock
    case 0xD6:  // zoom
    case 0xD9:  // pre-charge
    case 0xDA:  // COM pins
    case 0xDB:  // VCOMH
        return 1;
    case 0x21:  // column range
    case 0x22:  // page range
    case 0xA3:  // vertical scroll area
        return 2;
    case 0x29:  // vertical and horizontal scroll set-up
    case 0x2A:
        return 5;
    case 0x26:  // horizontal scroll set-up
    case 0x27:
        return 6;
    default:
        return 0;
    }
}

// The panel's lit colour in the picture: light blue, as on many such modules.
constexpr uint8_t LIT_RGB[3] = {0x9C, 0xDC, 0xFF};

} // namespace

// Built with only a clock: no reset port or violations sink is attached here.
Ssd1306::Ssd1306(const Clock& clock) : clock_ref_(clock) {}

Ssd1306::Ssd1306(Mcu& mcu)
    : clock_ref_(mcu.clock), violations_(&mcu.violations), reset_port_(mcu.port(RESET_PORT))
{
    // A line low from power-on holds the chip in reset as a pulse does.
    in_reset_ = !reset_port_->level(PIN_RESET);
    // The listener sees changes on every pin of the port, so it keeps only PIN_RESET.
    reset_listener_ = reset_port_->on_change([this](int pin, bool level) {
        if (pin == PIN_RESET) {
            reset_line(level);
        }
    });
}

Ssd1306::~Ssd1306()
{
    // Only a device that attached a reset port has a listener to remove.
    if (reset_port_ != nullptr) {
        reset_port_->remove_listener(reset_listener_);
    }
}

void Ssd1306::report(const char* detail)
{
    // Reports once until the next valid reset clears reported_; the flag is set even without a
    // violations sink.
    if (reported_) {
        return;
    }
    reported_ = true;
    if (violations_ != nullptr) {
        violations_->report("SSD1306", "ssd1306-reset", detail);
    }
}

void Ssd1306::reset_line(bool level)
{
    if (!level) {
        // low_since_ is taken only on entry into reset, so repeated low levels do not restart the
        // pulse. A line already low at power-on is in reset without setting it here.
        if (!in_reset_) {
            in_reset_ = true;
            low_since_ = clock_ref_.now();
        }
        return;
    }
    if (!in_reset_) {
        return;
    }
    in_reset_ = false;
    // A pulse shorter than RESET_PULSE releases the chip without clearing its state.
    if (clock_ref_.now() - low_since_ < RESET_PULSE) {
        return;  // too short to reset the chip
    }
    // Commands and pointers return to their defaults; ram_ lies outside s_ and keeps its contents.
    s_ = State{};
    reset_done_ = true;
    reported_ = false;
    // Announces any picture change the reset settings cause.
    show();
}

bool Ssd1306::start(bool /*read*/)
{
    // A chip held in reset gives no acknowledge, and the transaction fails at once.
    if (in_reset_) {
        report("addressed while RES# (PB5) holds it in reset: no acknowledge");
        return false;
    }
    s_.expect_control_ = true;
    return true;
}

bool Ssd1306::write(uint8_t byte)
{
    // Until the first valid reset pulse, bytes are acknowledged but dropped.
    if (!reset_done_) {
        report("sent before any reset pulse on RES# (PB5): ignored");
        return true;
    }
    if (s_.expect_control_) {
        // Bit 7 set means one byte follows before a new control byte; bit 6 set means display
        // data, else commands.
        s_.single_ = (byte & 0x80) != 0;
        s_.data_mode_ = (byte & 0x40) != 0;
        s_.expect_control_ = false;
        return true;
    }
    if (s_.data_mode_) {
        data(byte);
    } else {
        command(byte);
        s_.touched_ = true;
    }
    // With bit 7 clear, every later byte is of the same kind until stop: 0x00 0xAE 0xA6 sends two
    // commands, and 0x80 0xAE 0x80 0xA6 sends the same two with a control byte each.
    s_.expect_control_ = s_.single_;
    return true;
}

uint8_t Ssd1306::read()
{
    // Status byte: bit 6 is set while the display is off.
    return s_.display_on_ ? 0x00 : 0x40;
}

void Ssd1306::stop()
{
    s_.expect_control_ = true;
    // The picture is recomputed only after a command or a data byte that changed RAM.
    if (!s_.touched_) {
        return;
    }
    s_.touched_ = false;
    show();
}

void Ssd1306::show()
{
    const Picture now = picture();
    // An unchanged picture is neither counted nor announced.
    if (now == shown_) {
        return;
    }
    shown_ = now;
    ++changes_;
    if (on_change_) {
        on_change_(clock_ref_.now());
    }
}

void Ssd1306::command(uint8_t byte)
{
    // Argument bytes of the pending command come first: 0x81 then 0x7F sets the contrast to 0x7F
    // once its one argument is in.
    if (s_.args_have_ < s_.args_needed_) {
        s_.args_[static_cast<std::size_t>(s_.args_have_++)] = byte;
        if (s_.args_have_ == s_.args_needed_) {
            finish_command();
        }
        return;
    }
    s_.args_needed_ = argument_count(byte);
    s_.args_have_ = 0;
    s_.pending_ = byte;
    if (s_.args_needed_ == 0) {
        begin_command(byte);
    }
}

// Commands without arguments.
void Ssd1306::begin_command(uint8_t byte)
{
    // 0x00–0x0F set the low nibble and 0x10–0x1F the high nibble of the page-mode start column:
    // 0x02 then 0x13 gives 0x32 = 50.
    if (byte <= 0x0F) {
        s_.page_column_start_ = (s_.page_column_start_ & 0xF0) | byte;
        s_.column_ = s_.page_column_start_;
    } else if (byte <= 0x1F) {
        s_.page_column_start_ = (s_.page_column_start_ & 0x0F) | ((byte & 0x0F) << 4);
        s_.column_ = s_.page_column_start_;
    } else if (byte >= 0x40 && byte <= 0x7F) {
        s_.start_line_ = byte & 0x3F;
    } else if (byte >= 0xB0 && byte <= 0xB7) {
        s_.page_ = byte & 0x07;
    } else if (byte >= 0xC0 && byte <= 0xCF) {
        // Bit 3 of 0xC0–0xCF reverses the COM scan.
        s_.com_reversed_ = (byte & 0x08) != 0;
    } else {
        switch (byte) {
        case 0xA0:
        case 0xA1:
            s_.segment_remap_ = byte == 0xA1;
            break;
        case 0xA4:
        case 0xA5:
            s_.entire_on_ = byte == 0xA5;
            break;
        case 0xA6:
        case 0xA7:
            s_.inverted_ = byte == 0xA7;
            break;
        case 0xAE:
        case 0xAF:
            s_.display_on_ = byte == 0xAF;
            break;
        default:
            break;  // scrolling on/off, NOP and unknown codes
        }
    }
}

// Commands whose arguments are all in.
void Ssd1306::finish_command()
{
    const uint8_t a = s_.args_[0];
    const uint8_t b = s_.args_[1];
    switch (s_.pending_) {
    case 0x20:
        // The low two bits select the mode: 0 horizontal, 1 vertical, 2 and 3 page addressing.
        s_.addressing_ = (a & 0x03) == 0x00 ? Addressing::Horizontal
                      : (a & 0x03) == 0x01 ? Addressing::Vertical
                                           : Addressing::Page;
        break;
    case 0x21:
        s_.column_first_ = a;
        s_.column_last_ = b;
        // Setting a range also moves the pointer to its first column, as the page range below does
        // to its first page.
        s_.column_ = a;
        break;
    case 0x22:
        s_.page_first_ = a & 0x07;
        s_.page_last_ = b & 0x07;
        s_.page_ = s_.page_first_;
        break;
    case 0x81:
        s_.contrast_ = a;
        break;
    case 0x8D:
        s_.charge_pump_ = a;
        break;
    case 0xA8:
        s_.multiplex_ = a & 0x3F;
        break;
    case 0xD3:
        s_.display_offset_ = a & 0x3F;
        break;
    case 0xD5:
        s_.clock_ = a;
        break;
    case 0xD9:
        s_.precharge_ = a;
        break;
    case 0xDA:
        s_.com_pins_ = a;
        break;
    case 0xDB:
        s_.vcomh_ = a;
        break;
    default:
        break;  // scrolling, fade, zoom: decoded, not shown
    }
    // Clears the counts so the next byte starts a new command.
    s_.args_needed_ = 0;
    s_.args_have_ = 0;
}

void Ssd1306::data(uint8_t byte)
{
    // A write outside the RAM is dropped, yet the pointer still moves.
    if (s_.column_ < RAM_COLUMNS && s_.page_ < PAGES) {
        uint8_t& cell = ram_[static_cast<std::size_t>(s_.page_ * RAM_COLUMNS + s_.column_)];
        // The same byte again changes nothing to look at.
        s_.touched_ = s_.touched_ || cell != byte;
        cell = byte;
    }
    advance_pointer();
}

void Ssd1306::advance_pointer()
{
    switch (s_.addressing_) {
    case Addressing::Page:
        // Page mode wraps to the start column after the last RAM column and stays on the same
        // page.
        s_.column_ = s_.column_ >= RAM_COLUMNS - 1 ? s_.page_column_start_ : s_.column_ + 1;
        break;
    case Addressing::Horizontal:
        // Horizontal mode runs through the range's columns, then on to the next page, wrapping
        // from the last page to the first: with columns 0–127 and pages 0–7, column 127 of page 7
        // is followed by column 0 of page 0.
        if (s_.column_ >= s_.column_last_) {
            s_.column_ = s_.column_first_;
            s_.page_ = s_.page_ >= s_.page_last_ ? s_.page_first_ : s_.page_ + 1;
        } else {
            ++s_.column_;
        }
        break;
    case Addressing::Vertical:
        // Vertical mode runs down the pages first, then steps one column.
        if (s_.page_ >= s_.page_last_) {
            s_.page_ = s_.page_first_;
            s_.column_ = s_.column_ >= s_.column_last_ ? s_.column_first_ : s_.column_ + 1;
        } else {
            ++s_.page_;
        }
        break;
    }
}

bool Ssd1306::ram_bit(int column, int row) const
{
    // Each RAM byte holds eight rows of one column, with bit 0 as the top row of its page: row 13
    // is bit 5 of page 1.
    return (ram_[static_cast<std::size_t>((row / 8) * RAM_COLUMNS + column)] >> (row % 8)) & 1;
}

bool Ssd1306::pixel(int x, int y) const
{
    if (x < 0 || x >= WIDTH || y < 0 || y >= HEIGHT) {
        return false;
    }
    const int row = panel_row(y);
    // Rows forced dark or lit ignore both the RAM and the inversion.
    if (row == DARK_ROW || row == LIT_ROW) {
        return row == LIT_ROW;
    }
    // Without segment remap the picture is mirrored, and x = 0 shows the last visible column.
    const int column = s_.segment_remap_ ? x + FIRST_VISIBLE_COLUMN : FIRST_VISIBLE_COLUMN + WIDTH - 1 - x;
    return ram_bit(column, row) != s_.inverted_;
}

namespace {

uint8_t reverse_bits(uint8_t b)
{
    // Swaps nibbles, then bit pairs, then single bits: 0x01 becomes 0x80, and 0x03 becomes 0xC0.
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

}  // namespace

Ssd1306::Picture Ssd1306::picture() const
{
    // pixel() for every position, with the row and column mapping worked
    // out once per line and column rather than once per pixel.
    Picture out{};
    std::array<int, WIDTH> columns{};
    for (int x = 0; x < WIDTH; ++x) {
        columns[static_cast<std::size_t>(x)] =
            s_.segment_remap_ ? x + FIRST_VISIBLE_COLUMN : FIRST_VISIBLE_COLUMN + WIDTH - 1 - x;
    }
    std::array<int, HEIGHT> rows{};
    bool straight = true;  // panel row y shows RAM row y
    bool flipped = true;   // panel row y shows RAM row HEIGHT - 1 - y
    for (int y = 0; y < HEIGHT; ++y) {
        rows[static_cast<std::size_t>(y)] = panel_row(y);
        straight = straight && rows[static_cast<std::size_t>(y)] == y;
        flipped = flipped && rows[static_cast<std::size_t>(y)] == HEIGHT - 1 - y;
    }
    // Picture uses the RAM's own layout of eight rows per byte, page by page. With a straight
    // mapping each RAM byte is copied as is; flipped, page p comes from page PAGES − 1 − p with
    // its bits reversed.
    if (straight || flipped) {
        // The usual set-ups: whole RAM bytes land on whole picture bytes,
        // bit-reversed and in reverse page order when flipped.
        const uint8_t invert = s_.inverted_ ? 0xFF : 0x00;
        for (int page = 0; page < PAGES; ++page) {
            const int from = flipped ? PAGES - 1 - page : page;
            for (int x = 0; x < WIDTH; ++x) {
                uint8_t byte = ram_[static_cast<std::size_t>(from * RAM_COLUMNS + columns[static_cast<std::size_t>(x)])];
                byte = flipped ? reverse_bits(byte) : byte;
                out[static_cast<std::size_t>(page * WIDTH + x)] = static_cast<uint8_t>(byte ^ invert);
            }
        }
        return out;
    }
    for (int y = 0; y < HEIGHT; ++y) {
        const int row = rows[static_cast<std::size_t>(y)];
        // Dark rows stay zero in the cleared picture.
        if (row == DARK_ROW) {
            continue;
        }
        // Same layout as the RAM: row y is bit y % 8 of the byte in page y / 8.
        const auto bit = static_cast<uint8_t>(1u << (y % 8));
        uint8_t* line = &out[static_cast<std::size_t>((y / 8) * WIDTH)];
        for (int x = 0; x < WIDTH; ++x) {
            const bool lit = row == LIT_ROW || ram_bit(columns[static_cast<std::size_t>(x)], row) != s_.inverted_;
            if (lit) {
                line[x] |= bit;
            }
        }
    }
    return out;
}

int Ssd1306::panel_row(int y) const
{
    // With the display or its charge pump off, nothing is lit.
    if (!s_.display_on_ || !charge_pump_on()) {
        return DARK_ROW;
    }
    if (s_.entire_on_) {
        return LIT_ROW;
    }
    // The top row is wired to COM63; only COM0 to COM(lines - 1) are driven.
    const int com = HEIGHT - 1 - y;
    // Only multiplex_ + 1 rows are driven; rows for higher COMs stay dark.
    const int lines = s_.multiplex_ + 1;
    if (com >= lines) {
        return DARK_ROW;
    }
    // With the full multiplex and zero offset and start line, normal scan gives the top row RAM
    // row HEIGHT − 1 (the flipped case), and reversed scan gives it RAM row 0 (straight).
    const int scan = s_.com_reversed_ ? lines - 1 - com : com;
    // Offset and start line shift the RAM row, wrapping past the bottom.
    return (scan + s_.display_offset_ + s_.start_line_) % HEIGHT;
}

std::string Ssd1306::render_text() const
{
    static const char* const cells[4] = {" ", "\u2580", "\u2584", "\u2588"};  // none, top, bottom, both
    std::string out;
    // Each block character is three bytes of UTF-8, plus one newline per text line.
    out.reserve(HEIGHT / 2 * (WIDTH * 3 + 1));
    for (int y = 0; y < HEIGHT; y += 2) {
        for (int x = 0; x < WIDTH; ++x) {
            // Two pixel rows per text line: bit 0 for the upper pixel and bit 1 for the lower, so
            // both lit selects the full block; past the bottom edge, pixel() reads unlit.
            out += cells[(pixel(x, y) ? 1 : 0) | (pixel(x, y + 1) ? 2 : 0)];
        }
        out += '\n';
    }
    return out;
}

bool Ssd1306::write_png(const std::string& path, std::string* error) const
{
    constexpr int width = WIDTH * PNG_SCALE;
    constexpr int height = HEIGHT * PNG_SCALE;
    // Zero-filled, so unlit pixels stay black.
    std::vector<uint8_t> rgb(static_cast<std::size_t>(width * height * 3), 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Each panel pixel becomes a PNG_SCALE square, found by dividing the output position.
            if (pixel(x / PNG_SCALE, y / PNG_SCALE)) {
                uint8_t* p = &rgb[static_cast<std::size_t>((y * width + x) * 3)];
                p[0] = LIT_RGB[0];
                p[1] = LIT_RGB[1];
                p[2] = LIT_RGB[2];
            }
        }
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    // The row stride is width × 3 bytes of packed RGB; on failure, libpng leaves its reason in
    // image.message.
    const bool ok = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), width * 3, nullptr) != 0;
    if (!ok && error != nullptr) {
        *error = path + ": " + image.message;
    }
    // Releases any libpng state left in image, whether writing succeeded or not.
    png_image_free(&image);
    return ok;
}

} // namespace sim
