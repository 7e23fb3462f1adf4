/*
 * Parses the reference glyph file into a map from character to picture, checking its shape line by
 * line, and hands the map out through two accessors. reference_glyphs reads the file on its first
 * call and keeps the map for later calls; reference_glyph looks one character up in it. Any
 * malformed line stops the parse with an error naming the file and line.
 */
#include "glyph_reference.h"

#include <fstream>
#include <stdexcept>

namespace devtest {

namespace {

const char* const FILE_PATH = PELAGO_SOURCE_DIR "/tests/device/glyphs_7x10.txt";

[[noreturn]] void malformed(int line, const std::string& why)
{
    throw std::runtime_error(std::string(FILE_PATH) + ":" + std::to_string(line) + ": " + why);
}

// "char X" names the picture that follows; "char space" the blank.
char named(const std::string& line, int at)
{
    const std::string name = line.substr(5);
    if (name == "space") {
        return ' ';
    }
    if (name.size() != 1) {
        malformed(at, "a picture is named by one character or \"space\"");
    }
    return name[0];
}

void check_row(const std::string& row, int at)
{
    if (row.size() != GLYPH_WIDTH || row.find_first_not_of("#.") != std::string::npos) {
        malformed(at, "a row is 7 of '#' and '.'");
    }
}

std::map<char, Glyph> read_file()
{
    std::ifstream in(FILE_PATH);
    if (!in) {
        throw std::runtime_error(std::string("cannot read ") + FILE_PATH);
    }
    std::map<char, Glyph> glyphs;
    Glyph* current = nullptr;
    std::string line;
    int at = 1;
    // `at` counts every line read, skipped ones included, so error messages point at the file's
    // own line numbers.
    for (; std::getline(in, line); ++at) {
        if (line.empty() || line.rfind("//", 0) == 0) {
            continue;
        }
        if (line.rfind("char ", 0) == 0) {
            // A new name closes the picture before it, so that picture's row count is checked
            // here.
            if (current != nullptr && current->size() != GLYPH_HEIGHT) {
                malformed(at, "the picture before has not 10 rows");
            }
            const char c = named(line, at);
            if (glyphs.contains(c)) {
                malformed(at, "a second picture of the same character");
            }
            // The pointer stays valid while later characters are inserted, since std::map never
            // moves its elements.
            current = &glyphs[c];
            continue;
        }
        if (current == nullptr) {
            malformed(at, "a row before the first \"char\" line");
        }
        check_row(line, at);
        current->push_back(line);
    }
    // The last picture has no following name line to close it, so it is checked after the loop.
    if (current != nullptr && current->size() != GLYPH_HEIGHT) {
        malformed(at, "the last picture has not 10 rows");
    }
    return glyphs;
}

}  // namespace

const std::map<char, Glyph>& reference_glyphs()
{
    // A function-local static is built on the first call only; if read_file throws, it stays
    // unbuilt and the next call reads the file again.
    static const std::map<char, Glyph> glyphs = read_file();
    return glyphs;
}

const Glyph& reference_glyph(char c)
{
    const auto& glyphs = reference_glyphs();
    const auto found = glyphs.find(c);
    if (found == glyphs.end()) {
        throw std::runtime_error(std::string("no reference picture of '") + c + "' in " + FILE_PATH);
    }
    return found->second;
}

}  // namespace devtest
