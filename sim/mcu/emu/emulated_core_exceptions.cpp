// The emulated core taking and returning from exceptions, and the time its
// instructions take: before each block of instructions the core either
// takes the interrupt the exception states say is due, or charges the
// block's cycles.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "emulated_core.h"
#include "emulated_core_detail.h"
#include "mcu.h"

namespace sim {

using namespace emu_detail;

bool EmulatedCore::in_flash(uint32_t address)
{
    return address < FLASH_BYTES || within(address, 0, FLASH_BASE_ADDRESS, FLASH_BYTES);
}

EmulatedCore::BlockTime EmulatedCore::time_block(const BlockCost& cost, bool from_flash) const
{
    BlockTime t;
    t.size = static_cast<uint16_t>(cost.bytes);
    t.instructions = static_cast<uint16_t>(cost.instructions);
    t.changes_masks = cost.changes_masks;
    t.side_effects = cost.side_effects;
    t.straight = static_cast<uint32_t>(block_cycles(cost, wait_states_, from_flash, false) * cycles_per_cycle_);
    t.branched = static_cast<uint32_t>(block_cycles(cost, wait_states_, from_flash, true) * cycles_per_cycle_);
    t.timing = timing_;
    return t;
}

inline const EmulatedCore::BlockTime& EmulatedCore::block_time(uint32_t address, uint32_t size)
{
    if (in_flash(address)) {
        // Flash and its alias at 0 hold the same code: one entry for both,
        // worked out again when the clock or the wait states change.
        const BlockTime& t = times_[(address % FLASH_BYTES) / 2];
        if (t.size == size && t.timing == timing_) {
            return t;
        }
    }
    return work_out_block_time(address, size);
}

const EmulatedCore::BlockTime& EmulatedCore::work_out_block_time(uint32_t address, uint32_t size)
{
    if (in_flash(address)) {
        const uint32_t offset = address % FLASH_BYTES;
        BlockCost cost = thumb_block_cost(flash_.data() + offset, std::min(size, FLASH_BYTES - offset));
        cost.bytes = size;
        BlockTime& t = times_[offset / 2];
        t = time_block(cost, true);
        return t;
    }
    // Code in RAM (a test's): as it is now.
    std::vector<uint8_t> code(size);
    uc_mem_read(uc_, address, code.data(), size);
    BlockCost cost = thumb_block_cost(code.data(), size);
    cost.bytes = size;
    scratch_time_ = time_block(cost, false);
    return scratch_time_;
}

void EmulatedCore::block_hook(uc_engine*, uint64_t address, uint32_t size, void* self)
{
    auto& core = *static_cast<EmulatedCore*>(self);
    core.guarded([&] { core.before_block(static_cast<uint32_t>(address), size); });
}

inline void EmulatedCore::before_block(uint32_t address, uint32_t size)
{
    if (within(address, 0, TRAP_ADDRESS, TRAP_BYTES)) {
        // The core's own code: the stop, or the chaining of a batch's runs.
        if (address == TAIL_CHAIN_RETURN) {
            chain_next_run();
        }
        return;
    }
    if (primask_dirty_) {
        note_primask();
    }
    if (take_due_interrupt(address)) {
        return;  // this block runs when the handler returns
    }
    if (address == idle_.head()) {
        skip_idle_turns(address);
    }
    const BlockTime& t = block_time(address, size);
    if (t.side_effects) {
        idle_.break_turn();
    }
    instructions_ += t.instructions;
    primask_dirty_ = t.changes_masks;
    const bool branched = address != last_block_end_;
    last_block_ = address;
    last_block_end_ = address + size;
    spend(branched ? t.branched : t.straight);
}

bool EmulatedCore::take_due_interrupt(uint32_t return_address)
{
    if (!mcu_.cpu.any_ready()) {
        return false;
    }
    const int exception = mcu_.cpu.exception_to_take(primask_);
    if (exception == 0) {
        return false;
    }
    enter(exception, return_address, false, 1, fold_);
    return true;
}

void EmulatedCore::skip_idle_turns(uint32_t address)
{
    // Not while the clock stands (batched ticks). (A turn that reaches an
    // instruction a test watches is never idle: on_reaching.)
    if (!idle_skip_ || fold_) {
        idle_.break_turn();
        return;
    }
    static constexpr int REGISTERS[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2, UC_ARM_REG_R3,
                                        UC_ARM_REG_R4,  UC_ARM_REG_R5,  UC_ARM_REG_R6, UC_ARM_REG_R7,
                                        UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                                        UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR, UC_ARM_REG_XPSR};
    CoreRegisters registers{};
    void* values[std::size(REGISTERS)];
    for (std::size_t i = 0; i < std::size(REGISTERS); ++i) {
        values[i] = &registers[i];
    }
    if (uc_reg_read_batch(uc_, const_cast<int*>(REGISTERS), values, static_cast<int>(std::size(REGISTERS))) !=
        UC_ERR_OK) {
        idle_.break_turn();  // registers unknown: no turn can be shown idle
        return;
    }
    look_ahead();
    const TurnMarks marks{mcu_.clock.events_run(), mcu_.violations.count()};
    const IdleSkip skip = idle_.at_head(address, registers, marks, mcu_.clock.now() + unspent_, instructions_, horizon_);
    if (skip.turns == 0) {
        return;
    }
    // Each skipped turn ends before the horizon: the clock need not move.
    unspent_ += skip.turns * skip.cycles;
    instructions_ += skip.turns * skip.instructions;
    idle_turns_ += skip.turns;
    mcu_.bus.count_skipped(skip.turns * skip.reads);
}

void EmulatedCore::charge(cycles_t cycles)
{
    spend(cycles * cycles_per_cycle_);
}

void EmulatedCore::spend(cycles_t clock_cycles)
{
    if (fold_) {
        folded_ += clock_cycles;
        return;
    }
    // The clock is moved only when something is due meanwhile (or before
    // anything looks at it): block by block would cost a call each.
    unspent_ += clock_cycles;
    if (mcu_.clock.now() + unspent_ >= horizon_) {
        catch_up();
    }
}

void EmulatedCore::catch_up()
{
    const cycles_t dt = unspent_;
    unspent_ = 0;
    horizon_ = 0;  // known again below, unless the clock's move throws Stop
    mcu_.clock.advance_by(dt);
    look_ahead();
}

void EmulatedCore::look_ahead()
{
    horizon_ = std::min(mcu_.clock.next_event(), mcu_.clock.stop_time());
}

void EmulatedCore::refresh_timing()
{
    wait_states_ = mcu_.flash.latency();
    const uint32_t hclk = mcu_.rcc.hclk_hz();
    cycles_per_cycle_ = hclk == 0 ? 1 : std::max<cycles_t>(1, (CPU_HZ + hclk / 2) / hclk);
    if (++timing_ == 0) {
        // Wrapped: no entry may match a timing of long ago.
        std::fill(times_.begin(), times_.end(), BlockTime{});
        timing_ = 1;
    }
}

uint32_t EmulatedCore::vector(int exception)
{
    const uint32_t at = (mcu_.scb.vtor() & VTOR_MASK) + 4u * static_cast<uint32_t>(exception);
    const uint8_t* table = memory(at, sizeof(uint32_t));
    if (table == nullptr) {
        fault("a vector table (VTOR) where there is no memory", false, at);
    }
    uint32_t handler = 0;
    std::memcpy(&handler, table, sizeof handler);
    if ((handler & 1u) == 0) {
        fault("a vector without the Thumb bit: the core takes a HardFault (INVSTATE) on it", false, at,
              "exception " + std::to_string(exception) + ", vector " + hex(handler));
    }
    return handler;
}

uint32_t EmulatedCore::enter(int exception, uint32_t return_address, bool synchronous, uint64_t runs, bool fold)
{
    catch_up();
    const Frame frame = plan_frame(uc_, !entries_.empty());
    uint8_t* at = ram(frame.sp, frame.extended ? EXTENDED_FRAME_BYTES : BASIC_FRAME_BYTES);
    if (at == nullptr) {
        fault("an exception entry with the stack outside RAM", false, frame.sp);
    }
    stack_->note(frame.sp);
    if (stack_->reserve() > 0 && frame.sp < stack_->limit()) {
        fault("a stack overflow below the linker's reserve", false, frame.sp,
              "exception " + std::to_string(exception) + " stacked its frame " +
                  std::to_string(stack_->top() - frame.sp) + " bytes below the stack's top; the reserve is " +
                  std::to_string(stack_->reserve()));
    }
    const uint32_t handler = vector(exception);
    idle_.break_turn();
    push_frame(uc_, frame, at, return_address, exception, handler);
    entries_.push_back(Entry{exception, frame, synchronous, runs, fold});
    if (!synchronous) {
        mcu_.cpu.begin_handler(exception, EMULATED_ENTRY_CYCLES);
        charge(EMULATED_ENTRY_CYCLES);
    }
    return handler;
}

void EmulatedCore::exception_return()
{
    catch_up();
    idle_.break_turn();
    // The engine leaves the EXC_RETURN value in PC, the Thumb bit cleared.
    const uint32_t exc_return = reg(UC_ARM_REG_PC) | 1u;
    if (entries_.empty()) {
        fault("an exception return with no exception active", false);
    }
    Entry& top = entries_.back();
    const std::string refused = refused_exc_return(exc_return, entries_.size() > 1, top.frame.extended);
    if (!refused.empty()) {
        fault("a handler returning with an EXC_RETURN the core refuses", false, std::nullopt,
              hex(exc_return) + ": " + refused);
    }
    if (top.runs_left > 1) {
        // The next tick of a batch: tail-chained, the frame left in place.
        // (A run of a batch returns here only when the handler itself
        // returned by EXC_RETURN; the others chain in the trap page.)
        --top.runs_left;
        charge(TAIL_CHAIN_CYCLES);
        if (top.runs_left == 1) {
            fold_ = top.fold;
        }
        set_reg(UC_ARM_REG_LR, top.runs_left == 1 ? top.frame.exc_return : TAIL_CHAIN_RETURN | 1u);
        set_reg(UC_ARM_REG_PC, vector(top.exception));
        return;
    }
    if (top.synchronous) {
        resume_pc_ = pop(exc_return);
        entries_.pop_back();
        charge(RETURN_CYCLES);
        returned_ = true;
        set_reg(UC_ARM_REG_PC, TRAP_ADDRESS | 1u);
        return;
    }
    mcu_.cpu.end_handler();
    if (const int next = mcu_.cpu.exception_to_take(primask_); next != 0) {
        // Tail-chaining: the next handler runs on the same frame.
        top.exception = next;
        mcu_.cpu.begin_handler(next, TAIL_CHAIN_CYCLES);
        charge(TAIL_CHAIN_CYCLES);
        set_reg(UC_ARM_REG_LR, top.frame.exc_return);
        set_reg(UC_ARM_REG_IPSR, static_cast<uint32_t>(next));
        set_reg(UC_ARM_REG_PC, vector(next));
        return;
    }
    const uint32_t pc = pop(exc_return);
    entries_.pop_back();
    charge(RETURN_CYCLES);
    set_reg(UC_ARM_REG_PC, pc | 1u);
}

void EmulatedCore::chain_next_run()
{
    catch_up();
    if (entries_.empty() || !entries_.back().synchronous || entries_.back().runs_left <= 1) {
        fault("a branch into the core's tail-chaining code outside a batch of handler runs", false);
    }
    // The next run of a batch: tail-chained, the frame left in place. The
    // last one returns with EXC_RETURN, as a lone run does.
    Entry& top = entries_.back();
    --top.runs_left;
    charge(TAIL_CHAIN_CYCLES);
    if (top.runs_left == 1) {
        fold_ = top.fold;
        set_reg(UC_ARM_REG_LR, top.frame.exc_return);
        set_reg(UC_ARM_REG_PC, vector(top.exception));
    }
}

uint32_t EmulatedCore::pop(uint32_t exc_return)
{
    const uint32_t sp = reg(UC_ARM_REG_SP);
    const uint8_t* at =
        ram(sp, (exc_return & EXC_RETURN_BASIC_FRAME) != 0 ? BASIC_FRAME_BYTES : EXTENDED_FRAME_BYTES);
    if (at == nullptr) {
        fault("an exception return with the stack outside RAM", false, sp);
    }
    return pop_frame(uc_, exc_return, sp, at);
}

uint8_t* EmulatedCore::ram(uint32_t address, uint32_t length)
{
    if (within(address, length, SRAM_BASE_ADDRESS, SRAM_BYTES)) {
        return sram_.data() + (address - SRAM_BASE_ADDRESS);
    }
    if (within(address, length, CCM_BASE_ADDRESS, CCM_BYTES)) {
        return ccm_.data() + (address - CCM_BASE_ADDRESS);
    }
    return nullptr;
}

void EmulatedCore::note_primask()
{
    primask_dirty_ = false;
    const bool masked = reg(UC_ARM_REG_PRIMASK) != 0;
    if (masked == primask_) {
        return;
    }
    catch_up();
    primask_ = masked;
    mcu_.cpu.set_primask(masked);
    const cycles_t now = mcu_.clock.now();
    const cycles_t asleep = mcu_.cpu.sleep_cycles();
    if (masked) {
        masked_at_ = now;
        masked_sleep_ = asleep;
        return;
    }
    // Time asleep with the mask set is no time the core was deaf: a
    // pending interrupt ends the sleep.
    const cycles_t running = (now - masked_at_) - (asleep - masked_sleep_);
    if (running > longest_masked_) {
        longest_masked_ = running;
        longest_masked_lr_ = reg(UC_ARM_REG_LR);
    }
}

}  // namespace sim
