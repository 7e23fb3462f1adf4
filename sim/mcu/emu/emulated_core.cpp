#include "emulated_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mcu.h"
#include "stm32f303xc.h"

namespace sim {

namespace {

constexpr uint32_t PERIPHERAL_BASE = 0x40000000u;
constexpr uint32_t PERIPHERAL_BYTES = 0x20000000u;
constexpr uint32_t SYSTEM_BASE = 0xE0000000u;
constexpr uint32_t SYSTEM_BYTES = 0x00100000u;
// Where a handler run from outside the instructions (a tick of a batched
// sleep) returns to: the engine stops as it is about to run it (its "until"
// address). The page is reserved on this chip; it lies in the code region,
// whose memory the engine lets the core execute.
constexpr uint32_t TRAP_ADDRESS = 0x0FFFFC00u;
constexpr uint32_t TRAP_BYTES = 0x400u;
constexpr uint16_t WFI = 0xBF30u;
constexpr uint32_t VTOR_MASK = ~0x7Fu;
// The stack's high-water mark is looked for once a simulated second (and
// at the end): a scan of the free RAM costs microseconds.
constexpr cycles_t STACK_SCAN_PERIOD = sec_to_cycles(1);

// The engine's numbers for the core's own exceptions (UC_HOOK_INTR).
constexpr uint32_t EXCP_UDEF = 1;
constexpr uint32_t EXCP_SWI = 2;
constexpr uint32_t EXCP_PREFETCH_ABORT = 3;
constexpr uint32_t EXCP_DATA_ABORT = 4;
constexpr uint32_t EXCP_BKPT = 7;
constexpr uint32_t EXCP_EXCEPTION_EXIT = 8;
constexpr uint32_t EXCP_NOCP = 17;
constexpr uint32_t EXCP_INVSTATE = 18;
constexpr uint32_t EXCP_UNALIGNED = 22;

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

bool within(uint32_t address, uint32_t length, uint32_t base, uint32_t size)
{
    return address >= base && address - base <= size && size - (address - base) >= length;
}

std::string cpu_exception_kind(uint32_t number)
{
    switch (number) {
    case EXCP_UDEF:
        return "an undefined instruction";
    case EXCP_SWI:
        return "a supervisor call (SVC), which this firmware does not use";
    case EXCP_PREFETCH_ABORT:
        return "an instruction fetch the bus refuses";
    case EXCP_DATA_ABORT:
        return "a data access the bus refuses";
    case EXCP_BKPT:
        return "a breakpoint instruction (BKPT) with no debugger attached";
    case EXCP_NOCP:
        return "a coprocessor instruction with the coprocessor off";
    case EXCP_INVSTATE:
        return "a branch to an address without the Thumb bit (INVSTATE)";
    case EXCP_UNALIGNED:
        return "an unaligned access the core faults on";
    default:
        return "the core's exception " + std::to_string(number);
    }
}

std::string engine_error_kind(uc_err err, std::optional<uc_mem_type> type)
{
    switch (err) {
    case UC_ERR_READ_UNMAPPED:
        return "a read of an address with no memory";
    case UC_ERR_WRITE_UNMAPPED:
        return "a write to an address with no memory";
    case UC_ERR_FETCH_UNMAPPED:
        return "an instruction fetch from an address with no memory";
    case UC_ERR_WRITE_PROT:
        return "a write to flash, which the firmware never programs";
    case UC_ERR_FETCH_PROT:
        return "an instruction fetch from memory the core does not execute";
    case UC_ERR_INSN_INVALID:
        return "an invalid instruction";
    case UC_ERR_READ_UNALIGNED:
    case UC_ERR_WRITE_UNALIGNED:
    case UC_ERR_FETCH_UNALIGNED:
        return "an unaligned access the core faults on";
    default:
        break;
    }
    (void)type;
    return std::string("an engine error: ") + uc_strerror(err);
}

}  // namespace

void EmulatedCore::EngineDeleter::operator()(uc_engine* uc) const
{
    uc_close(uc);
}

EmulatedCore::EmulatedCore(Mcu& mcu, const ElfImage& image)
    : mcu_(mcu),
      image_(image),
      flash_(FLASH_BYTES, 0xFF),  // erased flash
      sram_(SRAM_BYTES),
      ccm_(CCM_BYTES),
      trap_(TRAP_BYTES),
      costs_(FLASH_BYTES / 2)
{
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc) != UC_ERR_OK) {
        throw std::runtime_error("the unicorn engine cannot be opened for a Cortex-M core");
    }
    engine_.reset(uc);
    uc_ = uc;
    if (uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4) != UC_ERR_OK) {
        throw std::runtime_error("the unicorn engine has no Cortex-M4");
    }
    load(image);
    map_memory();
    set_up_stack();
    add_hooks();
    mcu_.cpu.set_back_end(this);
    mcu_.bus.set_poll_skip(false);
}

EmulatedCore::~EmulatedCore()
{
    mcu_.cpu.set_back_end(nullptr);
    mcu_.bus.set_poll_skip(true);
}

void EmulatedCore::load(const ElfImage& image)
{
    for (const LoadSegment& s : image.segments()) {
        const auto length = static_cast<uint32_t>(s.bytes.size());
        if (s.bytes.size() > FLASH_BYTES || !within(s.address, length, FLASH_BASE_ADDRESS, FLASH_BYTES)) {
            throw ImageError(image.path() + ": a segment of " + std::to_string(s.bytes.size()) + " bytes loads at " +
                             hex(s.address) + ", outside the flash (" + hex(FLASH_BASE_ADDRESS) + ", " +
                             std::to_string(FLASH_BYTES / 1024) + " KiB), the only memory a flasher writes");
        }
        std::copy(s.bytes.begin(), s.bytes.end(), flash_.begin() + (s.address - FLASH_BASE_ADDRESS));
    }
}

void EmulatedCore::map_memory()
{
    const auto map = [this](uint32_t base, std::vector<uint8_t>& memory, uint32_t perms) {
        if (uc_mem_map_ptr(uc_, base, memory.size(), perms, memory.data()) != UC_ERR_OK) {
            throw std::runtime_error("the engine cannot map memory at " + hex(base));
        }
    };
    map(FLASH_BASE_ADDRESS, flash_, UC_PROT_READ | UC_PROT_EXEC);
    // Booting from the main flash, the chip shows it at 0 as well.
    map(0, flash_, UC_PROT_READ | UC_PROT_EXEC);
    map(SRAM_BASE_ADDRESS, sram_, UC_PROT_ALL);
    map(CCM_BASE_ADDRESS, ccm_, UC_PROT_ALL);
    map(TRAP_ADDRESS, trap_, UC_PROT_READ | UC_PROT_EXEC);
    if (uc_mmio_map(uc_, PERIPHERAL_BASE, PERIPHERAL_BYTES, peripheral_read, this, peripheral_write, this) !=
            UC_ERR_OK ||
        uc_mmio_map(uc_, SYSTEM_BASE, SYSTEM_BYTES, system_read, this, system_write, this) != UC_ERR_OK) {
        throw std::runtime_error("the engine cannot map the peripheral and system regions");
    }
}

void EmulatedCore::set_up_stack()
{
    // The linker script's symbols; an image without them gets the stack
    // top from its vector table and no reserve to check.
    uint32_t top = 0;
    std::memcpy(&top, flash_.data(), sizeof top);
    top = image_.symbol("_estack").value_or(top);
    const uint32_t reserve = image_.symbol("_Min_Stack_Size").value_or(0);
    const uint32_t floor = image_.symbol("_ebss").value_or(SRAM_BASE_ADDRESS);
    if (!within(top - 1, 1, SRAM_BASE_ADDRESS, SRAM_BYTES) || !within(floor, 0, SRAM_BASE_ADDRESS, SRAM_BYTES) ||
        floor > top) {
        throw ImageError(image_.path() + ": the stack (top " + hex(top) + ", static data up to " + hex(floor) +
                         ") is not in SRAM");
    }
    stack_ = std::make_unique<StackWatch>(sram_, SRAM_BASE_ADDRESS, floor, top, reserve);
}

void EmulatedCore::add_hooks()
{
    const auto add = [this](int type, void* callback) {
        uc_hook hook;
        if (uc_hook_add(uc_, &hook, type, callback, this, 1, 0) != UC_ERR_OK) {
            throw std::runtime_error("the engine cannot add a hook");
        }
    };
    add(UC_HOOK_BLOCK, reinterpret_cast<void*>(&EmulatedCore::block_hook));
    add(UC_HOOK_INTR, reinterpret_cast<void*>(&EmulatedCore::interrupt_hook));
    add(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&EmulatedCore::invalid_access_hook));
}

uint32_t EmulatedCore::reg(int id)
{
    uint32_t value = 0;
    uc_reg_read(uc_, id, &value);
    return value;
}

void EmulatedCore::set_reg(int id, uint32_t value)
{
    uc_reg_write(uc_, id, &value);
}

void EmulatedCore::reset()
{
    stack_->paint();
    entries_.clear();
    // The core reads the stack pointer and the reset entry from the start
    // of the memory it boots from.
    uint32_t sp = 0;
    uint32_t pc = 0;
    std::memcpy(&sp, flash_.data(), sizeof sp);
    std::memcpy(&pc, flash_.data() + 4, sizeof pc);
    set_reg(UC_ARM_REG_MSP, sp);
    set_reg(UC_ARM_REG_SP, sp);
    set_reg(UC_ARM_REG_PRIMASK, 0);
    primask_ = false;
    mcu_.cpu.set_primask(false);
    refresh_timing();
    next_stack_scan_ = mcu_.clock.now() + STACK_SCAN_PERIOD;
    if ((pc & 1u) == 0) {
        fault("a reset vector without the Thumb bit: the core locks up at reset", true, pc);
    }
    resume_pc_ = pc & ~1u;
}

void EmulatedCore::run()
{
    reset();
    for (;;) {
        if (run_code() == Exit::Returned) {
            throw std::logic_error("the emulated core returned from a handler it did not run");
        }
        sleep_at_wfi();
    }
}

void EmulatedCore::run_until_returned()
{
    while (run_code() != Exit::Returned) {
        sleep_at_wfi();
    }
}

void EmulatedCore::sleep_at_wfi()
{
    note_primask();
    check_stack();
    mcu_.cpu.wait_for_interrupt();
}

EmulatedCore::Exit EmulatedCore::run_code()
{
    returned_ = false;
    invalid_type_.reset();
    const uc_err err = uc_emu_start(uc_, resume_pc_ | 1u, TRAP_ADDRESS, 0, 0);
    if (error_) {
        std::exception_ptr error = error_;
        error_ = nullptr;
        std::rethrow_exception(error);
    }
    if (err != UC_ERR_OK) {
        engine_error(err);
    }
    if (returned_) {
        return Exit::Returned;
    }
    // Back from the engine on its own: it ran a WFI and stopped just past it.
    const uint32_t pc = reg(UC_ARM_REG_PC);
    uint16_t before = 0;
    if (uc_mem_read(uc_, pc - 2, &before, sizeof before) != UC_ERR_OK || before != WFI) {
        fault("the engine stopped where the core has no reason to", true);
    }
    resume_pc_ = pc;
    return Exit::Wfi;
}

void EmulatedCore::engine_error(uc_err err)
{
    std::optional<uint32_t> address;
    if (invalid_type_) {
        address = static_cast<uint32_t>(invalid_address_);
    }
    const std::string kind = engine_error_kind(err, invalid_type_);
    if (err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT) {
        // The fetch that failed is where the core went: the branch came
        // from the last block run.
        FaultReport r = report(kind, true, address);
        r.pc = address.value_or(r.pc);
        r.detail = "branched from the instruction block at " + hex(last_block_) +
                   (image_.place(last_block_).empty() ? "" : " in " + image_.place(last_block_));
        name_places(r, image_);
        throw CoreFault(r);
    }
    fault(kind, err == UC_ERR_INSN_INVALID, address);
}

void EmulatedCore::run_handler(int exception, uint64_t times)
{
    // The core is at a WFI (resume_pc_ past it); the exception states are
    // the caller's (Cpu), entry cycles included.
    const bool fold = fold_;
    fold_ = fold_ || times > 1;
    struct Restore {
        EmulatedCore& core;
        bool fold;
        ~Restore() { core.fold_ = fold; }
    } restore{*this, fold};
    resume_pc_ = enter(exception, resume_pc_, true, times, fold) & ~1u;
    run_until_returned();
}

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

void EmulatedCore::fail(std::exception_ptr error)
{
    if (!error_) {
        error_ = std::move(error);
    }
    uc_emu_stop(uc_);
}

void EmulatedCore::block_hook(uc_engine*, uint64_t address, uint32_t size, void* self)
{
    auto& core = *static_cast<EmulatedCore*>(self);
    core.guarded([&] { core.before_block(static_cast<uint32_t>(address), size); });
}

void EmulatedCore::interrupt_hook(uc_engine*, uint32_t number, void* self)
{
    auto& core = *static_cast<EmulatedCore*>(self);
    core.guarded([&] {
        if (number == EXCP_EXCEPTION_EXIT) {
            core.exception_return();
        } else {
            core.fault(cpu_exception_kind(number), true);
        }
    });
}

bool EmulatedCore::invalid_access_hook(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* self)
{
    auto& core = *static_cast<EmulatedCore*>(self);
    core.invalid_type_ = type;
    core.invalid_address_ = address;
    return false;  // the engine stops with the matching error
}

uint64_t EmulatedCore::peripheral_read(uc_engine*, uint64_t offset, unsigned size, void* self)
{
    return static_cast<EmulatedCore*>(self)->bus_read(PERIPHERAL_BASE + static_cast<uint32_t>(offset), size);
}

void EmulatedCore::peripheral_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* self)
{
    static_cast<EmulatedCore*>(self)->bus_write(PERIPHERAL_BASE + static_cast<uint32_t>(offset),
                                                static_cast<uint32_t>(value), size);
}

uint64_t EmulatedCore::system_read(uc_engine*, uint64_t offset, unsigned size, void* self)
{
    return static_cast<EmulatedCore*>(self)->bus_read(SYSTEM_BASE + static_cast<uint32_t>(offset), size);
}

void EmulatedCore::system_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* self)
{
    static_cast<EmulatedCore*>(self)->bus_write(SYSTEM_BASE + static_cast<uint32_t>(offset),
                                                static_cast<uint32_t>(value), size);
}

uint64_t EmulatedCore::bus_read(uint32_t address, unsigned size)
{
    uint64_t value = 0;
    guarded([&] {
        try {
            value = mcu_.bus.read(address, size);
        } catch (const BusFault& e) {
            fault("a read of a register no model answers", false, address, e.what());
        }
    });
    return value;
}

void EmulatedCore::bus_write(uint32_t address, uint32_t value, unsigned size)
{
    guarded([&] {
        try {
            mcu_.bus.write(address, value, size);
        } catch (const BusFault& e) {
            fault("a write to a register no model answers", false, address, e.what());
        }
        // The clock tree and the flash wait states set what an instruction
        // costs.
        if (within(address, size, RCC_BASE, 0x400) || within(address, size, FLASH_R_BASE, 0x400)) {
            refresh_timing();
        }
    });
}

bool EmulatedCore::in_flash(uint32_t address)
{
    return address < FLASH_BYTES || within(address, 0, FLASH_BASE_ADDRESS, FLASH_BYTES);
}

const BlockCost& EmulatedCore::block_cost(uint32_t address, uint32_t size)
{
    if (in_flash(address)) {
        const uint32_t offset = address % FLASH_BYTES;
        BlockCost& cost = costs_[offset / 2];
        if (cost.bytes != size) {
            cost = thumb_block_cost(flash_.data() + offset, std::min(size, FLASH_BYTES - offset));
            cost.bytes = size;
        }
        return cost;
    }
    // Code in RAM (a test's): as it is now.
    std::vector<uint8_t> code(size);
    uc_mem_read(uc_, address, code.data(), size);
    scratch_cost_ = thumb_block_cost(code.data(), size);
    return scratch_cost_;
}

void EmulatedCore::before_block(uint32_t address, uint32_t size)
{
    if (address == TRAP_ADDRESS) {
        return;
    }
    if (primask_dirty_) {
        note_primask();
    }
    if (mcu_.cpu.any_ready()) {
        const int exception = mcu_.cpu.exception_to_take(primask_);
        if (exception != 0) {
            // Taken before this block, which runs when the handler returns.
            enter(exception, address, false, 1, fold_);
            return;
        }
    }
    const BlockCost& cost = block_cost(address, size);
    instructions_ += cost.instructions;
    primask_dirty_ = cost.changes_masks;
    const bool branched = address != last_block_end_;
    last_block_ = address;
    last_block_end_ = address + size;
    charge(block_cycles(cost, wait_states_, in_flash(address), branched));
}

void EmulatedCore::charge(cycles_t cycles)
{
    const cycles_t clock_cycles = cycles * cycles_per_cycle_;
    if (fold_) {
        folded_ += clock_cycles;
    } else {
        mcu_.clock.advance_by(clock_cycles);
    }
}

void EmulatedCore::refresh_timing()
{
    wait_states_ = mcu_.flash.latency();
    const uint32_t hclk = mcu_.rcc.hclk_hz();
    cycles_per_cycle_ = hclk == 0 ? 1 : std::max<cycles_t>(1, (CPU_HZ + hclk / 2) / hclk);
}

uint32_t EmulatedCore::vector(int exception)
{
    const uint32_t at = (mcu_.scb.vtor() & VTOR_MASK) + 4u * static_cast<uint32_t>(exception);
    uint32_t handler = 0;
    if (uc_mem_read(uc_, at, &handler, sizeof handler) != UC_ERR_OK) {
        fault("a vector table (VTOR) where there is no memory", false, at);
    }
    if ((handler & 1u) == 0) {
        fault("a vector without the Thumb bit: the core takes a HardFault (INVSTATE) on it", false, at,
              "exception " + std::to_string(exception) + ", vector " + hex(handler));
    }
    return handler;
}

uint32_t EmulatedCore::enter(int exception, uint32_t return_address, bool synchronous, uint64_t runs, bool fold)
{
    const Frame frame = plan_frame(uc_, !entries_.empty());
    const uint32_t bytes = frame.extended ? EXTENDED_FRAME_BYTES : BASIC_FRAME_BYTES;
    if (!within(frame.sp, bytes, SRAM_BASE_ADDRESS, SRAM_BYTES) &&
        !within(frame.sp, bytes, CCM_BASE_ADDRESS, CCM_BYTES)) {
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
    push_frame(uc_, frame, return_address, exception, handler);
    entries_.push_back(Entry{exception, frame, synchronous, runs, fold});
    if (!synchronous) {
        mcu_.cpu.begin_handler(exception, EMULATED_ENTRY_CYCLES);
        charge(EMULATED_ENTRY_CYCLES);
    }
    return handler;
}

void EmulatedCore::exception_return()
{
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
        --top.runs_left;
        charge(TAIL_CHAIN_CYCLES);
        if (top.runs_left == 1) {
            fold_ = top.fold;
        }
        set_reg(UC_ARM_REG_LR, top.frame.exc_return);
        set_reg(UC_ARM_REG_PC, vector(top.exception));
        return;
    }
    if (top.synchronous) {
        resume_pc_ = pop_frame(uc_, exc_return);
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
    const uint32_t pc = pop_frame(uc_, exc_return);
    entries_.pop_back();
    charge(RETURN_CYCLES);
    set_reg(UC_ARM_REG_PC, pc | 1u);
}

void EmulatedCore::note_primask()
{
    primask_dirty_ = false;
    const bool masked = reg(UC_ARM_REG_PRIMASK) != 0;
    if (masked == primask_) {
        return;
    }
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

void EmulatedCore::check_stack()
{
    if (mcu_.clock.now() >= next_stack_scan_) {
        stack_->rescan();
        next_stack_scan_ = mcu_.clock.now() + STACK_SCAN_PERIOD;
    }
    if (stack_->reserve() > 0 && stack_->deepest() < stack_->limit()) {
        fault("a stack overflow below the linker's reserve", false, stack_->deepest(),
              "the stack reached " + std::to_string(stack_->top() - stack_->deepest()) +
                  " bytes below its top; the reserve is " + std::to_string(stack_->reserve()));
    }
}

void EmulatedCore::check_stack_at_end()
{
    next_stack_scan_ = 0;
    check_stack();
}

FaultReport EmulatedCore::report(const std::string& kind, bool pc_exact, std::optional<uint32_t> address)
{
    FaultReport r;
    r.kind = kind;
    r.at = mcu_.clock.now();
    r.pc = pc_exact ? reg(UC_ARM_REG_PC) : last_block_;
    r.pc_exact = pc_exact;
    r.lr = reg(UC_ARM_REG_LR);
    r.sp = reg(UC_ARM_REG_SP);
    r.address = address;
    return r;
}

void EmulatedCore::fault(const std::string& kind, bool pc_exact, std::optional<uint32_t> address,
                         const std::string& detail)
{
    FaultReport r = report(kind, pc_exact, address);
    r.detail = detail;
    name_places(r, image_);
    throw CoreFault(r);
}

CoreFigures EmulatedCore::figures()
{
    stack_->rescan();
    CoreFigures f;
    f.instructions = instructions_;
    f.busy_cycles = mcu_.clock.now() - std::min(mcu_.clock.now(), mcu_.cpu.sleep_cycles()) + folded_;
    f.stack_high_water = stack_->high_water();
    f.stack_reserve = stack_->reserve();
    f.longest_masked = longest_masked_;
    f.longest_masked_in = image_.place(longest_masked_lr_ & ~1u);
    f.longest_latency = mcu_.cpu.longest_latency();
    if (const int exception = mcu_.cpu.longest_latency_exception(); exception != 0) {
        uint32_t handler = 0;
        const uint32_t at = (mcu_.scb.vtor() & VTOR_MASK) + 4u * static_cast<uint32_t>(exception);
        uc_mem_read(uc_, at, &handler, sizeof handler);
        f.longest_latency_of = image_.place(handler & ~1u);
        if (f.longest_latency_of.empty()) {
            f.longest_latency_of = "exception " + std::to_string(exception);
        }
    }
    return f;
}

uint8_t* EmulatedCore::memory(uint32_t address, uint32_t length)
{
    if (within(address, length, FLASH_BASE_ADDRESS, FLASH_BYTES)) {
        return flash_.data() + (address - FLASH_BASE_ADDRESS);
    }
    if (within(address, length, SRAM_BASE_ADDRESS, SRAM_BYTES)) {
        return sram_.data() + (address - SRAM_BASE_ADDRESS);
    }
    if (within(address, length, CCM_BASE_ADDRESS, CCM_BYTES)) {
        return ccm_.data() + (address - CCM_BASE_ADDRESS);
    }
    return nullptr;
}

uint32_t EmulatedCore::word(uint32_t address)
{
    const uint8_t* at = memory(address, 4);
    uint32_t value = 0;
    if (at != nullptr) {
        std::memcpy(&value, at, sizeof value);
    }
    return value;
}

void EmulatedCore::on_reaching(uint32_t address, std::function<void()> action)
{
    reach_actions_.push_back(std::make_unique<ReachAction>(ReachAction{this, std::move(action)}));
    uc_hook hook;
    const auto callback = [](uc_engine*, uint64_t, uint32_t, void* data) {
        auto& reach = *static_cast<ReachAction*>(data);
        reach.core->guarded(reach.action);
    };
    void (*function)(uc_engine*, uint64_t, uint32_t, void*) = callback;
    if (uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(function), reach_actions_.back().get(),
                    address & ~1u, address & ~1u) != UC_ERR_OK) {
        throw std::runtime_error("the engine cannot add a code hook at " + hex(address));
    }
}

}  // namespace sim
