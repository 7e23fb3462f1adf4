// A small RGB picture to draw on: pixels, filled rectangles, lines along the
// axes, and a PNG writer (libpng's simple interface). Drawing outside the
// picture is clipped, never an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace report {

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

class Raster {
public:
    Raster(int width, int height, Rgb background);

    int width() const { return width_; }
    int height() const { return height_; }

    void set(int x, int y, Rgb c);
    Rgb at(int x, int y) const;
    // The rectangle from (x, y), `w` wide and `h` high.
    void fill(int x, int y, int w, int h, Rgb c);
    // From x0 to x1 (or y0 to y1) inclusive, in either order.
    void hline(int x0, int x1, int y, Rgb c);
    void vline(int x, int y0, int y1, Rgb c);
    // Every other pixel: grid lines that stay behind the data.
    void dotted_hline(int x0, int x1, int y, Rgb c);
    void dotted_vline(int x, int y0, int y1, Rgb c);

    // False with `err` when the file cannot be written.
    bool write_png(const std::string& path, std::string& err) const;

private:
    int width_;
    int height_;
    std::vector<uint8_t> rgb_;   // rows top down, three bytes a pixel
};

}  // namespace report
