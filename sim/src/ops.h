// The instruction handlers the decoder picks from.
#pragma once

#include "cpu.h"

namespace qsim::ops {

// Every operation with a delay slot.
#define QSIM_BRANCH_OPS(X)                                                                          \
    X(b) X(beq) X(bne) X(blez) X(bgtz) X(bltz) X(bgez) X(bltzal) X(bgezal)                          \
    X(beql) X(bnel) X(blezl) X(bgtzl) X(bltzl) X(bgezl) X(bltzall) X(bgezall)                       \
    X(j) X(jal) X(jr) X(jalr)

// Expands X once per operation, so that whatever is generated from the list agrees with it.
// QSIM_BRANCH_OPS is expanded inside with the same X; a branch belongs in that list alone, or it
// would come out twice. Names with a trailing underscore, such as and_ and break_, keep clear of
// C++ keywords. Notes between the entries must be block comments, because a // comment would
// swallow every line joined after it.
#define QSIM_OPS(X)                                                                                 \
    /* integer arithmetic and logic */                                                              \
    X(nop) X(add) X(addu) X(sub) X(subu) X(and_) X(or_) X(xor_) X(nor) X(slt) X(sltu)               \
    X(addi) X(addiu) X(slti) X(sltiu) X(andi) X(ori) X(xori) X(lui)                                 \
    X(sll) X(srl) X(sra) X(sllv) X(srlv) X(srav) X(movz) X(movn)                                    \
    X(mfhi) X(mflo) X(mthi) X(mtlo) X(mult) X(multu) X(div) X(divu)                                 \
    X(mul) X(madd) X(maddu) X(msub) X(msubu) X(clz) X(clo)                                          \
    /* release 2 user instructions (option) */                                                      \
    X(rotr) X(rotrv) X(seb) X(seh) X(wsbh) X(ext) X(ins)                                            \
    /* traps */                                                                                     \
    X(tge) X(tgeu) X(tlt) X(tltu) X(teq) X(tne) X(tgei) X(tgeiu) X(tlti) X(tltiu) X(teqi) X(tnei)  \
    QSIM_BRANCH_OPS(X)                                                                              \
    /* loads and stores */                                                                          \
    X(lb) X(lbu) X(lh) X(lhu) X(lw) X(lwl) X(lwr) X(ll) X(sb) X(sh) X(sw) X(swl) X(swr) X(sc)       \
    /* system */                                                                                    \
    X(syscall) X(break_) X(sync) X(pref) X(cache) X(ri) X(cop0_ri)                                  \
    X(mfc0) X(mtc0) X(tlbr) X(tlbwi) X(tlbwr) X(tlbp) X(eret) X(wait)                               \
    /* coprocessor 1 without an FPU, coprocessor 2 */                                               \
    X(cop1) X(mfc1) X(mtc1) X(cfc1) X(ctc1) X(lwc1) X(swc1) X(ldc1) X(sdc1) X(cop2)

// The operations that read and write nothing but the registers (HI and LO
// included): no exception, no pc, no memory.
#define QSIM_REGISTER_OPS(X)                                                                        \
    X(nop) X(addu) X(subu) X(and_) X(or_) X(xor_) X(nor) X(slt) X(sltu) X(addiu) X(slti) X(sltiu)   \
    X(andi) X(ori) X(xori) X(lui) X(sll) X(srl) X(sra) X(sllv) X(srlv) X(srav) X(movz) X(movn)      \
    X(mfhi) X(mflo) X(mthi) X(mtlo) X(mult) X(multu) X(div) X(divu) X(mul) X(madd) X(maddu)         \
    X(msub) X(msubu) X(clz) X(clo)

// The semicolon is part of the macro because QSIM_OPS puts nothing between its entries. All
// handlers share this signature, so one function pointer type can hold any of them.
#define QSIM_DECLARE_OP(name) bool name(Cpu& c, const Insn& i);
// QSIM_REGISTER_OPS needs no expansion of its own here, since its names all stand in QSIM_OPS
// already. A name that is listed but defined nowhere still compiles and fails at link time, once
// something refers to it.
QSIM_OPS(QSIM_DECLARE_OP)
#undef QSIM_DECLARE_OP

}  // namespace qsim::ops
