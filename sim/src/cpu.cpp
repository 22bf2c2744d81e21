// Coprocessor 0, exceptions, the TLB and the slow paths of memory access.
#include "cpu.h"

#include "machine.h"

#include <algorithm>

namespace qsim {

namespace {

// Addresses from kKseg0 up belong to the kernel. Those below kKseg2 bypass the TLB; those from
// kKseg2 on go through it.
constexpr uint32_t kKseg0 = 0x80000000, kKseg2 = 0xC0000000;

struct ExcName {
    unsigned code;
    const char* name;
};
constexpr ExcName kExcNames[] = {
    {0, "Int"}, {1, "Mod"}, {2, "TLBL"}, {3, "TLBS"}, {4, "AdEL"}, {5, "AdES"}, {6, "IBE"},
    {7, "DBE"}, {8, "Sys"}, {9, "Bp"}, {10, "RI"}, {11, "CpU"}, {12, "Ov"}, {13, "Tr"},
    {23, "Watch"}, {24, "MCheck"},
};

}  // namespace

const char* exc_name(unsigned code) {
    for (const ExcName& e : kExcNames)
        if (e.code == code) return e.name;
    return "?";
}

// An invalid tag matches no lookup, so the next access through each slot takes the slow path and
// fills it again.
void TransTables::clear() {
    for (MemEntry& e : rd) e = {kTagInvalid, 0, nullptr};
    for (MemEntry& e : wr) e = {kTagInvalid, 0, nullptr};
    for (FetchEntry& e : fe) e = {kTagInvalid, nullptr};
}

Cpu::Cpu(Machine& machine, int thread)
    : page_flags(&machine.ram().flags(0)),
      m(machine),
      id(thread),
      kernel_tt_(std::make_unique<TransTables>()),
      user_tt_(std::make_unique<TransTables>()) {
    kernel_tt_->clear();
    user_tt_->clear();
    tt = kernel_tt_.get();
    config0 = m.config().config0;
    // Each entry gets its own address in a segment that translate answers without the TLB, so none
    // of them can match a mapped access.
    for (unsigned i = 0; i < 32; ++i) tlb[i].hi = kKseg0 + (i << 13);
    set_compare(0);
}

// The old pc is kept in errorepc before it is replaced. The TLB entries and general registers are
// left as they were.
void Cpu::reset(uint32_t at) {
    errorepc = pc;
    pc = at;
    status = sr::BEV | sr::ERL;
    cause = 0;
    wired = 0;
    random_base = cycle;
    config0 = m.config().config0;
    in_delay = waiting = llbit = false;
    watchlo = watchhi = 0;
    // No instruction can run at address 1, as it is not word aligned, so this matches no loop.
    spin_pc = 1;
    update_mode();
    flush_translations();
}

// Starts from a reset, then overrides it: r4 to r7 carry the firmware's arguments, and the new
// status drops ERL, so the mode has to be worked out again.
void Cpu::enter_kernel_image(uint32_t entry, const BoardConfig& cfg) {
    reset(entry);
    r[4] = cfg.fw_handle;
    r[5] = 0;
    r[6] = cfg.fw_entry;
    r[7] = cfg.fw_seal;
    status = sr::CU0 | sr::BEV;
    config0 = (cfg.config0 & ~7u) | 3u;
    for (unsigned i = 0; i < 32; ++i) tlb[i] = TlbEntry{kKseg0 + (i << 13), 0, 0, 0};
    update_mode();
    running = true;
}

// ---- Modes, Count/Compare, interrupt lines --------------------------------

void Cpu::update_mode() {
    // Any nonzero KSU counts as user mode, but EXL or ERL forces kernel mode whatever KSU holds.
    user = (status & sr::KSU) && !(status & (sr::EXL | sr::ERL));
    // Each mode has its own tables, so a trip into the kernel and back needs no flush, and user
    // code cannot hit a translation cached for the kernel.
    TransTables* want = user ? user_tt_.get() : kernel_tt_.get();
    const bool erl = status & sr::ERL;
    if (erl != erl_mapped_) {
        // With ERL set the user segment is unmapped: cached translations of it
        // made under the other rule are wrong.
        erl_mapped_ = erl;
        flush_translations();
    }
    tt = want;
}

// Count advances once every two cycles. Writing 700 at cycle 1000 stores an offset of 200, as 500
// ticks have passed. The distance to Compare has changed, so the timer is set again.
void Cpu::set_count(uint32_t v) {
    count_offset = v - static_cast<uint32_t>(cycle >> 1);
    set_compare(compare);
}

// Also drops a pending timer interrupt. The distance is taken modulo 2^32: at cycle 200 with Count
// at 100, a Compare of 150 falls due at cycle 300. A Compare equal to Count is a full wrap away,
// not due at once.
void Cpu::set_compare(uint32_t v) {
    compare = v;
    timer_ip = false;
    uint64_t delta = static_cast<uint32_t>(compare - count());
    if (delta == 0) delta = uint64_t{1} << 32;
    compare_at = ((cycle >> 1) + delta) << 1;
}

// Pending bits are worked out on demand: the timer is bit 15 and the device line bit 10 on thread
// 0 or bit 11 on thread 1. With routing on, a thread sees only the shared software latch of its
// own number.
uint32_t Cpu::ip_bits() const {
    uint32_t v = timer_ip ? 0x8000u : 0;
    if (m.interrupt_line(id)) v |= id == 0 ? 0x400u : 0x800u;
    const CoreState& core = m.core();
    if (core.routing())
        v |= core.sw[id] ? 0x100u << id : 0;
    else
        v |= cause & cr::SW;
    return v;
}

void Cpu::write_cause(uint32_t v) {
    cause = (cause & ~cr::IV) | (v & cr::IV);
    // WP can be cleared by writing 0 but not set by writing 1.
    if (!(v & cr::WP)) cause &= ~cr::WP;
    CoreState& core = m.core();
    if (core.routing()) {
        // Shared latches: anyone may raise one, only its destination clears it.
        for (int k = 0; k < 2; ++k) {
            if (v & (0x100u << k))
                core.sw[k] = true;
            else if (k == id)
                core.sw[k] = false;
        }
    } else {
        cause = (cause & ~cr::SW) | (v & cr::SW);
    }
    // The write may have raised or dropped an interrupt, for the other thread too when latches are
    // shared.
    m.thread_state_changed(*this);
}

void Cpu::write_status(uint32_t v) {
    status = (status & ~sr::kWritable) | (v & sr::kWritable);
    update_mode();
    m.thread_state_changed(*this);
}

// ---- Exceptions ----------------------------------------------------------

uint32_t Cpu::vector_for(Exc code, bool refill) const {
    // Offsets from the base are 0x200 for a refill, 0x400 for an interrupt with IV set and 0x380
    // otherwise under BEV; without BEV they are 0, 0x200 and 0x180.
    const CoreState& core = m.core();
    const bool iv = code == Exc::Int && (cause & cr::IV);
    if (status & sr::BEV) return core.reset_base(id) + (refill ? 0x200u : iv ? 0x400u : 0x380u);
    return core.exception_base(id) + (refill ? 0u : iv ? 0x200u : 0x180u);
}

namespace {

bool raise_common(Cpu& c, Exc code, bool refill, unsigned ce, uint32_t vector) {
    // An exception taken while EXL is set keeps the first one's EPC and BD. In a delay slot EPC is
    // the branch at pc - 4, so that returning runs the branch again.
    if (!(c.status & sr::EXL)) {
        c.epc = c.in_delay ? c.pc - 4 : c.pc;
        c.cause = c.in_delay ? c.cause | cr::BD : c.cause & ~cr::BD;
    }
    c.cause = (c.cause & ~(cr::ExcCode | cr::CE)) | (static_cast<uint32_t>(code) << 2) | (ce << 28);
    c.status |= sr::EXL;
    // Setting EXL forces kernel mode, so the tables must be switched before the handler runs.
    c.update_mode();
    ++c.cycle;  // taking an exception costs time, so a fault loop cannot stall the clock
    if (c.m.trace())
        c.m.trace_line(c, "exception %s%s epc %08x badvaddr %08x cause %08x -> %08x", exc_name(static_cast<unsigned>(code)),
                       refill ? " (refill)" : "", c.epc, c.badvaddr, c.read_cause(), vector);
    c.pc = vector;
    // The vector still lies in the boot area, so the exception is reported as fatal with pc put
    // back to epc, not left at the vector.
    if ((vector & 0xFFF00000u) == 0xBFC00000u) {
        char what[128];
        std::snprintf(what, sizeof what, "exception before vectors: %s, cause %08x, badvaddr %08x",
                      exc_name(static_cast<unsigned>(code)), c.read_cause(), c.badvaddr);
        c.pc = c.epc;
        c.m.fatal(c, c.epc, what);
    }
    return true;
}

}  // namespace

bool Cpu::exception(Exc code, unsigned ce) { return raise_common(*this, code, false, ce, vector_for(code, false)); }

// Returns true for "exception raised", so memory operations return its negation to say that the
// access failed.
bool Cpu::address_error(uint32_t va, Access a) {
    badvaddr = va;
    return exception(a == Access::Store ? Exc::AdES : Exc::AdEL);
}

void Cpu::take_interrupt() {
    waiting = false;
    exception(Exc::Int);
}

bool Cpu::tlb_exception(uint32_t va, Access a, bool refill, bool modified) {
    badvaddr = va;
    // Puts the number of the 8 KB page pair in bits 4 to 22, below the page table base the kernel
    // wrote: va 0x00402000 gives 0x2010.
    context = (context & 0xFF800000u) | ((va >> 9) & 0x007FFFF0u);
    // The page pair is loaded with the ASID kept, so the handler can write the missing entry
    // without setting EntryHi.
    entryhi = (va & 0xFFFFE000u) | (entryhi & 0xFFu);
    const Exc code = modified ? Exc::Mod : a == Access::Store ? Exc::TLBS : Exc::TLBL;
    // A miss inside a handler, with EXL already set, goes to the general vector instead of the
    // refill one.
    const bool use_refill = refill && !(status & sr::EXL);
    return raise_common(*this, code, use_refill, 0, vector_for(code, use_refill));
}

// ---- TLB -------------------------------------------------------------------

namespace {

// Matching entry for va under asid, or -1.
int tlb_match(const TlbEntry (&tlb)[32], uint32_t va, uint32_t asid) {
    for (int i = 0; i < 32; ++i) {
        const TlbEntry& e = tlb[i];
        // Bits under the mask are ignored. A mask of 0 compares from bit 13 up, a pair of 4 KB
        // pages; 0x6000 compares from bit 15 up, a pair of 16 KB pages.
        const uint32_t m = e.mask | 0x1FFFu;
        if (((e.hi ^ va) & ~m) != 0) continue;
        // Testing the global bit in lo0 is enough, because tlb_write stores the same one in both
        // halves.
        if (!(e.lo0 & 1) && (e.hi & 0xFFu) != asid) continue;
        return i;
    }
    return -1;
}

}  // namespace

// On failure the exception has already been raised and pc moved, so a caller must return without
// finishing its access.
bool Cpu::translate(uint32_t va, Access a, uint32_t& pa) {
    if (va >= kKseg0) {
        if (user) {
            address_error(va, a);
            return false;
        }
        if (va < kKseg2) {
            // Both unmapped segments reach the same memory: 0x80001000 and 0xA0001000 give 0x1000.
            pa = va & 0x1FFFFFFFu;
            return true;
        }
    } else if (status & sr::ERL) {
        pa = va;
        return true;
    }
    const int i = tlb_match(tlb, va, entryhi & 0xFFu);
    if (i < 0) {
        tlb_exception(va, a, true, false);
        return false;
    }
    const TlbEntry& e = tlb[i];
    const uint32_t m = e.mask | 0x1FFFu;
    // The bit just above the page offset picks the half: with 4 KB pages, va 0x00403000 has bit 12
    // set and uses lo1.
    const uint32_t lo = (va & ((m + 1) >> 1)) ? e.lo1 : e.lo0;
    // Bit 1 means valid and bit 2 writable. A store to a valid page without bit 2 raises Mod; an
    // invalid page raises TLBL or TLBS at the general vector.
    if (!(lo & 2) || (a == Access::Store && !(lo & 4))) {
        tlb_exception(va, a, false, lo & 2);
        return false;
    }
    // The frame number starts at bit 6 and moves up to bit 12. With 4 KB pages, lo 0x1046 and va
    // 0x00402123 give 0x41123. For larger pages the low frame bits give way to the offset.
    pa = (((lo & 0x03FFFFC0u) << 6) & ~(m >> 1)) | (va & (m >> 1));
    return true;
}

// Follows the rules of translate but raises nothing and changes no state, so poll_pass can use it
// to look ahead. A change to one has to be made in the other.
bool Cpu::debug_translate(uint32_t va, bool write, uint32_t& pa) const {
    if (va >= kKseg0) {
        if (user) return false;
        if (va < kKseg2) {
            pa = va & 0x1FFFFFFFu;
            return true;
        }
    } else if (status & sr::ERL) {
        pa = va;
        return true;
    }
    const int i = tlb_match(tlb, va, entryhi & 0xFFu);
    if (i < 0) return false;
    const TlbEntry& e = tlb[i];
    const uint32_t m = e.mask | 0x1FFFu;
    const uint32_t lo = (va & ((m + 1) >> 1)) ? e.lo1 : e.lo0;
    if (!(lo & 2) || (write && !(lo & 4))) return false;
    pa = (((lo & 0x03FFFFC0u) << 6) & ~(m >> 1)) | (va & (m >> 1));
    return true;
}

// Falls by one each cycle from 31 to wired, then starts over: with wired 8 it takes 24 values, 31
// to 8. The cap at 31 keeps the divisor from reaching 0.
uint32_t Cpu::random() const {
    const uint32_t w = std::min<uint32_t>(wired, 31);
    return 31 - static_cast<uint32_t>((cycle - random_base) % (32 - w));
}

void Cpu::tlbp() {
    const int i = tlb_match(tlb, entryhi & 0xFFFFE000u, entryhi & 0xFFu);
    // Bit 31 set tells the kernel that no entry matched.
    index = i < 0 ? 0x80000000u : static_cast<uint32_t>(i);
}

void Cpu::tlbr() {
    const TlbEntry& e = tlb[index & 31];
    // Cached tags hold no ASID, so translations made under the old one must go when it changes.
    if ((e.hi ^ entryhi) & 0xFFu) flush_translations();
    entryhi = e.hi;
    pagemask = e.mask;
    entrylo0 = e.lo0;
    entrylo1 = e.lo1;
}

void Cpu::tlb_write(unsigned i) {
    // Comes before the overwrite, while the old entry still tells which pages to drop.
    flush_translations(tlb[i]);
    // A pair is global only if both halves ask for it; the result is stored in both.
    const uint32_t g = entrylo0 & entrylo1 & 1u;
    tlb[i] = TlbEntry{entryhi & ~pagemask, pagemask, (entrylo0 & ~1u) | g, (entrylo1 & ~1u) | g};
}

void Cpu::flush_translations() {
    // A new epoch makes every cached tag stale without touching the tables. When the number wraps,
    // old tags could match again, so the tables are cleared then.
    if (++epoch_ > kEpochMax) {
        epoch_ = 0;
        kernel_tt_->clear();
        user_tt_->clear();
    }
    epoch_tag = epoch_ << 20;
}

// A pair of 4 KB pages occupies at most two slots per table, so other translations survive. Larger
// pages would spread over more slots and drop everything.
void Cpu::flush_translations(const TlbEntry& e) {
    if (e.mask != 0) {
        flush_translations();
        return;
    }
    const uint32_t vpn0 = (e.hi >> kPageShift) & ~1u;
    for (TransTables* t : {kernel_tt_.get(), user_tt_.get()}) {
        for (uint32_t vpn = vpn0; vpn <= vpn0 + 1; ++vpn) {
            const uint32_t slot = vpn & (kTcSize - 1);
            // The epoch bits are left out of the comparison. A slot may hold another page with the
            // same low number bits, and that one stays.
            if ((t->rd[slot].tag & 0xFFFFFu) == vpn) t->rd[slot].tag = kTagInvalid;
            if ((t->wr[slot].tag & 0xFFFFFu) == vpn) t->wr[slot].tag = kTagInvalid;
            if ((t->fe[slot].tag & 0xFFFFFu) == vpn) t->fe[slot].tag = kTagInvalid;
        }
    }
}

// ---- Coprocessor 0 moves ---------------------------------------------------

uint32_t Cpu::mfc0(unsigned reg, unsigned sel) {
    const BoardConfig& cfg = m.config();
    // Without this bit in config1 the watch registers read 0 and ignore writes.
    const bool watch = cfg.config1 & 8u;
    switch (reg * 8 + sel) {
    case 0 * 8: return index;
    case 1 * 8: return random();
    case 2 * 8: return entrylo0;
    case 3 * 8: return entrylo1;
    case 4 * 8: return context;
    case 5 * 8: return pagemask;
    case 6 * 8: return wired;
    case 8 * 8: return badvaddr;
    case 9 * 8: return count();
    case 10 * 8: return entryhi;
    case 11 * 8: return compare;
    case 12 * 8: return status;
    case 13 * 8: return read_cause();
    case 14 * 8: return epc;
    case 15 * 8: return cfg.prid;
    case 16 * 8: return config0;
    case 16 * 8 + 1: return cfg.config1;
    case 16 * 8 + 2: return 0x80000000u;
    case 16 * 8 + 3: return 0;
    case 16 * 8 + 7: return 0;
    case 18 * 8: return watch ? watchlo : 0;
    case 19 * 8: return watch ? watchhi : 0;
    case 28 * 8: return taglo;
    case 28 * 8 + 1: return datalo;
    case 30 * 8: return errorepc;
    // UserLocal, PageGrain, HWREna, Debug, DEPC, ErrCtl, CacheErr, DESAVE and
    // KScratch: known to be unused with this configuration; they read 0.
    case 4 * 8 + 2: case 5 * 8 + 1: case 7 * 8: case 23 * 8: case 24 * 8: case 26 * 8: case 27 * 8:
        return 0;
    default: break;
    }
    if (reg == 31) return 0;
    if (reg == 22) {
        const CoreState& core = m.core();
        return sel == 3 || sel == 4 || sel == 7 ? 0 : core.c22[sel];
    }
    m.log_cp0(*this, reg, sel, false);
    return 0;
}

void Cpu::mtc0(unsigned reg, unsigned sel, uint32_t v) {
    const bool watch = m.config().config1 & 8u;
    switch (reg * 8 + sel) {
    case 0 * 8: index = v & 31u; return;
    case 1 * 8: return;  // Random is read-only
    case 2 * 8: entrylo0 = v & 0x3FFFFFFFu; return;
    case 3 * 8: entrylo1 = v & 0x3FFFFFFFu; return;
    // Only the table base is writable; the page bits from the last TLB fault stay.
    case 4 * 8: context = (context & 0x007FFFF0u) | (v & 0xFF800000u); return;
    case 5 * 8: pagemask = v & 0x1FFFE000u; return;
    case 6 * 8:
        wired = v & 31u;
        // Writing Wired restarts Random at 31.
        random_base = cycle;
        return;
    case 8 * 8: return;  // BadVAddr is read-only
    case 9 * 8:
        set_count(v);
        m.thread_state_changed(*this);
        return;
    case 10 * 8: {
        const uint32_t hi = v & 0xFFFFE0FFu;
        if ((hi ^ entryhi) & 0xFFu) flush_translations();
        entryhi = hi;
        return;
    }
    case 11 * 8:
        set_compare(v);
        m.thread_state_changed(*this);
        return;
    case 12 * 8: write_status(v); return;
    case 13 * 8: write_cause(v); return;
    case 14 * 8: epc = v; return;
    case 15 * 8: return;
    case 16 * 8: config0 = (config0 & ~7u) | (v & 7u); return;
    case 16 * 8 + 1: case 16 * 8 + 2: case 16 * 8 + 3: case 16 * 8 + 7: return;
    case 18 * 8:
        if (watch) {
            watchlo = v;
            m.watch_registers_changed();
        }
        return;
    case 19 * 8:
        // The low three bits are cleared by writing ones: with 3 held, writing 1 leaves 2.
        if (watch) watchhi = (v & 0x40FF0FF8u) | (watchhi & 7u & ~v);
        return;
    case 28 * 8: taglo = v; return;
    case 28 * 8 + 1: datalo = v; return;
    case 30 * 8: errorepc = v; return;
    case 4 * 8 + 2: case 5 * 8 + 1: case 7 * 8: case 23 * 8: case 24 * 8: case 26 * 8: case 27 * 8: return;
    default: break;
    }
    if (reg == 31) return;
    if (reg == 22) {
        m.write_c22(*this, sel, v);
        return;
    }
    m.log_cp0(*this, reg, sel, true);
}

// ---- Memory slow paths -----------------------------------------------------

void Cpu::fill(MemEntry* table, uint32_t va, uint8_t* host) {
    if (m.mem_watch()) return;  // every access must reach the watch checks
    MemEntry& e = table[(va >> kPageShift) & (kTcSize - 1)];
    e.tag = (va >> kPageShift) | epoch_tag;
    // Keeps the host address of the page start, so a hit only adds the offset within the page.
    e.host = host - (va & (kPageSize - 1));
    e.page = m.ram().page_index(e.host);
}

// False means that the instruction must not complete, because an exception was raised or the run
// has ended. For RAM, only size bytes of out are written and the others stay as they came in.
bool Cpu::load_slow(uint32_t va, uint32_t& out, unsigned size) {
    uint32_t pa;
    if (!translate(va, Access::Load, pa)) return false;
    // Checked before the read, since reading a device can change its state.
    if (m.mem_watch() && watch_hit(va, Access::Load)) return false;
    if (uint8_t* h = m.ram().host(pa)) {
        std::memcpy(&out, h, size);
        fill(tt->rd, va, h);
        if (m.mem_watch()) m.check_watchpoints(*this, va, size, false);
        return true;
    }
    if (!m.device_read(*this, pa, size, out)) {
        m.unassigned(*this, pa, size == 4 ? "load word" : size == 2 ? "load halfword" : "load byte");
        out = 0;
        // An unassigned load gives 0 and execution goes on, unless reporting it ended the run.
        return !m.ended();
    }
    if (m.mem_watch()) m.check_watchpoints(*this, va, size, false);
    return true;
}

bool Cpu::store_slow(uint32_t va, uint32_t v, unsigned size) {
    uint32_t pa;
    if (!translate(va, Access::Store, pa)) return false;
    if (m.mem_watch() && watch_hit(va, Access::Store)) return false;
    if (uint8_t* h = m.ram().host(pa)) {
        const uint32_t page = m.ram().page_index(h);
        // Flagged pages, such as one holding a link, report the store before the bytes change.
        if (page_flags[page]) stored(page, va);
        std::memcpy(h, &v, size);
        fill(tt->wr, va, h);
    } else if (!m.device_write(*this, pa, size, v)) {
        m.unassigned(*this, pa, size == 4 ? "store word" : size == 2 ? "store halfword" : "store byte");
        return !m.ended();
    }
    if (m.mem_watch()) m.check_watchpoints(*this, va, size, true);
    return true;
}

// value is already shifted into place and mask selects its bytes: old 0x11223344, value 0xAABBCCDD
// and mask 0x0000FFFF give 0x1122CCDD.
bool Cpu::store_partial(uint32_t va, uint32_t value, uint32_t mask) {
    const uint32_t aligned = va & ~3u;
    const MemEntry& e = tt->wr[(aligned >> kPageShift) & (kTcSize - 1)];
    uint8_t* h;
    uint32_t page;
    if (e.tag == ((aligned >> kPageShift) | epoch_tag)) {
        h = e.host + (aligned & (kPageSize - 1));
        page = e.page;
    } else {
        uint32_t pa;
        if (!translate(aligned, Access::Store, pa)) return false;
        if (m.mem_watch() && watch_hit(aligned, Access::Store)) return false;
        h = m.ram().host(pa);
        if (!h) {
            // A device sees the bytes one by one, never a read-modify-write.
            for (unsigned b = 0; b < 4; ++b) {
                if (!(mask & (0xFFu << (8 * b)))) continue;
                if (!m.device_write(*this, pa + b, 1, (value >> (8 * b)) & 0xFFu)) {
                    m.unassigned(*this, pa + b, "partial store");
                    return !m.ended();
                }
            }
            return true;
        }
        page = m.ram().page_index(h);
        fill(tt->wr, aligned, h);
    }
    if (page_flags[page]) stored(page, aligned);
    uint32_t old;
    std::memcpy(&old, h, 4);
    old = (old & ~mask) | (value & mask);
    std::memcpy(h, &old, 4);
    if (m.mem_watch()) m.check_watchpoints(*this, aligned, 4, true);
    return true;
}

bool Cpu::load_linked(uint32_t va, uint32_t& out) {
    if (va & 3) return !address_error(va, Access::Load);
    // A page the load cache holds was translated for loads in this mode and
    // epoch, and is plain DRAM (with no watch set): the link is made there.
    const MemEntry& e = tt->rd[(va >> kPageShift) & (kTcSize - 1)];
    if (e.tag == ((va >> kPageShift) | epoch_tag)) {
        std::memcpy(&out, e.host + (va & (kPageSize - 1)), 4);
        llpage = e.page;
        lloffset = va & (kPageSize - 1);
        // The flag sends later stores to this page through stored, even those that hit the write
        // cache in store_partial.
        page_flags[llpage] |= Ram::kLinked;
        llbit = true;
        return true;
    }
    uint32_t pa;
    if (!translate(va, Access::Load, pa)) return false;
    if (m.mem_watch() && watch_hit(va, Access::Load)) return false;
    if (uint8_t* h = m.ram().host(pa)) {
        std::memcpy(&out, h, 4);
        llpage = m.ram().page_index(h);
        lloffset = va & (kPageSize - 1);
        page_flags[llpage] |= Ram::kLinked;
    } else {
        if (!m.device_read(*this, pa, 4, out)) {
            m.unassigned(*this, pa, "load linked");
            out = 0;
            return !m.ended();
        }
        llpage = ~0u;  // nobody else's store can reach a device register's link
    }
    llbit = true;
    return true;
}

// The return value tells whether the instruction completed, done whether the word was written.
// Without a link it completes with done false and no translation; a faulting store leaves llbit
// set.
bool Cpu::store_conditional(uint32_t va, uint32_t v, bool& done) {
    if (va & 3) return !address_error(va, Access::Store);
    done = false;
    if (!llbit) return true;
    if (!store<uint32_t>(va, v)) return false;
    llbit = false;
    done = true;
    return true;
}

void Cpu::stored(uint32_t page, uint32_t va) { m.store_hook(this, page, va & (kPageSize - 1)); }

bool Cpu::watch_hit(uint32_t va, Access a) {
    if (!(m.config().config1 & 8u) || !(watchlo & 7u)) return false;
    // The low bits of watchlo enable fetch, load and store watches as 4, 2 and 1.
    const uint32_t enable = a == Access::Fetch ? 4u : a == Access::Load ? 2u : 1u;
    if (!(watchlo & enable)) return false;
    // The low three address bits never count, so the smallest watched range is 8 bytes; a full
    // mask widens it to 4 KB.
    const uint32_t mask = (watchhi & 0xFF8u) | 7u;
    if (((va ^ watchlo) & ~mask) != 0) return false;
    if (!(watchhi & 0x40000000u) && ((watchhi >> 16) & 0xFFu) != (entryhi & 0xFFu)) return false;
    // Records which kind of access hit, until the kernel clears it through mtc0.
    watchhi |= enable;
    if (status & (sr::EXL | sr::ERL)) {
        cause |= cr::WP;  // taken once EXL and ERL are both clear
        return false;
    }
    exception(Exc::Watch);
    return true;
}

// ---- Fetch -----------------------------------------------------------------

CodePage* Cpu::fetch_page() {
    // Null means there is nothing to execute at this pc: an exception moved it, the firmware
    // handled the call, or the fetch was fatal.
    if (pc & 3) [[unlikely]] {
        address_error(pc, Access::Fetch);
        return nullptr;
    }
    const FetchEntry& e = tt->fe[(pc >> kPageShift) & (kTcSize - 1)];
    if (e.tag == ((pc >> kPageShift) | epoch_tag)) [[likely]]
        return e.page;
    return fetch_slow();
}

CodePage* Cpu::fetch_slow() {
    // Tested before translation, as the entry need not be in RAM. This path fills no cache slot.
    if (id == 0 && pc == m.config().fw_entry) {
        m.firmware_call(*this);
        return nullptr;
    }
    uint32_t pa;
    if (!translate(pc, Access::Fetch, pa)) return nullptr;
    uint8_t* h = m.ram().host(pa);
    if (!h) {
        char what[96];
        std::snprintf(what, sizeof what, "instruction fetch from %s physical address %08x",
                      m.bus().find(pa) ? "non-RAM" : "unassigned", pa);
        m.fatal(*this, pc, what);
        return nullptr;
    }
    const uint32_t page = m.ram().page_index(h);
    CodePage& cp = m.ram().code_page(page);
    // Reached for RAM pages only, so a hit in fetch_page needs no further check.
    FetchEntry& e = tt->fe[(pc >> kPageShift) & (kTcSize - 1)];
    e.tag = (pc >> kPageShift) | epoch_tag;
    e.page = &cp;
    return &cp;
}

}  // namespace qsim
