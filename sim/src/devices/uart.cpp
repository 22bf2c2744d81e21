#include "uart.h"

#include "regs.h"

#include <algorithm>

namespace qsim::dev {

namespace {

constexpr uint8_t kIerRx = 0x01, kIerThre = 0x02, kIerLine = 0x04, kIerModem = 0x08;
constexpr uint8_t kLcrDlab = 0x80;
constexpr uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut1 = 0x04, kMcrOut2 = 0x08,
                  kMcrLoop = 0x10;
constexpr uint8_t kLsrDr = 0x01, kLsrOe = 0x02, kLsrThre = 0x20, kLsrTemt = 0x40;
constexpr uint8_t kMsrCts = 0x10, kMsrDsr = 0x20, kMsrRi = 0x40, kMsrDcd = 0x80;
constexpr uint8_t kIirNone = 0x01, kIirLine = 0x06, kIirRx = 0x04, kIirTimeout = 0x0C,
                  kIirThre = 0x02, kIirModem = 0x00, kIirFifo = 0xC0;
constexpr uint8_t kFcrEnable = 0x01, kFcrClearRx = 0x02, kFcrClearTx = 0x04;
constexpr size_t kTriggers[4] = {1, 4, 8, 14};
using u128 = unsigned __int128;

}  // namespace

Uart16550::Uart16550(const char* name, int irq, const Clock& clock, IrqSink& irqs, SerialSink* tx)
    : name_(name), irq_(irq), clock_(clock), irqs_(irqs), tx_(tx) {}

void Uart16550::firmware_setup(uint16_t divisor, uint8_t lcr) {
    dll_ = static_cast<uint8_t>(divisor);
    dlm_ = static_cast<uint8_t>(divisor >> 8);
    lcr_ = lcr;
}

uint32_t Uart16550::read(uint32_t offset, unsigned size) {
    const Lane l = lane_of(offset, size);
    // Only the low byte of each word is a register; the rest reads 0 and a
    // narrow access to it must not disturb the register.
    if (l.word >= 0x20 || !(l.mask & 0xFF)) return 0;
    const Cycle now = clock_.now();
    drain_tx(now);
    refill(now);
    const uint8_t v = read_reg(l.word / 4, now);
    sync(now);
    return lane_read(l, v);
}

void Uart16550::write(uint32_t offset, uint32_t value, unsigned size) {
    const Lane l = lane_of(offset, size);
    if (l.word >= 0x20 || !(l.mask & 0xFF)) return;
    const Cycle now = clock_.now();
    drain_tx(now);
    refill(now);
    write_reg(l.word / 4, static_cast<uint8_t>(lane_value(l, value)), now);
    sync(now);
}

uint8_t Uart16550::read_reg(uint32_t reg, Cycle now) {
    const bool dlab = lcr_ & kLcrDlab;
    switch (reg) {
    case RBR:
        if (dlab) return dll_;
        if (!rx_.empty()) {
            last_rx_ = rx_.front();
            rx_.pop_front();
            rx_activity_ = now;
            timeout_seen_ = false;
            refill(now);
        }
        return last_rx_;
    case IER:
        return dlab ? dlm_ : ier_;
    case IIR: {
        const uint8_t id = interrupt_id(now);
        if (id == kIirThre) thre_pending_ = false;
        return static_cast<uint8_t>(id | (fifo_ ? kIirFifo : 0));
    }
    case LCR:
        return lcr_;
    case MCR:
        return mcr_;
    case LSR: {
        uint8_t v = 0;
        if (tx_holding_empty()) v |= kLsrThre;
        if (tx_holding_empty() && now >= tx_idle_at_) v |= kLsrTemt;
        if (!rx_.empty()) v |= kLsrDr;
        if (overrun_) v |= kLsrOe;
        overrun_ = false;
        return v;
    }
    case MSR: {
        const uint8_t v = static_cast<uint8_t>(modem_status() | msr_delta_);
        msr_delta_ = 0;
        return v;
    }
    default:
        return scr_;
    }
}

void Uart16550::write_reg(uint32_t reg, uint8_t value, Cycle now) {
    const bool dlab = lcr_ & kLcrDlab;
    switch (reg) {
    case THR:
        if (dlab) {
            dll_ = value;
            return;
        }
        transmit(value, now);
        return;
    case IER:
        if (dlab) {
            dlm_ = value;
            return;
        }
        if (!(ier_ & kIerThre) && (value & kIerThre) && tx_holding_empty()) thre_pending_ = true;
        ier_ = value & 0x0F;
        refill(now);
        return;
    case FCR: {
        const bool enable = value & kFcrEnable;
        if (enable != fifo_ || (value & kFcrClearRx)) {
            rx_.clear();
            timeout_seen_ = false;
        }
        // The shift register keeps its byte; the bytes waiting behind it go.
        if ((enable != fifo_ || (value & kFcrClearTx)) && !tx_starts_.empty()) {
            tx_idle_at_ = tx_starts_.front();
            tx_starts_.clear();
            if (ier_ & kIerThre) thre_pending_ = true;
        }
        fifo_ = enable;
        trigger_ = kTriggers[value >> 6];
        refill(now);
        return;
    }
    case LCR:
        lcr_ = value;
        return;
    case MCR: {
        const uint8_t before = modem_status();
        mcr_ = value & 0x1F;
        const uint8_t after = modem_status();
        const uint8_t changed = before ^ after;
        if (changed & kMsrCts) msr_delta_ |= 0x01;
        if (changed & kMsrDsr) msr_delta_ |= 0x02;
        if ((before & kMsrRi) && !(after & kMsrRi)) msr_delta_ |= 0x04;
        if (changed & kMsrDcd) msr_delta_ |= 0x08;
        refill(now);
        return;
    }
    case SCR:
        scr_ = value;
        return;
    default:
        return;  // LSR and MSR ignore writes.
    }
}

void Uart16550::receive(uint8_t byte, Cycle now) {
    rx_activity_ = now;
    timeout_seen_ = false;
    if (rx_.size() < rx_depth()) {
        rx_.push_back(byte);
        return;
    }
    // A full FIFO loses the new byte; without FIFOs it replaces the old one.
    overrun_ = true;
    if (!fifo_) rx_.back() = byte;
}

// The far end sends only while this port asserts RTS (hardware flow
// control) and the driver listens: so input given before the port is set up
// waits instead of being lost to the driver's FIFO resets and probes.
bool Uart16550::receiver_open() const {
    return !(mcr_ & kMcrLoop) && (mcr_ & kMcrRts) && (ier_ & kIerRx);
}

// A written byte waits until the shift register is free and then takes one
// character time to go out; the holding register (or FIFO) takes as many
// bytes as it has room for, and a byte written to a full one is lost.
void Uart16550::transmit(uint8_t byte, Cycle now) {
    if (tx_starts_.size() >= tx_depth()) return;
    const Cycle start = std::max(now, tx_idle_at_);
    tx_idle_at_ = start + char_time();
    if (start > now) tx_starts_.push_back(start);
    if (mcr_ & kMcrLoop)
        receive(byte, now);
    else if (tx_)
        tx_->put(byte);
    // A byte that went straight into the shift register leaves the holding
    // register empty again.
    thre_pending_ = tx_holding_empty() && (ier_ & kIerThre);
}

void Uart16550::drain_tx(Cycle now) {
    if (tx_starts_.empty()) return;
    while (!tx_starts_.empty() && tx_starts_.front() <= now) tx_starts_.pop_front();
    if (tx_starts_.empty() && (ier_ & kIerThre)) thre_pending_ = true;
}

// Host bytes come in at the line rate: one character time after the
// receiver opens, then one after another.  When the FIFO is full the far
// end waits (it never overruns it) and starts again once there is room.
void Uart16550::refill(Cycle now) {
    if (!receiver_open() || host_.empty()) {
        rx_flowing_ = false;
        return;
    }
    if (!rx_flowing_) {
        if (rx_.size() >= rx_depth()) return;
        rx_flowing_ = true;
        rx_next_at_ = now + char_time();
    }
    while (!host_.empty() && rx_next_at_ <= now) {
        if (rx_.size() >= rx_depth()) {
            rx_flowing_ = false;
            return;
        }
        receive(host_.front(), rx_next_at_);
        host_.pop_front();
        rx_next_at_ += char_time();
    }
    if (host_.empty()) rx_flowing_ = false;
}

void Uart16550::push_input(std::string_view bytes) {
    host_.insert(host_.end(), bytes.begin(), bytes.end());
    const Cycle now = clock_.now();
    refill(now);
    sync(now);
}

Cycle Uart16550::frame_cycles(unsigned chars) const {
    const unsigned data = 5 + (lcr_ & 3);
    const unsigned parity = (lcr_ & 0x08) ? 1 : 0;
    const unsigned half_stop = (lcr_ & 0x04) ? (data == 5 ? 3 : 4) : 2;
    const unsigned half_bits = 2 * (1 + data + parity) + half_stop;
    const unsigned divisor = (unsigned{dlm_} << 8 | dll_) ? (unsigned{dlm_} << 8 | dll_) : 0x10000;
    // Characters of half_bits / 2 bits, each bit 16 clocks per divisor step.
    const u128 clocks = u128{chars} * half_bits * 8 * divisor;
    return static_cast<Cycle>(clocks * clock_.hz() / kInputClock);
}

bool Uart16550::timed_out(Cycle now) const {
    return fifo_ && !rx_.empty() && now - rx_activity_ >= char_timeout();
}

uint8_t Uart16550::interrupt_id(Cycle now) const {
    if ((ier_ & kIerLine) && overrun_) return kIirLine;
    if (ier_ & kIerRx) {
        if (!rx_.empty() && (!fifo_ || rx_.size() >= trigger_)) return kIirRx;
        if (timed_out(now)) return kIirTimeout;
    }
    if ((ier_ & kIerThre) && thre_pending_) return kIirThre;
    if ((ier_ & kIerModem) && msr_delta_) return kIirModem;
    return kIirNone;
}

// Outside loop-back the far end holds DCD, DSR and CTS up; in loop-back the
// modem inputs follow this port's own outputs.
uint8_t Uart16550::modem_status() const {
    if (!(mcr_ & kMcrLoop)) return kMsrDcd | kMsrDsr | kMsrCts;
    uint8_t v = 0;
    if (mcr_ & kMcrRts) v |= kMsrCts;
    if (mcr_ & kMcrDtr) v |= kMsrDsr;
    if (mcr_ & kMcrOut1) v |= kMsrRi;
    if (mcr_ & kMcrOut2) v |= kMsrDcd;
    return v;
}

void Uart16550::sync(Cycle now) {
    drain_tx(now);
    refill(now);
    if (timed_out(now)) timeout_seen_ = true;
    const bool line = interrupt_id(now) != kIirNone;
    if (line != line_) {
        line_ = line;
        irqs_.set_source(irq_, line);
    }
}

// The line status changes by time alone when the transmitter's holding
// register or shift register empties, or a byte comes in.
Cycle Uart16550::read_changes_at(uint32_t offset) const {
    if (offset != LSR * 4) return kNever;
    Cycle at = kNever;
    if (!tx_starts_.empty())
        at = tx_starts_.back();
    else if (tx_idle_at_ > clock_.now())
        at = tx_idle_at_;
    if (rx_flowing_ && !host_.empty() && rx_.empty()) at = std::min(at, rx_next_at_);
    return at;
}

Cycle Uart16550::next_event() const {
    // Changes nobody causes by touching the port: the holding register
    // running empty, which matters while it can raise an interrupt, and the
    // receive time-out, likewise.
    Cycle ev = kNever;
    if (!tx_starts_.empty() && (ier_ & kIerThre)) ev = tx_starts_.back();
    if (!timeout_seen_ && fifo_ && !rx_.empty() && (ier_ & kIerRx) && rx_.size() < trigger_)
        ev = std::min(ev, rx_activity_ + char_timeout());
    if (rx_flowing_ && !host_.empty()) ev = std::min(ev, rx_next_at_);
    return ev;
}

}  // namespace qsim::dev
