// A 16550A UART with 32-bit registers spaced four bytes apart.  Transmission
// is instantaneous; reception is fed from a host-side queue that moves into
// the 16-byte receive FIFO only while it has room, so the host never overruns
// it.  The interrupt line is the inverse of IIR bit 0.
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

    // Host side of the line.  Bytes wait until the receiver listens: the
    // port is out of loop-back and its received-data interrupt is enabled.
    // Input typed before the driver opens the port is therefore kept, not
    // thrown away by the driver's FIFO resets.
    void push_input(std::string_view bytes);
    size_t queued_input() const { return host_.size(); }
    bool irq_line() const { return line_; }

    // Four character times at the programmed divisor and frame format.
    Cycle char_timeout() const;

private:
    uint8_t read_reg(uint32_t reg, Cycle now);
    void write_reg(uint32_t reg, uint8_t value, Cycle now);
    void receive(uint8_t byte, Cycle now);
    void refill(Cycle now);
    bool receiver_open() const;
    size_t rx_depth() const { return fifo_ ? kFifoDepth : 1; }
    bool timed_out(Cycle now) const;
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
    size_t trigger_ = 1;
    bool overrun_ = false;
    bool thre_pending_ = false;
    uint8_t msr_delta_ = 0;
    uint8_t last_rx_ = 0;
    std::deque<uint8_t> rx_;
    std::deque<uint8_t> host_;
    Cycle rx_activity_ = 0;  // last byte received or read
    bool timeout_seen_ = false;
    bool line_ = false;
};

}  // namespace qsim::dev
