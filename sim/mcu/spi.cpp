#include "spi.h"

#include <cstddef>

#include "mcu.h"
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

constexpr uint32_t CR2_RESET = 7u << SPI_CR2_DS_Pos;  // 8-bit frames
constexpr uint32_t CRCPR_RESET = 7u;
constexpr uint32_t I2SPR_RESET = 0x10u;
constexpr uint32_t CR1_BITS = 0xFFFFu;
constexpr uint32_t CR2_BITS = 0x7FFFu;
constexpr int FRAME_BITS = 8;
constexpr uint8_t IDLE_LINE = 0xFF;

// FIFO level field value (FRLVL, FTLVL) for a number of bytes.
uint32_t fifo_level(std::size_t bytes)
{
    return bytes >= 3 ? 3u : static_cast<uint32_t>(bytes);
}

uint8_t reverse_bits(uint8_t byte)
{
    uint8_t out = 0;
    for (int bit = 0; bit < 8; ++bit) {
        out = static_cast<uint8_t>((out << 1) | ((byte >> bit) & 1u));
    }
    return out;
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

cycles_t SpiMaster::frame_cycles() const
{
    const uint32_t pclk = mcu_.rcc.pclk2_hz();
    if (pclk == 0) {
        return NEVER;
    }
    const uint32_t divider = 2u << ((cr1_ & SPI_CR1_BR) >> SPI_CR1_BR_Pos);
    return periods_to_cycles(uint64_t{FRAME_BITS} * divider, pclk);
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
        value |= SPI_SR_BSY;
    }
    value |= fifo_level(rx_.size()) << SPI_SR_FRLVL_Pos;
    value |= fifo_level(tx_.size()) << SPI_SR_FTLVL_Pos;
    return value;
}

uint32_t SpiMaster::pop_rx(unsigned size)
{
    uint32_t value = 0;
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
        if (tx_.size() < FIFO_BYTES) {
            tx_.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    }
    start_next();
}

void SpiMaster::start_next()
{
    const bool master_on = (cr1_ & (SPI_CR1_SPE | SPI_CR1_MSTR)) == (SPI_CR1_SPE | SPI_CR1_MSTR);
    if (transmitting() || tx_.empty() || !master_on) {
        return;
    }
    const cycles_t length = frame_cycles();
    if (length == NEVER) {
        return;
    }
    shifting_ = tx_.front();
    tx_.pop_front();
    frame_end_ = mcu_.clock.now() + length;
    mcu_.clock.schedule(*this, frame_end_);
}

void SpiMaster::finish_frame()
{
    const bool lsb_first = (cr1_ & SPI_CR1_LSBFIRST) != 0;
    const uint8_t out = lsb_first ? reverse_bits(shifting_) : shifting_;
    uint8_t in = device_ != nullptr ? device_->exchange(out) : IDLE_LINE;
    if (lsb_first) {
        in = reverse_bits(in);
    }
    ++bytes_;
    if (rx_.size() < FIFO_BYTES) {
        rx_.push_back(in);
    } else {
        ovr_ = true;  // the received byte is lost
        dr_read_after_ovr_ = false;
    }
    frame_end_ = NEVER;
}

void SpiMaster::on_event(cycles_t)
{
    finish_frame();
    start_next();
}

void SpiMaster::write_cr1(uint32_t value)
{
    cr1_ = value & CR1_BITS;
    // A master whose internal slave select is low sees another master on
    // the bus: mode fault, which drops SPE and MSTR.
    const bool master = (cr1_ & SPI_CR1_MSTR) != 0;
    const bool nss_low = (cr1_ & SPI_CR1_SSM) != 0 && (cr1_ & SPI_CR1_SSI) == 0;
    modf_ = master && nss_low;
    if (modf_) {
        cr1_ &= ~(SPI_CR1_SPE | SPI_CR1_MSTR);
    }
    start_next();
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
        dr_read_after_ovr_ = ovr_;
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
        cr2_ = value & CR2_BITS;
        break;
    case SR:
        break;  // only the CRC error flag is writable; CRC is not modelled
    case DR:
        push_tx(value, size);
        break;
    case CRCPR:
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
