// System instructions: coprocessor 0, exceptions on purpose, wait, eret,
// cache/pref/sync, and coprocessor 1 on a core without an FPU.
#include "machine.h"
#include "ops.h"
#include "threaded.h"

namespace qsim::ops {

namespace {

// User mode needs Status.CU0 for coprocessor 0; kernel mode never does.
inline bool cp0_usable(const Cpu& c) { return !c.user || (c.status & sr::CU0); }

// The scratch COP1 registers answer only the kernel, and only with CU1 set.
inline bool cp1_usable(const Cpu& c) { return !c.user && (c.status & sr::CU1); }

}  // namespace

bool syscall(Cpu& c, const Insn&) { return c.exception(Exc::Sys); }
bool break_(Cpu& c, const Insn&) { return c.exception(Exc::Bp); }
bool sync(Cpu&, const Insn&) { return false; }
bool pref(Cpu&, const Insn&) { return false; }
bool cache(Cpu& c, const Insn&) { return cp0_usable(c) ? false : c.exception(Exc::CpU, 0); }
bool ri(Cpu& c, const Insn&) { return c.exception(Exc::RI); }
bool cop0_ri(Cpu& c, const Insn&) {
    return cp0_usable(c) ? c.exception(Exc::RI) : c.exception(Exc::CpU, 0);
}

// mfc0/mtc0: rd is the CP0 register, sa the select.
bool mfc0(Cpu& c, const Insn& i) {
    if (!cp0_usable(c)) return c.exception(Exc::CpU, 0);
    c.r[i.rt] = c.mfc0(i.rd, i.sa);
    return false;
}
bool mtc0(Cpu& c, const Insn& i) {
    if (!cp0_usable(c)) return c.exception(Exc::CpU, 0);
    c.mtc0(i.rd, i.sa, c.r[i.rt]);
    return false;
}
bool tlbr(Cpu& c, const Insn&) {
    if (!cp0_usable(c)) return c.exception(Exc::CpU, 0);
    c.tlbr();
    return false;
}
bool tlbwi(Cpu& c, const Insn&) {
    if (!cp0_usable(c)) return c.exception(Exc::CpU, 0);
    c.tlbwi();
    return false;
}
bool tlbwr(Cpu& c, const Insn&) {
    if (!cp0_usable(c)) return c.exception(Exc::CpU, 0);
    c.tlbwr();
    return false;
}
bool tlbp(Cpu& c, const Insn&) {
    if (!cp0_usable(c)) return c.exception(Exc::CpU, 0);
    c.tlbp();
    return false;
}

bool eret(Cpu& c, const Insn&) {
    if (!cp0_usable(c)) return c.exception(Exc::CpU, 0);
    if (c.status & sr::ERL) {
        c.pc = c.errorepc;
        c.status &= ~sr::ERL;
    } else {
        c.pc = c.epc;
        c.status &= ~sr::EXL;
    }
    c.llbit = false;
    if (c.pc != c.spin_pc) c.spin_pc = 1;  // the halt spin, if any, was left
    c.update_mode();
    if (c.m.trace()) c.m.trace_line(c, "eret -> %08x", c.pc);
    c.m.thread_state_changed(c);
    return true;
}

// The thread sleeps until an interrupt is pending; one that is pending but
// masked by IE lets it go on at once.  Either way it resumes after the wait.
bool wait(Cpu& c, const Insn&) {
    if (!cp0_usable(c)) return c.exception(Exc::CpU, 0);
    c.pc += 4;
    if (!c.wake_pending()) {
        c.waiting = true;
        c.limit = c.cycle;
    }
    return true;
}

// ---- Coprocessors 1 and 2 --------------------------------------------------

bool cop1(Cpu& c, const Insn&) { return c.exception(Exc::CpU, 1); }
bool cop2(Cpu& c, const Insn&) { return c.exception(Exc::CpU, 2); }

// rt = general register, rd = FP register (fs).
bool mfc1(Cpu& c, const Insn& i) {
    if (!cp1_usable(c)) return c.exception(Exc::CpU, 1);
    c.r[i.rt] = c.fpr[i.rd];
    return false;
}
bool mtc1(Cpu& c, const Insn& i) {
    if (!cp1_usable(c)) return c.exception(Exc::CpU, 1);
    c.fpr[i.rd] = c.r[i.rt];
    return false;
}
bool cfc1(Cpu& c, const Insn& i) {
    if (!cp1_usable(c)) return c.exception(Exc::CpU, 1);
    c.r[i.rt] = i.rd == 31 ? c.fcsr : 0;
    return false;
}
bool ctc1(Cpu& c, const Insn& i) {
    if (!cp1_usable(c)) return c.exception(Exc::CpU, 1);
    if (i.rd == 31) c.fcsr = c.r[i.rt];
    return false;
}
// Loads and stores: rs base, rt = FP register.
bool lwc1(Cpu& c, const Insn& i) {
    if (!cp1_usable(c)) return c.exception(Exc::CpU, 1);
    uint32_t v;
    if (!c.load(c.r[i.rs] + i.imm, v)) return true;
    c.fpr[i.rt] = v;
    return false;
}
bool swc1(Cpu& c, const Insn& i) {
    if (!cp1_usable(c)) return c.exception(Exc::CpU, 1);
    return !c.store(c.r[i.rs] + i.imm, c.fpr[i.rt]);
}
bool ldc1(Cpu& c, const Insn& i) {
    if (!cp1_usable(c)) return c.exception(Exc::CpU, 1);
    const uint32_t va = c.r[i.rs] + i.imm;
    if (va & 7) return c.address_error(va, Access::Load);
    uint32_t lo, hi;
    if (!c.load(va, lo) || !c.load(va + 4, hi)) return true;
    c.fpr[i.rt & ~1u] = lo;
    c.fpr[i.rt | 1u] = hi;
    return false;
}
bool sdc1(Cpu& c, const Insn& i) {
    if (!cp1_usable(c)) return c.exception(Exc::CpU, 1);
    const uint32_t va = c.r[i.rs] + i.imm;
    if (va & 7) return c.address_error(va, Access::Store);
    return !c.store(va, c.fpr[i.rt & ~1u]) || !c.store(va + 4, c.fpr[i.rt | 1u]);
}

}  // namespace qsim::ops

// ---- Threaded forms --------------------------------------------------------

namespace qsim::threaded {

namespace {

#define QSIM_GENERIC(name) {ops::name, generic<ops::name>},
// These may change the mode or the translations: the run loop fetches again.
#define QSIM_REFETCH(name) {ops::name, generic<ops::name, true>},

constexpr HandlerFor kSys[] = {
    QSIM_GENERIC(syscall) QSIM_GENERIC(break_) QSIM_GENERIC(ri) QSIM_GENERIC(cop0_ri) QSIM_GENERIC(cache)
    {ops::sync, pure<ops::sync>}, {ops::pref, pure<ops::pref>},
    QSIM_GENERIC(mfc0) QSIM_REFETCH(mtc0) QSIM_REFETCH(tlbr) QSIM_REFETCH(tlbwi) QSIM_REFETCH(tlbwr)
    QSIM_GENERIC(tlbp) QSIM_GENERIC(eret) QSIM_GENERIC(wait)
    QSIM_GENERIC(cop1) QSIM_GENERIC(mfc1) QSIM_GENERIC(mtc1) QSIM_GENERIC(cfc1) QSIM_GENERIC(ctc1)
    QSIM_GENERIC(lwc1) QSIM_GENERIC(swc1) QSIM_GENERIC(ldc1) QSIM_GENERIC(sdc1) QSIM_GENERIC(cop2)
};

}  // namespace

std::span<const HandlerFor> sys_handlers() { return kSys; }

}  // namespace qsim::threaded
