/*
 * Models the MAC as register accesses plus timed events. read() and write() first run advance(),
 * which finishes what is due: management transfers, scheduled faults, arriving frames and waiting
 * transmissions; next_event() tells when it is needed next. Incoming frames pass through
 * receive(), arrive(), from_wire() and deliver(), which fills a descriptor, while run_tx() gathers
 * outgoing ones for send_out(). Both directions share the fault rates, the random generator and,
 * in half duplex, the line. A change to a status or mask must be followed by update_irq(), because
 * the interrupt level is derived from them.
 */
#include "emac.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace qsim::dev {

namespace {

// Flags in the low half of a descriptor's first word; the high half holds a length. The second
// word is the buffer address.
constexpr uint32_t kOwn = 0x8000, kEop = 0x4000, kSop = 0x2000, kWrap = 0x1000;
constexpr uint32_t kRxConfig = 0x00, kMaxRx = 0x04, kMdio = 0x14, kMacMask = 0x18, kMacStatus = 0x1C,
                   kMacControl = 0x2C, kMatch = 0x58;
constexpr uint32_t kMacBlockEnd = 0x400;
// Without the 4-byte check sequence; with it this is Ethernet's 64-byte minimum.
constexpr size_t kMinFrame = 60;

// The reflected CRC-32 of Ethernet, one bit at a time. 0u - (crc & 1) is all ones or zero, so the
// polynomial is applied only when the bit shifted out is 1.
uint32_t crc32(std::span<const uint8_t> data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// "2s", "500ms", "25us" in CPU cycles.
Cycle parse_time(const std::string& text, uint64_t hz) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    const std::string unit = end ? end : "";
    // A missing or unknown unit gives 0 and is rejected below. "25us" at 100 MHz becomes 25 * 1e8
    // / 1e6 = 2500 cycles.
    const double per = unit == "s" ? 1 : unit == "ms" ? 1e3 : unit == "us" ? 1e6 : 0;
    if (end == text.c_str() || per == 0 || v < 0) throw std::invalid_argument("\"" + text + "\" is not a time (s, ms or us)");
    return static_cast<Cycle>(v * static_cast<double>(hz) / per);
}

double parse_rate(const std::string& key, const std::string& v) {
    char* end = nullptr;
    const double r = std::strtod(v.c_str(), &end);
    if (v.empty() || *end || r < 0 || r > 1) throw std::invalid_argument(key + " needs a rate from 0 to 1, not \"" + v + "\"");
    return r;
}

uint64_t parse_number(const std::string& key, const std::string& v) {
    char* end = nullptr;
    // Base 0 also takes hexadecimal such as 0x5E1. strtoull turns "-1" into a huge value instead
    // of failing, hence the test of the first character.
    const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    if (v.empty() || *end || v[0] == '-') throw std::invalid_argument(key + " needs a number, not \"" + v + "\"");
    return n;
}

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= list.size()) {
        // Clamping npos to the size makes the last item end the loop. Empty items are skipped, so
        // "a,,b" gives a and b.
        const size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) out.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

// Checks one item without applying it; returns its time (0: now).
Cycle check_item(const std::string& whole, uint64_t hz, std::string& item) {
    Cycle at = 0;
    item = whole;
    const size_t sign = whole.find('@');
    if (sign != std::string::npos) {
        at = parse_time(whole.substr(sign + 1), hz);
        item = whole.substr(0, sign);
    }
    const size_t eq = item.find('=');
    const std::string key = item.substr(0, eq), val = eq == std::string::npos ? "" : item.substr(eq + 1);
    const bool has = eq != std::string::npos;
    // The parsed values are dropped: these calls are made for the exceptions they throw. apply()
    // parses the item again when its time comes.
    if (key == "loss" || key == "dup" || key == "reorder" || key == "corrupt") parse_rate(key, val);
    else if (key == "seed" || key == "partner") parse_number(key, val);
    else if (key == "an") parse_time(val, hz);
    else if (key == "phy") {
        if (val != "absent" && val != "present") throw std::invalid_argument("phy= takes absent or present");
    } else if (key == "rxerr") {
        const size_t colon = val.find(':');
        parse_number(key, val.substr(0, colon));
        if (colon != std::string::npos) parse_number(key, val.substr(colon + 1));
    } else if ((key == "down" || key == "up" || key == "txstall" || key == "txgo") && !has) {
    } else throw std::invalid_argument("no Ethernet fault \"" + whole + "\"; see --help");
    return at;
}

}  // namespace

// regs_ holds one word for each four bytes of the window, 0x34F8 / 4 = 3390 in all, so the
// descriptor rings live in the same store as the MAC registers.
EthernetMac::EthernetMac(const char* name, uint32_t base, int irq, bool external_phy, const Clock& clock,
                         IrqSink& irqs, PhysicalMemory& mem)
    : name_(name), base_(base), irq_(irq), clock_(clock), irqs_(irqs), mem_(mem),
      phy_(clock, external_phy ? 0x00406250 : 0x03625D10), regs_(kSize / 4) {
    // Negotiation takes 50 ms unless a test says otherwise.
    phy_.set_an_time(clock.hz() / 20);
}

std::string EthernetMac::fault_help() {
    return "                          loss=P, dup=P, reorder=P, corrupt=P  frame rates (0..1),\n"
           "                            both directions; seed=N seeds them (1)\n"
           "                          down, up          pull or plug the cable\n"
           "                          partner=X         the partner's abilities (0x5E1)\n"
           "                          an=TIME           negotiation time (50ms)\n"
           "                          phy=absent|present  the PHY answers its bus or not\n"
           "                          txstall, txgo     the transmit DMA leaves descriptors\n"
           "                                            owned, or runs again\n"
           "                          rxerr=MASK[:N]    error bits 0-4 on the next N (1)\n"
           "                                            received frames\n"
           "                          ITEM@TIME         any item at a time of the run\n";
}

void EthernetMac::validate_fault(const std::string& list, uint64_t hz) {
    std::string item;
    for (const std::string& s : split(list)) check_item(s, hz, item);
}

void EthernetMac::inject(const std::string& list) {
    std::string item;
    for (const std::string& s : split(list)) {
        const Cycle at = check_item(s, clock_.hz(), item);
        // The time counts from cycle 0 of the clock, not from this call, so an item whose time has
        // already passed is applied at once.
        if (at > clock_.now()) timed_.push_back({at, item});
        else apply(item);
    }
    // advance() takes items from the front, so the list must stay sorted. The stable sort keeps
    // items with equal times in the order they were given.
    std::stable_sort(timed_.begin(), timed_.end(), [](const Timed& a, const Timed& b) { return a.at < b.at; });
}

void EthernetMac::apply(const std::string& item) {
    const size_t eq = item.find('=');
    const std::string key = item.substr(0, eq), val = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (key == "loss") loss_ = parse_rate(key, val);
    else if (key == "dup") dup_ = parse_rate(key, val);
    else if (key == "reorder") reorder_ = parse_rate(key, val);
    else if (key == "corrupt") corrupt_ = parse_rate(key, val);
    else if (key == "seed") rng_.seed(parse_number(key, val));
    else if (key == "partner") phy_.set_partner(static_cast<uint16_t>(parse_number(key, val)));
    else if (key == "an") phy_.set_an_time(parse_time(val, clock_.hz()));
    else if (key == "phy") phy_.set_present(val == "present");
    else if (key == "down") phy_.set_cable(false);
    else if (key == "up") phy_.set_cable(true);
    else if (key == "txstall") tx_stall_ = true;
    else if (key == "txgo") {
        // Descriptors may have piled up during the stall, and no register write need follow to
        // start them, so the engine is run here.
        tx_stall_ = false;
        run_tx();
    } else if (key == "rxerr") {
        const size_t colon = val.find(':');
        // "rxerr=3:5" sets error bits 0 and 1 on the next five delivered frames.
        rx_error_bits_ = static_cast<uint32_t>(parse_number(key, val.substr(0, colon))) & 0x1F;
        rx_error_frames_ = colon == std::string::npos ? 1 : static_cast<unsigned>(parse_number(key, val.substr(colon + 1)));
    }
}

bool EthernetMac::desc_addr(const Channel& ch, uint32_t& off) const {
    // A descriptor takes 8 bytes: a ring at window offset 0x2800 with index 3 gives 0x2818. The
    // sum is 64 bits wide so that a large index cannot wrap back into the window, and a base below
    // the window is refused by the next test.
    const uint64_t o = uint64_t{ch.base} - base_ + uint64_t{ch.index} * 8;
    if (ch.base < base_ || o < kRxRing || o + 8 > kTxRingEnd) return false;
    off = static_cast<uint32_t>(o);
    return true;
}

uint32_t EthernetMac::sram_word(uint32_t off) const { return regs_[off / 4]; }
void EthernetMac::set_sram_word(uint32_t off, uint32_t v) { regs_[off / 4] = v; }

// Computed on each call and never stored, so a bit goes away once its source is acknowledged or
// masked.
uint32_t EthernetMac::dma_status() const {
    uint32_t s = 0;
    if ((rx_.status & rx_.mask) || (tx_.status & tx_.mask)) s |= 2;
    if (reg(kMacStatus) & reg(kMacMask)) s |= 4;
    return s;
}

void EthernetMac::update_irq() {
    const bool level = (dma_status() & dma_mask_) != 0;
    // The sink hears of changes only; repeated calls at the same level cost nothing, so callers
    // need not check first.
    if (level != irq_level_) {
        irq_level_ = level;
        irqs_.set_source(irq_, level);
    }
}

void EthernetMac::mac_reset() {
    // Only the MAC block is cleared. Descriptors, DMA registers and channel state survive, while a
    // management transfer in progress is dropped without setting its status bit.
    std::fill(regs_.begin(), regs_.begin() + kMacBlockEnd / 4, 0u);
    mdio_done_ = kNever;
}

bool EthernetMac::rx_running() const {
    return (rx_.config & 1) && (dma_config_ & 1) && (reg(kMacControl) & 1);
}

// The tests go from widest to narrowest: accept everything, broadcast, all multicast if enabled,
// then the match entries. Frames too short for an Ethernet header are refused before their address
// is read.
bool EthernetMac::accepts(std::span<const uint8_t> f) const {
    if (f.size() < 14) return false;
    const uint32_t rxc = reg(kRxConfig);
    if (rxc & 8) return true;
    if (std::all_of(f.begin(), f.begin() + 6, [](uint8_t b) { return b == 0xFF; })) return true;
    if ((f[0] & 1) && (rxc & 2)) return true;
    // Address 02:00:00:00:00:01 gives high 0x0200 and low 0x00000001. An entry matches it when its
    // high register has the enable bit too, as in 0x10200.
    const uint32_t low = uint32_t{f[2]} << 24 | uint32_t{f[3]} << 16 | uint32_t{f[4]} << 8 | f[5];
    const uint32_t high = uint32_t{f[0]} << 8 | f[1];
    for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t h = reg(kMatch + 4 + 8 * i);
        if ((h & 0x10000) && (h & 0xFFFF) == high && reg(kMatch + 8 * i) == low) return true;
    }
    return false;
}

// Returns false before changing anything if no usable descriptor is there, so the caller can keep
// the frame and offer it again later.
bool EthernetMac::deliver(const std::vector<uint8_t>& frame) {
    uint32_t off;
    if (!rx_running() || !desc_addr(rx_, off)) return false;
    uint32_t w0 = sram_word(off);
    const uint32_t w1 = sram_word(off + 4);
    if (!(w0 & kOwn) || w1 == 0) return false;

    // Two bytes in front of the 14-byte Ethernet header put the payload on a 4-byte boundary. They
    // count neither for the check sequence nor for the size limit.
    const size_t pad = (reg(kRxConfig) & 0x400) ? 2 : 0;
    std::vector<uint8_t> data(pad, 0);
    data.insert(data.end(), frame.begin(), frame.end());
    data.resize(std::max(data.size(), pad + kMinFrame), 0);
    const uint32_t fcs = crc32(std::span(data).subspan(pad));
    for (int k = 0; k < 4; ++k) data.push_back(static_cast<uint8_t>(fcs >> (8 * k)));

    uint32_t errors = 0;
    const uint32_t max_rx = reg(kMaxRx);
    // The limit includes the check sequence: a 1514-byte frame counts as 1518. A limit of 0 turns
    // the test off.
    if (max_rx && data.size() - pad > max_rx) errors |= 0x10;
    if (rx_error_frames_) {
        errors |= rx_error_bits_;
        --rx_error_frames_;
    }
    // On entry the high half of the word is the buffer's room, and on return it is the frame's
    // length. The write is cut to the room, but the length reported is not.
    const size_t room = w0 >> 16;
    if (!mem_.write(w1, data.data(), static_cast<uint32_t>(std::min(room, data.size())))) errors |= 0x04;
    // Leaving out kOwn hands the descriptor back to the driver. A 60-byte frame with padding
    // reports 2 + 60 + 4 = 66. kWrap is kept because the ring's layout depends on it in the next
    // round.
    w0 = (static_cast<uint32_t>(std::min<size_t>(data.size(), 0xFFF)) << 16) | kSop | kEop | (w0 & kWrap) | errors;
    set_sram_word(off, w0);
    rx_.index = (w0 & kWrap) ? 0 : rx_.index + 1;
    rx_.status |= 2;
    ++counters_.rx_frames;
    update_irq();
    return true;
}

void EthernetMac::drain_rx() {
    while (!fifo_.empty() && rx_running()) {
        if (!deliver(fifo_.front())) {
            // Clearing the enable bit stops the channel. The frame stays at the front of the FIFO
            // and is tried again when the driver enables the channel, since that write comes back
            // here.
            rx_.config &= ~1u;
            rx_.status |= 4;
            update_irq();
            return;
        }
        fifo_.pop_front();
    }
}

void EthernetMac::receive(std::span<const uint8_t> frame) {
    const Cycle now = clock_.now();
    if (wire_.size() >= kWireQueue) {
        ++counters_.wire_overflow;
        return;
    }
    // At 100 Mbit/s and a 100 MHz clock, two 60-byte frames handed over at cycle 0 arrive at
    // cycles 0 and 672. wire_free_ never moves back, which keeps wire_ sorted by arrival time.
    Cycle at = std::max(now, wire_free_);
    if (!phy_.full_duplex()) at = std::max(at, tx_free_);
    wire_free_ = at + line_time(frame.size());
    std::vector<uint8_t> f(frame.begin(), frame.end());
    // A frame may skip the queue only when it is empty, or it would overtake those already
    // waiting.
    if (at <= now && wire_.empty()) arrive(std::move(f));
    else wire_.push_back({at, std::move(f)});
}

void EthernetMac::arrive(std::vector<uint8_t> f) {
    // One frame at most is held back. It follows the next frame that comes in, so 1, 2 arrives as
    // 2, 1.
    if (reorder_ > 0 && std::bernoulli_distribution(reorder_)(rng_) && !have_held_in_) {
        held_in_ = std::move(f);
        have_held_in_ = true;
        ++counters_.reordered;
        return;
    }
    from_wire(std::move(f));
    if (have_held_in_) {
        have_held_in_ = false;
        from_wire(std::move(held_in_));
    }
}

void EthernetMac::from_wire(std::vector<uint8_t> f) {
    if (!link_frames()) {
        ++counters_.rx_link_down;
        return;
    }
    if (loss_ > 0 && std::bernoulli_distribution(loss_)(rng_)) {
        ++counters_.lost;
        return;
    }
    if (corrupt_ > 0 && !f.empty() && std::bernoulli_distribution(corrupt_)(rng_)) {
        // Flips a single bit of a single byte. deliver() computes the check sequence afterwards,
        // so it matches the changed bytes.
        f[std::uniform_int_distribution<size_t>(0, f.size() - 1)(rng_)] ^= static_cast<uint8_t>(1u << (rng_() & 7));
        ++counters_.corrupted;
    }
    const int copies = dup_ > 0 && std::bernoulli_distribution(dup_)(rng_) ? 2 : 1;
    counters_.duplicated += static_cast<uint64_t>(copies - 1);
    for (int c = 0; c < copies; ++c) {
        if (recorder_) recorder_->record(clock_.now(), f);
        if (!accepts(f)) {
            ++counters_.rx_filtered;
            continue;
        }
        // Direct delivery needs an empty FIFO; otherwise this frame would pass older ones still
        // waiting for a descriptor.
        if (fifo_.empty() && deliver(f)) continue;
        if (rx_.config & 1) {
            // Out of descriptors: the channel stops until the driver posts
            // buffers and enables it again.
            rx_.config &= ~1u;
            rx_.status |= 4;
            update_irq();
        }
        // The frame is kept even though the channel has stopped, and drain_rx() delivers it later.
        // Beyond kRxFifo waiting frames, new ones are dropped and counted.
        if (fifo_.size() < kRxFifo) fifo_.push_back(f);
        else ++counters_.rx_no_desc;
    }
}

void EthernetMac::send_out(std::vector<uint8_t> f) {
    // Padding comes first, so the corruption step below has at least 60 bytes to choose from.
    if (f.size() < kMinFrame) f.resize(kMinFrame, 0);
    // Counts frames the engine has sent, including those then lost to a dead link or a fault.
    ++counters_.tx_frames;
    if (!link_frames()) {
        ++counters_.tx_link_down;
        return;
    }
    if (loss_ > 0 && std::bernoulli_distribution(loss_)(rng_)) {
        ++counters_.lost;
        return;
    }
    if (corrupt_ > 0 && std::bernoulli_distribution(corrupt_)(rng_)) {
        f[std::uniform_int_distribution<size_t>(0, f.size() - 1)(rng_)] ^= static_cast<uint8_t>(1u << (rng_() & 7));
        ++counters_.corrupted;
    }
    if (reorder_ > 0 && !have_held_out_ && std::bernoulli_distribution(reorder_)(rng_)) {
        held_out_ = std::move(f);
        have_held_out_ = true;
        ++counters_.reordered;
        return;
    }
    const int copies = dup_ > 0 && std::bernoulli_distribution(dup_)(rng_) ? 2 : 1;
    counters_.duplicated += static_cast<uint64_t>(copies - 1);
    for (int c = 0; c < copies; ++c) {
        if (recorder_) recorder_->record(clock_.now(), f);
        if (port_) port_->transmit(f);
    }
    // The frame held back goes out behind the one that followed it, without a second draw for
    // loss, corruption or duplication.
    if (have_held_out_) {
        have_held_out_ = false;
        if (recorder_) recorder_->record(clock_.now(), held_out_);
        if (port_) port_->transmit(held_out_);
    }
}

// The line time of a frame: preamble, check sequence and the gap between
// frames take the line too.
Cycle EthernetMac::line_time(size_t frame_bytes) const {
    // Shorter frames take the time of a 60-byte one: 8 * (8 + 60 + 4 + 12) = 672 bits, or 6.72 us
    // at 100 Mbit/s.
    const uint64_t bits = 8 * (8 + std::max(frame_bytes, kMinFrame) + 4 + 12);
    return bits * clock_.hz() / (phy_.speed100() ? 100'000'000u : 10'000'000u);
}

// When the transmitter may start a frame: after its own last one, and in
// half duplex also after the frame coming in.
Cycle EthernetMac::tx_line_free() const {
    return phy_.full_duplex() ? tx_free_ : std::max(tx_free_, wire_free_);
}

void EthernetMac::run_tx() {
    tx_waiting_ = false;
    if (tx_stall_ || !(tx_.config & 1) || !(dma_config_ & 1)) return;
    std::vector<uint8_t> frame;
    bool in_frame = false;
    // One pass over the ring at most: a ring without a WRAP bit ends at the
    // end of descriptor memory.
    for (int n = 0; n < 256; ++n) {
        uint32_t off;
        if (!desc_addr(tx_, off)) break;
        uint32_t w0 = sram_word(off);
        if (!(w0 & kOwn)) break;
        // The next frame stays owned by the engine until the line is free.
        if (!in_frame && clock_.now() < tx_line_free()) {
            tx_waiting_ = true;
            break;
        }
        in_frame = true;
        if (w0 & kSop) frame.clear();
        const uint32_t len = w0 >> 16;
        // Pieces are appended until a descriptor with kEop completes the frame. If a piece cannot
        // be read, its bytes are taken off again, but its descriptor still goes back to the
        // driver.
        const size_t at = frame.size();
        frame.resize(at + len);
        if (len && !mem_.read(sram_word(off + 4), frame.data() + at, len)) frame.resize(at);
        set_sram_word(off, w0 & ~kOwn);
        tx_.index = (w0 & kWrap) ? 0 : tx_.index + 1;
        tx_.status |= 2;
        if (w0 & kEop) {
            // The line is booked before the frame leaves, so the next turn of the loop finds it
            // busy and waits. In half duplex the booking also delays incoming frames.
            tx_free_ = clock_.now() + line_time(frame.size());
            if (!phy_.full_duplex()) wire_free_ = std::max(wire_free_, tx_free_);
            send_out(std::move(frame));
            frame.clear();
            in_frame = false;
        }
    }
    update_irq();
}

void EthernetMac::finish_mdio() {
    mdio_done_ = kNever;
    uint32_t& m = mac_reg(kMdio);
    // Bits 28-29 hold the operation (2 read, 1 write), 23-27 the PHY address and 18-22 the
    // register: 0x20880000 reads register 2 of PHY 1. With no PHY answering, a read gives all ones
    // and a write is lost, but the transfer still completes and sets its status bit.
    const int phy = static_cast<int>((m >> 23) & 0x1F), r = static_cast<int>((m >> 18) & 0x1F);
    const bool here = phy == MiiPhy::kAddress && phy_.present();
    if (((m >> 28) & 3) == 2) m = (m & 0xFFFF0000u) | (here ? phy_.read(r) : 0xFFFFu);
    else if (((m >> 28) & 3) == 1 && here) phy_.write(r, static_cast<uint16_t>(m));
    mac_reg(kMacStatus) |= 1;
    update_irq();
}

EthernetMac::Channel* EthernetMac::channel(uint32_t offset) {
    if (offset >= kRxChan && offset < kRxChan + 0x14) return &rx_;
    if (offset >= kTxChan && offset < kTxChan + 0x14) return &tx_;
    return nullptr;
}

uint32_t EthernetMac::read(uint32_t offset, unsigned size) {
    // Work that is due must finish first, so that the driver sees status and descriptors as they
    // stand at this cycle.
    advance(clock_.now());
    const uint32_t word_off = offset & ~3u;
    uint32_t v;
    if (Channel* ch = channel(word_off)) {
        const uint32_t r = word_off - (ch == &rx_ ? kRxChan : kTxChan);
        v = r == 0 ? ch->config : r == 4 ? ch->status : r == 8 ? ch->mask : r == 0xC ? ch->reg0c : ch->base;
    } else if (word_off >= kDma && word_off < kDma + 0x30) {
        const uint32_t r = word_off - kDma;
        switch (r) {
        case 0x00: v = dma_config_; break;
        case 0x20: v = dma_status(); break;
        case 0x24: v = dma_mask_; break;
        case 0x28: v = dma_select_; break;
        // Indexes are shown doubled, receive in the low half and transmit in the high half: 3 and
        // 5 read as 0xA0006.
        case 0x2C: v = dma_select_ == 0x100 ? (rx_.index & 0xFF) << 1 | (tx_.index & 0xFF) << 17 : 0; break;
        default: v = r / 4 < 6 ? dma_regs_[r / 4] : regs_[word_off / 4];
        }
    } else {
        v = regs_[word_off / 4];
    }
    // Full words need their own case because shifting a 32-bit value by 32 is undefined.
    return (v >> (8 * (offset & 3))) & (size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1);
}

void EthernetMac::write(uint32_t offset, uint32_t value, unsigned size) {
    advance(clock_.now());
    const uint32_t word_off = offset & ~3u;
    if (size < 4) {
        const uint32_t shift = 8 * (offset & 3), mask = ((1u << (8 * size)) - 1) << shift;
        value = (read(word_off, 4) & ~mask) | ((value << shift) & mask);
    }
    if (Channel* ch = channel(word_off)) {
        const bool rx = ch == &rx_;
        channel_write(*ch, rx, word_off - (rx ? kRxChan : kTxChan), value);
        return;
    }
    if (word_off >= kDma && word_off < kDma + 0x30) {
        const uint32_t r = word_off - kDma;
        switch (r) {
        case 0x00:
            dma_config_ = value;
            // Either engine may have been waiting for this enable bit. Both check their own
            // conditions, so calling them is harmless when nothing can run.
            drain_rx();
            run_tx();
            break;
        case 0x20: break;
        case 0x24: dma_mask_ = value; break;
        case 0x28: dma_select_ = value; break;
        case 0x2C: break;
        default:
            if (r / 4 < 6) dma_regs_[r / 4] = value;
            else regs_[word_off / 4] = value;
        }
        update_irq();
        return;
    }
    switch (word_off) {
    case kMdio:
        mac_reg(kMdio) = value;
        // A clause 22 frame takes 64 bit times at 2.5 MHz.
        mdio_done_ = clock_.now() + clock_.hz() * 256 / 10'000'000;
        break;
    case kMacStatus: mac_reg(kMacStatus) &= ~value; break;
    case kMacControl:
        // The reset bit is dropped after use, so it reads back as 0. The remaining bits are stored
        // after the reset, which would otherwise wipe them.
        if (value & 4) {
            mac_reset();
            value &= ~4u;
        }
        // The disable bit wins over enable and clears itself: writing 3 stores 0 in these two
        // bits.
        if (value & 2) value &= ~3u;
        mac_reg(kMacControl) = value;
        drain_rx();
        run_tx();
        break;
    default: regs_[word_off / 4] = value;
    }
    update_irq();
}

void EthernetMac::channel_write(Channel& ch, bool rx, uint32_t r, uint32_t value) {
    switch (r) {
    case 0x00:
        ch.config = value;
        if (rx) drain_rx();
        else run_tx();
        break;
    // Writing 1 to a bit acknowledges it; bits written as 0 stay pending.
    case 0x04: ch.status &= ~value; break;
    case 0x08: ch.mask = value; break;
    case 0x0C: ch.reg0c = value; break;
    case 0x10: ch.base = value; break;  // the index stays where the engine stands
    }
    update_irq();
}

// Looking at the front entries is enough because timed_ and wire_ are kept in time order.
Cycle EthernetMac::next_event() const {
    Cycle ev = mdio_done_;
    if (!timed_.empty()) ev = std::min(ev, timed_.front().at);
    if (!wire_.empty()) ev = std::min(ev, wire_.front().at);
    if (tx_waiting_) ev = std::min(ev, tx_line_free());
    return ev;
}

void EthernetMac::advance(Cycle now) {
    if (now >= mdio_done_) finish_mdio();
    while (!timed_.empty() && timed_.front().at <= now) {
        // Copied because erase() destroys the entry that holds the string.
        const std::string item = timed_.front().item;
        timed_.erase(timed_.begin());
        apply(item);
    }
    // Faults that are due run before frames that are due, so one set for the very cycle a frame
    // arrives already applies to it.
    while (!wire_.empty() && wire_.front().at <= now) {
        std::vector<uint8_t> f = std::move(wire_.front().frame);
        wire_.pop_front();
        arrive(std::move(f));
    }
    if (tx_waiting_ && now >= tx_line_free()) run_tx();
}

}  // namespace qsim::dev
