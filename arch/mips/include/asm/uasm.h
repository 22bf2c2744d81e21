// The micro-assembler: writes MIPS instructions into a buffer at start-up,
// with symbolic labels and branch relocations resolved after emission.
#pragma once

#include <drelm/types.h>
#include <drelm/init.h>

extern "C" {

// A label: the address of the labelled instruction and the label's id.
struct uasm_label {
    u32* addr;
    int lab;
};

// A relocation: the instruction to patch, its type (MIPS ELF numbering) and
// the label it refers to.  Id 0 ends both arrays.
struct uasm_reloc {
    u32* addr;
    unsigned int type;
    int lab;
};
}

static_assert(sizeof(uasm_label) == 8);
static_assert(sizeof(uasm_reloc) == 12);

#define R_MIPS_26 4
#define R_MIPS_PC16 10

// Opcode ids of the instruction table; 0 ends the table.
enum uasm_opcode {
    insn_invalid = 0,
    insn_addiu, insn_daddiu, insn_cache, insn_ld, insn_ll, insn_lld, insn_lw,
    insn_pref, insn_sc, insn_scd, insn_sd, insn_sw,
    insn_andi, insn_ori, insn_xori,
    insn_lui,
    insn_addu, insn_and, insn_daddu, insn_dsubu, insn_or, insn_subu, insn_xor,
    insn_ldx, insn_lwx,
    insn_sll, insn_srl, insn_sra, insn_rotr, insn_dsll, insn_dsll32, insn_dsrl,
    insn_dsrl32, insn_dsra, insn_drotr, insn_drotr32,
    insn_ext, insn_ins, insn_dinsm, insn_dins,
    insn_beq, insn_beql, insn_bne, insn_bbit0, insn_bbit1,
    insn_bltz, insn_bgez, insn_bltzl, insn_bgezl,
    insn_mfc0, insn_dmfc0, insn_mtc0, insn_dmtc0,
    insn_j, insn_jal,
    insn_jr,
    insn_syscall,
    insn_tlbr, insn_tlbwi, insn_tlbwr, insn_tlbp, insn_rfe, insn_eret,
    insn_last,
};

extern "C" {
void build_insn(u32** buf, int opc, ...);

// Emitters, operands in assembler order.
#define Ip_u1u2s3(op) void uasm_i##op(u32** buf, unsigned int a, unsigned int b, signed int c)
#define Ip_u2u1s3(op) void uasm_i##op(u32** buf, unsigned int a, signed int b, unsigned int c)
#define Ip_u1u2u3(op) void uasm_i##op(u32** buf, unsigned int a, unsigned int b, unsigned int c)
#define Ip_u1s2(op) void uasm_i##op(u32** buf, unsigned int a, signed int b)
#define Ip_u1u2(op) void uasm_i##op(u32** buf, unsigned int a, unsigned int b)
#define Ip_u1(op) void uasm_i##op(u32** buf, unsigned int a)
#define Ip_0(op) void uasm_i##op(u32** buf)
#define Ip_u2u1msbu3(op) void uasm_i##op(u32** buf, unsigned int a, unsigned int b, unsigned int c, unsigned int d)

Ip_u1u2s3(_addiu);
Ip_u1u2s3(_daddiu);
Ip_u1u2u3(_andi);
Ip_u1u2u3(_ori);
Ip_u1u2u3(_xori);
Ip_u1s2(_lui);
Ip_u1u2u3(_addu);
Ip_u1u2u3(_and);
Ip_u1u2u3(_daddu);
Ip_u1u2u3(_dsubu);
Ip_u1u2u3(_or);
Ip_u1u2u3(_subu);
Ip_u1u2u3(_xor);
Ip_u1u2u3(_ldx);
Ip_u1u2u3(_lwx);
Ip_u2u1s3(_lw);
Ip_u2u1s3(_sw);
Ip_u2u1s3(_ld);
Ip_u2u1s3(_sd);
Ip_u2u1s3(_ll);
Ip_u2u1s3(_sc);
Ip_u2u1s3(_lld);
Ip_u2u1s3(_scd);
Ip_u2u1s3(_pref);
Ip_u2u1s3(_cache);
Ip_u1u2u3(_sll);
Ip_u1u2u3(_srl);
Ip_u1u2u3(_sra);
Ip_u1u2u3(_rotr);
Ip_u1u2u3(_dsll);
Ip_u1u2u3(_dsll32);
Ip_u1u2u3(_dsrl);
Ip_u1u2u3(_dsrl32);
Ip_u1u2u3(_dsra);
Ip_u1u2u3(_drotr);
Ip_u1u2u3(_drotr32);
Ip_u2u1msbu3(_ext);
Ip_u2u1msbu3(_ins);
Ip_u2u1msbu3(_dinsm);
Ip_u2u1msbu3(_dins);
Ip_u1u2s3(_beq);
Ip_u1u2s3(_beql);
Ip_u1u2s3(_bne);
Ip_u1u2s3(_bbit0);
Ip_u1u2s3(_bbit1);
Ip_u1s2(_bltz);
Ip_u1s2(_bgez);
Ip_u1s2(_bltzl);
Ip_u1s2(_bgezl);
Ip_u1u2u3(_mfc0);
Ip_u1u2u3(_mtc0);
Ip_u1u2u3(_dmfc0);
Ip_u1u2u3(_dmtc0);
Ip_u1(_j);
Ip_u1(_jal);
Ip_u1(_jr);
Ip_u1(_syscall);
Ip_0(_eret);
Ip_0(_rfe);
Ip_0(_tlbp);
Ip_0(_tlbr);
Ip_0(_tlbwi);
Ip_0(_tlbwr);

// Labels and relocations.
void uasm_build_label(uasm_label** lab, u32* addr, int lid);
void uasm_r_mips_pc16(uasm_reloc** rel, u32* addr, int lid);
void uasm_resolve_relocs(uasm_reloc* rel, uasm_label* lab);
void uasm_move_relocs(uasm_reloc* rel, u32* first, u32* end, long off);
void uasm_move_labels(uasm_label* lab, u32* first, u32* end, long off);
void uasm_copy_handler(uasm_reloc* rel, uasm_label* lab, u32* first, u32* end, u32* target);
int uasm_insn_has_bdelay(uasm_reloc* rel, u32* addr);

// Branches to labels.
void uasm_il_b(u32** p, uasm_reloc** r, int lid);
void uasm_il_beqz(u32** p, uasm_reloc** r, unsigned int reg, int lid);
void uasm_il_beqzl(u32** p, uasm_reloc** r, unsigned int reg, int lid);
void uasm_il_bne(u32** p, uasm_reloc** r, unsigned int reg1, unsigned int reg2, int lid);
void uasm_il_bnez(u32** p, uasm_reloc** r, unsigned int reg, int lid);
void uasm_il_bltz(u32** p, uasm_reloc** r, unsigned int reg, int lid);
void uasm_il_bgezl(u32** p, uasm_reloc** r, unsigned int reg, int lid);
void uasm_il_bgez(u32** p, uasm_reloc** r, unsigned int reg, int lid);
void uasm_il_bbit0(u32** p, uasm_reloc** r, unsigned int reg, unsigned int bit, int lid);
void uasm_il_bbit1(u32** p, uasm_reloc** r, unsigned int reg, unsigned int bit, int lid);

// Loading 32-bit constants and addresses.
int uasm_in_compat_space_p(long addr);
int uasm_rel_hi(long val);
int uasm_rel_lo(long val);
void UASM_i_LA_mostly(u32** buf, unsigned int rs, long addr);
void UASM_i_LA(u32** buf, unsigned int rs, long addr);
}

// Pseudo-instructions.
#define uasm_i_nop(buf) uasm_i_sll(buf, 0, 0, 0)
#define uasm_i_ssnop(buf) uasm_i_sll(buf, 0, 0, 1)
#define uasm_i_ehb(buf) uasm_i_sll(buf, 0, 0, 3)
#define uasm_i_b(buf, off) uasm_i_beq(buf, 0, 0, off)
#define uasm_i_beqz(buf, rs, off) uasm_i_beq(buf, rs, 0, off)
#define uasm_i_bnez(buf, rs, off) uasm_i_bne(buf, rs, 0, off)
#define uasm_i_move(buf, a, b) uasm_i_addu(buf, a, 0, b)

// Labels defined by a generator are emitted through this helper so that
// their ids stay readable: uasm_l(&labels, p, label_leave).
static inline void uasm_l(uasm_label** lab, u32* addr, int lid) { uasm_build_label(lab, addr, lid); }
