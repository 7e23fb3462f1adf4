// The emulated back end of the simulated core: the flashable image itself,
// instruction by instruction, on the unicorn engine's Cortex-M4, on the
// same board as the host-compiled firmware runs on. Flash (at 0x08000000
// and, as the chip boots from it, at 0), SRAM and CCM RAM are the engine's
// memory, loaded as a flasher writes the image; every access to the
// peripheral region (0x40000000-0x5FFFFFFF) and the system region
// (0xE0000000-0xE00FFFFF) goes to the board's bus by chip address, so the
// register models, the devices, the air and the network are the ones the
// native back end uses.
//
// The engine lacks what this supplies:
//   - exceptions: before each block of instructions, the core's exception
//     states (Cpu) say whether an interrupt is taken; entry pushes the
//     frame and starts the handler from the vector table at VTOR; a
//     handler's branch to EXC_RETURN, which the engine only reports, pops
//     it (or tail-chains into the next pending handler). Handlers are
//     entered only from the engine's block hook, returning to the block it
//     was about to run: the one place where the engine resumes exactly.
//   - WFI: the core's sleep (Cpu) moves the clock to the next event and
//     runs batched SysTick ticks. A hook on each WFI of the image sleeps
//     there and goes on past it, the engine running on, when the sleep
//     runs no handler itself; otherwise (and for a WFI the hooks did not
//     see) the engine returns just past it and the sleep runs outside.
//   - time: each block costs its cycles by the time model of
//     thumb_timing.h, scaled to the 72 MHz clock count when the core runs
//     slower; each register access costs its bus cycles on the bus.
//   - faults end the run with a CoreFault naming the places from the
//     image's symbol table.
//   - the stack's high-water mark (stack_watch.h), checked against the
//     linker's reserve.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "core_fault.h"
#include "cpu.h"
#include "elf_image.h"
#include "exception_frame.h"
#include "idle_turns.h"
#include "stack_watch.h"
#include "thumb_timing.h"

namespace sim {

class Mcu;

// The memory of the STM32F303xC, as the emulated core maps it.
inline constexpr uint32_t FLASH_BASE_ADDRESS = 0x08000000u;
inline constexpr uint32_t FLASH_BYTES = 256 * 1024;
inline constexpr uint32_t SRAM_BASE_ADDRESS = 0x20000000u;
inline constexpr uint32_t SRAM_BYTES = 40 * 1024;
inline constexpr uint32_t CCM_BASE_ADDRESS = 0x10000000u;
inline constexpr uint32_t CCM_BYTES = 8 * 1024;

// Cortex-M4 exception timing (technical reference manual): 12 cycles from
// taking an exception to its handler's first instruction, 6 from one
// handler's return to the next tail-chained one; a return that unstacks
// takes about 10.
inline constexpr cycles_t EMULATED_ENTRY_CYCLES = 12;
inline constexpr cycles_t TAIL_CHAIN_CYCLES = 6;
inline constexpr cycles_t RETURN_CYCLES = 10;

// What the run of the image came to, beyond what the board counts.
struct CoreFigures {
    uint64_t instructions = 0;
    cycles_t busy_cycles = 0;      // running, not asleep (tick handlers of batched sleeps included)
    uint32_t stack_high_water = 0;  // bytes below the stack's top ever written, exception frames included
    uint32_t stack_reserve = 0;     // what the linker keeps for the stack (_Min_Stack_Size)
    cycles_t longest_masked = 0;    // running with PRIMASK set, in one stretch
    std::string longest_masked_in;  // the function that set PRIMASK free again
    cycles_t longest_latency = 0;   // an interrupt from pending to its handler
    std::string longest_latency_of; // that handler
    uint64_t idle_turns = 0;        // turns of polling loops taken in one step (idle_turns.h)
};

class EmulatedCore final : public CpuBackEnd {
public:
    // Loads `image` into the core's memory (throws ImageError for a segment
    // outside flash) and puts the core in place of the native one on
    // `mcu`, whose lifetime it must not exceed.
    EmulatedCore(Mcu& mcu, const ElfImage& image);
    ~EmulatedCore() override;
    EmulatedCore(const EmulatedCore&) = delete;
    EmulatedCore& operator=(const EmulatedCore&) = delete;

    // Runs the image from reset. Only ends by throwing: Stop when the
    // clock reaches its stop time, CoreFault on a fault.
    [[noreturn]] void run();

    bool has_handler(int) const override { return true; }
    void run_handler(int exception, uint64_t times) override;
    bool takes_interrupts_at_calls() const override { return false; }

    CoreFigures figures();
    const ElfImage& image() const { return image_; }
    // The stack's last look at the end of a run: throws CoreFault when it
    // went below its reserve since the last check.
    void check_stack_at_end();

    // The core's memory (flash and its alias at 0, SRAM, CCM) at
    // `address`, `length` bytes of it, for tests that read or patch it
    // (before the run: the engine keeps what it translated); nullptr
    // outside.
    uint8_t* memory(uint32_t address, uint32_t length);
    uint32_t word(uint32_t address);
    // Calls `action` each time the core is about to run the instruction at
    // `address` (tests: what the board looks like when the code gets there).
    void on_reaching(uint32_t address, std::function<void()> action);
    // Whether the idle turns of polling loops are taken in one step (on by
    // default; tests compare with the loops run turn by turn).
    void set_idle_skip(bool on) { idle_skip_ = on; }

private:
    enum class Exit { Wfi, Returned };
    struct Entry {
        int exception;
        Frame frame;
        bool synchronous;     // run by run_handler: the caller keeps the exception states
        uint64_t runs_left;   // tail-chained runs of the same handler still to come
        bool fold;            // whether the clock stood still before the entry
    };
    struct EngineDeleter {
        void operator()(uc_engine* uc) const;
    };
    struct ReachAction {
        EmulatedCore* core;
        std::function<void()> action;
    };

    void load(const ElfImage& image);
    void map_memory();
    void set_up_stack();
    void add_hooks();
    void add_sleep_hooks();
    void reset();

    // Runs from resume_pc_ until a WFI or the return of a handler run by
    // run_handler.
    Exit run_code();
    // Runs until the handler at the top of the entries returns.
    void run_until_returned();
    void sleep_at_wfi();
    // The core about to run the WFI at `address`: sleeps there, the engine
    // running on, when the sleep runs no handler itself.
    void sleep_before_wfi(uint32_t address);
    [[noreturn]] void engine_error(uc_err err);

    // Hooks (the engine calls them; nothing may be thrown through it).
    static void block_hook(uc_engine* uc, uint64_t address, uint32_t size, void* self);
    static void interrupt_hook(uc_engine* uc, uint32_t number, void* self);
    static void wfi_hook(uc_engine* uc, uint64_t address, uint32_t size, void* self);
    static bool invalid_access_hook(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                                    void* self);
    static uint64_t peripheral_read(uc_engine* uc, uint64_t offset, unsigned size, void* self);
    static void peripheral_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* self);
    static uint64_t system_read(uc_engine* uc, uint64_t offset, unsigned size, void* self);
    static void system_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* self);
    // Runs `action` inside a hook: what it throws stops the engine and is
    // thrown again once the engine has returned.
    template <typename F>
    void guarded(F&& action) noexcept;
    void fail(std::exception_ptr error);
    uint64_t bus_read(uint32_t address, unsigned size);
    void bus_write(uint32_t address, uint32_t value, unsigned size);

    // A block's cost in clock cycles at the present clock and wait states.
    // Small, so that the entries of the code a run keeps going through
    // share cache lines.
    struct BlockTime {
        uint32_t straight = 0;  // come to from the block before it
        uint32_t branched = 0;  // branched to
        uint32_t timing = 0;    // the timing_ it was worked out for; 0: not yet
        uint16_t size = 0;
        uint16_t instructions = 0;
        bool changes_masks = false;
        bool side_effects = false;  // writes memory or more (BlockCost)
    };

    void before_block(uint32_t address, uint32_t size);
    // Enters the interrupt the exception states say is due, if any, with
    // the core about to run `return_address`.
    bool take_due_interrupt(uint32_t return_address);
    // The core about to run the block where the last register read was
    // made: takes the idle turns of a polling loop in one step.
    void skip_idle_turns(uint32_t address);
    static bool in_flash(uint32_t address);
    BlockTime time_block(const BlockCost& cost, bool from_flash) const;
    const BlockTime& block_time(uint32_t address, uint32_t size);
    const BlockTime& work_out_block_time(uint32_t address, uint32_t size);
    // Core cycles, at the present clock.
    void charge(cycles_t cycles);
    // Clock cycles: the clock catches up when something is due.
    void spend(cycles_t clock_cycles);
    // Moves the clock over the cycles spent so far (throws Stop at the end).
    void catch_up();
    // The clock's next event or stop, up to which blocks run without
    // moving it.
    void look_ahead();
    void refresh_timing();
    // Takes `exception` with the core about to run `return_address`;
    // returns the handler's address.
    uint32_t enter(int exception, uint32_t return_address, bool synchronous, uint64_t runs, bool fold);
    void exception_return();
    // A run of a batch returned to the core's tail-chaining code.
    void chain_next_run();
    uint32_t vector(int exception);
    // Pops the frame at SP for `exc_return`; the address to go on from.
    uint32_t pop(uint32_t exc_return);
    // The host's copy of SRAM or CCM RAM at `address`; nullptr elsewhere.
    uint8_t* ram(uint32_t address, uint32_t length);
    void note_primask();
    void check_stack();

    // A fault report with the registers as they are now.
    FaultReport report(const std::string& kind, bool pc_exact, std::optional<uint32_t> address);
    [[noreturn]] void fault(const std::string& kind, bool pc_exact, std::optional<uint32_t> address = std::nullopt,
                            const std::string& detail = "");

    uint32_t reg(int id);
    void set_reg(int id, uint32_t value);

    Mcu& mcu_;
    const ElfImage& image_;
    std::unique_ptr<uc_engine, EngineDeleter> engine_;
    uc_engine* uc_ = nullptr;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> sram_;
    std::vector<uint8_t> ccm_;
    std::vector<uint8_t> trap_;
    std::unique_ptr<StackWatch> stack_;

    std::vector<Entry> entries_;  // exception frames on the stack, innermost last
    uint32_t resume_pc_ = 0;
    bool returned_ = false;
    std::exception_ptr error_;
    std::optional<uc_mem_type> invalid_type_;
    uint64_t invalid_address_ = 0;

    // Time.
    std::vector<BlockTime> times_;  // by halfword of flash
    BlockTime scratch_time_;
    uint32_t timing_ = 1;           // changes with the clock and the wait states
    cycles_t unspent_ = 0;          // spent, the clock not yet moved over them
    cycles_t horizon_ = 0;          // the clock's next event or stop; 0: look again
    uint32_t last_block_ = 0;
    uint32_t last_block_end_ = 0;
    uint32_t wait_states_ = 0;
    cycles_t cycles_per_cycle_ = 1;  // clock counts per core cycle: 9 while the core runs at 8 MHz
    bool fold_ = false;              // batched ticks: their time is busy time, the clock stands
    cycles_t folded_ = 0;
    uint64_t instructions_ = 0;
    cycles_t next_stack_scan_ = 0;
    IdleTurns idle_;
    bool idle_skip_ = true;
    uint64_t idle_turns_ = 0;

    // PRIMASK as the instructions left it, and the longest stretch with it set.
    bool primask_ = false;
    bool primask_dirty_ = false;
    cycles_t masked_at_ = 0;
    cycles_t masked_sleep_ = 0;
    cycles_t longest_masked_ = 0;
    uint32_t longest_masked_lr_ = 0;

    std::vector<std::unique_ptr<ReachAction>> reach_actions_;
};

template <typename F>
void EmulatedCore::guarded(F&& action) noexcept
{
    if (error_) {
        return;  // stopping: the engine may still finish its block
    }
    try {
        action();
    } catch (...) {
        fail(std::current_exception());
    }
}

}  // namespace sim
