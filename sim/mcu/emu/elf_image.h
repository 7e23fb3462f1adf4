// The flashable image as a flasher and a debugger see it: the bytes of each
// loadable segment at its load address (so initialised data sits in flash,
// where the start-up code must copy it from), and the symbol table, which
// names the code and data an address falls in.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// A file that is not a loadable image of this board: not there, not an
// ELF file for a 32-bit little-endian ARM core, or with a segment a flasher
// could not write.
struct ImageError : std::runtime_error {
    explicit ImageError(const std::string& what) : std::runtime_error(what) {}
};

struct LoadSegment {
    uint32_t address;  // load address (where the flasher writes it)
    std::vector<uint8_t> bytes;
};

class ElfImage {
public:
    // Reads `path`; throws ImageError with the reason.
    static ElfImage load(const std::string& path);

    const std::string& path() const { return path_; }
    const std::vector<LoadSegment>& segments() const { return segments_; }

    // Value of a symbol of the symbol table (a function's without the
    // Thumb bit), by its name as linked (mangled).
    std::optional<uint32_t> symbol(std::string_view name) const;
    // The first function whose readable name starts with `name`
    // ("radio_init" finds "radio_init()"): for tests.
    std::optional<uint32_t> function(std::string_view name) const;
    // "name + 0x12" of the function or object `address` falls in, its
    // name alone at its start; "" when it falls in none.
    std::string place(uint32_t address) const;
    // The readable name of the function starting at `address`, "" if none.
    std::string function_name(uint32_t address) const;

private:
    struct Symbol {
        uint32_t start;
        uint32_t size;
        bool code;
        std::string name;      // as linked
        std::string readable;  // demangled
    };
    const Symbol* containing(uint32_t address) const;
    void size_hand_written_functions();
    static constexpr uint32_t MAX_UNSIZED = 0x1000;

    std::string path_;
    std::vector<LoadSegment> segments_;
    std::vector<Symbol> sized_;  // functions and objects, by start address
    std::vector<Symbol> all_;    // every named symbol, by name
};

}  // namespace sim
