/*
 * Models the transmit side of USART1. A TDR write goes through write_tdr to start_next, which
 * moves the byte into shift_, sets TXE, schedules the frame's end and hands the whole frame to the
 * receiver through send_to_line. At that event on_event records the data bits, starts any waiting
 * byte, and raises TC once the line is idle. Each register write ends in update_request, which
 * sets the interrupt line from TXE/TC and their enables. Configuration fields pass through
 * locked(), which keeps their old bits while UE is set.
 */
#include "usart.h"

#include <bit>
#include <cstddef>
#include <cstdio>

#include "mcu.h"
#include "pin_route.h"
#include "stm32f303xc.h"

namespace sim {

namespace {

// Register offsets from the device header's struct, matched against the word-aligned offset
// (offset & ~3).
constexpr uint32_t CR1 = offsetof(USART_TypeDef, CR1);
constexpr uint32_t CR2 = offsetof(USART_TypeDef, CR2);
constexpr uint32_t CR3 = offsetof(USART_TypeDef, CR3);
constexpr uint32_t BRR = offsetof(USART_TypeDef, BRR);
constexpr uint32_t GTPR = offsetof(USART_TypeDef, GTPR);
constexpr uint32_t RTOR = offsetof(USART_TypeDef, RTOR);
constexpr uint32_t ISR = offsetof(USART_TypeDef, ISR);
constexpr uint32_t ICR = offsetof(USART_TypeDef, ICR);
constexpr uint32_t TDR = offsetof(USART_TypeDef, TDR);

// Word length bit 1 (with M as bit 0): 00 8 bits, 01 9 bits, 10 7 bits.
constexpr uint32_t CR1_M1 = 1u << 28;
// Interrupt enables sit at the places of their flags in ISR.
constexpr uint32_t TX_INTERRUPTS = USART_ISR_TXE | USART_ISR_TC;
// What only takes a write while UE = 0.
constexpr uint32_t CR1_LOCKED = USART_CR1_M | CR1_M1 | USART_CR1_PCE | USART_CR1_PS | USART_CR1_OVER8;
constexpr uint32_t CR2_LOCKED = USART_CR2_STOP;
constexpr uint32_t BRR_BITS = 0xFFFFu;

// The board's console connector.
constexpr PinRoute TX{0, 9, 7, "PA9 (USART1 TX)"};

// M1 is tested first, so M1 set gives 7 bits whatever M holds.
uint32_t word_bits(uint32_t cr1)
{
    if ((cr1 & CR1_M1) != 0) {
        return 7;
    }
    return (cr1 & USART_CR1_M) != 0 ? 9 : 8;
}

// Stop bits in half bits: 00 one, 01 half, 10 two, 11 one and a half.
uint32_t stop_half_bits(uint32_t cr2)
{
    // Indexed by the 2-bit STOP field; for example a field of 3 gives 3 half bits, one and a half
    // stop bits.
    static constexpr uint32_t HALF_BITS[4] = {2, 1, 4, 3};
    return HALF_BITS[(cr2 & USART_CR2_STOP) >> USART_CR2_STOP_Pos];
}

} // namespace

Usart::Usart(Mcu& mcu) : mcu_(mcu)
{
    mcu_.clock.add(*this);
}

bool Usart::clock_enabled() const
{
    return mcu_.rcc.apb2_enabled(RCC_APB2ENR_USART1EN);
}

bool Usart::transmitter_on() const
{
    // UE and TE must both be set; either one alone keeps start_next idle.
    return (cr1_ & (USART_CR1_UE | USART_CR1_TE)) == (USART_CR1_UE | USART_CR1_TE);
}

uint64_t Usart::divider() const
{
    // USARTDIV in kernel clock periods per bit (x2 with 8x oversampling,
    // where BRR[2:0] holds USARTDIV[3:1]).
    const bool over8 = (cr1_ & USART_CR1_OVER8) != 0;
    return over8 ? ((brr_ & 0xFFF0u) | ((brr_ & 0x7u) << 1)) : (brr_ & 0xFFFFu);
}

cycles_t Usart::frame_cycles() const
{
    const uint64_t hz = mcu_.rcc.usart1_hz();
    const bool over8 = (cr1_ & USART_CR1_OVER8) != 0;
    // With NEVER, start_next leaves the byte waiting in TDR with TXE still clear.
    if (hz == 0 || divider() == 0) {
        return NEVER;  // no clock or no baud rate: the line stands still
    }
    // The start bit and each word bit count two half bits each. For example, 8 bits and one stop
    // bit give 2*(1+8)+2 = 20 half bits; with a divider of 625 that is 12500 periods of a 2*hz
    // clock, or 6250 kernel clocks.
    const uint64_t half_bits = 2 * (1 + uint64_t{word_bits(cr1_)}) + stop_half_bits(cr2_);
    return periods_to_cycles(half_bits * divider(), (over8 ? 4 : 2) * hz);
}

cycles_t Usart::steady_until(uint32_t offset)
{
    // TXE and TC change when a frame ends (a timed event) or by a write.
    return (offset & ~3u) == ISR ? NEVER : 0;
}

uint32_t Usart::read_isr() const
{
    uint32_t value = 0;
    value |= txe_ ? USART_ISR_TXE : 0u;
    value |= tc_ ? USART_ISR_TC : 0u;
    // TEACK and REACK follow TE and RE at once while UE is set, with no enable delay.
    if ((cr1_ & USART_CR1_UE) != 0) {
        value |= (cr1_ & USART_CR1_TE) != 0 ? USART_ISR_TEACK : 0u;
        value |= (cr1_ & USART_CR1_RE) != 0 ? USART_ISR_REACK : 0u;
    }
    return value;
}

void Usart::update_request()
{
    // TXEIE and TCIE sit at the places of TXE and TC, so ANDing CR1 with ISR leaves only the
    // raised, enabled sources; UE clear holds the line low.
    const bool level = (cr1_ & USART_CR1_UE) != 0 && (cr1_ & read_isr() & TX_INTERRUPTS) != 0;
    mcu_.cpu.set_irq_line(USART1_IRQn, level);
}

void Usart::send_to_line(cycles_t start)
{
    // A problem is reported only when it differs from the last one reported; clearing it after a
    // good frame lets the same problem be reported again later. The frame still ends on schedule
    // and reaches transmitted_.
    const std::string problem = misrouted(mcu_, TX);
    if (!problem.empty()) {
        if (problem != reported_pin_) {
            reported_pin_ = problem;
            mcu_.violations.report("USART1", "pin-function", "a frame went out with " + problem);
        }
        return;
    }
    reported_pin_.clear();
    if (receiver_ == nullptr) {
        return;
    }
    const bool over8 = (cr1_ & USART_CR1_OVER8) != 0;
    const unsigned bits = word_bits(cr1_);
    const bool parity = (cr1_ & USART_CR1_PCE) != 0;
    uint16_t word = static_cast<uint16_t>(shift_ & ((1u << bits) - 1u));
    // Example with 8 bits and PCE: data 0x41 has two ones, so with PS = 0 the parity bit is 0
    // (word 0x41), and with PS = 1 it is 1 (word 0xC1).
    if (parity) {
        // The last bit of the word carries the parity of the data before it.
        const uint16_t data = static_cast<uint16_t>(word & ((1u << (bits - 1)) - 1u));
        const bool odd_ones = (std::popcount(data) & 1) != 0;
        const bool odd = (cr1_ & USART_CR1_PS) != 0;
        word = static_cast<uint16_t>(data | ((odd_ones != odd ? 1u : 0u) << (bits - 1)));
    }
    // Kept fractional so that the receiver times each bit without rounding; OVER8 halves the bit
    // length for the same divider.
    const double bit_cycles = static_cast<double>(divider()) * static_cast<double>(CPU_HZ) /
                              ((over8 ? 2.0 : 1.0) * static_cast<double>(mcu_.rcc.usart1_hz()));
    receiver_->frame(SerialFrame{start, bit_cycles, word, bits, parity, stop_half_bits(cr2_)});
}

void Usart::start_next()
{
    // Called after each TDR write, CR1 write and frame end, so a waiting byte leaves as soon as
    // all three conditions allow.
    if (shifting() || txe_ || !transmitter_on()) {
        return;
    }
    const cycles_t length = frame_cycles();
    if (length == NEVER) {
        return;
    }
    shift_ = tdr_;
    // TXE rises as the byte moves, so one more byte may wait in TDR during the frame.
    txe_ = true;
    frame_end_ = mcu_.clock.now() + length;
    mcu_.clock.schedule(*this, frame_end_);
    send_to_line(mcu_.clock.now());
}

void Usart::write_tdr(uint16_t data)
{
    // A byte written while another waits replaces it, as on the chip.
    tdr_ = data;
    txe_ = false;
    tc_ = false;
    start_next();
}

uint32_t Usart::locked(const char* name, uint32_t old, uint32_t value, uint32_t bits)
{
    // The check uses cr1_ as it was before the write, so a write that clears UE while changing M
    // is still refused, while one that sets UE together with M from UE = 0 goes through.
    if ((cr1_ & USART_CR1_UE) == 0 || ((old ^ value) & bits) == 0) {
        return value;
    }
    char detail[120];
    std::snprintf(detail, sizeof detail, "%s 0x%08X -> 0x%08X while UE = 1: the change of 0x%08X is ignored", name,
                  static_cast<unsigned>(old), static_cast<unsigned>(value), static_cast<unsigned>((old ^ value) & bits));
    mcu_.violations.report("USART1", "config-locked", detail);
    return (value & ~bits) | (old & bits);
}

void Usart::write_cr1(uint32_t value)
{
    const bool was_enabled = (cr1_ & USART_CR1_UE) != 0;
    cr1_ = locked("USART1_CR1", cr1_, value, CR1_LOCKED);
    // The cancelled event means the frame on the line never reaches transmitted_, and a byte
    // waiting in TDR is dropped when TXE is set.
    if (was_enabled && (cr1_ & USART_CR1_UE) == 0) {
        // Disabling drops the frame on the line and resets the flags.
        if (shifting() && receiver_ != nullptr) {
            receiver_->cut(mcu_.clock.now());
        }
        frame_end_ = NEVER;
        mcu_.clock.schedule(*this, NEVER);
        txe_ = true;
        tc_ = true;
        return;
    }
    start_next();
}

void Usart::on_event(cycles_t)
{
    frame_end_ = NEVER;
    // Parity takes one of the word bits: 8 bits with PCE leave 7 data bits (mask 0x7F). A 9-bit
    // word loses its top bit in the char.
    const uint32_t data_bits = word_bits(cr1_) - ((cr1_ & USART_CR1_PCE) != 0 ? 1 : 0);
    transmitted_.push_back(static_cast<char>(shift_ & ((1u << data_bits) - 1u)));
    start_next();
    // TC rises only when no new frame started and TDR is empty.
    if (!shifting() && txe_) {
        tc_ = true;
    }
    update_request();
}

uint32_t Usart::read(uint32_t offset, unsigned size)
{
    uint32_t value = 0;
    switch (offset & ~3u) {
    case CR1:
        value = cr1_;
        break;
    case CR2:
        value = cr2_;
        break;
    case CR3:
        value = cr3_;
        break;
    case BRR:
        value = brr_;
        break;
    case GTPR:
        value = gtpr_;
        break;
    case RTOR:
        value = rtor_;
        break;
    case ISR:
        value = read_isr();
        break;
    default:
        break;  // RQR, ICR and TDR are write only; nothing is received
    }
    return (value & access_lanes(offset, size)) >> (8u * (offset & 3u));
}

void Usart::write(uint32_t offset, uint32_t value, unsigned size)
{
    const uint32_t lanes = access_lanes(offset, size);
    const uint32_t bits = (value << (8u * (offset & 3u))) & lanes;
    // Merges a byte or halfword write with the untouched lanes of the register.
    auto merged = [&](uint32_t reg) { return (reg & ~lanes) | bits; };
    switch (offset & ~3u) {
    case CR1:
        write_cr1(merged(cr1_));
        break;
    case CR2:
        cr2_ = locked("USART1_CR2", cr2_, merged(cr2_), CR2_LOCKED);
        break;
    case CR3:
        cr3_ = merged(cr3_);
        break;
    case BRR:
        // Masked to 16 bits before the lock compares old and new.
        brr_ = locked("USART1_BRR", brr_, merged(brr_) & BRR_BITS, BRR_BITS);
        break;
    case GTPR:
        gtpr_ = merged(gtpr_) & 0xFFFFu;
        break;
    case RTOR:
        rtor_ = merged(rtor_);
        break;
    case ICR:
        // Write-1-to-clear; of the ICR bits only TCCF has an effect.
        if ((bits & USART_ICR_TCCF) != 0) {
            tc_ = false;
        }
        break;
    case TDR:
        write_tdr(static_cast<uint16_t>(bits & USART_TDR_TDR));
        break;
    default:
        break;
    }
    // Runs after every write, ignored offsets included, so the interrupt line always follows the
    // current flags.
    update_request();
}

} // namespace sim
