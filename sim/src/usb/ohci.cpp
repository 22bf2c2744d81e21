// The OHCI controller: registers, root port, ED and TD lists, done queue.
#include "ohci.h"

#include "../devices/regs.h"
#include "ehci.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace qsim::usb {

namespace {

// Emulates the controller from the driver's register writes down to transactions on the root port.
// Writes set up state and start the frame clock; advance then runs each frame that is due, and a
// frame walks the ED lists in guest memory through mem_. Each TD is worked on packet by packet
// against the device that reach() gives, and finished TDs are chained on done_head_ until the
// frame code hands the chain to the HCCA. Events collect in intsts_, and update_irq must run after
// any change to it or to inten_ for the interrupt line to follow.
enum : uint32_t {
    C_PLE = 1u << 2, C_IE = 1u << 3, C_CLE = 1u << 4, C_BLE = 1u << 5, C_IR = 1u << 8,
    CS_HCR = 1u << 0, CS_CLF = 1u << 1, CS_BLF = 1u << 2, CS_OCR = 1u << 3,
    I_SO = 1u << 0, I_WDH = 1u << 1, I_SF = 1u << 2, I_RD = 1u << 3, I_UE = 1u << 4, I_FNO = 1u << 5,
    I_RHSC = 1u << 6, I_OC = 1u << 30, I_MIE = 1u << 31,
    // Port status
    PS_CCS = 1u << 0, PS_PES = 1u << 1, PS_PSS = 1u << 2, PS_PRS = 1u << 4, PS_PPS = 1u << 8, PS_LSDA = 1u << 9,
    PS_CSC = 1u << 16, PS_PESC = 1u << 17, PS_PSSC = 1u << 18, PS_OCIC = 1u << 19, PS_PRSC = 1u << 20,
};

// Goes into the top four bits of a TD's first word, or of a packet's status halfword in an
// isochronous TD.
enum Cc : unsigned { CC_OK = 0, CC_CRC = 1, CC_STALL = 4, CC_NORESPONSE = 5, CC_OVERRUN = 8, CC_UNDERRUN = 9 };

constexpr uint32_t kRhDescA = 0x01001201;

// Bytes a general TD still moves, and the address of its next byte.
uint32_t td_remaining(uint32_t cbp, uint32_t be) {
    // A TD buffer may touch two pages: it starts at cbp and, if be lies in another page, continues
    // at the start of be's page. With cbp 0x1FF0 and be 0x500F that is 16 + 16 = 32 bytes. A cbp
    // of 0 means an empty buffer.
    if (cbp == 0) return 0;
    if ((cbp & ~0xFFFu) == (be & ~0xFFFu)) return be >= cbp ? be - cbp + 1 : 0;
    return (0x1000 - (cbp & 0xFFF)) + (be & 0xFFF) + 1;
}

uint32_t td_advance(uint32_t cbp, uint32_t be, uint32_t n) {
    // Follows the same two-page rule. From cbp 0x1FF0 with be 0x500F, 8 bytes lead to 0x1FF8, but
    // 16 bytes use up the first page and lead to 0x5000, not 0x2000.
    const uint32_t first = 0x1000 - (cbp & 0xFFF);
    if ((cbp & ~0xFFFu) == (be & ~0xFFFu) || n < first) return cbp + n;
    return (be & ~0xFFFu) + (n - first);
}

}  // namespace

OhciController::OhciController(std::string name, HostBus bus, RootPort& port)
    : name_(std::move(name)), bus_(bus), root_(port), mem_(bus.mem) {
    // The reset goes first because it clears intsts_, where port_changed then records a device
    // that is already plugged in.
    hc_reset();
    port_changed();
}

UsbDevice* OhciController::root() const {
    UsbDevice* d = root_.connected();
    // The port counts as empty while the EHCI side owns it. Without an EHCI controller set, this
    // one always sees the device.
    return d && (!ehci_ || ehci_->companion_owns()) ? d : nullptr;
}

UsbDevice* OhciController::reach() const { return enabled_ && !suspended_ ? root() : nullptr; }

void OhciController::hc_reset() {
    // The ownership bit belongs to the firmware, not to the reset.
    control_ = (control_ & C_IR) | 3u << 6;
    cmdsts_ = intsts_ = inten_ = hcca_ = 0;
    ctrl_head_ = ctrl_cur_ = bulk_head_ = bulk_cur_ = period_cur_ = 0;
    fm_interval_ = 0x2EDF;
    fm_number_ = periodic_start_ = 0;
    ls_threshold_ = 0x628;
    done_head_ = 0;
    done_delay_ = 7;
    next_frame_ = kNever;
    update_irq();
}

void OhciController::port_changed() {
    UsbDevice* d = root();
    const bool now = d != nullptr;
    // Comparing with the last known state makes repeated calls harmless: only a real arrival or
    // departure latches PS_CSC and raises I_RHSC.
    if (now != connected_) {
        connected_ = now;
        changes_ |= PS_CSC;
        if (!now) {
            enabled_ = suspended_ = false;
            reset_until_ = kNever;
        }
        intsts_ |= I_RHSC;
        update_irq();
    }
}

uint32_t OhciController::read(uint32_t offset, unsigned size) {
    // Sizes below 4 get all ones in their own width, such as 0xFF for one byte; the separate case
    // for 4 avoids a shift by 32.
    if (vanished_) return size >= 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1;
    const dev::Lane l = dev::lane_of(offset, size);
    uint32_t v = 0;
    switch (l.word) {
    case 0x00: v = 0x10; break;
    case 0x04: v = control_; break;
    case 0x08: v = cmdsts_; break;
    case 0x0C: v = intsts_; break;
    case 0x10: case 0x14: v = inten_; break;
    case 0x18: v = hcca_; break;
    case 0x1C: v = period_cur_; break;
    case 0x20: v = ctrl_head_; break;
    case 0x24: v = ctrl_cur_; break;
    case 0x28: v = bulk_head_; break;
    case 0x2C: v = bulk_cur_; break;
    case 0x30: v = 0; break;
    case 0x34: v = fm_interval_; break;
    case 0x38: v = 0; break;
    case 0x3C: v = fm_number_; break;
    case 0x40: v = periodic_start_; break;
    case 0x44: v = ls_threshold_; break;
    case 0x48: v = kRhDescA; break;
    case 0x4C: v = rh_desc_b_; break;
    case 0x50: v = rh_status_; break;
    case 0x54: {
        UsbDevice* d = root();
        v = PS_PPS | changes_;
        if (d) v |= PS_CCS | (d->speed() == Speed::Low ? PS_LSDA : 0);
        if (enabled_) v |= PS_PES;
        if (suspended_) v |= PS_PSS;
        if (reset_until_ != kNever) v |= PS_PRS;
        break;
    }
    default: break;
    }
    return dev::lane_read(l, v);
}

void OhciController::write(uint32_t offset, uint32_t value, unsigned size) {
    if (vanished_) return;
    const dev::Lane l = dev::lane_of(offset, size);
    const uint32_t v = dev::lane_value(l, value);
    const Cycle now = bus_.clock.now();
    switch (l.word) {
    case 0x04: {
        const bool was = operational();
        // The mask leaves out C_IR, so a driver cannot take or drop firmware ownership here; it
        // has to ask with CS_OCR in the command register.
        control_ = (control_ & C_IR) | (dev::lane_merge(l, control_, value) & 0x6FF);
        // Only the step into the operational state starts the clock, so rewriting the register
        // while running does not shift the next frame.
        if (operational() && !was) next_frame_ = now + bus_.clock.hz() / 1000;
        if (!operational()) next_frame_ = kNever;
        break;
    }
    case 0x08:
        if (v & CS_HCR) {
            hc_reset();
            break;
        }
        // The driver can only set the filled bits. They are cleared when serve_list starts a walk,
        // or by a reset.
        cmdsts_ |= v & (CS_CLF | CS_BLF);
        if ((v & CS_OCR) && (control_ & C_IR) && !firmware_stuck_) {
            control_ &= ~C_IR;
            intsts_ |= I_OC;
        }
        break;
    case 0x0C: intsts_ &= ~v; break;
    case 0x10: inten_ |= v; break;
    case 0x14: inten_ &= ~v; break;
    case 0x18: hcca_ = dev::lane_merge(l, hcca_, value) & ~0xFFu; break;
    case 0x1C: break;
    case 0x20: ctrl_head_ = dev::lane_merge(l, ctrl_head_, value) & ~0xFu; break;
    case 0x24: ctrl_cur_ = dev::lane_merge(l, ctrl_cur_, value) & ~0xFu; break;
    case 0x28: bulk_head_ = dev::lane_merge(l, bulk_head_, value) & ~0xFu; break;
    case 0x2C: bulk_cur_ = dev::lane_merge(l, bulk_cur_, value) & ~0xFu; break;
    case 0x34: fm_interval_ = dev::lane_merge(l, fm_interval_, value) & 0xFFFF3FFFu; break;
    case 0x3C: break;
    case 0x40: periodic_start_ = dev::lane_merge(l, periodic_start_, value) & 0x3FFF; break;
    case 0x44: ls_threshold_ = dev::lane_merge(l, ls_threshold_, value) & 0xFFF; break;
    case 0x4C: rh_desc_b_ = dev::lane_merge(l, rh_desc_b_, value); break;
    case 0x50:
        if (v & (1u << 16)) rh_status_ |= 1;   // set global power
        if (v & 1) rh_status_ &= ~1u;          // clear global power
        if (v & (1u << 17)) rh_status_ &= ~(1u << 17);
        if (v & (1u << 15)) rh_status_ |= 1u << 15;
        if (v & (1u << 31)) rh_status_ &= ~(1u << 15);
        break;
    case 0x54: {
        UsbDevice* d = root();
        changes_ &= ~(v & 0x1F0000u);
        // Bits written here are commands and differ from what the same bits mean when read: bit 0
        // reads as connected but disables the port when written, and bit 3 resumes it.
        if (v & PS_CCS) enabled_ = false;  // clear port enable
        if (v & PS_PES) {
            // Enabling or resetting an empty port sets the connect change instead, which tells the
            // driver that the device is gone.
            if (d) enabled_ = true;
            else changes_ |= PS_CSC;
        }
        if ((v & PS_PSS) && enabled_) suspended_ = true;
        if ((v & 8) && suspended_) {  // resume
            suspended_ = false;
            changes_ |= PS_PSSC;
            intsts_ |= I_RHSC;
        }
        if (v & PS_PRS) {
            if (d) {
                // A second reset request during a running one only pushes the deadline back; the
                // device is not reset again.
                if (reset_until_ == kNever) d->bus_reset();
                reset_until_ = now + bus_.clock.hz() / 100;  // 10 ms
                enabled_ = false;
            } else {
                changes_ |= PS_CSC;
            }
        }
        break;
    }
    default: break;
    }
    update_irq();
}

// This and the deadline tests in advance need kNever to compare greater than any time that is
// reached.
Cycle OhciController::next_event() const { return std::min(next_frame_, reset_until_); }

void OhciController::advance(Cycle now) {
    if (reset_until_ <= now) {
        reset_until_ = kNever;
        if (root()) {
            enabled_ = true;
            changes_ |= PS_PRSC;
            intsts_ |= I_RHSC;
        }
    }
    const Cycle period = bus_.clock.hz() / 1000;
    while (next_frame_ != kNever && next_frame_ <= now) {
        const Cycle at = next_frame_;
        frame();
        // The next frame is counted from when this one was due, not from now, so late calls catch
        // up without drift: with a period of 48000 and frames due at 48000 and 96000, a call at
        // 100000 runs both and leaves 144000. The check is needed because a memory error in the
        // frame stops the clock.
        if (next_frame_ != kNever) next_frame_ = at + period;
    }
    update_irq();
}

void OhciController::frame() {
    mem_.ok = true;
    fm_number_ = (fm_number_ + 1) & 0xFFFF;
    // Raised whenever bit 15 of the frame number flips, so a driver can extend the 16-bit count.
    if (fm_number_ == 0 || fm_number_ == 0x8000) intsts_ |= I_FNO;
    const uint8_t fn[2] = {static_cast<uint8_t>(fm_number_), static_cast<uint8_t>(fm_number_ >> 8)};
    if (hcca_) mem_.write(hcca_ + 0x80, fn);
    intsts_ |= I_SF;
    // Periodic transfers have a budget of their own, so they take nothing from the control and
    // bulk lists, which share the second one.
    int64_t periodic_budget = 1200;
    if (hcca_ && (control_ & C_PLE)) {
        // The low five bits of the frame number pick one of 32 list heads: frame 33 uses entry 1,
        // at offset 4.
        uint32_t ed = mem_.get(hcca_ + 4 * (fm_number_ & 31)) & ~0xFu;
        // The cap ends the walk if the guest has linked the list into a loop.
        for (int n = 0; ed && n < 256 && mem_.ok; ++n) {
            const uint32_t next = mem_.get(ed + 12) & ~0xFu;
            run_ed(ed, periodic_budget, true);
            ed = next;
        }
    }
    int64_t budget = 1200;
    if (control_ & C_CLE) serve_list(ctrl_head_, CS_CLF, budget);
    if (control_ & C_BLE) serve_list(bulk_head_, CS_BLF, budget);
    // The done queue goes to the HCCA once its interrupt delay has run out.
    if (done_head_ && !(intsts_ & I_WDH)) {
        if (done_delay_ == 0) {
            const bool others = intsts_ & inten_ & ~I_WDH & 0x7FFFFFFFu;
            // TD addresses are 16-byte aligned, which leaves bit 0 free to say that other enabled
            // interrupts are pending too.
            mem_.put(hcca_ + 0x84, done_head_ | (others ? 1 : 0));
            done_head_ = 0;
            done_delay_ = 7;
            intsts_ |= I_WDH;
        } else if (done_delay_ != 7) {
            --done_delay_;
        }
    }
    if (!mem_.ok) {
        // The controller cannot reach its memory: unrecoverable.
        intsts_ |= I_UE;
        // Keeps only the ownership bit, which also leaves the operational state.
        control_ = (control_ & C_IR);
        next_frame_ = kNever;
    }
}

void OhciController::serve_list(uint32_t head, uint32_t filled_bit, int64_t& budget) {
    if (!(cmdsts_ & filled_bit)) return;
    // The bit is cleared before the walk and set again if any ED held a TD, even one that finished
    // in this pass. An idle list therefore costs one empty walk and is then skipped until the
    // driver sets the bit.
    cmdsts_ &= ~filled_bit;
    bool found = false;
    uint32_t ed = head;
    for (int n = 0; ed && n < 1024 && mem_.ok && budget > 0; ++n) {
        const uint32_t next = mem_.get(ed + 12) & ~0xFu;
        found |= run_ed(ed, budget, false);
        ed = next;
    }
    if (found) cmdsts_ |= filled_bit;
}

bool OhciController::run_ed(uint32_t ed, int64_t& budget, bool periodic) {
    uint32_t e[4];
    for (int i = 0; i < 4; ++i) e[i] = mem_.get(ed + 4u * static_cast<uint32_t>(i));
    // Word 2 holds the head pointer along with two flags: bit 0 halted and bit 1 the toggle
    // carried between TDs.
    if (!mem_.ok || (e[0] & (1u << 14)) || (e[2] & 1)) return false;  // skip, halted
    const bool iso = e[0] & (1u << 15);
    bool found = false;
    for (int step = 0; step < 64 && budget > 0; ++step) {
        const uint32_t td = e[2] & ~0xFu;
        // The TD at the tail pointer is a placeholder and is never run; head equal to tail means
        // an empty queue.
        if (td == (e[1] & ~0xFu) || td == 0 || (e[2] & 1)) return found;
        found = true;
        if (iso) {
            if (!(control_ & C_IE) || !run_iso_td(ed, e, td)) return found;
            continue;
        }
        uint32_t t[4];
        for (int i = 0; i < 4; ++i) t[i] = mem_.get(td + 4u * static_cast<uint32_t>(i));
        if (!mem_.ok) return found;
        const uint8_t addr = e[0] & 0x7F, ep = (e[0] >> 7) & 0xF;
        const Speed speed = e[0] & (1u << 13) ? Speed::Low : Speed::Full;
        // At least 1, so that a zero in the ED still lets a transfer make progress.
        const uint32_t mps = std::max<uint32_t>((e[0] >> 16) & 0x7FF, 1);
        const unsigned d = (e[0] >> 11) & 3;
        // The ED's direction wins if it is 1 or 2; otherwise each TD names its own, as control
        // transfers need for their setup, data and status stages.
        const unsigned pid = (d == 1 || d == 2) ? d : (t[0] >> 19) & 3;  // 0 setup, 1 out, 2 in
        // Bit 25 of the TD says that bit 24 holds the toggle; without it the carry in the ED
        // counts.
        bool toggle = t[0] & (1u << 25) ? (t[0] >> 24) & 1 : (e[2] >> 1) & 1;
        std::vector<uint8_t> buf(mps);
        unsigned packets = periodic ? 1 : 1000;
        bool retired = false;
        while (packets-- && budget > 0 && !retired) {
            const uint32_t cbp = t[1], be = t[3];
            const uint32_t left = td_remaining(cbp, be);
            const uint32_t n = std::min(left, mps);
            // Bytes of this packet that fit in the first page. At cbp 0x1FF0 a 64-byte packet puts
            // 16 there and 48 in be's page.
            const uint32_t first = cbp ? std::min(n, 0x1000 - (cbp & 0xFFF)) : 0;
            auto access = [&](uint8_t* p, uint32_t len, bool write) {
                const uint32_t a = std::min(len, first);
                if (write) {
                    mem_.write(cbp, {p, a});
                    mem_.write(be & ~0xFFFu, {p + a, len - a});
                } else {
                    mem_.read(cbp, {p, a});
                    mem_.read(be & ~0xFFFu, {p + a, len - a});
                }
            };
            Handshake hs;
            uint32_t got = 0;
            if (pid == 0) {
                uint8_t pkt[8] = {};
                access(pkt, std::min<uint32_t>(8, n), false);
                hs = bus_setup(reach(), addr, speed, std::span<const uint8_t, 8>(pkt, 8));
                got = n;
            } else if (pid == 1) {
                access(buf.data(), n, false);
                hs = bus_out(reach(), addr, ep, speed, {buf.data(), n}, toggle);
                got = n;
            } else {
                const InResult r = bus_in(reach(), addr, ep, speed, buf);
                hs = r.hs;
                if (hs == Handshake::Ack && r.len > n) hs = Handshake::Babble;
                // This leaves the packet loop with the toggle unchanged, so the TD is written back
                // and the same data is expected next time.
                if (hs == Handshake::Ack && r.toggle != toggle) break;  // a repeat: dropped
                got = r.len;
                if (hs == Handshake::Ack) access(buf.data(), got, true);
            }
            if (!mem_.ok) return found;
            switch (hs) {
            case Handshake::Ack: {
                // Even an empty packet costs 16, so zero-length traffic uses up the budget as
                // well.
                budget -= std::max<uint32_t>(got, 16);
                toggle = !toggle;
                // Clears the error count and moves the toggle into the TD, so a transfer resumed
                // in a later frame goes on from there.
                t[0] = (t[0] & ~(3u << 24 | 3u << 26)) | 2u << 24 | uint32_t{toggle} << 24;
                const uint32_t rest = left - got;
                t[1] = rest ? td_advance(cbp, be, got) : 0;
                // A packet below the maximum size ends an IN TD early. With 64-byte packets and a
                // 100-byte buffer, 64 then 20 bytes leave 16 unused: CC_UNDERRUN, or CC_OK if bit
                // 18 permits short transfers.
                const bool short_in = pid == 2 && got < mps && rest;
                if (!rest || short_in) {
                    const bool rounding = t[0] & (1u << 18);
                    retire(ed, e, td, t, short_in && !rounding ? CC_UNDERRUN : CC_OK, toggle);
                    retired = true;
                }
                break;
            }
            case Handshake::Nak:
                packets = 0;
                break;
            case Handshake::Stall:
                retire(ed, e, td, t, CC_STALL, toggle);
                retired = true;
                break;
            case Handshake::Babble:
                retire(ed, e, td, t, CC_OVERRUN, toggle);
                retired = true;
                break;
            case Handshake::Timeout:
            case Handshake::Crc: {
                // The first two failures in a row keep the TD for another try in a later frame,
                // and the third retires it. A good packet sets the count back to 0.
                const uint32_t ec = ((t[0] >> 26) & 3) + 1;
                t[0] = (t[0] & ~(3u << 26)) | (ec & 3) << 26;
                if (ec >= 3) {
                    retire(ed, e, td, t, hs == Handshake::Crc ? CC_CRC : CC_NORESPONSE, toggle);
                    retired = true;
                } else {
                    packets = 0;
                }
                break;
            }
            }
        }
        if (!retired) {
            // Still working on it: keep its progress.
            for (int i = 0; i < 4; ++i) mem_.put(td + 4u * static_cast<uint32_t>(i), t[i]);
            return found;
        }
        if (periodic) return found;
    }
    return found;
}

void OhciController::retire(uint32_t ed, uint32_t (&e)[4], uint32_t td, uint32_t (&t)[4], unsigned cc, bool toggle) {
    t[0] = (t[0] & 0x0FFFFFFFu) | cc << 28;
    // Must be read before the link word is reused to chain the TD onto the done queue, which
    // therefore runs newest first.
    const uint32_t next = t[2] & ~0xFu;
    t[2] = done_head_;
    done_head_ = td;
    for (int i = 0; i < 4; ++i) mem_.put(td + 4u * static_cast<uint32_t>(i), t[i]);
    const unsigned di = (t[0] >> 21) & 7;
    // The shortest delay asked for by any TD in the queue decides when the whole queue is
    // delivered.
    if (di < done_delay_) done_delay_ = di;
    // An error halts a general ED; isochronous EDs keep going.
    const bool halt = cc != CC_OK && !(e[0] & (1u << 15));
    // Updates the caller's copy too, since run_ed takes its next TD and the halt bit from it.
    e[2] = next | uint32_t{toggle} << 1 | (halt ? 1u : 0u);
    mem_.put(ed + 8, e[2]);
}

bool OhciController::run_iso_td(uint32_t ed, uint32_t (&e)[4], uint32_t td) {
    uint32_t t[8];
    for (int i = 0; i < 8; ++i) t[i] = mem_.get(td + 4u * static_cast<uint32_t>(i));
    if (!mem_.ok) return false;
    // The signed 16-bit difference survives the wrap of the frame number: frame 0x0002 with a
    // start of 0xFFFE gives 4. A negative result means the TD is not due yet.
    const int16_t r = static_cast<int16_t>(fm_number_ - (t[0] & 0xFFFF));
    const unsigned fc = (t[0] >> 24) & 7;
    if (r < 0) return false;
    // The frames for all of its packets have passed, so the TD is retired without any transfer.
    if (r > static_cast<int>(fc)) {
        uint32_t head[4] = {t[0], t[1], t[2], t[3]};
        retire(ed, e, td, head, CC_OVERRUN, (e[2] >> 1) & 1);
        return false;
    }
    auto psw = [&](unsigned i) -> uint32_t { return (t[4 + i / 2] >> (16 * (i & 1))) & 0xFFFF; };
    // Bit 12 of a packet's offset picks the page, the buffer's first or the one holding its end.
    auto addr_of = [&](uint32_t off) { return ((off & 0x1000) ? t[3] & ~0xFFFu : t[1] & ~0xFFFu) + (off & 0xFFF); };
    const uint32_t start = addr_of(psw(static_cast<unsigned>(r)));
    // A packet ends just before the next one starts, and the last one ends at the buffer end.
    // Offsets 0x100 and 0x200 make packet 0 256 bytes long.
    const uint32_t end = static_cast<unsigned>(r) == fc ? t[3] : addr_of(psw(static_cast<unsigned>(r) + 1)) - 1;
    const uint32_t len = end >= start ? std::min<uint32_t>(end - start + 1, 1023) : 0;
    const uint8_t addr = e[0] & 0x7F, ep = (e[0] >> 7) & 0xF;
    const bool in = ((e[0] >> 11) & 3) == 2;
    std::vector<uint8_t> buf(len);
    unsigned cc = CC_OK;
    uint32_t size = 0;
    if (in) {
        const InResult res = bus_in(reach(), addr, ep, Speed::Full, buf);
        if (res.hs == Handshake::Ack) {
            size = std::min(res.len, len);
            mem_.write(start, {buf.data(), size});
            if (size < len) cc = CC_UNDERRUN;
        } else if (res.hs != Handshake::Nak) {
            cc = CC_NORESPONSE;
        }
    } else {
        mem_.read(start, buf);
        const Handshake h = bus_out(reach(), addr, ep, Speed::Full, buf, false);
        if (h == Handshake::Timeout || h == Handshake::Crc) cc = CC_NORESPONSE;
    }
    const uint32_t word = cc << 12 | (size & 0x7FF);
    const unsigned i = static_cast<unsigned>(r);
    const unsigned shift = 16 * (i & 1);
    // The result replaces the packet's own offset, which is no longer needed; later packets still
    // find theirs. An underrun with 100 bytes is stored as 0x9064.
    t[4 + i / 2] = (t[4 + i / 2] & ~(0xFFFFu << shift)) | word << shift;
    mem_.put(td + 16 + 4 * (i / 2), t[4 + i / 2]);
    if (i == fc) {
        uint32_t head[4] = {t[0], t[1], t[2], t[3]};
        // Errors of single packets stay in their status halfwords, so the TD itself completes with
        // CC_OK.
        retire(ed, e, td, head, CC_OK, (e[2] >> 1) & 1);
        return true;
    }
    return false;
}

void OhciController::inject(const std::string& what) {
    if (what == "firmware") control_ |= C_IR;
    else if (what == "firmware-stuck") {
        control_ |= C_IR;
        firmware_stuck_ = true;
    } else if (what == "ue") {
        // Leaves the same state as a memory failure in a frame: error flagged, not operational,
        // clock stopped.
        intsts_ |= I_UE;
        control_ &= C_IR;
        next_frame_ = kNever;
    } else if (what == "vanish") {
        vanished_ = true;
        next_frame_ = kNever;
    } else {
        throw std::invalid_argument("no OHCI fault \"" + what + "\"");
    }
    update_irq();
}

void OhciController::update_irq() {
    // Clearing C-level causes is not enough to raise the line: it needs I_MIE and an enabled
    // pending event, and a vanished controller drops it.
    const bool level = !vanished_ && (inten_ & I_MIE) && (intsts_ & inten_ & 0x7FFFFFFFu);
    if (level != irq_) {
        irq_ = level;
        bus_.irqs.set_source(bus_.irq, level);
    }
}

}  // namespace qsim::usb
