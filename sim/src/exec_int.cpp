// The integer instructions: arithmetic, logic, shifts,
// multiply/divide, traps, branches and jumps.
#include "machine.h"
#include "ops.h"
#include "threaded.h"

#include <algorithm>
#include <climits>

namespace qsim {

// Runs integer instructions in two forms. The ops handlers are the reference form: they work on
// the Cpu's registers and return false to go on to the next word, or true when pc is already set,
// by a branch, a skipped slot or an exception. A branch that runs its delay slot does so inside
// do_branch(), which sets pc to the target only if the slot's instruction did not set it first.
// The threaded handlers do the same work on decoded instructions, pass control on by tail calls
// with the remaining limit in left, and hand awkward cases to the reference form. kInt pairs the
// two.
bool Cpu::do_branch(uint32_t target) {
    const uint32_t slot = pc + 4;
    pc = slot;
    in_delay = true;
    ++cycle;
    // A slot at offset 0 is the first word of the next page, which cur_page does not cover, so
    // that page must be fetched before the slot is read. On failure the branch is given up: the
    // target is dropped, and in_delay is cleared so that it does not leak into what runs next.
    if (!(slot & (kPageSize - 1))) {
        CodePage* p = fetch_page();  // a fault here is reported against the branch
        if (!p) {
            in_delay = false;
            return true;
        }
        cur_page = p;
    }
    if (m.trace()) [[unlikely]]
        trace_insn(slot);
    uint32_t w;
    std::memcpy(&w, cur_page->host + (slot & (kPageSize - 1)), 4);
    const Decoded d = decode(w);
    // The slot runs with pc at its own address and in_delay set, so an exception it raises can be
    // told from one in an ordinary instruction.
    const bool jumped = d.op(*this, d.fields);
    in_delay = false;
    // When the slot's instruction returned true, pc already holds the place to go on from, and
    // writing the target over it would lose the exception.
    if (!jumped) pc = target;
    return true;
}

namespace ops {

namespace {

inline int32_t s(uint32_t v) { return static_cast<int32_t>(v); }

// A branch-likely that is not taken skips its delay slot.
inline bool skip_slot(Cpu& c) {
    // Steps over the branch and its slot: a branch at 0x100 goes on at 0x108. It returns true
    // because pc is already final.
    c.pc += 8;
    return true;
}

// The offset counts in bytes from the delay slot, not from the branch. At pc 0x100 an imm of 8
// gives 0x10C, and an imm of -4 gives 0x100, the branch itself; the unsigned sum wraps, so
// backward offsets need no special case.
inline uint32_t branch_target(const Cpu& c, const Insn& i) { return c.pc + 4 + i.imm; }

}  // namespace

bool nop(Cpu&, const Insn&) { return false; }

// ---- Arithmetic and logic --------------------------------------------------

bool add(Cpu& c, const Insn& i) {
    int32_t r;
    // On overflow the handler leaves before rd is written, so the exception sees the old value.
    // 0x7FFFFFFF + 1 raises Ov here, while addu wraps to 0x80000000.
    if (__builtin_add_overflow(s(c.r[i.rs]), s(c.r[i.rt]), &r)) return c.exception(Exc::Ov);
    c.r[i.rd] = static_cast<uint32_t>(r);
    return false;
}
bool addu(Cpu& c, const Insn& i) { c.r[i.rd] = c.r[i.rs] + c.r[i.rt]; return false; }
bool sub(Cpu& c, const Insn& i) {
    int32_t r;
    if (__builtin_sub_overflow(s(c.r[i.rs]), s(c.r[i.rt]), &r)) return c.exception(Exc::Ov);
    c.r[i.rd] = static_cast<uint32_t>(r);
    return false;
}
bool subu(Cpu& c, const Insn& i) { c.r[i.rd] = c.r[i.rs] - c.r[i.rt]; return false; }
bool and_(Cpu& c, const Insn& i) { c.r[i.rd] = c.r[i.rs] & c.r[i.rt]; return false; }
bool or_(Cpu& c, const Insn& i) { c.r[i.rd] = c.r[i.rs] | c.r[i.rt]; return false; }
bool xor_(Cpu& c, const Insn& i) { c.r[i.rd] = c.r[i.rs] ^ c.r[i.rt]; return false; }
bool nor(Cpu& c, const Insn& i) { c.r[i.rd] = ~(c.r[i.rs] | c.r[i.rt]); return false; }
// The signed view decides the order: with rs = 0xFFFFFFFF and rt = 1, slt gives 1 because -1 < 1,
// and sltu gives 0.
bool slt(Cpu& c, const Insn& i) { c.r[i.rd] = s(c.r[i.rs]) < s(c.r[i.rt]); return false; }
bool sltu(Cpu& c, const Insn& i) { c.r[i.rd] = c.r[i.rs] < c.r[i.rt]; return false; }

bool addi(Cpu& c, const Insn& i) {
    int32_t r;
    if (__builtin_add_overflow(s(c.r[i.rs]), s(i.imm), &r)) return c.exception(Exc::Ov);
    c.r[i.rt] = static_cast<uint32_t>(r);
    return false;
}
// The immediate forms write rt, not rd, and use imm as it stands. Any sign or zero extension has
// to be done before the handler runs.
bool addiu(Cpu& c, const Insn& i) { c.r[i.rt] = c.r[i.rs] + i.imm; return false; }
bool slti(Cpu& c, const Insn& i) { c.r[i.rt] = s(c.r[i.rs]) < s(i.imm); return false; }
bool sltiu(Cpu& c, const Insn& i) { c.r[i.rt] = c.r[i.rs] < i.imm; return false; }
bool andi(Cpu& c, const Insn& i) { c.r[i.rt] = c.r[i.rs] & i.imm; return false; }
bool ori(Cpu& c, const Insn& i) { c.r[i.rt] = c.r[i.rs] | i.imm; return false; }
bool xori(Cpu& c, const Insn& i) { c.r[i.rt] = c.r[i.rs] ^ i.imm; return false; }
// No shift happens here: imm must already hold its bits in the upper half.
bool lui(Cpu& c, const Insn& i) { c.r[i.rt] = i.imm; return false; }

bool sll(Cpu& c, const Insn& i) { c.r[i.rd] = c.r[i.rt] << i.sa; return false; }
bool srl(Cpu& c, const Insn& i) { c.r[i.rd] = c.r[i.rt] >> i.sa; return false; }
// The signed cast makes the shift copy the sign bit: 0x80000000 shifted by 4 gives 0xF8000000,
// where srl gives 0x08000000.
bool sra(Cpu& c, const Insn& i) { c.r[i.rd] = static_cast<uint32_t>(s(c.r[i.rt]) >> i.sa); return false; }
// Only the low five bits of rs count, so 33 shifts by 1. Without the mask a count of 32 or more
// would be undefined in C++.
bool sllv(Cpu& c, const Insn& i) { c.r[i.rd] = c.r[i.rt] << (c.r[i.rs] & 31); return false; }
bool srlv(Cpu& c, const Insn& i) { c.r[i.rd] = c.r[i.rt] >> (c.r[i.rs] & 31); return false; }
bool srav(Cpu& c, const Insn& i) {
    c.r[i.rd] = static_cast<uint32_t>(s(c.r[i.rt]) >> (c.r[i.rs] & 31));
    return false;
}
bool movz(Cpu& c, const Insn& i) {
    // When the test fails rd is not written at all and keeps its old value.
    if (c.r[i.rt] == 0) c.r[i.rd] = c.r[i.rs];
    return false;
}
bool movn(Cpu& c, const Insn& i) {
    if (c.r[i.rt] != 0) c.r[i.rd] = c.r[i.rs];
    return false;
}

// ---- Multiply and divide ---------------------------------------------------

namespace {

// HI and LO are one 64-bit value with HI on top; hilo() is the inverse, and the accumulating
// instructions rely on the two agreeing.
inline void set_hilo(Cpu& c, uint64_t v) {
    c.lo = static_cast<uint32_t>(v);
    c.hi = static_cast<uint32_t>(v >> 32);
}
inline uint64_t hilo(const Cpu& c) { return (uint64_t{c.hi} << 32) | c.lo; }
// The first operand is widened before the multiplication, so the full product is kept. For -1
// times 2, HI becomes 0xFFFFFFFF and LO 0xFFFFFFFE; uprod() on the same bits gives HI 1.
inline int64_t sprod(const Cpu& c, const Insn& i) { return int64_t{s(c.r[i.rs])} * s(c.r[i.rt]); }
inline uint64_t uprod(const Cpu& c, const Insn& i) { return uint64_t{c.r[i.rs]} * c.r[i.rt]; }

}  // namespace

bool mfhi(Cpu& c, const Insn& i) { c.r[i.rd] = c.hi; return false; }
bool mflo(Cpu& c, const Insn& i) { c.r[i.rd] = c.lo; return false; }
bool mthi(Cpu& c, const Insn& i) { c.hi = c.r[i.rs]; return false; }
bool mtlo(Cpu& c, const Insn& i) { c.lo = c.r[i.rs]; return false; }
bool mult(Cpu& c, const Insn& i) { set_hilo(c, static_cast<uint64_t>(sprod(c, i))); return false; }
bool multu(Cpu& c, const Insn& i) { set_hilo(c, uprod(c, i)); return false; }
bool div(Cpu& c, const Insn& i) {
    const int32_t a = s(c.r[i.rs]), b = s(c.r[i.rt]);
    if (b == 0) return false;  // the result is unpredictable; HI and LO keep their values
    // This quotient, 2^31, does not fit in an int32_t, so the C++ division would be undefined and
    // can kill the host process. The wrapped result is stored instead: LO 0x80000000, HI 0.
    if (a == INT32_MIN && b == -1) {
        c.lo = static_cast<uint32_t>(a);
        c.hi = 0;
    } else {
        // C++ division truncates towards zero and the remainder takes the dividend's sign: -7 / 2
        // leaves -3 in LO and -1 in HI.
        c.lo = static_cast<uint32_t>(a / b);
        c.hi = static_cast<uint32_t>(a % b);
    }
    return false;
}
bool divu(Cpu& c, const Insn& i) {
    const uint32_t a = c.r[i.rs], b = c.r[i.rt];
    if (b == 0) return false;
    c.lo = a / b;
    c.hi = a % b;
    return false;
}
// Keeps the low word of the product and leaves HI and LO alone, unlike mult.
bool mul(Cpu& c, const Insn& i) { c.r[i.rd] = static_cast<uint32_t>(sprod(c, i)); return false; }
// The sum is taken modulo 2^64, so a carry out of LO reaches HI: with HI 0, LO 0xFFFFFFFF and a
// product of 1, the result is HI 1, LO 0. A negative product works the same way in two's
// complement.
bool madd(Cpu& c, const Insn& i) { set_hilo(c, hilo(c) + static_cast<uint64_t>(sprod(c, i))); return false; }
bool maddu(Cpu& c, const Insn& i) { set_hilo(c, hilo(c) + uprod(c, i)); return false; }
bool msub(Cpu& c, const Insn& i) { set_hilo(c, hilo(c) - static_cast<uint64_t>(sprod(c, i))); return false; }
bool msubu(Cpu& c, const Insn& i) { set_hilo(c, hilo(c) - uprod(c, i)); return false; }
bool clz(Cpu& c, const Insn& i) {
    const uint32_t v = c.r[i.rs];
    // __builtin_clz is undefined for zero, so 32 is given by hand. A value of 1 gives 31.
    c.r[i.rd] = v ? static_cast<uint32_t>(__builtin_clz(v)) : 32;
    return false;
}
bool clo(Cpu& c, const Insn& i) {
    // Leading ones are counted as leading zeros of the complement: 0xF0000000 becomes 0x0FFFFFFF
    // and gives 4, and all ones becomes 0 and gives 32.
    const uint32_t v = ~c.r[i.rs];
    c.r[i.rd] = v ? static_cast<uint32_t>(__builtin_clz(v)) : 32;
    return false;
}

// ---- Release 2 user instructions -------------------------------------------

namespace {

// They exist only for user programs, and only with the board option.
inline bool r2_allowed(const Cpu& c) { return c.user && c.m.config().r2_user; }

}  // namespace

bool rotr(Cpu& c, const Insn& i) {
    // The test comes before any register write, so a refused instruction changes no result
    // register. Kernel code is refused too, even with the option on.
    if (!r2_allowed(c)) return c.exception(Exc::RI);
    const uint32_t v = c.r[i.rt];
    // Masking the left count keeps it below 32 when sa is 0; both halves are then v itself. With
    // sa = 8, 0x12345678 becomes 0x78123456.
    c.r[i.rd] = (v >> i.sa) | (v << ((32 - i.sa) & 31));
    return false;
}
bool rotrv(Cpu& c, const Insn& i) {
    if (!r2_allowed(c)) return c.exception(Exc::RI);
    const uint32_t v = c.r[i.rt], n = c.r[i.rs] & 31;
    c.r[i.rd] = (v >> n) | (v << ((32 - n) & 31));
    return false;
}
bool seb(Cpu& c, const Insn& i) {
    if (!r2_allowed(c)) return c.exception(Exc::RI);
    // The value passes through int8_t to pick up its sign: a low byte of 0x80 gives 0xFFFFFF80,
    // whatever the upper bits of rt were.
    c.r[i.rd] = static_cast<uint32_t>(int32_t{static_cast<int8_t>(c.r[i.rt])});
    return false;
}
bool seh(Cpu& c, const Insn& i) {
    if (!r2_allowed(c)) return c.exception(Exc::RI);
    c.r[i.rd] = static_cast<uint32_t>(int32_t{static_cast<int16_t>(c.r[i.rt])});
    return false;
}
bool wsbh(Cpu& c, const Insn& i) {
    if (!r2_allowed(c)) return c.exception(Exc::RI);
    const uint32_t v = c.r[i.rt];
    // Swaps the two bytes within each halfword and leaves the halfwords in place: 0x11223344
    // becomes 0x22114433.
    c.r[i.rd] = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
    return false;
}
// ext/ins: sa = lsb (pos), rd = msbd (ext) or msb (ins), not register numbers.
bool ext(Cpu& c, const Insn& i) {
    if (!r2_allowed(c)) return c.exception(Exc::RI);
    const unsigned size = i.rd + 1u;
    // A full 32-bit field needs its own case, since shifting 1u by 32 is undefined. With sa = 8
    // and rd = 7 the size is 8, and 0x12345678 yields 0x56.
    const uint32_t mask = size >= 32 ? ~0u : (1u << size) - 1;
    c.r[i.rt] = (c.r[i.rs] >> i.sa) & mask;
    return false;
}
bool ins(Cpu& c, const Insn& i) {
    if (!r2_allowed(c)) return c.exception(Exc::RI);
    if (i.rd < i.sa) return false;  // unpredictable; leave rt alone
    const unsigned size = i.rd - i.sa + 1u;
    // The mask covers bits sa to rd of rt, and the bits outside it survive. With sa = 8 and rd =
    // 15 it is 0xFF00, so rs = 0xAB put into rt = 0x11223344 gives 0x1122AB44. The size can reach
    // 32 only with sa = 0.
    const uint32_t mask = (size >= 32 ? ~0u : (1u << size) - 1) << i.sa;
    c.r[i.rt] = (c.r[i.rt] & ~mask) | ((c.r[i.rs] << i.sa) & mask);
    return false;
}

// ---- Traps -----------------------------------------------------------------

namespace {

// A condition that does not hold returns false and execution just goes on; the trap handlers
// differ only in the comparison they pass in.
inline bool trap_if(Cpu& c, bool cond) { return cond ? c.exception(Exc::Tr) : false; }

}  // namespace

bool tge(Cpu& c, const Insn& i) { return trap_if(c, s(c.r[i.rs]) >= s(c.r[i.rt])); }
bool tgeu(Cpu& c, const Insn& i) { return trap_if(c, c.r[i.rs] >= c.r[i.rt]); }
bool tlt(Cpu& c, const Insn& i) { return trap_if(c, s(c.r[i.rs]) < s(c.r[i.rt])); }
bool tltu(Cpu& c, const Insn& i) { return trap_if(c, c.r[i.rs] < c.r[i.rt]); }
bool teq(Cpu& c, const Insn& i) { return trap_if(c, c.r[i.rs] == c.r[i.rt]); }
bool tne(Cpu& c, const Insn& i) { return trap_if(c, c.r[i.rs] != c.r[i.rt]); }
bool tgei(Cpu& c, const Insn& i) { return trap_if(c, s(c.r[i.rs]) >= s(i.imm)); }
bool tgeiu(Cpu& c, const Insn& i) { return trap_if(c, c.r[i.rs] >= i.imm); }
bool tlti(Cpu& c, const Insn& i) { return trap_if(c, s(c.r[i.rs]) < s(i.imm)); }
bool tltiu(Cpu& c, const Insn& i) { return trap_if(c, c.r[i.rs] < i.imm); }
bool teqi(Cpu& c, const Insn& i) { return trap_if(c, c.r[i.rs] == i.imm); }
bool tnei(Cpu& c, const Insn& i) { return trap_if(c, c.r[i.rs] != i.imm); }

// ---- Branches and jumps ----------------------------------------------------

namespace {

// An unconditional branch to itself: thread 0 may be halted for good.
void self_branch(Cpu& c) {
    // Only kernel mode on thread 0 counts as a possible halt; elsewhere the loop simply runs on.
    if (c.id != 0 || c.user) return;
    const uint32_t slot = c.pc + 4;
    // A slot in the next page cannot be read through cur_page, so the loop goes unnoted.
    if (!(slot & (kPageSize - 1))) return;
    uint32_t w;
    std::memcpy(&w, c.cur_page->host + (slot & (kPageSize - 1)), 4);
    // Only a nop slot makes the loop idle; another instruction there would do work on each pass.
    // The caller still runs the branch after this.
    if (is_nop_word(w)) c.m.note_spin(c);
}

}  // namespace

bool b(Cpu& c, const Insn& i) {
    // The target is pc + 4 + imm, so an imm of -4 is the branch's own address.
    if (i.imm == static_cast<uint32_t>(-4)) [[unlikely]]
        self_branch(c);
    return c.do_branch(branch_target(c, i));
}
bool beq(Cpu& c, const Insn& i) {
    // An untaken branch also goes through do_branch(), with the word after the slot as its target,
    // because the slot runs either way. The condition is evaluated before the call, so a slot that
    // changes rs or rt cannot alter the choice.
    return c.do_branch(c.r[i.rs] == c.r[i.rt] ? branch_target(c, i) : c.pc + 8);
}
bool bne(Cpu& c, const Insn& i) {
    return c.do_branch(c.r[i.rs] != c.r[i.rt] ? branch_target(c, i) : c.pc + 8);
}
bool blez(Cpu& c, const Insn& i) { return c.do_branch(s(c.r[i.rs]) <= 0 ? branch_target(c, i) : c.pc + 8); }
bool bgtz(Cpu& c, const Insn& i) { return c.do_branch(s(c.r[i.rs]) > 0 ? branch_target(c, i) : c.pc + 8); }
bool bltz(Cpu& c, const Insn& i) { return c.do_branch(s(c.r[i.rs]) < 0 ? branch_target(c, i) : c.pc + 8); }
bool bgez(Cpu& c, const Insn& i) { return c.do_branch(s(c.r[i.rs]) >= 0 ? branch_target(c, i) : c.pc + 8); }
bool bltzal(Cpu& c, const Insn& i) {
    // The condition is read before the link is written, since rs may be register 31. The link is
    // written whether or not the branch is taken.
    const bool taken = s(c.r[i.rs]) < 0;
    c.r[31] = c.pc + 8;
    return c.do_branch(taken ? branch_target(c, i) : c.pc + 8);
}
bool bgezal(Cpu& c, const Insn& i) {
    const bool taken = s(c.r[i.rs]) >= 0;
    c.r[31] = c.pc + 8;
    return c.do_branch(taken ? branch_target(c, i) : c.pc + 8);
}
bool beql(Cpu& c, const Insn& i) {
    return c.r[i.rs] == c.r[i.rt] ? c.do_branch(branch_target(c, i)) : skip_slot(c);
}
bool bnel(Cpu& c, const Insn& i) {
    return c.r[i.rs] != c.r[i.rt] ? c.do_branch(branch_target(c, i)) : skip_slot(c);
}
bool blezl(Cpu& c, const Insn& i) { return s(c.r[i.rs]) <= 0 ? c.do_branch(branch_target(c, i)) : skip_slot(c); }
bool bgtzl(Cpu& c, const Insn& i) { return s(c.r[i.rs]) > 0 ? c.do_branch(branch_target(c, i)) : skip_slot(c); }
bool bltzl(Cpu& c, const Insn& i) { return s(c.r[i.rs]) < 0 ? c.do_branch(branch_target(c, i)) : skip_slot(c); }
bool bgezl(Cpu& c, const Insn& i) { return s(c.r[i.rs]) >= 0 ? c.do_branch(branch_target(c, i)) : skip_slot(c); }
bool bltzall(Cpu& c, const Insn& i) {
    const bool taken = s(c.r[i.rs]) < 0;
    // The link is written even when the branch is not taken and its slot is skipped.
    c.r[31] = c.pc + 8;
    return taken ? c.do_branch(branch_target(c, i)) : skip_slot(c);
}
bool bgezall(Cpu& c, const Insn& i) {
    const bool taken = s(c.r[i.rs]) >= 0;
    c.r[31] = c.pc + 8;
    return taken ? c.do_branch(branch_target(c, i)) : skip_slot(c);
}
bool j(Cpu& c, const Insn& i) {
    // The top four bits come from the slot's address, not the jump's: a j at 0x0FFFFFFC lands in
    // the region that starts at 0x10000000.
    const uint32_t target = ((c.pc + 4) & 0xF0000000u) | i.imm;
    if (target == c.pc) [[unlikely]]
        self_branch(c);
    return c.do_branch(target);
}
bool jal(Cpu& c, const Insn& i) {
    c.r[31] = c.pc + 8;
    return c.do_branch(((c.pc + 4) & 0xF0000000u) | i.imm);
}
bool jr(Cpu& c, const Insn& i) { return c.do_branch(c.r[i.rs]); }
bool jalr(Cpu& c, const Insn& i) {
    // The target is saved first because rd may be the same register as rs; the link would
    // otherwise overwrite it.
    const uint32_t target = c.r[i.rs];
    c.r[i.rd] = c.pc + 8;
    return c.do_branch(target);
}

}  // namespace ops

}  // namespace qsim

// ---- Threaded forms --------------------------------------------------------

namespace qsim::threaded {

namespace {

using ops::s;

// These tests are template arguments of branch(), and each must agree with the condition in the
// reference handler it is paired with in kInt.
bool eq(const Cpu& c, const Insn& i) { return c.r[i.rs] == c.r[i.rt]; }
bool ne(const Cpu& c, const Insn& i) { return c.r[i.rs] != c.r[i.rt]; }
bool lez(const Cpu& c, const Insn& i) { return s(c.r[i.rs]) <= 0; }
bool gtz(const Cpu& c, const Insn& i) { return s(c.r[i.rs]) > 0; }
bool ltz(const Cpu& c, const Insn& i) { return s(c.r[i.rs]) < 0; }
bool gez(const Cpu& c, const Insn& i) { return s(c.r[i.rs]) >= 0; }
bool always(const Cpu&, const Insn&) { return true; }

// A jump or branch to itself over a nop: a thread that spins until an
// interrupt takes it away (a user program's endless loop).  Every pass but
// the last that the limit allows is taken at once, two cycles each, as
// bne_count does; the kernel's on thread 0, which may halt the board, runs
// pass by pass.  Returns what is left of the limit.
int64_t spin_over(Cpu* c, const Insn* ip, int64_t left, uint32_t slot) {
    // A jump that itself sits in a delay slot is left alone, and so is any thread when
    // fast_forward is off.
    if (slot != 0 || !c->fast_forward || (c->id == 0 && !c->user)) return left;
    // The slot's word, as memory holds it (its handler may not be decoded yet).
    const uint32_t at = (pc_of(c, ip) + 4) & (kPageSize - 1);
    uint32_t w;
    if (at == 0) return left;
    std::memcpy(&w, c->cur_page->host + at, 4);
    if (!is_nop_word(w)) return left;
    // Counts the passes that start with some limit left, at two cycles each: left = 5 allows 3.
    // All but one are skipped, so left becomes 1 and the caller runs the last pass normally. With
    // left at 2 or less there is nothing to skip.
    const int64_t skip = left > 0 ? (left + 1) / 2 : 0;
    if (skip > 1) {
        left -= 2 * (skip - 1);
        // The cycles taken off left are recorded here in the same amount; the two must stay in
        // step.
        c->passed_over += static_cast<uint64_t>(2 * (skip - 1));
    }
    return left;
}

// A conditional branch: the delay slot runs next, and then the target or the
// word after the slot.  rd says the target lies in this page (thread_insn()).
// A slot in the next page, and the branch to itself that may halt thread 0,
// take the reference path.
template <OpFn Ref, bool (*Taken)(const Cpu&, const Insn&), bool Link, bool Likely>
void branch(Cpu* c, const Insn* ip, const Insn* next, int64_t left, uint32_t slot) {
    const Insn* d = ip + 1;
    if (Taken == always && ip->imm == static_cast<uint32_t>(-4)) [[unlikely]]
        QSIM_TAIL generic<Ref>(c, ip, next, spin_over(c, ip, left, slot), slot);
    // The entry after a page's last instruction is op_page_end, not the slot. The reference
    // handler can fetch the next page; this one cannot.
    if (d->fn == op_page_end) [[unlikely]]
        QSIM_TAIL generic<Ref>(c, ip, next, left, slot);
    // Taken before the link is written, as rs may be register 31.
    const bool taken = Taken(*c, *ip);
    if (Link) c->r[31] = pc_of(c, ip) + 8;
    if (!taken) {
        if (Likely) {
            // An untaken likely branch goes straight to the entry after the slot, so the slot's
            // handler never runs.
            next = ip + 2;
            QSIM_NEXT();
        }
        QSIM_TAIL d->fn(c, d, ip + 2, left - 1, 1);
    }
    // Entries are one per word, so the byte offset is divided by 4, counting from the slot: an imm
    // of -8 leads to ip - 1. The shift must be signed for backward branches. When rd is 0 the
    // target is looked up by address instead.
    const Insn* to = ip->rd ? ip + 1 + (static_cast<int32_t>(ip->imm) >> 2) : jump_to(c, pc_of(c, ip) + 4 + ip->imm);
    // The slot's handler is told through its last argument that it runs in a delay slot, and gets
    // the target as the instruction to follow. The branch itself costs one from left.
    QSIM_TAIL d->fn(c, d, to, left - 1, 1);
}

// bne to itself whose slot steps the register it tests by one towards the
// other: the calibrated delay loop.  Every pass but the last that the limit
// or the count allows is taken at once (two cycles and one step each, the
// same registers and the same stop as if they ran); that last one runs as
// any branch does, so the way out is the ordinary one.
void bne_count(Cpu* c, const Insn* ip, const Insn* next, int64_t left, uint32_t slot) {
    const Insn* d = ip + 1;
    // The shortcut holds only if the slot does nothing but step the tested register by one. If rt
    // were the same register, the two sides would always be equal and there would be no loop to
    // count.
    if (ip->imm == static_cast<uint32_t>(-4) && slot == 0 && c->fast_forward && d->fn == pure<ops::addiu> &&
        d->rs == ip->rs && d->rt == ip->rs && ip->rt != ip->rs && (d->imm == 1 || d->imm == ~0u)) [[unlikely]] {
        const uint32_t from = c->r[ip->rs], to = c->r[ip->rt];
        // The distance is taken modulo 2^32, so a counter that must wrap to reach its goal is
        // still counted correctly; the + 1 is done in 64 bits and cannot overflow. Counting 10
        // down to 0 takes 11 passes: ten are taken, and the eleventh finds the registers equal.
        const uint64_t passes = uint64_t{d->imm == 1 ? to - from : from - to} + 1;  // the last falls through
        const uint64_t fit = left > 0 ? (static_cast<uint64_t>(left) + 1) / 2 : 0;  // left after each pass: left - 2k
        const uint64_t skip = std::min(passes, fit);
        if (skip > 1) {
            // Multiplying by an imm of ~0u subtracts modulo 2^32. From 10 down to 0 with left = 7,
            // fit is 4 and three passes are skipped: the register becomes 7, left becomes 1 and
            // passed_over grows by 6.
            c->r[ip->rs] = from + static_cast<uint32_t>(skip - 1) * d->imm;
            left -= static_cast<int64_t>(2 * (skip - 1));
            c->passed_over += 2 * (skip - 1);
        }
    }
    QSIM_TAIL branch<ops::bne, ne, false, false>(c, ip, next, left, slot);
}

template <OpFn Ref, bool Link>
void jump(Cpu* c, const Insn* ip, const Insn* next, int64_t left, uint32_t slot) {
    const Insn* d = ip + 1;
    const uint32_t pc = pc_of(c, ip);
    const uint32_t target = ((pc + 4) & 0xF0000000u) | ip->imm;
    if (target == pc && !Link) [[unlikely]]
        QSIM_TAIL generic<Ref>(c, ip, next, spin_over(c, ip, left, slot), slot);
    // A jal to itself also goes this way. The link is not yet written here, because the reference
    // handler writes it.
    if (d->fn == op_page_end || target == pc) [[unlikely]]
        QSIM_TAIL generic<Ref>(c, ip, next, left, slot);
    if (Link) c->r[31] = pc + 8;
    QSIM_TAIL d->fn(c, d, jump_to(c, target), left - 1, 1);
}

template <OpFn Ref, bool Link>
void jump_reg(Cpu* c, const Insn* ip, const Insn* next, int64_t left, uint32_t slot) {
    const Insn* d = ip + 1;
    if (d->fn == op_page_end) [[unlikely]]
        QSIM_TAIL generic<Ref>(c, ip, next, left, slot);
    // Read before the link, since rd may equal rs, and before the slot runs, since the slot may
    // change rs.
    const uint32_t target = c->r[ip->rs];
    if (Link) c->r[ip->rd] = pc_of(c, ip) + 8;
    QSIM_TAIL d->fn(c, d, jump_to(c, target), left - 1, 1);
}

#define QSIM_PURE(name) {ops::name, pure<ops::name>},
#define QSIM_GENERIC(name) {ops::name, generic<ops::name>},

// Each entry maps a reference handler to its threaded form, and the template argument Ref must
// name that same handler or the fallback would run another instruction. The trailing true stands
// on just the entries whose handler reads rd as the mark for a target in this page; jalr needs rd
// as a register number.
constexpr HandlerFor kInt[] = {
    QSIM_REGISTER_OPS(QSIM_PURE)
    // These may raise an exception.
    QSIM_GENERIC(add) QSIM_GENERIC(sub) QSIM_GENERIC(addi)
    QSIM_GENERIC(rotr) QSIM_GENERIC(rotrv) QSIM_GENERIC(seb) QSIM_GENERIC(seh) QSIM_GENERIC(wsbh)
    QSIM_GENERIC(ext) QSIM_GENERIC(ins)
    QSIM_GENERIC(tge) QSIM_GENERIC(tgeu) QSIM_GENERIC(tlt) QSIM_GENERIC(tltu) QSIM_GENERIC(teq)
    QSIM_GENERIC(tne) QSIM_GENERIC(tgei) QSIM_GENERIC(tgeiu) QSIM_GENERIC(tlti) QSIM_GENERIC(tltiu)
    QSIM_GENERIC(teqi) QSIM_GENERIC(tnei)
    {ops::b, branch<ops::b, always, false, false>, true},
    {ops::beq, branch<ops::beq, eq, false, false>, true},
    {ops::bne, bne_count, true},
    {ops::blez, branch<ops::blez, lez, false, false>, true},
    {ops::bgtz, branch<ops::bgtz, gtz, false, false>, true},
    {ops::bltz, branch<ops::bltz, ltz, false, false>, true},
    {ops::bgez, branch<ops::bgez, gez, false, false>, true},
    {ops::bltzal, branch<ops::bltzal, ltz, true, false>, true},
    {ops::bgezal, branch<ops::bgezal, gez, true, false>, true},
    {ops::beql, branch<ops::beql, eq, false, true>, true},
    {ops::bnel, branch<ops::bnel, ne, false, true>, true},
    {ops::blezl, branch<ops::blezl, lez, false, true>, true},
    {ops::bgtzl, branch<ops::bgtzl, gtz, false, true>, true},
    {ops::bltzl, branch<ops::bltzl, ltz, false, true>, true},
    {ops::bgezl, branch<ops::bgezl, gez, false, true>, true},
    {ops::bltzall, branch<ops::bltzall, ltz, true, true>, true},
    {ops::bgezall, branch<ops::bgezall, gez, true, true>, true},
    {ops::j, jump<ops::j, false>},
    {ops::jal, jump<ops::jal, true>},
    {ops::jr, jump_reg<ops::jr, false>},
    {ops::jalr, jump_reg<ops::jalr, true>},
};

}  // namespace

// The span refers to a constant table with static storage, so it stays valid for the whole run.
std::span<const HandlerFor> int_handlers() { return kInt; }

}  // namespace qsim::threaded
