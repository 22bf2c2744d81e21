/*
 * Carries register, configuration and window accesses from the SoC to the attached PCI functions,
 * and the functions' DMA and interrupts back. In both bridges a window access becomes a bus
 * address, the functions' BARs decide who claims it, and an unclaimed read gives all ones. The
 * external bridge holds a list of functions, translates DMA addresses through a movable SDRAM
 * window and merges interrupt pins onto shared sources. The SATA bridge has at most one function,
 * one interrupt source and no DMA translation. Each function gets a Port, owned by the bridge, as
 * its way back, so it can use the bus only after attach().
 */
#include "pci_host.h"

#include "regs.h"

#include <algorithm>
#include <stdexcept>

namespace qsim::dev {

namespace {

// Size 4 is handled apart because shifting a 32-bit value by 32 is undefined. Sizes 1 and 2 give
// 0xFF and 0xFFFF.
uint32_t all_ones(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1; }

// Slot and pin (A-D) to level-2 source, as the boards are wired.
struct Wire {
    int slot;
    // Indexed by pin - 1; 0 means the pin isn't wired.
    std::array<int, 4> irq;
};
constexpr Wire kWiring[] = {{4, {35, 33, 0, 0}}, {13, {33, 34, 0, 0}}, {14, {34, 0, 0, 0}}};
// Differs from the table above in slot 7, which is added, and in slot 14, whose INTA goes to 35
// instead of 34.
constexpr Wire kDocsisWiring[] = {{4, {35, 33, 0, 0}}, {7, {34, 0, 0, 0}}, {13, {33, 34, 0, 0}}, {14, {35, 0, 0, 0}}};
// Every source named in the wiring tables must be listed here, since update_lines drives no
// others.
constexpr int kLines[] = {33, 34, 35};

}  // namespace

// ---- External PCI 2.3 bridge ------------------------------------------------

class ExternalPciBridge::Port final : public PciPort {
public:
    // Keeps an index and not a pointer, because functions_ may move its elements when another
    // function is attached.
    Port(ExternalPciBridge& b, size_t index) : b_(b), index_(index) {}
    Cycle now() const override { return b_.clock_.now(); }
    uint64_t hz() const override { return b_.clock_.hz(); }
    void set_intx(int pin, bool asserted) override { b_.set_pin(b_.functions_[index_], pin, asserted); }
    bool dma_read(uint32_t bus, void* buf, uint32_t len) override {
        auto* p = static_cast<uint8_t*>(buf);
        return walk(bus, len, [&](uint32_t phys, uint32_t n, uint32_t done) {
            return b_.mem_phys_.read(phys, p + done, n);
        });
    }
    bool dma_write(uint32_t bus, const void* buf, uint32_t len) override {
        const auto* p = static_cast<const uint8_t*>(buf);
        return walk(bus, len, [&](uint32_t phys, uint32_t n, uint32_t done) {
            return b_.mem_phys_.write(phys, p + done, n);
        });
    }

private:
    // The translation changes at 0x10000000 and 0x40000000: split there.
    template <typename Fn>
    bool walk(uint32_t bus, uint32_t len, Fn fn) {
        // Without the bus master bit in its command register a function reaches no memory at all.
        if (!b_.functions_[index_].fn->config().master_enabled()) return false;
        uint32_t done = 0;
        while (done < len) {
            const uint32_t at = bus + done;
            // The next address where the translation changes, or 0 when none lies ahead.
            uint32_t limit = at < 0x10000000u ? 0x10000000u : at < 0x40000000u ? 0x40000000u : 0;
            uint32_t n = len - done;
            // For 0x40 bytes at bus 0x0FFFFFF0, the first piece is 0x10 bytes at the same physical
            // address and the second is 0x30 bytes at bus 0x10000000, physical 0x20000000.
            if (limit && limit - at < n) n = limit - at;
            uint32_t phys;
            // A failure stops the transfer here, but the pieces before it have already been
            // copied.
            if (!b_.bus_to_phys(at, n, phys) || !fn(phys, n, done)) return false;
            done += n;
        }
        return true;
    }
    ExternalPciBridge& b_;
    size_t index_;
};

ExternalPciBridge::ExternalPciBridge(uint32_t window_mb, bool docsis_wiring, Clock& clock, IrqSink& irqs,
                                     PhysicalMemory& mem)
    : window_size_(window_mb >= 4096 ? 0 : window_mb << 20),
      docsis_(docsis_wiring),
      clock_(clock),
      irqs_(irqs),
      mem_phys_(mem) {
    // The power of two matters because the window base is aligned by masking with the size minus
    // one.
    if (window_mb == 0 || (window_mb & (window_mb - 1)) || window_mb > 2048)
        throw std::invalid_argument("the PCI SDRAM window must be a power of two from 1 to 2048 MB");
}

ExternalPciBridge::~ExternalPciBridge() = default;

void ExternalPciBridge::attach(PciFunction& fn, int slot, int function) {
    // These are the ranges that the five slot bits and three function bits of the configuration
    // address can express.
    if (slot < 0 || slot > 31 || function < 0 || function > 7)
        throw std::invalid_argument("PCI slots are 0-31 and functions 0-7");
    if (function_at(slot, function)) throw std::invalid_argument("two PCI functions at one slot and function");
    // The bridge keeps a plain pointer, so the function must outlive its use here. The entry goes
    // in first, as the port needs its index.
    functions_.push_back({&fn, slot, function, nullptr, 0});
    // The port is allocated on its own, so the reference the function keeps stays valid when
    // functions_ grows.
    functions_.back().port = std::make_unique<Port>(*this, functions_.size() - 1);
    fn.connect(*functions_.back().port);
}

// Returns 0 for a pin or slot without a wire, which matches no entry of kLines. Slot 13 with pin 2
// gives 34 from either table.
int ExternalPciBridge::irq_of(int slot, int pin) const {
    if (pin < 1 || pin > 4) return 0;
    auto find = [&](const auto& table) {
        for (const Wire& w : table)
            if (w.slot == slot) return w.irq[static_cast<size_t>(pin - 1)];
        return 0;
    };
    return docsis_ ? find(kDocsisWiring) : find(kWiring);
}

bool ExternalPciBridge::bus_to_phys(uint32_t bus, uint32_t len, uint32_t& phys) const {
    // Computed in 64 bits so that a range running past 4 GB can't wrap round and seem to fit.
    const uint64_t end = uint64_t{bus} + len;
    const uint64_t wend = uint64_t{window_base_} + (window_size_ ? window_size_ : 0x100000000ull);
    if (bus < window_base_ || end > wend) return false;
    // Only the start is translated, so the range must not cross a change of translation;
    // Port::walk splits it beforehand. Bus 0x12000000 becomes 0x22000000, and 0x40000000 becomes
    // 0x60000000.
    phys = bus < 0x10000000u ? bus : bus < 0x40000000u ? bus + 0x10000000u : bus + 0x20000000u;
    return true;
}

PciFunction* ExternalPciBridge::function_at(int slot, int function) const {
    for (const Attached& a : functions_)
        if (a.slot == slot && a.function == function) return a.fn;
    return nullptr;
}

const ExternalPciBridge::Attached* ExternalPciBridge::claim(PciSpace space, uint32_t addr, int& bar,
                                                           uint32_t& offset) const {
    // The first function attached wins if two decode the same address. bar and offset mean
    // something only when the result isn't null.
    for (const Attached& a : functions_)
        if (a.fn->decodes(space, addr, bar, offset)) return &a;
    return nullptr;
}

void ExternalPciBridge::set_pin(Attached& a, int pin, bool asserted) {
    if (pin < 1 || pin > 4) return;
    const unsigned bit = 1u << (pin - 1);
    // The level is remembered per function and pin, so one function letting go can't drop a line
    // another still holds.
    a.pins = asserted ? a.pins | bit : a.pins & ~bit;
    update_lines();
}

void ExternalPciBridge::update_lines() {
    // The INTx lines of all slots are wired-OR onto the three sources.
    for (int line : kLines) {
        // Worked out afresh from all pins: in either table slot 4 INTB and slot 13 INTA share 33,
        // which falls only when both are low.
        bool level = false;
        for (const Attached& a : functions_)
            for (int pin = 1; pin <= 4; ++pin)
                if ((a.pins & (1u << (pin - 1))) && irq_of(a.slot, pin) == line) level = true;
        irqs_.set_source(line, level);
    }
}

uint32_t ExternalPciBridge::Control::read(uint32_t offset, unsigned size) {
    const Lane l = lane_of(offset, size);
    if (l.word >= kControlSize) return 0;
    return lane_read(l, b_.words_[l.word / 4]);
}

void ExternalPciBridge::Control::write(uint32_t offset, uint32_t value, unsigned size) {
    const Lane l = lane_of(offset, size);
    if (l.word >= kControlSize) return;
    uint32_t& w = b_.words_[l.word / 4];
    // Merged with the old word first, so a byte or halfword write keeps the other lanes.
    w = lane_merge(l, w, value);
    if (l.word == kSdramWindowReg) {
        // Like a BAR: only the bits above the window size hold a value.
        if (b_.window_size_) w &= ~(b_.window_size_ - 1);
        else w = 0;
        // bus_to_phys uses this copy, so the next DMA piece already sees the new base. With a 256
        // MB window, writing 0x12345678 stores and uses 0x10000000.
        b_.window_base_ = w;
    }
}

// The bridge's time events are reported through its control registers' device: the earliest one of
// any function counts.
Cycle ExternalPciBridge::Control::next_event() const {
    Cycle ev = kNever;
    for (const Attached& a : b_.functions_) ev = std::min(ev, a.fn->next_event());
    return ev;
}

void ExternalPciBridge::Control::advance(Cycle now) {
    // Functions that aren't due yet are left alone, as the call comes for whichever was earliest.
    for (const Attached& a : b_.functions_)
        if (a.fn->next_event() <= now) a.fn->advance(now);
}

uint32_t ExternalPciBridge::Config::read(uint32_t offset, unsigned size) {
    const Lane l = lane_of(offset, size);
    // Word 4 holds the configuration address and word 8 is the data port it selects; the other
    // words read as 0.
    if (l.word == 4) return lane_read(l, b_.config_address_);
    if (l.word != 8) return 0;
    const uint32_t a = b_.config_address_;
    // Slot in bits 15-11, function in bits 10-8, register in bits 7-2: address 0x6810 selects slot
    // 13, function 0, register 0x10. An empty place reads as all ones, which is how a bus scan
    // learns that nothing is there.
    PciFunction* fn = b_.function_at(static_cast<int>(a >> 11 & 0x1F), static_cast<int>(a >> 8 & 7));
    return lane_read(l, fn ? fn->config_read(a & 0xFC) : 0xFFFFFFFFu);
}

void ExternalPciBridge::Config::write(uint32_t offset, uint32_t value, unsigned size) {
    const Lane l = lane_of(offset, size);
    if (l.word == 4) {
        b_.config_address_ = lane_merge(l, b_.config_address_, value);
        return;
    }
    if (l.word != 8) return;
    const uint32_t a = b_.config_address_;
    // The lane mask goes along so that a narrow write touches only its own bytes and can't clear
    // write-one-to-clear bits beside them. A write to an empty place is dropped.
    if (PciFunction* fn = b_.function_at(static_cast<int>(a >> 11 & 0x1F), static_cast<int>(a >> 8 & 7)))
        fn->config_write(a & 0xFC, lane_value(l, value), l.mask);
}

uint32_t ExternalPciBridge::Window::bus_address(uint32_t offset) const {
    // BARs hold bus addresses, so the offset into the window has to be turned into one before any
    // function can compare it.
    return space_ == PciSpace::Io ? offset + kIoPortBase : kMemWindow + offset;
}

uint32_t ExternalPciBridge::Window::read(uint32_t offset, unsigned size) {
    int bar;
    uint32_t off;
    // The command register's enables count in the claim, so a function with memory decoding off
    // reads as if it were absent.
    if (const Attached* a = b_.claim(space_, bus_address(offset), bar, off)) return a->fn->bar_read(bar, off, size);
    return all_ones(size);  // master abort
}

void ExternalPciBridge::Window::write(uint32_t offset, uint32_t value, unsigned size) {
    int bar;
    uint32_t off;
    if (const Attached* a = b_.claim(space_, bus_address(offset), bar, off)) a->fn->bar_write(bar, off, value, size);
}

Cycle ExternalPciBridge::Window::read_changes_at(uint32_t offset) const {
    int bar;
    uint32_t off;
    // Asks the same function and BAR that a read at this offset would reach, so the answer follows
    // when the kernel moves a BAR.
    if (const Attached* a = b_.claim(space_, bus_address(offset), bar, off)) return a->fn->read_changes_at(bar, off);
    return kNever;
}

// ---- Internal SATA bridge -----------------------------------------------------

class SataPciBridge::Port final : public PciPort {
public:
    explicit Port(SataPciBridge& b) : b_(b) {}
    Cycle now() const override { return b_.clock_.now(); }
    uint64_t hz() const override { return b_.clock_.hz(); }
    void set_intx(int pin, bool asserted) override {
        // All four pins share one source, and other pin numbers are ignored.
        if (pin >= 1 && pin <= 4) b_.irqs_.set_source(kIrq, asserted);
    }
    bool dma_read(uint32_t bus, void* buf, uint32_t len) override {
        // The bus address is used as the physical one. The master bit is tested first, so memory
        // isn't touched while it is clear.
        return b_.fn_->config().master_enabled() && b_.mem_phys_.read(bus, buf, len);
    }
    bool dma_write(uint32_t bus, const void* buf, uint32_t len) override {
        return b_.fn_->config().master_enabled() && b_.mem_phys_.write(bus, buf, len);
    }

private:
    SataPciBridge& b_;
};

SataPciBridge::SataPciBridge(Clock& clock, IrqSink& irqs, PhysicalMemory& mem)
    : clock_(clock), irqs_(irqs), mem_phys_(mem) {}

SataPciBridge::~SataPciBridge() = default;

void SataPciBridge::attach(PciFunction& fn) {
    if (fn_) throw std::invalid_argument("the SATA bridge has one function");
    fn_ = &fn;
    port_ = std::make_unique<Port>(*this);
    // Connected before the configuration writes below, because a function's config_write may have
    // side effects that need the port.
    fn.connect(*port_);
    // Register 0x24 is BAR 5 (0x10 + 4 * 5). Placing it at the window's base lets Window accesses
    // decode without any setup by the kernel.
    fn.config_write(0x24, kWindow, 0xFFFFFFFFu);
    // The mask covers the command half only, so no status bit is cleared. Bus mastering stays off,
    // and DMA fails until that bit is set.
    fn.config_write(pcicfg::kCommand, pcicfg::kCmdMem, 0x0000FFFFu);
}

uint32_t SataPciBridge::Control::read(uint32_t offset, unsigned size) {
    const Lane l = lane_of(offset, size);
    if (l.word >= kControlSize) return 0;
    if (l.word == kConfigData) {
        const uint32_t where = b_.words_[kConfigAddress / 4] & 0xFC;
        // The data port reaches the register that the address word selects. With no function
        // attached, store_ stands in as plain memory that reads back what was written.
        return lane_read(l, b_.fn_ ? b_.fn_->config_read(where) : b_.store_[where / 4]);
    }
    return lane_read(l, b_.words_[l.word / 4]);
}

void SataPciBridge::Control::write(uint32_t offset, uint32_t value, unsigned size) {
    const Lane l = lane_of(offset, size);
    if (l.word >= kControlSize) return;
    if (l.word == kConfigData) {
        const uint32_t where = b_.words_[kConfigAddress / 4] & 0xFC;
        if (b_.fn_)
            b_.fn_->config_write(where, lane_value(l, value), l.mask);
        else
            b_.store_[where / 4] = lane_merge(l, b_.store_[where / 4], value);
        // Returns so that the data never lands in words_, where only real bridge registers are
        // kept.
        return;
    }
    b_.words_[l.word / 4] = lane_merge(l, b_.words_[l.word / 4], value);
}

Cycle SataPciBridge::Control::next_event() const { return b_.fn_ ? b_.fn_->next_event() : kNever; }

void SataPciBridge::Control::advance(Cycle now) {
    // The due time is checked again here, so a call that comes early changes nothing.
    if (b_.fn_ && b_.fn_->next_event() <= now) b_.fn_->advance(now);
}

uint32_t SataPciBridge::Window::read(uint32_t offset, unsigned size) {
    int bar;
    uint32_t off;
    // The window's offset is made a bus address by adding kWindow, the same value attach() wrote
    // to the BAR, so at first offset 0 here is offset 0 in BAR 5.
    if (b_.fn_ && b_.fn_->decodes(PciSpace::Memory, kWindow + offset, bar, off)) return b_.fn_->bar_read(bar, off, size);
    return all_ones(size);
}

void SataPciBridge::Window::write(uint32_t offset, uint32_t value, unsigned size) {
    int bar;
    uint32_t off;
    // A write no BAR claims has no effect.
    if (b_.fn_ && b_.fn_->decodes(PciSpace::Memory, kWindow + offset, bar, off)) b_.fn_->bar_write(bar, off, value, size);
}

Cycle SataPciBridge::Window::read_changes_at(uint32_t offset) const {
    int bar;
    uint32_t off;
    // Decoded just as a read is, so a polled register is judged by its BAR and offset; an
    // unclaimed address reads as constant all ones and never changes by itself.
    if (b_.fn_ && b_.fn_->decodes(PciSpace::Memory, kWindow + offset, bar, off)) return b_.fn_->read_changes_at(bar, off);
    return kNever;
}

}  // namespace qsim::dev
