// A fault of the emulated core: what the chip would not have run on (an
// invalid instruction, an access to nothing, a stack below its reserve, an
// exception return the core refuses), written for a firmware engineer. It
// ends the run.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "clock.h"

namespace sim {

class ElfImage;

struct FaultReport {
    std::string kind;     // e.g. "instruction fetch from an unmapped address"
    cycles_t at = 0;      // simulated time
    uint32_t pc = 0;
    // The engine knows the exact instruction only for some faults; for the
    // others PC is the start of the block of instructions that faulted.
    bool pc_exact = true;
    uint32_t lr = 0;
    uint32_t sp = 0;
    std::optional<uint32_t> address;  // the address accessed, when there was one
    std::string detail;               // anything more the kind needs
    // Where PC, LR and the address fall: "function + 0x12", "" for none.
    std::string pc_place;
    std::string lr_place;
    std::string address_place;

    // Several lines: kind, time, registers with their places.
    std::string text() const;
};

// Names the places of `report`'s addresses from `image`'s symbols.
void name_places(FaultReport& report, const ElfImage& image);

struct CoreFault : std::runtime_error {
    explicit CoreFault(FaultReport r);
    FaultReport report;
};

}  // namespace sim
