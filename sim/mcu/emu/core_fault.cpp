/*
 * Formats a fault of the emulated image as a few lines of text: the time in seconds, the kind and
 * detail, then PC, LR, SP and any faulting address. Each of PC, LR and that address sits beside
 * the symbol place the ELF image gives it. CoreFault carries the report and uses that text as its
 * message.
 */
#include "core_fault.h"

#include <cstdio>

#include "elf_image.h"

namespace sim {

namespace {

std::string word(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string line(const char* name, uint32_t value, const std::string& place, const char* note = "")
{
    std::string out = std::string("  ") + name + word(value);
    out += place.empty() ? "  (no symbol)" : "  " + place;
    return out + note + "\n";
}

}  // namespace

std::string FaultReport::text() const
{
    char when[48];
    // Cycles to seconds: 36,000,000 cycles print as 0.500000 s.
    std::snprintf(when, sizeof when, "%.6f s", double(at) / double(CPU_HZ));
    std::string out = "the image faulted at " + std::string(when) + ": " + kind;
    if (!detail.empty()) {
        out += " (" + detail + ")";
    }
    out += "\n";
    out += line("PC      ", pc, pc_place, pc_exact ? "" : "  (start of the faulting instruction block)");
    out += line("LR      ", lr, lr_place);
    out += "  SP      " + word(sp) + "\n";
    if (address) {
        out += line("address ", *address, address_place);
    }
    return out;
}

void name_places(FaultReport& report, const ElfImage& image)
{
    // Bit 0 is the Thumb bit, cleared before the symbol lookup.
    report.pc_place = image.place(report.pc & ~1u);
    // In a handler LR holds the EXC_RETURN value the core gave it.
    report.lr_place = report.lr >= 0xFFFFFF00u ? "EXC_RETURN" : image.place(report.lr & ~1u);
    if (report.address) {
        report.address_place = image.place(*report.address);
    }
}

// The base is built first, so text() reads r before r is moved into report.
CoreFault::CoreFault(FaultReport r) : std::runtime_error(r.text()), report(std::move(r))
{
}

}  // namespace sim
