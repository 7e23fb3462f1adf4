// The emulated core's side of the engine: the hooks it calls (blocks,
// the core's own exceptions, invalid accesses), the peripheral and system
// regions handed to the bus, and the faults they end in.
#include <stdexcept>

#include "emulated_core.h"
#include "emulated_core_detail.h"
#include "mcu.h"
#include "stm32f303xc.h"

namespace sim {

using namespace emu_detail;

namespace {

// The engine's numbers for the core's own exceptions (UC_HOOK_INTR).
constexpr uint32_t EXCP_UDEF = 1;
constexpr uint32_t EXCP_SWI = 2;
constexpr uint32_t EXCP_PREFETCH_ABORT = 3;
constexpr uint32_t EXCP_DATA_ABORT = 4;
constexpr uint32_t EXCP_BKPT = 7;
// Raised when a handler branches to an EXC_RETURN value: interrupt_hook turns this number into an
// exception return, and every other number into a fault.
constexpr uint32_t EXCP_EXCEPTION_EXIT = 8;
constexpr uint32_t EXCP_NOCP = 17;
constexpr uint32_t EXCP_INVSTATE = 18;
constexpr uint32_t EXCP_UNALIGNED = 22;

// Maps a core exception number to the wording of a fault's kind; any number not listed falls to
// the default, which names the number as it is.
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

// Words the error an engine run ended with; the three unaligned kinds share one wording, and any
// other error gets the engine's own text from uc_strerror.
std::string engine_error_kind(uc_err err)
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
    return std::string("an engine error: ") + uc_strerror(err);
}

}  // namespace

// Turns the error a run ended with into a CoreFault; an address goes into the report only when
// invalid_access_hook recorded one (invalid_type_ set).
void EmulatedCore::engine_error(uc_err err)
{
    std::optional<uint32_t> address;
    if (invalid_type_) {
        address = static_cast<uint32_t>(invalid_address_);
    }
    const std::string kind = engine_error_kind(err);
    if (err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT) {
        // The fetch that failed is where the core went: the branch came
        // from the last block run.
        FaultReport r = report(kind, true, address);
        // When the hook recorded the failed fetch's address, it replaces the PC read from the
        // engine; without it the register's value stays.
        r.pc = address.value_or(r.pc);
        r.detail = "branched from the instruction block at " + hex(last_block_) +
                   (image_.place(last_block_).empty() ? "" : " in " + image_.place(last_block_));
        name_places(r, image_);
        throw CoreFault(r);
    }
    // Only an invalid instruction gets an exact PC; the other errors are placed at the last block
    // run.
    fault(kind, err == UC_ERR_INSN_INVALID, address);
}

// Keeps only the first error, so a later failure in the same run cannot hide the cause; the engine
// is stopped on every call.
void EmulatedCore::fail(std::exception_ptr error)
{
    if (!error_) {
        error_ = std::move(error);
    }
    uc_emu_stop(uc_);
}

// An EXC_RETURN branch is the only core exception that lets the run go on; any other number ends
// in a fault with the exact PC.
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

void EmulatedCore::add_sleep_hooks()
{
    // Every WFI halfword in flash, at both of its addresses; one that is
    // not an instruction's start (a literal, the second half of a 32-bit
    // instruction) never fires.
    for (uint32_t offset = 0; offset + 2 <= FLASH_BYTES; offset += 2) {
        // Little-endian halfword: the byte at the lower offset is the low half.
        if ((flash_[offset] | flash_[offset + 1] << 8) != WFI) {
            continue;
        }
        // One hook at the flash address and one at its alias at 0, since in_flash treats both as
        // the same code and either may run.
        for (const uint32_t address : {FLASH_BASE_ADDRESS + offset, offset}) {
            uc_hook hook;
            if (uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&EmulatedCore::wfi_hook), this,
                            address, address) != UC_ERR_OK) {
                // A hook that cannot be added fails the whole setup instead of leaving a WFI
                // unwatched.
                throw std::runtime_error("the engine cannot add a code hook at " + hex(address));
            }
        }
    }
}

// Fires before the instruction at the hooked address runs; the engine's 64-bit address is cut to
// 32 bits for sleep_before_wfi.
void EmulatedCore::wfi_hook(uc_engine*, uint64_t address, uint32_t, void* self)
{
    auto& core = *static_cast<EmulatedCore*>(self);
    core.guarded([&] { core.sleep_before_wfi(static_cast<uint32_t>(address)); });
}

// Only records the access's type and address for engine_error to report.
bool EmulatedCore::invalid_access_hook(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* self)
{
    auto& core = *static_cast<EmulatedCore*>(self);
    core.invalid_type_ = type;
    core.invalid_address_ = address;
    return false;  // the engine stops with the matching error
}

// The engine passes offsets from the region's start; adding PERIPHERAL_BASE gives the bus the full
// address, e.g. offset 0x21000 reaches 0x40021000.
uint64_t EmulatedCore::peripheral_read(uc_engine*, uint64_t offset, unsigned size, void* self)
{
    return static_cast<EmulatedCore*>(self)->bus_read(PERIPHERAL_BASE + static_cast<uint32_t>(offset), size);
}

void EmulatedCore::peripheral_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* self)
{
    static_cast<EmulatedCore*>(self)->bus_write(PERIPHERAL_BASE + static_cast<uint32_t>(offset),
                                                static_cast<uint32_t>(value), size);
}

// Same as the peripheral region from SYSTEM_BASE: offset 0xED08 reaches 0xE000ED08.
uint64_t EmulatedCore::system_read(uc_engine*, uint64_t offset, unsigned size, void* self)
{
    return static_cast<EmulatedCore*>(self)->bus_read(SYSTEM_BASE + static_cast<uint32_t>(offset), size);
}

void EmulatedCore::system_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* self)
{
    static_cast<EmulatedCore*>(self)->bus_write(SYSTEM_BASE + static_cast<uint32_t>(offset),
                                                static_cast<uint32_t>(value), size);
}

// The clock is caught up first so the model answers at the current time; the value is then passed
// to the idle tracker with the reading block and the time the bus says the register stays steady.
uint64_t EmulatedCore::bus_read(uint32_t address, unsigned size)
{
    uint64_t value = 0;
    guarded([&] {
        try {
            catch_up();
            value = mcu_.bus.read(address, size);
            idle_.on_read(last_block_, address, size, static_cast<uint32_t>(value), mcu_.clock.now(),
                          mcu_.bus.steady_until(address));
            look_ahead();  // the access may have scheduled an event
        } catch (const BusFault& e) {
            // A BusFault from the models becomes a CoreFault at the accessed address, with the
            // model's message as the detail.
            fault("a read of a register no model answers", false, address, e.what());
        }
    });
    return value;
}

// A write breaks any idle turn being tracked, so no turn containing a write is counted idle.
void EmulatedCore::bus_write(uint32_t address, uint32_t value, unsigned size)
{
    guarded([&] {
        try {
            catch_up();
            idle_.break_turn();
            mcu_.bus.write(address, value, size);
            look_ahead();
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

// The time includes cycles not yet handed to the clock (unspent_); without an exact PC the report
// names the start of the last block run.
FaultReport EmulatedCore::report(const std::string& kind, bool pc_exact, std::optional<uint32_t> address)
{
    FaultReport r;
    r.kind = kind;
    r.at = mcu_.clock.now() + unspent_;
    r.pc = pc_exact ? reg(UC_ARM_REG_PC) : last_block_;
    r.pc_exact = pc_exact;
    r.lr = reg(UC_ARM_REG_LR);
    r.sp = reg(UC_ARM_REG_SP);
    r.address = address;
    return r;
}

// Never returns: it always throws CoreFault, which lets callers such as vector and enter go on
// only when a check passed.
void EmulatedCore::fault(const std::string& kind, bool pc_exact, std::optional<uint32_t> address,
                         const std::string& detail)
{
    FaultReport r = report(kind, pc_exact, address);
    r.detail = detail;
    name_places(r, image_);
    throw CoreFault(r);
}

// Each action lives in a unique_ptr so that its address, given to the engine as the hook's data,
// stays fixed while the vector grows.
void EmulatedCore::on_reaching(uint32_t address, std::function<void()> action)
{
    reach_actions_.push_back(std::make_unique<ReachAction>(ReachAction{this, std::move(action)}));
    uc_hook hook;
    // A lambda without captures converts to the plain function pointer the engine takes; the core
    // and the action arrive through the data pointer.
    const auto callback = [](uc_engine*, uint64_t, uint32_t, void* data) {
        auto& reach = *static_cast<ReachAction*>(data);
        reach.core->guarded([&reach] {
            reach.core->catch_up();
            reach.core->idle_.break_turn();  // the action sees every turn
            reach.action();
        });
    };
    void (*function)(uc_engine*, uint64_t, uint32_t, void*) = callback;
    // The Thumb bit is cleared because the hook is on the instruction's address: 0x08000101 hooks
    // 0x08000100.
    if (uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(function), reach_actions_.back().get(),
                    address & ~1u, address & ~1u) != UC_ERR_OK) {
        throw std::runtime_error("the engine cannot add a code hook at " + hex(address));
    }
}

}  // namespace sim
