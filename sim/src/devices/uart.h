// A 16550A UART with 32-bit registers spaced four bytes apart.  The
// transmitter keeps the line rate that the divisor latch and the frame
// format set: a written byte waits in the holding register (or the 16-byte
// FIFO) until the shift register is free, and the holding register empties
// (THRE, and its interrupt) only as the bytes go out.  The host sees each
// byte when it is written.  Reception is fed from a host-side queue that the
// far end sends at the line rate only while the port asserts RTS and
// listens (received-data interrupt enabled, out of loop-back), and only
// while the receive FIFO has room, so the host never overruns it.  The interrupt line is the
// inverse of IIR bit 0.
#pragma once

#include "../device.h"

#include <cstdint>
#include <deque>
#include <string_view>

namespace qsim::dev {

// Where a UART's transmitted bytes go when it is not in loop-back.
class SerialSink {
public:
    virtual ~SerialSink() = default;
    virtual void put(uint8_t byte) = 0;
};

class Uart16550 final : public Device {
public:
    static constexpr uint32_t kSize = 0x40;  // the window the kernel maps
    static constexpr uint64_t kInputClock = 81'000'000;
    static constexpr size_t kFifoDepth = 16;

    // Register indices (offset / 4).
    enum Reg : uint32_t { RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, IIR = 2, FCR = 2,
                          LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7 };

    // tx may be null: transmitted bytes are then dropped.
    Uart16550(const char* name, int irq, const Clock& clock, IrqSink& irqs, SerialSink* tx);

    const char* name() const override { return name_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    Cycle next_event() const override;
    void advance(Cycle now) override { sync(now); }
    Cycle read_changes_at(uint32_t offset) const override;

    // Host side of the line.  Bytes wait until the receiver listens: the
    // port is out of loop-back and its received-data interrupt is enabled.
    // Input typed before the driver opens the port is therefore kept, not
    // thrown away by the driver's FIFO resets.
    void push_input(std::string_view bytes);
    size_t queued_input() const { return host_.size(); }
    // Nothing typed waits for the guest: the host's queue and the FIFO are empty.
    bool input_drained() const { return host_.empty() && rx_.empty(); }
    bool irq_line() const { return line_; }

    // One character time (start, data, parity and stop bits) at the
    // programmed divisor and frame format, and the receive time-out of four.
    Cycle char_time() const { return frame_cycles(1); }
    Cycle char_timeout() const { return frame_cycles(4); }

    // A transmit buffer of this many bytes whatever the FIFO setting, as
    // parts with a large transmit memory have (0: the 16550A's own).
    void set_tx_buffer(size_t bytes) { tx_buffer_ = bytes; }

    // The state the boot firmware leaves its console port in.
    void firmware_setup(uint16_t divisor, uint8_t lcr);

private:
    uint8_t read_reg(uint32_t reg, Cycle now);
    void write_reg(uint32_t reg, uint8_t value, Cycle now);
    void receive(uint8_t byte, Cycle now);
    void refill(Cycle now);
    bool receiver_open() const;
    size_t rx_depth() const { return fifo_ ? kFifoDepth : 1; }
    bool timed_out(Cycle now) const;
    Cycle frame_cycles(unsigned chars) const;
    void transmit(uint8_t byte, Cycle now);
    size_t tx_depth() const { return tx_buffer_ ? tx_buffer_ : fifo_ ? kFifoDepth : 1; }
    void drain_tx(Cycle now);
    bool tx_holding_empty() const { return tx_starts_.empty(); }
    uint8_t interrupt_id(Cycle now) const;
    uint8_t modem_status() const;
    void sync(Cycle now);

    const char* name_;
    int irq_;
    const Clock& clock_;
    IrqSink& irqs_;
    SerialSink* tx_;

    uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, dll_ = 0, dlm_ = 0;
    bool fifo_ = false;
    size_t tx_buffer_ = 0;
    size_t trigger_ = 1;
    bool overrun_ = false;
    bool thre_pending_ = false;
    uint8_t msr_delta_ = 0;
    uint8_t last_rx_ = 0;
    std::deque<uint8_t> rx_;
    std::deque<uint8_t> host_;
    bool rx_flowing_ = false;  // the far end is sending host_'s bytes
    Cycle rx_next_at_ = 0;     // when the next of them has come in
    Cycle rx_activity_ = 0;  // last byte received or read
    // Transmitter: when each byte still in the holding register or FIFO
    // moves into the shift register, and when the shift register empties.
    std::deque<Cycle> tx_starts_;
    Cycle tx_idle_at_ = 0;
    bool timeout_seen_ = false;
    bool line_ = false;
};

}  // namespace qsim::dev
