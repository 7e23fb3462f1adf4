// One run of a test program of snippets.s on the emulated core, on a fresh
// board: the reset vector pointed at the program's entry, the run to its
// end or its fault, and what it left in RAM.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulated_core.h"
#include "mcu.h"

namespace emutest {

class SnippetRun {
public:
    explicit SnippetRun(const std::string& entry, sim::SysTickMode mode = sim::SysTickMode::exact);

    // Runs for `duration` of simulated time, or until a fault.
    void run(sim::cycles_t duration);

    sim::Mcu& mcu() { return mcu_; }
    sim::EmulatedCore& core() { return *core_; }
    const sim::ElfImage& image() const { return *image_; }
    uint32_t address_of(const std::string& symbol) const;
    uint32_t word_at(const std::string& symbol, uint32_t offset = 0);
    // The markers the program logged, in order.
    std::vector<uint32_t> log();
    const std::optional<sim::FaultReport>& fault() const { return fault_; }

private:
    sim::Mcu mcu_;
    std::optional<sim::ElfImage> image_;
    std::unique_ptr<sim::EmulatedCore> core_;
    std::optional<sim::FaultReport> fault_;
};

}  // namespace emutest
