// The SX1276 LoRa/FSK transceiver on the board: an SPI slave on SPI1 with
// chip select on PA4, reset line on PA2, and DIO0/DIO1/DIO2 driving PA3,
// PB10 and PB11. It keeps the chip's register file (both pages), its
// modes, the LoRa FIFO and the FSK FIFO, IRQ flags and mask, and sends and
// receives frames through the simulated air.
//
// Modelled:
// - SPI frames as on the chip: chip select low starts a frame, the first
//   byte is the address (bit 7 = write; 0x00 is returned for it), further
//   bytes go to successive addresses, except RegFifo, which stays put and
//   moves the FIFO pointer. The byte returned during a written byte is 0x00.
// - Reset: RESET held low for at least 100 us resets the chip when it is
//   released; the chip then ignores SPI for 5 ms (reads return 0x00,
//   writes are lost), as the datasheet asks drivers to wait. Shorter pulses
//   are ignored. The chip has its own pull-up on RESET, so a released line
//   reads high. At construction the chip is out of reset and ready. A frame
//   started while the chip is held in reset or not yet ready is reported to
//   the board's violations (rule "not-ready").
// - The register map of the datasheet (sx1276_regs.h): an address it does
//   not define is refused (a write is lost, a read gives 0x00) and reported
//   (rule "undefined-address", the address and page in the detail);
//   reserved bits keep their datasheet value whatever is written.
// - The LoRa/FSK switch (RegOpMode bit 7) takes effect only in sleep mode.
// - LoRa: TX of RegPayloadLength bytes from RegFifoTxBaseAddr, TxDone after
//   the air time, then standby; RX single (timeout after RegSymbTimeout
//   symbols unless a frame was caught in the window) and RX continuous;
//   CAD (CadDone after one symbol, CadDetected if a matching frame is on the
//   air). The FIFO is cleared on entering sleep and cannot be accessed
//   in sleep.
// - FSK: TX of the FIFO content (variable length: length byte first),
//   PacketSent after the air time (the chip stays in TX until told
//   otherwise); RX with the length byte and payload in the FIFO and
//   PayloadReady, preamble timeout from RegRxTimeout2. In variable length
//   RegPayloadLength is the longest payload the receiver takes: longer
//   packets are dropped, and so are those that with their length byte
//   overflow the 64-byte FIFO, which the chip fills while the frame comes.
//   Entering sleep or starting a new TX/RX clears the FIFO and the
//   PacketSent, PayloadReady and Timeout flags.
// - A frame the receiver had locked on and then drops (too long, too weak,
//   spoilt): by default the receiver goes back to its search with its
//   time-out running (in LoRa RX single, one already passed ends the
//   window); set_after_drop(Stuck) plays a chip whose restart setting leaves
//   it in RX for good, raising nothing.
// - DIO pins follow their mapped flags (LoRa: unmasked flags).
// - RegRssiWideband gives fresh random bits on every read (from the seed),
//   RegRssiValue the power on the channel now.
// - Time spent per state (sleep, standby, synthesiser, TX, RX) and the power
//   of each transmission, for the energy figures.
// - A log of every reception opened (RX single, RX continuous) with the
//   settings the registers held when it opened, for checks of receive
//   windows against the air.
//
// Not modelled: frequency hopping, the sequencer, FSK fixed-length RX
// beyond the FIFO, AFC, the temperature sensor, image calibration, the
// low-frequency port, the 0x3B companion of IQ inversion (bit 6 of
// RegInvertIQ alone inverts reception, bit 0 cleared inverts transmission),
// header or CRC errors (a corrupted frame is just not received).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "air.h"
#include "clock.h"
#include "mcu.h"
#include "spi.h"
#include "sx1276_regs.h"

namespace sim {

class Sx1276 : public SpiDevice, public TimedSource, public AirListener {
public:
    // Board wiring.
    static constexpr int PIN_NSS = 4;     // PA4
    static constexpr int PIN_RESET = 2;   // PA2
    static constexpr int PIN_DIO0 = 3;    // PA3
    static constexpr int PIN_DIO1 = 10;   // PB10
    static constexpr int PIN_DIO2 = 11;   // PB11
    static constexpr cycles_t RESET_PULSE = us_to_cycles(100);
    static constexpr cycles_t READY_AFTER_RESET = ms_to_cycles(5);

    // States counted for the energy figures.
    enum class State { Sleep, Standby, Synth, Tx, Rx, Count };

    struct TxRecord {
        cycles_t start;
        cycles_t end;
        double power_dbm;
    };

    // One reception, from entering RX single or RX continuous to leaving it
    // (timeout, frame delivered in RX single, mode change or reset); `end`
    // is NEVER while the chip still listens. Settings as the registers held
    // them when RX was entered; the LoRa fields (sf, bw_hz, iq_inverted,
    // timeout_symbols) are 0/false for the FSK modem. In RX continuous
    // `received` means at least one frame was delivered.
    struct RxRecord {
        cycles_t start;
        cycles_t end;
        uint32_t freq_hz;
        bool lora;
        int sf;
        int bw_hz;
        bool iq_inverted;
        bool single;
        int timeout_symbols;
        bool received;
    };

    Sx1276(Mcu& mcu, Air& air, uint64_t seed);
    ~Sx1276() override;
    Sx1276(const Sx1276&) = delete;
    Sx1276& operator=(const Sx1276&) = delete;

    // SpiDevice
    uint8_t exchange(uint8_t out) override;
    // Datasheet: SPI mode 0, MSB first, SCK at most 10 MHz.
    SpiFormat format() const override { return {0, false, 10'000'000}; }
    // TimedSource: RX timeouts, CAD.
    void on_event(cycles_t now) override;
    // AirListener
    void frame_started(const Transmission& frame) override;
    void frame_ended(const Transmission& frame) override;

    // Inspection for tests and the simulator (no side effects).
    int node() const { return node_; }
    bool lora() const { return (common_[sx1276::REG_OP_MODE] & sx1276::OPMODE_LORA) != 0; }
    sx1276::Mode mode() const;
    // Register as the chip shows it now (the page RegOpMode selects).
    uint8_t peek(uint8_t addr) const;
    uint8_t lora_fifo(uint8_t index) const { return fifo_[index]; }
    bool ready() const;
    // When the current mode was entered.
    cycles_t mode_entered() const { return state_since_; }
    // Time spent in each state so far, the current one up to now.
    cycles_t time_in(State state) const;
    const std::vector<TxRecord>& transmissions() const { return tx_records_; }
    const std::vector<RxRecord>& receptions() const { return rx_records_; }
    // Told the state now and each change of state from then on, with the
    // output power when the new state is TX: the power profile's record of
    // the radio. An empty function: nobody watches.
    using StateWatch = std::function<void(State state, cycles_t at, double tx_dbm)>;
    void watch_state(StateWatch watch);
    // SPI bytes the chip ignored because it was in or just out of reset.
    uint64_t ignored_bytes() const { return ignored_bytes_; }
    // Air time of a LoRa frame of `length` bytes with the current settings.
    cycles_t lora_air_time(std::size_t length) const;

    // What RegVersion reads from now on, through resets too: a chip of
    // another revision, or none that answers, for the driver's start-up check.
    void set_version(uint8_t version);

    // Test only, for hostile chip states at the driver's interrupt path: sets
    // a register to what the chip shows, without the SPI side's rules
    // (read-only registers, write-1-to-clear flags) or a write's side
    // effects, and updates the DIO pins. A page register goes to the page
    // RegOpMode selects now; FSK RegIrqFlags1/2 set the flags the model keeps
    // (Timeout; FifoOverrun, PacketSent, PayloadReady), the others of them
    // follow the mode and the FIFO. RegOpMode and RegFifo are refused: the
    // mode changes only through SPI, the FIFOs through poke_fifo.
    void poke(uint8_t addr, uint8_t value);
    // What the receiver does after it drops a frame it had locked on (see
    // above).
    enum class AfterDrop { Search, Stuck };
    void set_after_drop(AfterDrop after) { after_drop_ = after; }
    // Test only: a spurious pulse on line DIO0..DIO2, as crosstalk or a
    // bouncing line makes it: the line leaves its level and comes back at
    // once, which the board sees as a rising edge whatever the level was.
    // No flag of the chip changes.
    void pulse_dio(int dio);

    // Test only: the FIFO of the current modem holds `data`: the LoRa FIFO
    // from index 0 on (at most 256 bytes, the rest kept), the FSK FIFO exactly
    // (at most 64 bytes).
    void poke_fifo(const std::vector<uint8_t>& data);

private:
    // Unready: selected while the chip cannot answer, not yet reported.
    enum class Frame { Deselected, Address, Data, Unready, Ignored };

    // Registers and framing (sx1276.cpp).
    bool on_lora_page(uint8_t addr) const;
    uint8_t& reg(uint8_t addr);
    bool defined(uint8_t addr) const;
    uint8_t with_reserved_bits(uint8_t addr, uint8_t value) const;
    void report(const char* rule, std::string detail);
    void report_not_ready(uint8_t out);
    void report_undefined(uint8_t out);
    uint8_t read_register(uint8_t addr);
    void write_register(uint8_t addr, uint8_t value);
    uint8_t compose(uint8_t addr) const;
    void write_op_mode(uint8_t value);
    void on_nss(bool level);
    void on_reset_line(bool level);
    void reset();
    void drive_dio(int dio, bool level);
    void update_dio();
    bool dio_level(int dio) const;
    void account();

    // Modem (sx1276_modem.cpp).
    void change_mode(uint8_t old_mode);
    void enter_mode(uint8_t new_mode);
    void leave_mode(uint8_t old_mode);
    void start_tx();
    Transmission lora_settings() const;
    Transmission fsk_settings() const;
    uint32_t frequency_hz() const;
    double output_power_dbm() const;
    unsigned symbol_timeout() const;
    void start_rx();
    void arm_fsk_timeout(cycles_t now);
    void restart_fsk_search();
    void open_rx_record();
    void close_rx_record();
    bool matches(const Transmission& frame) const;
    bool readable(const Transmission& frame) const;
    void try_lock(const Transmission& frame);
    void dropped(const Transmission& frame);
    void deliver_lora(const Transmission& frame);
    void deliver_fsk(const Transmission& frame);
    void lora_flag(uint8_t flags);
    void to_standby();
    void rx_window_over();
    void cad_done();
    double channel_rssi_dbm() const;
    int preamble_lock_units() const;

    Mcu& mcu_;
    Air& air_;
    int node_;
    std::mt19937_64 rng_;
    uint8_t version_ = sx1276::VERSION;

    std::array<uint8_t, 128> common_{};
    std::array<uint8_t, 128> lora_{};
    std::array<uint8_t, 128> fsk_{};
    std::array<uint8_t, 256> fifo_{};    // LoRa FIFO
    std::deque<uint8_t> fsk_fifo_;
    bool fsk_timeout_ = false;
    bool fsk_packet_sent_ = false;
    bool fsk_payload_ready_ = false;
    bool fsk_overrun_ = false;

    Frame frame_ = Frame::Deselected;
    uint8_t addr_ = 0;
    bool write_ = false;
    cycles_t reset_low_since_ = NEVER;
    cycles_t ready_at_ = 0;
    uint64_t ignored_bytes_ = 0;

    // Operation in progress.
    uint64_t tx_id_ = 0;              // our frame on the air, 0 if none
    uint64_t locked_id_ = 0;          // frame being received, 0 if none
    cycles_t listening_since_ = 0;
    bool window_over_ = false;        // RX single: the timeout passed while locked
    AfterDrop after_drop_ = AfterDrop::Search;
    bool stuck_ = false;              // dropped a frame and stays in RX for good
    uint8_t rx_write_ = 0;            // LoRa RX continuous: next FIFO address
    enum class Timer { None, RxTimeout, Cad, FskTimeout } timer_ = Timer::None;

    std::array<bool, 3> dio_{};
    State state_ = State::Standby;
    cycles_t state_since_ = 0;
    std::array<cycles_t, static_cast<std::size_t>(State::Count)> state_time_{};
    std::vector<TxRecord> tx_records_;
    std::vector<RxRecord> rx_records_;
    StateWatch state_watch_;
    bool rx_record_open_ = false;     // the last RxRecord is still running
    // Its watch on NSS and RESET, taken off when the chip goes away.
    int pin_listener_ = -1;
};

} // namespace sim
