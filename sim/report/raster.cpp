/*
 * Holds an RGB picture as one byte vector, three bytes a pixel, rows from the top. Every drawing
 * call ends in set, which drops pixels outside the picture. fill clamps its rectangle first, so
 * loops never walk off the edges. write_png hands the bytes to libpng's simplified writer.
 */
#include "raster.h"

#include <png.h>

#include <algorithm>
#include <utility>

namespace report {

Raster::Raster(int width, int height, Rgb background)
    : width_(width), height_(height), rgb_(std::size_t(width) * std::size_t(height) * 3)
{
    fill(0, 0, width, height, background);
}

void Raster::set(int x, int y, Rgb c)
{
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        return;
    }
    // Pixel (2, 1) in a 10-wide picture starts at byte (1 * 10 + 2) * 3 = 36.
    uint8_t* p = &rgb_[(std::size_t(y) * std::size_t(width_) + std::size_t(x)) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
}

Rgb Raster::at(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        // A read outside the picture gives the default Rgb, black.
        return {};
    }
    const uint8_t* p = &rgb_[(std::size_t(y) * std::size_t(width_) + std::size_t(x)) * 3];
    return {p[0], p[1], p[2]};
}

void Raster::fill(int x, int y, int w, int h, Rgb c)
{
    const int x0 = std::max(x, 0);
    const int y0 = std::max(y, 0);
    // After clamping, a zero or negative width or height leaves an empty loop, not an error.
    const int x1 = std::min(x + w, width_);
    const int y1 = std::min(y + h, height_);
    for (int yy = y0; yy < y1; ++yy) {
        for (int xx = x0; xx < x1; ++xx) {
            set(xx, yy, c);
        }
    }
}

void Raster::hline(int x0, int x1, int y, Rgb c)
{
    if (x0 > x1) {
        std::swap(x0, x1);
    }
    // The +1 makes the end inclusive: hline(3, 5, ...) covers 3, 4 and 5.
    fill(x0, y, x1 - x0 + 1, 1, c);
}

void Raster::vline(int x, int y0, int y1, Rgb c)
{
    if (y0 > y1) {
        std::swap(y0, y1);
    }
    fill(x, y0, 1, y1 - y0 + 1, c);
}

void Raster::dotted_hline(int x0, int x1, int y, Rgb c)
{
    // Dots start at the lower end; the upper end is drawn only when the span between the ends is
    // even.
    for (int x = std::min(x0, x1); x <= std::max(x0, x1); x += 2) {
        set(x, y, c);
    }
}

void Raster::dotted_vline(int x, int y0, int y1, Rgb c)
{
    for (int y = std::min(y0, y1); y <= std::max(y0, y1); y += 2) {
        set(x, y, c);
    }
}

bool Raster::write_png(const std::string& path, std::string& err) const
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width_);
    image.height = static_cast<png_uint_32>(height_);
    image.format = PNG_FORMAT_RGB;
    // The row stride is width * 3 bytes, with no colormap; libpng's message explains a failure.
    const bool ok = png_image_write_to_file(&image, path.c_str(), 0, rgb_.data(), width_ * 3, nullptr) != 0;
    if (!ok) {
        err = "cannot write the power profile " + path + ": " + image.message;
    }
    // Runs after success and failure alike, releasing what libpng kept in `image`.
    png_image_free(&image);
    return ok;
}

}  // namespace report
