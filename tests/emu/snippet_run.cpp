/*
 * Each SnippetRun builds a fresh board: it loads the snippets image, attaches an emulated core to
 * it and rewrites the reset vector so the core starts at the chosen program. run then arms the
 * clock's stop time and ends normally on Stop or records a CoreFault's report, and log and word_at
 * read back what the program left in RAM.
 */
#include "snippet_run.h"

#include <cstring>
#include <stdexcept>

namespace emutest {

SnippetRun::SnippetRun(const std::string& entry, sim::SysTickMode mode)
{
    image_ = sim::ElfImage::load(PELAGO_SNIPPETS);
    core_ = std::make_unique<sim::EmulatedCore>(mcu_, *image_);
    mcu_.cpu.set_systick_mode(mode);
    // The vector holds a Thumb address, so bit 0 is set on the symbol's even address.
    const uint32_t reset = address_of(entry) | 1u;
    std::memcpy(core_->memory(sim::FLASH_BASE_ADDRESS + 4, 4), &reset, sizeof reset);
}

uint32_t SnippetRun::address_of(const std::string& symbol) const
{
    const std::optional<uint32_t> at = image_->symbol(symbol);
    if (!at) {
        throw std::logic_error("no symbol " + symbol + " in the test programs");
    }
    return *at;
}

uint32_t SnippetRun::word_at(const std::string& symbol, uint32_t offset)
{
    return core_->word(address_of(symbol) + offset);
}

void SnippetRun::run(sim::cycles_t duration)
{
    mcu_.clock.stop_at(mcu_.clock.now() + duration);
    try {
        core_->run();
    } catch (const sim::Stop&) {
    } catch (const sim::CoreFault& f) {
        fault_ = f.report;
    }
}

std::vector<uint32_t> SnippetRun::log()
{
    std::vector<uint32_t> out;
    const uint32_t count = word_at("log_count");
    // The cap of 64 keeps a corrupt log_count from reading past the log.
    for (uint32_t i = 0; i < count && i < 64; ++i) {
        out.push_back(word_at("log", 4 * i));
    }
    return out;
}

}  // namespace emutest
