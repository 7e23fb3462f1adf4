/*
 * Implements SPI1 as a master driven by register accesses and the simulated clock. A DR write
 * queues bytes through push_tx; start_next moves one frame into shifting_ and schedules its end,
 * and on_event finishes it by exchanging it on the wires, pushing the reply into the RX FIFO, then
 * starting the next frame. exchange_on_wires checks the pin routing, then either hands whole bytes
 * straight to the attached device or runs the bit-serial path, whose partial-byte state carries
 * across frames. CR1 and CR2 writes recheck mode fault and the format lock, and SR is computed
 * from FIFO sizes on each read.
 */
#include "spi.h"

#include <cstddef>
#include <cstdio>

#include "mcu.h"
#include "pin_route.h"
#include "stm32f303xc.h"

namespace sim {

namespace {

constexpr uint32_t CR1 = offsetof(SPI_TypeDef, CR1);
constexpr uint32_t CR2 = offsetof(SPI_TypeDef, CR2);
constexpr uint32_t SR = offsetof(SPI_TypeDef, SR);
constexpr uint32_t DR = offsetof(SPI_TypeDef, DR);
constexpr uint32_t CRCPR = offsetof(SPI_TypeDef, CRCPR);
constexpr uint32_t I2SCFGR = offsetof(SPI_TypeDef, I2SCFGR);
constexpr uint32_t I2SPR = offsetof(SPI_TypeDef, I2SPR);

constexpr uint32_t DS_8BIT = 7u;
constexpr uint32_t DS_SMALLEST = 3u;  // 4-bit frames; smaller codes are "not used"
// DS code 7 means 8-bit frames, since frame_bits is DS + 1.
constexpr uint32_t CR2_RESET = DS_8BIT << SPI_CR2_DS_Pos;
constexpr uint32_t CRCPR_RESET = 7u;
constexpr uint32_t I2SPR_RESET = 0x10u;
// Masks of the register bits this model keeps; writes drop the rest.
constexpr uint32_t CR1_BITS = 0xFFFFu;
constexpr uint32_t CR2_BITS = 0x7FFFu;
// The device side always exchanges 8-bit bytes, whatever DS the master uses.
constexpr unsigned DEVICE_FRAME_BITS = 8;

// What shapes the frames on the wires; fixed while SPE is set.
constexpr uint32_t CR1_FORMAT = SPI_CR1_CPOL | SPI_CR1_CPHA | SPI_CR1_BR | SPI_CR1_LSBFIRST;

// The board's wiring to the radio.
constexpr PinRoute SCK{0, 5, 5, "PA5 (SPI1 SCK)"};
constexpr PinRoute MISO{0, 6, 5, "PA6 (SPI1 MISO)"};
constexpr PinRoute MOSI{0, 7, 5, "PA7 (SPI1 MOSI)"};

// FIFO level field value (FRLVL, FTLVL) for a number of bytes.
uint32_t fifo_level(std::size_t bytes)
{
    // The level field saturates: 0, 1 and 2 bytes map to themselves, and 3 or 4 bytes (full) both
    // give 3.
    return bytes >= 3 ? 3u : static_cast<uint32_t>(bytes);
}

uint8_t reverse_bits(uint8_t byte)
{
    uint8_t out = 0;
    for (int bit = 0; bit < 8; ++bit) {
        // Input bit 0 ends up in bit 7; for example 0x01 becomes 0x80 and 0xC0 becomes 0x03.
        out = static_cast<uint8_t>((out << 1) | ((byte >> bit) & 1u));
    }
    return out;
}

uint16_t low_bits(unsigned n)
{
    // Mask of the low n bits, n from 4 to 16; n = 8 gives 0xFF.
    return static_cast<uint16_t>((1u << n) - 1u);
}

// Bit `i` of a frame of `n` bits in the order it goes on the wire.
bool wire_bit(uint16_t frame, unsigned n, unsigned i, bool lsb_first)
{
    // MSB first, bit 0 on the wire is bit n - 1; for an 8-bit frame, wire bit 0 is frame bit 7.
    return ((frame >> (lsb_first ? i : n - 1 - i)) & 1u) != 0;
}

std::string format_text(int mode, unsigned bits, bool lsb_first)
{
    char text[64];
    std::snprintf(text, sizeof text, "mode %d, %u-bit frames, %s first", mode, bits, lsb_first ? "LSB" : "MSB");
    return text;
}

} // namespace

SpiMaster::SpiMaster(Mcu& mcu) : mcu_(mcu), cr2_(CR2_RESET), crcpr_(CRCPR_RESET), i2spr_(I2SPR_RESET)
{
    mcu_.clock.add(*this);
}

bool SpiMaster::clock_enabled() const
{
    return mcu_.rcc.apb2_enabled(RCC_APB2ENR_SPI1EN);
}

unsigned SpiMaster::frame_bits() const
{
    return ((cr2_ & SPI_CR2_DS) >> SPI_CR2_DS_Pos) + 1u;
}

uint32_t SpiMaster::sck_hz() const
{
    // BR selects a power-of-two divider: BR 0 divides by 2, BR 7 by 256.
    const uint32_t divider = 2u << ((cr1_ & SPI_CR1_BR) >> SPI_CR1_BR_Pos);
    return mcu_.rcc.pclk2_hz() / divider;
}

cycles_t SpiMaster::frame_cycles() const
{
    const uint32_t pclk = mcu_.rcc.pclk2_hz();
    if (pclk == 0) {
        // With PCLK2 stopped no frame can end, so start_next leaves the FIFO untouched.
        return NEVER;
    }
    const uint32_t divider = 2u << ((cr1_ & SPI_CR1_BR) >> SPI_CR1_BR_Pos);
    // For example, 8-bit frames with BR 3 take 8 × 16 = 128 PCLK2 periods, converted to CPU
    // cycles.
    return periods_to_cycles(uint64_t{frame_bits()} * divider, pclk);
}

cycles_t SpiMaster::steady_until(uint32_t offset)
{
    // The FIFO levels change when a frame ends (a timed event) or by an
    // access to DR; the overrun flag's clearing read is the first of two.
    return (offset & ~3u) == SR ? NEVER : 0;
}

uint32_t SpiMaster::read_sr() const
{
    uint32_t value = 0;
    // RXNE at one byte with FRXTH, else at two (a 16-bit read's worth).
    const std::size_t threshold = (cr2_ & SPI_CR2_FRXTH) != 0 ? 1 : 2;
    if (rx_.size() >= threshold) {
        value |= SPI_SR_RXNE;
    }
    // TXE while the TX FIFO is at most half full.
    if (tx_.size() <= FIFO_BYTES / 2) {
        value |= SPI_SR_TXE;
    }
    if (modf_) {
        value |= SPI_SR_MODF;
    }
    if (ovr_) {
        value |= SPI_SR_OVR;
    }
    if (transmitting() || !tx_.empty()) {
        // BSY stays set while queued bytes remain, not only while a frame is shifting.
        value |= SPI_SR_BSY;
    }
    value |= fifo_level(rx_.size()) << SPI_SR_FRLVL_Pos;
    value |= fifo_level(tx_.size()) << SPI_SR_FTLVL_Pos;
    return value;
}

uint32_t SpiMaster::pop_rx(unsigned size)
{
    uint32_t value = 0;
    // A byte access takes one FIFO byte and any wider access takes two, low byte first; for
    // example, RX bytes 0x12 then 0x34 read as 0x3412, and an empty FIFO contributes zeros.
    const unsigned count = size >= 2 ? 2 : 1;
    for (unsigned i = 0; i < count && !rx_.empty(); ++i) {
        value |= uint32_t{rx_.front()} << (8 * i);
        rx_.pop_front();
    }
    return value;
}

void SpiMaster::push_tx(uint32_t value, unsigned size)
{
    const unsigned count = size >= 2 ? 2 : 1;
    for (unsigned i = 0; i < count; ++i) {
        // Bytes that do not fit into the 4-byte FIFO are dropped without any flag.
        if (tx_.size() < FIFO_BYTES) {
            tx_.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    }
    // An idle, enabled master starts the frame at once, so BSY reads set right after the write.
    start_next();
}

void SpiMaster::start_next()
{
    // Both SPE and MSTR must be set; a mode fault clears both and so halts sending.
    const bool master_on = (cr1_ & (SPI_CR1_SPE | SPI_CR1_MSTR)) == (SPI_CR1_SPE | SPI_CR1_MSTR);
    if (transmitting() || tx_.empty() || !master_on) {
        return;
    }
    const cycles_t length = frame_cycles();
    if (length == NEVER) {
        return;
    }
    // A frame longer than 8 bits takes its two bytes, low byte first.
    shifting_bytes_ = frame_bits() > 8 && tx_.size() >= 2 ? 2 : 1;
    shifting_ = 0;
    // Two bytes pack low byte first: 0x34 then 0x12 give shifting_ 0x1234.
    for (unsigned i = 0; i < shifting_bytes_; ++i) {
        shifting_ = static_cast<uint16_t>(shifting_ | (tx_.front() << (8 * i)));
        tx_.pop_front();
    }
    // From here transmitting() is true until finish_frame sets frame_end_ back to NEVER.
    frame_end_ = mcu_.clock.now() + length;
    mcu_.clock.schedule(*this, frame_end_);
}

void SpiMaster::finish_frame()
{
    // Only the frame's DS + 1 bits go out; a 4-bit frame sends the low nibble of shifting_.
    const uint16_t in = exchange_on_wires(static_cast<uint16_t>(shifting_ & low_bits(frame_bits())));
    // Counts one per frame, even when the frame carried two bytes.
    ++bytes_;
    for (unsigned i = 0; i < shifting_bytes_; ++i) {
        if (rx_.size() < FIFO_BYTES) {
            rx_.push_back(static_cast<uint8_t>(in >> (8 * i)));
        } else {
            ovr_ = true;  // the received data is lost
            // A fresh overrun restarts the clearing sequence: DR must be read again before SR
            // clears OVR.
            dr_read_after_ovr_ = false;
        }
    }
    // Ending the frame before on_event calls start_next lets start_next see the master idle.
    frame_end_ = NEVER;
}

int SpiMaster::mode() const
{
    // CPOL set with CPHA clear gives mode 2.
    return ((cr1_ & SPI_CR1_CPOL) != 0 ? 2 : 0) | ((cr1_ & SPI_CR1_CPHA) != 0 ? 1 : 0);
}

void SpiMaster::check_pins(bool all_carry)
{
    if (all_carry) {
        // Clearing the record makes a later misrouting be reported again even if it matches an
        // earlier one.
        reported_pins_.clear();
        return;
    }
    std::string problems;
    for (const PinRoute& route : {SCK, MISO, MOSI}) {
        const std::string problem = misrouted(mcu_, route);
        if (!problem.empty()) {
            problems += (problems.empty() ? "" : "; ") + problem;
        }
    }
    // Reports only when the list of problems changes, so the same misrouting on every frame is
    // reported once.
    if (problems != reported_pins_) {
        reported_pins_ = problems;
        mcu_.violations.report("SPI1", "pin-function", "a frame went out with " + problems);
    }
}

bool SpiMaster::format_fits(const SpiFormat& device) const
{
    // Frames of any length other than 8 bits never fit, since the device exchanges bytes.
    return mode() == device.mode && ((cr1_ & SPI_CR1_LSBFIRST) != 0) == device.lsb_first &&
           frame_bits() == DEVICE_FRAME_BITS && sck_hz() <= device.max_sck_hz;
}

void SpiMaster::report_format(const SpiFormat& device)
{
    char speeds[80];
    std::snprintf(speeds, sizeof speeds, "SCK %g MHz; the device takes ", sck_hz() / 1e6);
    char limit[48];
    std::snprintf(limit, sizeof limit, ", SCK at most %g MHz", device.max_sck_hz / 1e6);
    const std::string text = "SPI1_CR1/CR2 send " + format_text(mode(), frame_bits(), (cr1_ & SPI_CR1_LSBFIRST) != 0) +
                             ", " + speeds + format_text(device.mode, DEVICE_FRAME_BITS, device.lsb_first) + limit;
    if (text != reported_format_) {
        reported_format_ = text;
        mcu_.violations.report("SPI1", "spi-format", text);
    }
}

uint16_t SpiMaster::exchange_on_wires(uint16_t out)
{
    // All ones of the frame length: the idle line level, 0xFF for 8-bit frames.
    const uint16_t idle = low_bits(frame_bits());
    const bool sck = carries(mcu_, SCK);
    const bool miso = carries(mcu_, MISO);
    const bool mosi = carries(mcu_, MOSI);
    check_pins(sck && miso && mosi);
    // Without a device or a routed SCK nothing reaches the device, and the master reads the idle
    // line.
    if (device_ == nullptr || !sck) {
        return idle;
    }
    if (!mosi) {
        // The device reads whatever level the pad holds.
        out = mcu_.port(MOSI.port)->level(MOSI.pin) ? idle : 0u;
    }
    const SpiFormat device = device_->format();
    uint16_t in = 0;
    // Whole bytes bypass the bit stream only when no partial byte or queued answer bits remain, so
    // a stream left by earlier mismatched frames drains first.
    if (format_fits(device) && device_count_ == 0 && miso_bits_.empty()) {
        in = device_->exchange(static_cast<uint8_t>(out));
        // Keeps the frame's last wire bit so a following late-sampling frame shifts it in first.
        mosi_line_ = wire_bit(out, DEVICE_FRAME_BITS, DEVICE_FRAME_BITS - 1, device.lsb_first);
    } else {
        if (!format_fits(device)) {
            report_format(device);
        }
        // Only a mode mismatch or too fast a clock shift bits by one; bit order and length
        // mismatches go bit by bit without the shift.
        const bool late = mode() != device.mode || sck_hz() > device.max_sck_hz;
        in = exchange_bitwise(out, device, late);
    }
    // MISO not routed: the reply is lost and the idle line is read.
    return miso ? static_cast<uint16_t>(in & idle) : idle;
}

uint16_t SpiMaster::exchange_bitwise(uint16_t out, const SpiFormat& device, bool late)
{
    const unsigned bits = frame_bits();
    const bool lsb_first = (cr1_ & SPI_CR1_LSBFIRST) != 0;
    uint16_t in = 0;
    for (unsigned i = 0; i < bits; ++i) {
        const bool sent = wire_bit(out, bits, i, lsb_first);
        // Sampling one edge off, the device takes the bit before.
        const bool seen = late ? mosi_line_ : sent;
        mosi_line_ = sent;
        // Bits gather in wire order, so the first one received ends up in bit 7.
        device_bits_ = static_cast<uint8_t>((device_bits_ << 1) | (seen ? 1u : 0u));
        if (++device_count_ == DEVICE_FRAME_BITS) {
            const uint8_t byte = device.lsb_first ? reverse_bits(device_bits_) : device_bits_;
            const uint8_t answer = device_->exchange(byte);
            for (unsigned b = 0; b < DEVICE_FRAME_BITS; ++b) {
                // The answer is queued in the device's wire order as soon as its eighth bit
                // arrives, so its first bit is read in that same bit time.
                miso_bits_.push_back(wire_bit(answer, DEVICE_FRAME_BITS, b, device.lsb_first));
            }
            device_count_ = 0;
            device_bits_ = 0;
        }
        // Until the device has an answer clocked out, MISO idles high.
        bool got = true;
        if (!miso_bits_.empty()) {
            got = miso_bits_.front();
            miso_bits_.pop_front();
        }
        if (got) {
            in = static_cast<uint16_t>(in | (1u << (lsb_first ? i : bits - 1 - i)));
        }
    }
    return in;
}

void SpiMaster::restart_bit_stream()
{
    // Drops any partial byte and unread answer bits; check_lock calls this whenever the frame
    // format changes.
    device_bits_ = 0;
    device_count_ = 0;
    miso_bits_.clear();
}

void SpiMaster::on_event(cycles_t)
{
    // The frame must end before start_next, which does nothing while a frame is in flight.
    finish_frame();
    start_next();
}

void SpiMaster::check_lock(uint32_t old_cr1, uint32_t old_cr2)
{
    // Only the fields that shape frames count; toggling SPE or MSTR alone keeps the bit stream.
    const bool format_changed =
        ((old_cr1 ^ cr1_) & CR1_FORMAT) != 0 || ((old_cr2 ^ cr2_) & SPI_CR2_DS) != 0;
    if (!format_changed) {
        return;
    }
    restart_bit_stream();
    // A format change with SPE clear is allowed and not reported, but it still restarts the bit
    // stream.
    if ((old_cr1 & SPI_CR1_SPE) == 0) {
        return;
    }
    char detail[120];
    std::snprintf(detail, sizeof detail,
                  "SPI1_CR1 0x%04X -> 0x%04X, SPI1_CR2 0x%04X -> 0x%04X: CPOL, CPHA, BR, LSBFIRST or DS changed "
                  "while SPE is set",
                  static_cast<unsigned>(old_cr1), static_cast<unsigned>(cr1_), static_cast<unsigned>(old_cr2),
                  static_cast<unsigned>(cr2_));
    mcu_.violations.report("SPI1", "config-locked", detail);
}

void SpiMaster::write_cr1(uint32_t value)
{
    const uint32_t old = cr1_;
    cr1_ = value & CR1_BITS;
    // A master whose internal slave select is low sees another master on
    // the bus: mode fault, which drops SPE and MSTR.
    const bool master = (cr1_ & SPI_CR1_MSTR) != 0;
    // Internal slave select reads low when SSM is set and SSI is clear; writing MSTR | SSM without
    // SSI faults at once.
    const bool nss_low = (cr1_ & SPI_CR1_SSM) != 0 && (cr1_ & SPI_CR1_SSI) == 0;
    // Recomputed on every CR1 write, so a write without the fault clears MODF.
    modf_ = master && nss_low;
    if (modf_) {
        cr1_ &= ~(SPI_CR1_SPE | SPI_CR1_MSTR);
    }
    check_lock(old, cr2_);
    // Setting SPE with bytes already queued starts the first frame here.
    start_next();
}

void SpiMaster::write_cr2(uint32_t value)
{
    const uint32_t old = cr2_;
    cr2_ = value & CR2_BITS;
    // A data size code below 4 bits is not used: the chip takes 8 bits.
    if (((cr2_ & SPI_CR2_DS) >> SPI_CR2_DS_Pos) < DS_SMALLEST) {
        cr2_ = (cr2_ & ~SPI_CR2_DS) | (DS_8BIT << SPI_CR2_DS_Pos);
    }
    // CR1 is unchanged by this write, so its current value is the old one.
    check_lock(cr1_, old);
}

uint32_t SpiMaster::read(uint32_t offset, unsigned size)
{
    uint32_t value = 0;
    switch (offset & ~3u) {
    case CR1:
        value = cr1_;
        break;
    case CR2:
        value = cr2_;
        break;
    case SR:
        value = read_sr();
        // Overrun clears by reading DR, then SR.
        if (ovr_ && dr_read_after_ovr_) {
            ovr_ = false;
        }
        break;
    case DR:
        // Remembers whether this DR read came during an overrun; the next SR read then clears OVR.
        dr_read_after_ovr_ = ovr_;
        // Returns directly, skipping the lane shift below: the access size alone decides how many
        // FIFO bytes are popped.
        return pop_rx(size);
    case CRCPR:
        value = crcpr_;
        break;
    case I2SCFGR:
        value = i2scfgr_;
        break;
    case I2SPR:
        value = i2spr_;
        break;
    default:
        break;  // CRC results: not computed
    }
    if (size < 4) {
        // A narrow access returns its bytes of the word; offset 2 with size 2 gives bits 16..31.
        value = (value >> (8u * (offset & 3u))) & ((1u << (8u * size)) - 1u);
    }
    return value;
}

void SpiMaster::write(uint32_t offset, uint32_t value, unsigned size)
{
    switch (offset & ~3u) {
    case CR1:
        write_cr1(value);
        break;
    case CR2:
        write_cr2(value);
        break;
    case SR:
        break;  // only the CRC error flag is writable; CRC is not modelled
    case DR:
        // Any access size reaches the FIFO; push_tx takes one or two bytes depending on the size.
        push_tx(value, size);
        break;
    case CRCPR:
        // These are 16-bit registers; the upper half is dropped.
        crcpr_ = value & 0xFFFFu;
        break;
    case I2SCFGR:
        i2scfgr_ = value & 0xFFFFu;
        break;
    case I2SPR:
        i2spr_ = value & 0xFFFFu;
        break;
    default:
        break;
    }
}

} // namespace sim
