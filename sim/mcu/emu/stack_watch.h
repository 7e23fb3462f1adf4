// The stack's high-water mark by painting: RAM is filled with a known word
// at reset; the lowest word below the stack's top that no longer holds it
// is the deepest the stack has been, exception frames included (the core
// writes them to the same memory). The paint also makes RAM the start-up
// code forgets to set up read as an address that maps to nothing.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

inline constexpr uint32_t STACK_PAINT = 0xA5A5A5A5u;

class StackWatch {
public:
    // `ram` starts at chip address `ram_base`; the stack grows down from
    // `top`, and everything from `floor` up (what static data leaves free)
    // may be stack. `reserve`: the bytes below `top` the link keeps for it.
    StackWatch(std::vector<uint8_t>& ram, uint32_t ram_base, uint32_t floor, uint32_t top, uint32_t reserve);

    // Paints the free RAM, as at reset.
    void paint();
    // Looks again for the deepest word written; returns its address.
    uint32_t rescan();
    // The deepest address written as of the last rescan (or a frame noted).
    uint32_t deepest() const { return deepest_; }
    // A frame pushed at `sp`: it counts at once, without a scan.
    void note(uint32_t sp)
    {
        if (sp < deepest_) {
            deepest_ = sp;
        }
    }
    uint32_t high_water() const { return top_ - deepest_; }
    uint32_t reserve() const { return reserve_; }
    // The lowest address the stack may reach and stay within its reserve.
    uint32_t limit() const { return top_ - reserve_; }
    uint32_t top() const { return top_; }

private:
    std::vector<uint8_t>& ram_;
    uint32_t base_;
    uint32_t floor_;
    uint32_t top_;
    uint32_t reserve_;
    uint32_t deepest_;
};

}  // namespace sim
