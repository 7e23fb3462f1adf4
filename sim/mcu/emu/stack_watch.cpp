#include "stack_watch.h"

#include <cstring>

namespace sim {

StackWatch::StackWatch(std::vector<uint8_t>& ram, uint32_t ram_base, uint32_t floor, uint32_t top,
                       uint32_t reserve)
    : ram_(ram), base_(ram_base), floor_((floor + 3) & ~3u), top_(top & ~3u), reserve_(reserve), deepest_(top_)
{
}

void StackWatch::paint()
{
    for (std::size_t at = 0; at + 4 <= ram_.size(); at += 4) {
        std::memcpy(ram_.data() + at, &STACK_PAINT, 4);
    }
    deepest_ = top_;
}

uint32_t StackWatch::rescan()
{
    // Upwards from the floor: the first word written is the deepest. Only
    // the part below the deepest so far can hold a new one.
    for (uint32_t address = floor_; address < deepest_; address += 4) {
        uint32_t word;
        std::memcpy(&word, ram_.data() + (address - base_), 4);
        if (word != STACK_PAINT) {
            deepest_ = address;
            break;
        }
    }
    return deepest_;
}

}  // namespace sim
