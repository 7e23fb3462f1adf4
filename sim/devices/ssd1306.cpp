#include "ssd1306.h"

#include <png.h>

#include <vector>

namespace sim {

namespace {

// Argument bytes that follow each multi-byte command.
int argument_count(uint8_t command)
{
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

Ssd1306::Ssd1306(const Clock& clock) : clock_ref_(clock) {}

bool Ssd1306::start(bool /*read*/)
{
    expect_control_ = true;
    return true;
}

bool Ssd1306::write(uint8_t byte)
{
    if (expect_control_) {
        single_ = (byte & 0x80) != 0;
        data_mode_ = (byte & 0x40) != 0;
        expect_control_ = false;
        return true;
    }
    if (data_mode_) {
        data(byte);
    } else {
        command(byte);
        touched_ = true;
    }
    expect_control_ = single_;
    return true;
}

uint8_t Ssd1306::read()
{
    return display_on_ ? 0x00 : 0x40;
}

void Ssd1306::stop()
{
    expect_control_ = true;
    if (!touched_) {
        return;
    }
    touched_ = false;
    const Picture now = picture();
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
    if (args_have_ < args_needed_) {
        args_[static_cast<std::size_t>(args_have_++)] = byte;
        if (args_have_ == args_needed_) {
            finish_command();
        }
        return;
    }
    args_needed_ = argument_count(byte);
    args_have_ = 0;
    pending_ = byte;
    if (args_needed_ == 0) {
        begin_command(byte);
    }
}

// Commands without arguments.
void Ssd1306::begin_command(uint8_t byte)
{
    if (byte <= 0x0F) {
        page_column_start_ = (page_column_start_ & 0xF0) | byte;
        column_ = page_column_start_;
    } else if (byte <= 0x1F) {
        page_column_start_ = (page_column_start_ & 0x0F) | ((byte & 0x0F) << 4);
        column_ = page_column_start_;
    } else if (byte >= 0x40 && byte <= 0x7F) {
        start_line_ = byte & 0x3F;
    } else if (byte >= 0xB0 && byte <= 0xB7) {
        page_ = byte & 0x07;
    } else if (byte >= 0xC0 && byte <= 0xCF) {
        com_reversed_ = (byte & 0x08) != 0;
    } else {
        switch (byte) {
        case 0xA0:
        case 0xA1:
            segment_remap_ = byte == 0xA1;
            break;
        case 0xA4:
        case 0xA5:
            entire_on_ = byte == 0xA5;
            break;
        case 0xA6:
        case 0xA7:
            inverted_ = byte == 0xA7;
            break;
        case 0xAE:
        case 0xAF:
            display_on_ = byte == 0xAF;
            break;
        default:
            break;  // scrolling on/off, NOP and unknown codes
        }
    }
}

// Commands whose arguments are all in.
void Ssd1306::finish_command()
{
    const uint8_t a = args_[0];
    const uint8_t b = args_[1];
    switch (pending_) {
    case 0x20:
        addressing_ = (a & 0x03) == 0x00 ? Addressing::Horizontal
                      : (a & 0x03) == 0x01 ? Addressing::Vertical
                                           : Addressing::Page;
        break;
    case 0x21:
        column_first_ = a;
        column_last_ = b;
        column_ = a;
        break;
    case 0x22:
        page_first_ = a & 0x07;
        page_last_ = b & 0x07;
        page_ = page_first_;
        break;
    case 0x81:
        contrast_ = a;
        break;
    case 0x8D:
        charge_pump_ = a;
        break;
    case 0xA8:
        multiplex_ = a & 0x3F;
        break;
    case 0xD3:
        display_offset_ = a & 0x3F;
        break;
    case 0xD5:
        clock_ = a;
        break;
    case 0xD9:
        precharge_ = a;
        break;
    case 0xDA:
        com_pins_ = a;
        break;
    case 0xDB:
        vcomh_ = a;
        break;
    default:
        break;  // scrolling, fade, zoom: decoded, not shown
    }
    args_needed_ = 0;
    args_have_ = 0;
}

void Ssd1306::data(uint8_t byte)
{
    if (column_ < RAM_COLUMNS && page_ < PAGES) {
        uint8_t& cell = ram_[static_cast<std::size_t>(page_ * RAM_COLUMNS + column_)];
        // The same byte again changes nothing to look at.
        touched_ = touched_ || cell != byte;
        cell = byte;
    }
    advance_pointer();
}

void Ssd1306::advance_pointer()
{
    switch (addressing_) {
    case Addressing::Page:
        column_ = column_ >= RAM_COLUMNS - 1 ? page_column_start_ : column_ + 1;
        break;
    case Addressing::Horizontal:
        if (column_ >= column_last_) {
            column_ = column_first_;
            page_ = page_ >= page_last_ ? page_first_ : page_ + 1;
        } else {
            ++column_;
        }
        break;
    case Addressing::Vertical:
        if (page_ >= page_last_) {
            page_ = page_first_;
            column_ = column_ >= column_last_ ? column_first_ : column_ + 1;
        } else {
            ++page_;
        }
        break;
    }
}

bool Ssd1306::ram_bit(int column, int row) const
{
    return (ram_[static_cast<std::size_t>((row / 8) * RAM_COLUMNS + column)] >> (row % 8)) & 1;
}

bool Ssd1306::pixel(int x, int y) const
{
    if (x < 0 || x >= WIDTH || y < 0 || y >= HEIGHT) {
        return false;
    }
    const int row = panel_row(y);
    if (row == DARK_ROW || row == LIT_ROW) {
        return row == LIT_ROW;
    }
    const int column = segment_remap_ ? x + FIRST_VISIBLE_COLUMN : FIRST_VISIBLE_COLUMN + WIDTH - 1 - x;
    return ram_bit(column, row) != inverted_;
}

namespace {

uint8_t reverse_bits(uint8_t b)
{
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
            segment_remap_ ? x + FIRST_VISIBLE_COLUMN : FIRST_VISIBLE_COLUMN + WIDTH - 1 - x;
    }
    std::array<int, HEIGHT> rows{};
    bool straight = true;  // panel row y shows RAM row y
    bool flipped = true;   // panel row y shows RAM row HEIGHT - 1 - y
    for (int y = 0; y < HEIGHT; ++y) {
        rows[static_cast<std::size_t>(y)] = panel_row(y);
        straight = straight && rows[static_cast<std::size_t>(y)] == y;
        flipped = flipped && rows[static_cast<std::size_t>(y)] == HEIGHT - 1 - y;
    }
    if (straight || flipped) {
        // The usual set-ups: whole RAM bytes land on whole picture bytes,
        // bit-reversed and in reverse page order when flipped.
        const uint8_t invert = inverted_ ? 0xFF : 0x00;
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
        if (row == DARK_ROW) {
            continue;
        }
        const auto bit = static_cast<uint8_t>(1u << (y % 8));
        uint8_t* line = &out[static_cast<std::size_t>((y / 8) * WIDTH)];
        for (int x = 0; x < WIDTH; ++x) {
            const bool lit = row == LIT_ROW || ram_bit(columns[static_cast<std::size_t>(x)], row) != inverted_;
            if (lit) {
                line[x] |= bit;
            }
        }
    }
    return out;
}

int Ssd1306::panel_row(int y) const
{
    if (!display_on_ || !charge_pump_on()) {
        return DARK_ROW;
    }
    if (entire_on_) {
        return LIT_ROW;
    }
    // The top row is wired to COM63; only COM0 to COM(lines - 1) are driven.
    const int com = HEIGHT - 1 - y;
    const int lines = multiplex_ + 1;
    if (com >= lines) {
        return DARK_ROW;
    }
    const int scan = com_reversed_ ? lines - 1 - com : com;
    return (scan + display_offset_ + start_line_) % HEIGHT;
}

std::string Ssd1306::render_text() const
{
    static const char* const cells[4] = {" ", "\u2580", "\u2584", "\u2588"};  // none, top, bottom, both
    std::string out;
    out.reserve(HEIGHT / 2 * (WIDTH * 3 + 1));
    for (int y = 0; y < HEIGHT; y += 2) {
        for (int x = 0; x < WIDTH; ++x) {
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
    std::vector<uint8_t> rgb(static_cast<std::size_t>(width * height * 3), 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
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
    const bool ok = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), width * 3, nullptr) != 0;
    if (!ok && error != nullptr) {
        *error = path + ": " + image.message;
    }
    png_image_free(&image);
    return ok;
}

} // namespace sim
