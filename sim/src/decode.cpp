// Turns an instruction word into its handler and pre-extracted fields.
#include "machine.h"
#include "ops.h"

namespace qsim {

namespace {

// Index of the extra slot in Cpu::r. Handlers can write their destination without testing for $0,
// and r[0] keeps reading as zero.
constexpr uint8_t kSink = 32;

struct Fields {
    uint32_t w;
    unsigned op() const { return w >> 26; }
    uint8_t rs() const { return (w >> 21) & 31; }
    uint8_t rt() const { return (w >> 16) & 31; }
    uint8_t rd() const { return (w >> 11) & 31; }
    uint8_t sa() const { return (w >> 6) & 31; }
    unsigned fn() const { return w & 63; }
    // Sign-extends through int16_t: 0xFFFC becomes 0xFFFFFFFC, which is -4 in modular arithmetic.
    uint32_t simm() const { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w & 0xFFFF))); }
    uint32_t zimm() const { return w & 0xFFFF; }
};

// For registers an instruction writes, never for ones it reads: a source redirected to slot 32
// would fetch whatever was last discarded there instead of zero.
inline uint8_t dest(uint8_t r) { return r == 0 ? kSink : r; }

// The leading nullptr is a field that no decoder here fills, because the result depends on the
// instruction word alone.
Decoded mk(OpFn fn, uint32_t imm, uint8_t rs, uint8_t rt, uint8_t rd, uint8_t sa) {
    return {fn, {nullptr, imm, rs, rt, rd, sa}};
}
// Register-form instruction writing rd.
Decoded rtype(OpFn fn, const Fields& f) { return mk(fn, 0, f.rs(), f.rt(), dest(f.rd()), f.sa()); }
// Immediate-form instruction writing rt.
Decoded itype(OpFn fn, const Fields& f, uint32_t imm) { return mk(fn, imm, f.rs(), dest(f.rt()), 0, 0); }
// Instruction reading rs and rt only (branches, stores, traps).
Decoded src(OpFn fn, const Fields& f, uint32_t imm) { return mk(fn, imm, f.rs(), f.rt(), 0, 0); }
Decoded plain(OpFn fn) { return mk(fn, 0, 0, 0, 0, 0); }

// Counts instructions, so it is scaled to bytes. MIPS branches are relative to the delay slot:
// 0xFFFF gives 0xFFFFFFFC, -4, which is the branch itself.
uint32_t branch_offset(const Fields& f) { return f.simm() << 2; }

// Shifts and moves into $0 do nothing; arithmetic that can trap still must run.
Decoded special(const Fields& f) {
    using namespace ops;
    const bool to_zero = f.rd() == 0;
    switch (f.fn()) {
    case 0x00: return to_zero ? plain(nop) : rtype(sll, f);
    case 0x01: return plain(cop1);  // movf/movt need the FPU
    case 0x02:
        // rs is not a register in this encoding; the value 1 turns the shift into a rotate. This
        // is tested first, so a rotate into $0 runs its handler and writes the sink.
        if (f.rs() == 1) return rtype(rotr, f);
        return to_zero ? plain(nop) : rtype(srl, f);
    case 0x03: return to_zero ? plain(nop) : rtype(sra, f);
    case 0x04: return rtype(sllv, f);
    case 0x06:
        // Here the otherwise unused sa field selects the rotate, as rs does for the immediate
        // form.
        if (f.sa() == 1) return rtype(rotrv, f);
        return rtype(srlv, f);
    case 0x07: return rtype(srav, f);
    case 0x08: return src(jr, f, 0);
    case 0x09: return rtype(jalr, f);
    case 0x0A: return rtype(movz, f);
    case 0x0B: return rtype(movn, f);
    // The 20-bit code field travels as the immediate: the word 0x000001CD is a break with code 7.
    case 0x0C: return mk(syscall, (f.w >> 6) & 0xFFFFF, 0, 0, 0, 0);
    case 0x0D: return mk(break_, (f.w >> 6) & 0xFFFFF, 0, 0, 0, 0);
    case 0x0F: return plain(sync);
    case 0x10: return rtype(mfhi, f);
    case 0x11: return rtype(mthi, f);
    case 0x12: return rtype(mflo, f);
    case 0x13: return rtype(mtlo, f);
    case 0x18: return rtype(mult, f);
    case 0x19: return rtype(multu, f);
    case 0x1A: return rtype(div, f);
    case 0x1B: return rtype(divu, f);
    case 0x20: return rtype(add, f);
    case 0x21: return to_zero ? plain(nop) : rtype(addu, f);
    case 0x22: return rtype(sub, f);
    case 0x23: return rtype(subu, f);
    case 0x24: return rtype(and_, f);
    case 0x25: return rtype(or_, f);
    case 0x26: return rtype(xor_, f);
    case 0x27: return rtype(nor, f);
    case 0x2A: return rtype(slt, f);
    case 0x2B: return rtype(sltu, f);
    case 0x30: return src(tge, f, 0);
    case 0x31: return src(tgeu, f, 0);
    case 0x32: return src(tlt, f, 0);
    case 0x33: return src(tltu, f, 0);
    case 0x34: return src(teq, f, 0);
    case 0x36: return src(tne, f, 0);
    default: return plain(ri);
    }
}

Decoded regimm(const Fields& f) {
    using namespace ops;
    // Only the branches use this scaled offset. The trap forms below compare against the plain
    // immediate.
    const uint32_t off = branch_offset(f);
    // rt selects the operation here and is not a register, although src still copies it into the
    // operands.
    switch (f.rt()) {
    case 0x00: return src(bltz, f, off);
    // $0 is never negative, so bgez on it is always taken and gets the unconditional handler.
    case 0x01: return src(f.rs() == 0 ? b : bgez, f, off);
    case 0x02: return src(bltzl, f, off);
    case 0x03: return src(bgezl, f, off);
    case 0x08: return src(tgei, f, f.simm());
    case 0x09: return src(tgeiu, f, f.simm());
    case 0x0A: return src(tlti, f, f.simm());
    case 0x0B: return src(tltiu, f, f.simm());
    case 0x0C: return src(teqi, f, f.simm());
    case 0x0E: return src(tnei, f, f.simm());
    case 0x10: return src(bltzal, f, off);
    case 0x11: return src(bgezal, f, off);
    case 0x12: return src(bltzall, f, off);
    case 0x13: return src(bgezall, f, off);
    default: return plain(ri);
    }
}

Decoded cop0(const Fields& f) {
    using namespace ops;
    // The top bit of rs separates the operations chosen by the function field from the register
    // moves. In 0x42000018 rs is 0x10 and the function is 0x18, giving eret.
    if (f.rs() & 0x10) {
        switch (f.fn()) {
        case 0x01: return plain(tlbr);
        case 0x02: return plain(tlbwi);
        case 0x06: return plain(tlbwr);
        case 0x08: return plain(tlbp);
        case 0x18: return plain(eret);
        case 0x20: return plain(wait);
        default: return plain(cop0_ri);
        }
    }
    const uint8_t sel = f.w & 7;
    switch (f.rs()) {
    // The general register is written, so $0 goes to the sink. rd stays raw because it numbers a
    // coprocessor register, where 0 is a real one, and sel travels in the sa slot.
    case 0x00: return mk(mfc0, 0, 0, dest(f.rt()), f.rd(), sel);
    // Here rt is read, so it must not pass through dest: mtc0 from $0 has to move zero, not the
    // sink's leftover.
    case 0x04: return mk(mtc0, 0, 0, f.rt(), f.rd(), sel);
    default: return plain(cop0_ri);
    }
}

Decoded cop1(const Fields& f) {
    using namespace ops;
    switch (f.rs()) {
    case 0x00: return mk(mfc1, 0, 0, dest(f.rt()), f.rd(), 0);
    case 0x02: return mk(cfc1, 0, 0, dest(f.rt()), f.rd(), 0);
    case 0x04: return mk(mtc1, 0, 0, f.rt(), f.rd(), 0);
    case 0x06: return mk(ctc1, 0, 0, f.rt(), f.rd(), 0);
    // The qualifier is needed because this function's own name hides the handler. special() can
    // use the bare name only because it comes before this function; moving it below would change
    // what the name finds.
    default: return plain(ops::cop1);
    }
}

Decoded special2(const Fields& f) {
    using namespace ops;
    switch (f.fn()) {
    case 0x00: return rtype(madd, f);
    case 0x01: return rtype(maddu, f);
    case 0x02: return rtype(mul, f);
    case 0x04: return rtype(msub, f);
    case 0x05: return rtype(msubu, f);
    case 0x20: return rtype(clz, f);
    case 0x21: return rtype(clo, f);
    default: return plain(ri);
    }
}

// Release 2 encodings: only executed with the board option (in user mode);
// rdhwr and everything else always raise Reserved Instruction.
Decoded special3(const Fields& f) {
    using namespace ops;
    switch (f.fn()) {
    // rd and sa hold bit positions, not registers. For ext with position 8 and size 4, sa is 8 and
    // rd is 3, the size minus one. rd must stay raw, since dest would turn a valid 0 into 32.
    case 0x00: return mk(ext, 0, f.rs(), dest(f.rt()), f.rd(), f.sa());
    // rd holds the top bit position here: position 8 and size 4 give 11.
    case 0x04: return mk(ins, 0, f.rs(), dest(f.rt()), f.rd(), f.sa());
    case 0x20:
        switch (f.sa()) {
        case 0x02: return rtype(wsbh, f);
        case 0x10: return rtype(seb, f);
        case 0x18: return rtype(seh, f);
        default: return plain(ri);
        }
    default: return plain(ri);
    }
}

}  // namespace

// Depends on nothing but w, so the result can be reused as long as the word is unchanged. Every
// word gets a handler: unassigned encodings receive one too, so there is no failure value to test
// for.
Decoded decode(uint32_t w) {
    using namespace ops;
    const Fields f{w};
    switch (f.op()) {
    case 0x00: return special(f);
    case 0x01: return regimm(f);
    // Only the low 28 bits of the target are known here: 0x08000010 gives 0x40. The top four come
    // from the address of the delay slot when the jump runs.
    case 0x02: return mk(j, (w & 0x03FFFFFFu) << 2, 0, 0, 0, 0);
    case 0x03: return mk(jal, (w & 0x03FFFFFFu) << 2, 0, 0, 0, 0);
    // Compares register numbers, not contents: a register always equals itself, so the branch is
    // unconditional.
    case 0x04: return src(f.rs() == f.rt() ? b : beq, f, branch_offset(f));
    case 0x05: return src(bne, f, branch_offset(f));
    case 0x06: return src(blez, f, branch_offset(f));
    case 0x07: return src(bgtz, f, branch_offset(f));
    case 0x08: return itype(addi, f, f.simm());
    // addiu cannot overflow-trap, so with $0 as target it has no effect. addi above can, and
    // therefore keeps its handler.
    case 0x09: return f.rt() == 0 ? plain(nop) : itype(addiu, f, f.simm());
    case 0x0A: return itype(slti, f, f.simm());
    // The immediate is sign-extended even though the comparison is unsigned, so 0xFFFF compares
    // against 0xFFFFFFFF.
    case 0x0B: return itype(sltiu, f, f.simm());
    // Logical immediates are zero-extended: 0xFFFF stays 0x0000FFFF.
    case 0x0C: return itype(andi, f, f.zimm());
    case 0x0D: return itype(ori, f, f.zimm());
    case 0x0E: return itype(xori, f, f.zimm());
    // Shifted at decode time, so the handler receives the finished value: 0x8001 becomes
    // 0x80010000.
    case 0x0F: return itype(lui, f, f.zimm() << 16);
    case 0x10: return cop0(f);
    case 0x11: return cop1(f);
    case 0x12: return plain(cop2);
    case 0x13: return plain(ops::cop1);  // COP1X needs the FPU
    case 0x14: return src(beql, f, branch_offset(f));
    case 0x15: return src(bnel, f, branch_offset(f));
    case 0x16: return src(blezl, f, branch_offset(f));
    case 0x17: return src(bgtzl, f, branch_offset(f));
    case 0x1C: return special2(f);
    case 0x1F: return special3(f);
    // Loads into $0 are not reduced to nop, because the access can still fault or read a device;
    // only the result goes to the sink.
    case 0x20: return itype(lb, f, f.simm());
    case 0x21: return itype(lh, f, f.simm());
    case 0x22: return itype(lwl, f, f.simm());
    case 0x23: return itype(lw, f, f.simm());
    case 0x24: return itype(lbu, f, f.simm());
    case 0x25: return itype(lhu, f, f.simm());
    case 0x26: return itype(lwr, f, f.simm());
    case 0x28: return src(sb, f, f.simm());
    case 0x29: return src(sh, f, f.simm());
    case 0x2A: return src(swl, f, f.simm());
    case 0x2B: return src(sw, f, f.simm());
    case 0x2E: return src(swr, f, f.simm());
    case 0x2F: return plain(cache);
    case 0x30: return itype(ll, f, f.simm());
    // rt numbers a COP1 register here. Register 0 is an ordinary one there, so it must not be
    // redirected to the sink.
    case 0x31: return src(lwc1, f, f.simm());
    case 0x32: return plain(cop2);
    case 0x33: return plain(pref);
    case 0x35: return src(ldc1, f, f.simm());
    case 0x36: return plain(cop2);
    // rt appears twice because it is both source and destination. With $0, the raw copy stores
    // zero while the flag goes to the sink.
    case 0x38: return mk(sc, f.simm(), f.rs(), f.rt(), dest(f.rt()), 0);  // stores rt, then writes the flag
    case 0x39: return src(swc1, f, f.simm());
    case 0x3A: return plain(cop2);
    case 0x3D: return src(sdc1, f, f.simm());
    case 0x3E: return plain(cop2);
    default: return plain(ri);
    }
}

}  // namespace qsim
