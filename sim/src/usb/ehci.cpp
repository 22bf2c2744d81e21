// The EHCI controller: registers, root port and the two schedules.
#include "ehci.h"

#include "../devices/regs.h"
#include "ohci.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace qsim::usb {

namespace {

enum : uint32_t {
    CMD_RUN = 1u << 0, CMD_HCRESET = 1u << 1, CMD_PSE = 1u << 4, CMD_ASE = 1u << 5, CMD_IAAD = 1u << 6,
    STS_INT = 1u << 0, STS_ERR = 1u << 1, STS_PCD = 1u << 2, STS_FLR = 1u << 3, STS_HSE = 1u << 4,
    STS_IAA = 1u << 5, STS_HALTED = 1u << 12, STS_PSS = 1u << 14, STS_ASS = 1u << 15,
    // PORTSC
    P_CCS = 1u << 0, P_CSC = 1u << 1, P_PE = 1u << 2, P_PEC = 1u << 3, P_OCA = 1u << 4, P_OCC = 1u << 5,
    P_FPR = 1u << 6, P_SUSP = 1u << 7, P_PR = 1u << 8, P_PP = 1u << 12, P_PO = 1u << 13,
    // qTD token
    T_ACTIVE = 1u << 7, T_HALTED = 1u << 6, T_BUFERR = 1u << 5, T_BABBLE = 1u << 4, T_XACT = 1u << 3, T_IOC = 1u << 15,
};

constexpr uint32_t kOp = 0x10;

Speed eps_speed(uint32_t chars) {
    switch ((chars >> 12) & 3) {
    case 0: return Speed::Full;
    case 1: return Speed::Low;
    default: return Speed::High;
    }
}

}  // namespace

EhciController::EhciController(std::string name, HostBus bus, RootPort& port, OhciController* companion)
    : name_(std::move(name)), bus_(bus), root_(port), companion_(companion), mem_(bus.mem) {
    hc_reset();
}

UsbDevice* EhciController::root() const { return root_.connected(); }

UsbDevice* EhciController::reach() const {
    const Port& p = ports_[0];
    return !companion_owns(0) && p.enabled && !p.suspend ? root_.connected() : nullptr;
}

bool EhciController::companion_owns(int port) const {
    return configflag_ == 0 || ports_[static_cast<size_t>(port)].owner;
}

void EhciController::hc_reset() {
    cmd_ = 0x00080000;
    sts_ = STS_HALTED;
    intr_ = frindex_ = ctrldsseg_ = periodic_base_ = async_addr_ = 0;
    running_ = false;
    next_uframe_ = kNever;
    const bool had_flag = configflag_;
    configflag_ = 0;
    for (Port& p : ports_) p = Port{.seen = p.seen};
    if (had_flag) routing_changed();
    update_irq();
}

void EhciController::routing_changed() {
    for (int i = 0; i < kPorts; ++i) {
        Port& p = ports_[static_cast<size_t>(i)];
        const bool here = root() && !companion_owns(i);
        if (here != p.seen) {
            p.seen = here;
            p.connect_change = true;
            p.enabled = false;
            sts_ |= STS_PCD;
        }
    }
    if (companion_) companion_->port_changed();
    update_irq();
}

void EhciController::port_changed() {
    // A disconnect hands a companion's port back to this controller.
    if (!root()) for (Port& p : ports_) p.owner = false;
    routing_changed();
}

uint32_t EhciController::portsc(int i) const {
    const Port& p = ports_[static_cast<size_t>(i)];
    uint32_t v = P_PP | p.wake | p.test;
    if (companion_owns(i)) v |= P_PO;
    UsbDevice* d = root();
    const bool here = d && !companion_owns(i);
    if (here) v |= P_CCS;
    if (p.connect_change) v |= P_CSC;
    if (p.enabled && here) v |= P_PE;
    if (p.enable_change) v |= P_PEC;
    if (p.oc_active) v |= P_OCA;
    if (p.oc_change) v |= P_OCC;
    if (p.resume) v |= P_FPR;
    if (p.suspend) v |= P_SUSP;
    if (p.reset) v |= P_PR;
    if (here && !p.enabled && !p.reset) v |= (d->speed() == Speed::Low ? 1u : 2u) << 10;
    return v;
}

void EhciController::write_portsc(int i, uint32_t v) {
    Port& p = ports_[static_cast<size_t>(i)];
    if (v & P_CSC) p.connect_change = false;
    if (v & P_PEC) p.enable_change = false;
    if (v & P_OCC) p.oc_change = false;
    p.wake = v & (7u << 20);
    p.test = v & (0xFu << 16);
    if (!(v & P_PE)) p.enabled = false;
    const bool was_owner = p.owner;
    if (!p.enabled && configflag_) p.owner = v & P_PO;
    UsbDevice* d = root();
    const bool here = d && !companion_owns(i);
    if (v & P_PR) {
        if (!p.reset && here) d->bus_reset();
        p.reset = true;
        p.enabled = false;
        p.suspend = p.resume = false;
    } else if (p.reset) {
        p.reset = false;
        p.enabled = here && d->speed() == Speed::High;
    }
    if (p.enabled) {
        if ((v & P_SUSP) && !p.suspend) p.suspend = true;
        if (v & P_FPR) p.resume = true;
        else if (p.resume) p.resume = p.suspend = false;
    }
    if (was_owner != p.owner) routing_changed();
    update_irq();
}

uint32_t EhciController::frindex(Cycle now) const {
    if (!running_) return frindex_;
    return static_cast<uint32_t>(frindex_ + (now - run_start_) / uframe_cycles()) & 0x3FFF;
}

void EhciController::schedule_from(Cycle now) {
    if (!running_ || (!(cmd_ & (CMD_ASE | CMD_PSE | CMD_IAAD)) && !(sts_ & (STS_ASS | STS_PSS)))) {
        next_uframe_ = kNever;
        return;
    }
    // The first microframe boundary at or after `now`.
    const Cycle u = uframe_cycles();
    next_uframe_ = run_start_ + (now - run_start_ + u - 1) / u * u;
}

uint32_t EhciController::read(uint32_t offset, unsigned size) {
    if (vanished_) return size >= 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1;
    const dev::Lane l = dev::lane_of(offset, size);
    uint32_t v = 0;
    switch (l.word) {
    case 0x00: v = 0x01000010; break;
    case 0x04: v = 0x00001101; break;
    case 0x08: v = 0x00000010; break;
    case kOp + 0x00: v = cmd_; break;
    case kOp + 0x04: v = sts_; break;
    case kOp + 0x08: v = intr_; break;
    case kOp + 0x0C: v = frindex(bus_.clock.now()); break;
    case kOp + 0x10: v = ctrldsseg_; break;
    case kOp + 0x14: v = periodic_base_; break;
    case kOp + 0x18: v = async_addr_; break;
    case kOp + 0x40: v = configflag_; break;
    case kOp + 0x84: v = vendor84_; break;
    case kOp + 0x8C: v = vendor8c_; break;
    default:
        if (l.word >= kOp + 0x44 && l.word < kOp + 0x44 + 4 * kPorts) v = portsc(static_cast<int>((l.word - kOp - 0x44) / 4));
        break;
    }
    return dev::lane_read(l, v);
}

void EhciController::write(uint32_t offset, uint32_t value, unsigned size) {
    if (vanished_) return;
    const dev::Lane l = dev::lane_of(offset, size);
    const Cycle now = bus_.clock.now();
    switch (l.word) {
    case kOp + 0x00: {
        const uint32_t v = dev::lane_merge(l, cmd_, value);
        if (v & CMD_HCRESET) {
            hc_reset();
            return;
        }
        const bool run = v & CMD_RUN;
        if (run && !running_) {
            running_ = true;
            run_start_ = now;
            sts_ &= ~STS_HALTED;
        } else if (!run && running_) {
            frindex_ = frindex(now);
            running_ = false;
            sts_ |= STS_HALTED;
            sts_ &= ~(STS_ASS | STS_PSS);
        }
        cmd_ = v & ~CMD_HCRESET;
        schedule_from(now);
        break;
    }
    case kOp + 0x04:
        sts_ &= ~(dev::lane_value(l, value) & 0x3F);
        break;
    case kOp + 0x08: intr_ = dev::lane_merge(l, intr_, value) & 0x3F; break;
    case kOp + 0x0C:
        if (!running_) frindex_ = dev::lane_merge(l, frindex_, value) & 0x3FFF;
        break;
    case kOp + 0x10: ctrldsseg_ = dev::lane_merge(l, ctrldsseg_, value); break;
    case kOp + 0x14: periodic_base_ = dev::lane_merge(l, periodic_base_, value) & ~0xFFFu; break;
    case kOp + 0x18: async_addr_ = dev::lane_merge(l, async_addr_, value) & ~0x1Fu; break;
    case kOp + 0x40: {
        const uint32_t v = dev::lane_merge(l, configflag_, value) & 1;
        if (v != configflag_) {
            configflag_ = v;
            // Routing to this controller starts with every port its own.
            if (v) for (Port& p : ports_) p.owner = false;
            routing_changed();
        }
        break;
    }
    case kOp + 0x84: vendor84_ = dev::lane_merge(l, vendor84_, value); break;
    case kOp + 0x8C: vendor8c_ = dev::lane_merge(l, vendor8c_, value); break;
    default:
        if (l.word >= kOp + 0x44 && l.word < kOp + 0x44 + 4 * kPorts) {
            const int i = static_cast<int>((l.word - kOp - 0x44) / 4);
            write_portsc(i, dev::lane_merge(l, portsc(i) & ~(P_CSC | P_PEC | P_OCC), value));
        }
        break;
    }
    update_irq();
}

Cycle EhciController::next_event() const { return next_uframe_; }

void EhciController::advance(Cycle now) {
    while (next_uframe_ != kNever && next_uframe_ <= now && running_) {
        const Cycle at = next_uframe_;
        microframe(frindex(at));
        if (!running_) break;
        schedule_from(at + 1);
    }
    if (!running_) next_uframe_ = kNever;
    update_irq();
}

void EhciController::microframe(uint32_t fr) {
    if ((fr & 0x1FFF) == 0 && fr) sts_ |= STS_FLR;
    // The status bits follow their enables at a microframe boundary.
    sts_ = (sts_ & ~(STS_ASS | STS_PSS)) | (cmd_ & CMD_ASE ? STS_ASS : 0) | (cmd_ & CMD_PSE ? STS_PSS : 0);
    if (sts_ & STS_PSS) periodic_pass(fr);
    if (!running_) return;
    if (sts_ & STS_ASS) async_pass();
    if (!running_) return;
    if (cmd_ & CMD_IAAD) {
        cmd_ &= ~CMD_IAAD;
        sts_ |= STS_IAA;
    }
}

void EhciController::system_error() {
    sts_ |= STS_HSE | STS_HALTED;
    sts_ &= ~(STS_ASS | STS_PSS);
    frindex_ = frindex(bus_.clock.now());
    cmd_ &= ~CMD_RUN;
    running_ = false;
    next_uframe_ = kNever;
    update_irq();
}

void EhciController::async_pass() {
    // About 8 KiB per microframe: the rate of a high-speed bus.
    int64_t budget = 8192;
    const uint32_t head = async_addr_;
    for (int round = 0; round < 8 && budget > 0; ++round) {
        bool progress = false;
        uint32_t qh = head;
        for (int n = 0; n < 1024; ++n) {
            mem_.ok = true;
            const uint32_t link = mem_.get(qh);
            if (!mem_.ok) return system_error();
            if (run_qh(qh, budget, false)) progress = true;
            if (!mem_.ok) return system_error();
            if (link & 1 || ((link >> 1) & 3) != 1) break;
            qh = link & ~0x1Fu;
            if (qh == head || budget <= 0) break;
        }
        if (!progress) break;
    }
}

bool EhciController::run_qh(uint32_t qh, int64_t& budget, bool periodic) {
    uint32_t w[12];
    for (int i = 0; i < 12; ++i) w[i] = mem_.get(qh + 4u * static_cast<uint32_t>(i));
    if (!mem_.ok) return false;
    bool moved = false;
    for (int step = 0; step < 64 && budget > 0; ++step) {
        uint32_t& token = w[6];
        if (token & T_HALTED) return moved;
        if (!(token & T_ACTIVE)) {
            // Fetch the next qTD: the alternate after a short read.
            const uint32_t total = (token >> 16) & 0x7FFF;
            uint32_t next = (total && !(w[5] & 1)) ? w[5] : w[4];
            if (next & 1) return moved;
            next &= ~0x1Fu;
            uint32_t td[8];
            for (int i = 0; i < 8; ++i) td[i] = mem_.get(next + 4u * static_cast<uint32_t>(i));
            if (!mem_.ok || !(td[2] & T_ACTIVE)) return moved;
            const bool dtc = w[1] & (1u << 14);
            const uint32_t keep_toggle = token & 0x80000000u;
            w[3] = next;
            for (int i = 0; i < 8; ++i) w[4 + i] = td[i];
            if (!dtc) token = (token & 0x7FFFFFFFu) | keep_toggle;
            for (int i = 3; i < 12; ++i) mem_.put(qh + 4u * static_cast<uint32_t>(i), w[i]);
        }
        const bool before_active = token & T_ACTIVE;
        const bool got = execute(qh, w, budget, periodic);
        moved |= got;
        if (!mem_.ok) return moved;
        // Stop on a NAK or error retry (still active), or once per service
        // opportunity on the periodic schedule.
        if (periodic || (before_active && (token & T_ACTIVE))) return moved;
    }
    return moved;
}

bool EhciController::execute(uint32_t qh, uint32_t (&w)[12], int64_t& budget, bool periodic) {
    uint32_t& token = w[6];
    const uint32_t chars = w[1];
    const uint8_t addr = chars & 0x7F, ep = (chars >> 8) & 0xF;
    const uint32_t maxpkt = std::max<uint32_t>((chars >> 16) & 0x7FF, 1);
    const Speed speed = eps_speed(chars);
    const unsigned pid = (token >> 8) & 3;
    unsigned packets = periodic ? std::max<unsigned>(1, w[2] >> 30) : 1000;
    bool moved = false;
    std::vector<uint8_t> data(maxpkt);
    while (token & T_ACTIVE && packets-- && budget > 0) {
        uint32_t total = (token >> 16) & 0x7FFF;
        const uint32_t cpage = (token >> 12) & 7;
        const uint32_t off = w[7] & 0xFFF;
        // A buffer running past its five pages is the qTD's own fault.
        if (cpage > 4 || (cpage == 4 && off + std::min(total, maxpkt) > 4096)) {
            token = (token & ~T_ACTIVE) | T_HALTED | T_BUFERR;
            sts_ |= STS_ERR;
            break;
        }
        const uint32_t pa = (w[7 + cpage] & ~0xFFFu) + off;
        bool toggle = token >> 31;
        uint32_t n = std::min(total, maxpkt);
        auto move_buffer = [&](uint32_t bytes) {
            const uint32_t o = off + bytes;
            const uint32_t page = std::min<uint32_t>(cpage + o / 4096, 4);
            token = (token & ~(7u << 12)) | page << 12;
            w[7] = (w[7] & ~0xFFFu) | (o & 0xFFF);
        };
        // A packet may cross into the next buffer page.
        auto access = [&](uint8_t* buf, uint32_t len, bool write) {
            const uint32_t first = std::min(len, 4096 - off);
            const uint32_t next_page = cpage < 4 ? w[8 + cpage] & ~0xFFFu : 0;
            if (write) {
                mem_.write(pa, {buf, first});
                mem_.write(next_page, {buf + first, len - first});
            } else {
                mem_.read(pa, {buf, first});
                mem_.read(next_page, {buf + first, len - first});
            }
        };
        Handshake hs;
        uint32_t got = 0;
        if (pid == 2) {
            uint8_t pkt[8] = {};
            access(pkt, std::min<uint32_t>(8, total), false);
            hs = bus_setup(reach(), addr, speed, std::span<const uint8_t, 8>(pkt, 8));
            got = std::min<uint32_t>(8, total);
        } else if (pid == 0) {
            access(data.data(), n, false);
            hs = bus_out(reach(), addr, ep, speed, {data.data(), n}, toggle);
            got = n;
        } else {
            InResult r = bus_in(reach(), addr, ep, speed, {data.data(), maxpkt});
            hs = r.hs;
            if (hs == Handshake::Ack && r.len > n) hs = Handshake::Babble;
            if (hs == Handshake::Ack && r.toggle != toggle) return moved;  // a repeat: dropped
            if (hs == Handshake::Ack) access(data.data(), r.len, true);
            got = r.len;
        }
        if (!mem_.ok) return moved;
        switch (hs) {
        case Handshake::Ack: {
            moved = true;
            budget -= std::max<uint32_t>(got, 64);
            total -= got;
            move_buffer(got);
            token = (token & ~(0x7FFFu << 16)) | total << 16;
            token ^= 0x80000000u;
            const bool short_in = pid == 1 && got < maxpkt;
            if (total == 0 || short_in) {
                token &= ~T_ACTIVE;
                if (token & T_IOC || short_in) sts_ |= STS_INT;
            }
            break;
        }
        case Handshake::Nak:
            packets = 0;
            break;
        case Handshake::Stall:
            token = (token & ~T_ACTIVE) | T_HALTED;
            sts_ |= STS_ERR;
            break;
        case Handshake::Babble:
            token = (token & ~T_ACTIVE) | T_HALTED | T_BABBLE;
            sts_ |= STS_ERR;
            break;
        case Handshake::Timeout:
        case Handshake::Crc: {
            uint32_t cerr = (token >> 10) & 3;
            token |= T_XACT;
            if (cerr) {
                --cerr;
                token = (token & ~(3u << 10)) | cerr << 10;
                if (cerr == 0) {
                    token = (token & ~T_ACTIVE) | T_HALTED;
                    sts_ |= STS_ERR;
                }
            }
            packets = 0;
            break;
        }
        }
    }
    // Write back the overlay and the token of the qTD it came from.
    for (int i = 6; i < 12; ++i) mem_.put(qh + 4u * static_cast<uint32_t>(i), w[i]);
    if (!(w[3] & 1) && w[3]) mem_.put(w[3] + 8, token);
    return moved;
}

void EhciController::periodic_pass(uint32_t fr) {
    const unsigned uframe = fr & 7;
    mem_.ok = true;
    uint32_t link = mem_.get(periodic_base_ + ((fr >> 3) & 1023) * 4);
    for (int n = 0; n < 512 && mem_.ok && !(link & 1); ++n) {
        const uint32_t at = link & ~0x1Fu;
        const uint32_t type = (link >> 1) & 3;
        const uint32_t next = mem_.get(at);
        if (!mem_.ok) break;
        if (type == 0) {
            run_itd(at, uframe);
        } else if (type == 1) {
            const uint32_t caps = mem_.get(at + 8);
            int64_t budget = 3 * 1024;
            if (caps & (1u << uframe)) run_qh(at, budget, true);
        } else if (type == 2) {
            if (mem_.get(at + 8) & (1u << uframe)) run_sitd(at);
        }
        link = next;
    }
    if (!mem_.ok) system_error();
}

void EhciController::run_itd(uint32_t itd, unsigned uframe) {
    const uint32_t slot = itd + 4 + 4 * uframe;
    uint32_t t = mem_.get(slot);
    if (!(t & 0x80000000u)) return;
    const uint32_t bp0 = mem_.get(itd + 0x24), bp1 = mem_.get(itd + 0x28), bp2 = mem_.get(itd + 0x2C);
    const uint8_t addr = bp0 & 0x7F, ep = (bp0 >> 8) & 0xF;
    const bool in = bp1 & (1u << 11);
    const uint32_t maxpkt = bp1 & 0x7FF, mult = std::max<uint32_t>(bp2 & 3, 1);
    const uint32_t len = std::min((t >> 16) & 0xFFF, maxpkt * mult);
    const uint32_t page = (t >> 12) & 7;
    if (page > 6 || (page == 6 && (t & 0xFFF) + len > 4096)) {
        // Past the seventh page: a buffer error, nothing moved.
        mem_.put(slot, (t & ~(0x80000000u | 0xFFFu << 16)) | 1u << 30);
        sts_ |= STS_ERR;
        return;
    }
    const uint32_t pa = (mem_.get(itd + 0x24 + 4 * page) & ~0xFFFu) + (t & 0xFFF);
    const uint32_t next_page = page < 6 ? mem_.get(itd + 0x28 + 4 * page) & ~0xFFFu : 0;
    std::vector<uint8_t> buf(len);
    const uint32_t first = std::min<uint32_t>(len, 4096 - (t & 0xFFF));
    uint32_t done = 0;
    uint32_t status = 0;
    if (in) {
        const InResult r = bus_in(reach(), addr, ep, Speed::High, buf);
        if (r.hs == Handshake::Ack) {
            done = r.len;
            mem_.write(pa, {buf.data(), std::min(first, done)});
            if (done > first) mem_.write(next_page, {buf.data() + first, done - first});
        } else if (r.hs != Handshake::Nak) {
            status = 1u << 28;
        }
    } else {
        mem_.read(pa, {buf.data(), first});
        mem_.read(next_page, {buf.data() + first, len - first});
        const Handshake h = bus_out(reach(), addr, ep, Speed::High, buf, false);
        if (h == Handshake::Timeout || h == Handshake::Crc) status = 1u << 28;
        done = len;
    }
    t = (t & ~(0x80000000u | 0xFFFu << 16)) | status | done << 16;
    mem_.put(slot, t);
    if (t & (1u << 15)) sts_ |= STS_INT;
    if (status) sts_ |= STS_ERR;
}

void EhciController::run_sitd(uint32_t sitd) {
    const uint32_t chars = mem_.get(sitd + 4);
    uint32_t st = mem_.get(sitd + 12);
    if (!(st & 0x80)) return;
    const uint8_t addr = chars & 0x7F, ep = (chars >> 8) & 0xF;
    const bool in = chars >> 31;
    const uint32_t total = (st >> 16) & 0x3FF;
    const uint32_t bp0 = mem_.get(sitd + 16), bp1 = mem_.get(sitd + 20);
    const uint32_t pa = bp0;
    const uint32_t first = std::min<uint32_t>(total, 4096 - (bp0 & 0xFFF));
    std::vector<uint8_t> buf(total);
    uint32_t left = total;
    uint32_t status = 0;
    if (in) {
        const InResult r = bus_in(reach(), addr, ep, Speed::Full, buf);
        if (r.hs == Handshake::Ack) {
            mem_.write(pa, {buf.data(), std::min(first, r.len)});
            if (r.len > first) mem_.write(bp1 & ~0xFFFu, {buf.data() + first, r.len - first});
            left = total - std::min(r.len, total);
        } else if (r.hs != Handshake::Nak) {
            status = 1u << 3;
        }
    } else {
        mem_.read(pa, {buf.data(), first});
        mem_.read(bp1 & ~0xFFFu, {buf.data() + first, total - first});
        const Handshake h = bus_out(reach(), addr, ep, Speed::Full, buf, false);
        if (h == Handshake::Timeout || h == Handshake::Crc) status = 1u << 3;
        left = 0;
    }
    st = (st & ~(0xFFu | 0x3FFu << 16)) | status | left << 16;
    mem_.put(sitd + 12, st);
    if (st & 0x80000000u) sts_ |= STS_INT;
    if (status) sts_ |= STS_ERR;
}

void EhciController::inject(const std::string& what) {
    if (what == "hse") {
        if (running_) system_error();
        else sts_ |= STS_HSE;
    } else if (what == "vanish") {
        vanished_ = true;
        running_ = false;
        next_uframe_ = kNever;
    } else if (what == "overcurrent") {
        for (Port& p : ports_) {
            p.oc_active = p.oc_change = true;
            if (p.enabled) p.enable_change = true;
            p.enabled = false;
        }
        sts_ |= STS_PCD;
    } else if (what == "overcurrent-end") {
        for (Port& p : ports_) {
            p.oc_active = false;
            p.oc_change = true;
        }
        sts_ |= STS_PCD;
    } else {
        throw std::invalid_argument("no EHCI fault \"" + what + "\"");
    }
    update_irq();
}

void EhciController::update_irq() {
    // A vanished controller keeps its line where it was.
    const bool level = !vanished_ && (sts_ & intr_ & 0x3F);
    if (level != irq_) {
        irq_ = level;
        bus_.irqs.set_source(bus_.irq, level);
    }
}

}  // namespace qsim::usb
