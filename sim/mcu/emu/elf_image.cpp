/*
 * Turns an ELF executable for a 32-bit little-endian ARM core into the bytes of each loadable
 * segment at its physical address, plus two sorted copies of its symbol table. load checks the
 * header, copies the segments, then walks every symbol-table section. Functions and sized objects
 * go into a list sorted by start address, which also gives assembly functions a size and serves
 * address lookups. Every named symbol goes into a list sorted by linked name, which serves
 * symbol().
 */
#include "elf_image.h"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

namespace {

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ImageError("cannot read the image " + path);
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A record of type T at `offset` of the file, copied out (the file's bytes
// carry no alignment); throws when it would reach past the end.
template <typename T>
T record_at(const std::vector<uint8_t>& file, uint64_t offset, const std::string& path)
{
    // Checking offset against the size first keeps the subtraction from wrapping. For example, a
    // 100-byte file with offset 96 and a 52-byte record throws.
    if (offset > file.size() || file.size() - offset < sizeof(T)) {
        throw ImageError(path + ": truncated ELF file");
    }
    T record;
    std::memcpy(&record, file.data() + offset, sizeof record);
    return record;
}

void check_header(const Elf32_Ehdr& h, const std::string& path)
{
    if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) {
        throw ImageError(path + " is not an ELF file");
    }
    if (h.e_ident[EI_CLASS] != ELFCLASS32 || h.e_ident[EI_DATA] != ELFDATA2LSB || h.e_machine != EM_ARM ||
        h.e_type != ET_EXEC) {
        throw ImageError(path + " is not an executable for a 32-bit little-endian ARM core");
    }
}

std::string demangle(const std::string& name)
{
    int status = 0;
    // A name that is not mangled gives a nonzero status and comes back unchanged. A demangled
    // buffer is malloc'd, hence the free below.
    char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || readable == nullptr) {
        return name;
    }
    std::string out(readable);
    std::free(readable);
    return out;
}

std::string c_string(const std::vector<uint8_t>& file, uint64_t table, uint64_t size, uint32_t index)
{
    // The whole string table must lie inside the file. strnlen then stops at the table's end even
    // when the string has no terminator.
    if (index >= size || table + size > file.size()) {
        return "";
    }
    const char* start = reinterpret_cast<const char*>(file.data() + table + index);
    return std::string(start, strnlen(start, size - index));
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

}  // namespace

ElfImage ElfImage::load(const std::string& path)
{
    const std::vector<uint8_t> file = read_file(path);
    // The magic is checked before record_at, so a short file that is not ELF gets "not an ELF
    // file" rather than "truncated".
    if (file.size() < SELFMAG || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        throw ImageError(path + " is not an ELF file");
    }
    const auto header = record_at<Elf32_Ehdr>(file, 0, path);
    check_header(header, path);

    ElfImage image;
    image.path_ = path;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        // Widening to 64 bits keeps e_phoff plus i times e_phentsize from wrapping under the
        // bounds check.
        const auto ph = record_at<Elf32_Phdr>(file, header.e_phoff + uint64_t{i} * header.e_phentsize, path);
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) {
            continue;  // nothing for the flasher to write
        }
        if (uint64_t{ph.p_offset} + ph.p_filesz > file.size()) {
            throw ImageError(path + ": a segment reaches past the end of the file");
        }
        image.segments_.push_back(
            LoadSegment{ph.p_paddr, std::vector<uint8_t>(file.begin() + ph.p_offset,
                                                        file.begin() + ph.p_offset + ph.p_filesz)});
    }
    if (image.segments_.empty()) {
        throw ImageError(path + " holds nothing to load");
    }

    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const auto sh = record_at<Elf32_Shdr>(file, header.e_shoff + uint64_t{i} * header.e_shentsize, path);
        if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf32_Sym)) {
            continue;
        }
        // sh_link is the index of the string table that holds this symbol table's names.
        const auto strings =
            record_at<Elf32_Shdr>(file, header.e_shoff + uint64_t{sh.sh_link} * header.e_shentsize, path);
        for (uint64_t at = sh.sh_offset; at + sizeof(Elf32_Sym) <= uint64_t{sh.sh_offset} + sh.sh_size;
             at += sizeof(Elf32_Sym)) {
            const auto sym = record_at<Elf32_Sym>(file, at, path);
            const std::string name = c_string(file, strings.sh_offset, strings.sh_size, sym.st_name);
            const int type = ELF32_ST_TYPE(sym.st_info);
            if (name.empty() || type == STT_SECTION || type == STT_FILE) {
                continue;
            }
            const bool code = type == STT_FUNC;
            // The Thumb bit is cleared from functions, so a value of 0x08000401 gives start
            // 0x08000400.
            Symbol s{code ? sym.st_value & ~1u : sym.st_value, sym.st_size, code, name, demangle(name)};
            // Symbols of other types, and objects without a size, are kept only in all_, so place
            // never names them.
            if (code || (s.size > 0 && type == STT_OBJECT)) {
                image.sized_.push_back(s);
            }
            image.all_.push_back(std::move(s));
        }
    }
    // This order is needed by size_hand_written_functions and by the upper_bound in containing.
    std::sort(image.sized_.begin(), image.sized_.end(),
              [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
    image.size_hand_written_functions();
    // The name order lets symbol() use lower_bound.
    std::sort(image.all_.begin(), image.all_.end(), [](const Symbol& a, const Symbol& b) { return a.name < b.name; });
    return image;
}

void ElfImage::size_hand_written_functions()
{
    // Functions written in assembly often carry no size: each then reaches
    // to the next symbol.
    for (std::size_t i = 0; i < sized_.size(); ++i) {
        if (sized_[i].size != 0) {
            continue;
        }
        for (std::size_t j = i + 1; j < sized_.size(); ++j) {
            if (sized_[j].start > sized_[i].start) {
                // Symbols at the same start are passed over, so the size is never 0. For example,
                // starts 0x100 and 0x140 give a size of 0x40. The size is capped at MAX_UNSIZED.
                sized_[i].size = std::min<uint32_t>(sized_[j].start - sized_[i].start, MAX_UNSIZED);
                break;
            }
        }
    }
    // This drops a sizeless function with no later symbol, since nothing bounds it.
    std::erase_if(sized_, [](const Symbol& s) { return s.size == 0; });
}

std::optional<uint32_t> ElfImage::symbol(std::string_view name) const
{
    const auto it = std::lower_bound(all_.begin(), all_.end(), name,
                                     [](const Symbol& s, std::string_view n) { return s.name < n; });
    if (it == all_.end() || it->name != name) {
        return std::nullopt;
    }
    return it->start;
}

std::optional<uint32_t> ElfImage::function(std::string_view name) const
{
    for (const Symbol& s : sized_) {
        // After the prefix, the name must end or continue with '(', so "radio" does not find
        // "radio_init()". Because sized_ is sorted by start, the lowest-addressed match wins.
        if (s.code && s.readable.starts_with(name) &&
            (s.readable.size() == name.size() || s.readable[name.size()] == '(')) {
            return s.start;
        }
    }
    return std::nullopt;
}

const ElfImage::Symbol* ElfImage::containing(uint32_t address) const
{
    // The last symbol starting at or before the address; code first when a
    // function and an object start at the same place.
    const Symbol* found = nullptr;
    for (auto it = std::upper_bound(sized_.begin(), sized_.end(), address,
                                    [](uint32_t a, const Symbol& s) { return a < s.start; });
         it != sized_.begin();) {
        --it;
        // Here it->start is at most address, so the unsigned difference does not wrap. A function
        // replaces an object already found, but never the reverse.
        if (address - it->start < it->size && (found == nullptr || (it->code && !found->code))) {
            found = &*it;
        }
        if (it->start + 0x10000 < address) {
            break;  // nothing this far back is that large
        }
    }
    return found;
}

std::string ElfImage::place(uint32_t address) const
{
    const Symbol* s = containing(address);
    if (s == nullptr) {
        return "";
    }
    // For example, a function at 0x08000400 and address 0x08000412 give "name + 0x12".
    return address == s->start ? s->readable : s->readable + " + " + hex(address - s->start);
}

std::string ElfImage::function_name(uint32_t address) const
{
    const Symbol* s = containing(address);
    // Only an address that is exactly a function's start gets a name; an address inside one gets
    // "".
    return s != nullptr && s->code && s->start == address ? s->readable : "";
}

}  // namespace sim
