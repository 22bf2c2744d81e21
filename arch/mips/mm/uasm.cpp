// The micro-assembler: one row per instruction giving its base encoding and
// the operand fields, one emitter per instruction, labels and branch
// relocations.  Used at start-up to write the TLB handlers and the page
// clear and copy routines for the processor found.
#include <asm/uasm.h>
#include <drelm/kernel.h>
#include <drelm/string.h>

namespace {

// Operand fields, in the order the operands are consumed.
enum field : u32 {
    RS = 0x001,
    RT = 0x002,
    RD = 0x004,
    SA = 0x008,
    SIMM = 0x010,
    UIMM = 0x020,
    BIMM = 0x040,
    JIMM = 0x080,
    FUNC = 0x100,
    SET = 0x200,
    SCIMM = 0x400,
};

struct insn_row {
    u32 opcode;
    u32 match;
    u32 fields;
};

constexpr insn_row insn_table[] = {
    {insn_addiu, 0x24000000, RS | RT | SIMM},
    {insn_daddiu, 0x64000000, RS | RT | SIMM},
    {insn_cache, 0xbc000000, RS | RT | SIMM},
    {insn_ld, 0xdc000000, RS | RT | SIMM},
    {insn_ll, 0xc0000000, RS | RT | SIMM},
    {insn_lld, 0xd0000000, RS | RT | SIMM},
    {insn_lw, 0x8c000000, RS | RT | SIMM},
    {insn_pref, 0xcc000000, RS | RT | SIMM},
    {insn_sc, 0xe0000000, RS | RT | SIMM},
    {insn_scd, 0xf0000000, RS | RT | SIMM},
    {insn_sd, 0xfc000000, RS | RT | SIMM},
    {insn_sw, 0xac000000, RS | RT | SIMM},
    {insn_andi, 0x30000000, RS | RT | UIMM},
    {insn_ori, 0x34000000, RS | RT | UIMM},
    {insn_xori, 0x38000000, RS | RT | UIMM},
    {insn_lui, 0x3c000000, RT | SIMM},
    {insn_addu, 0x00000021, RS | RT | RD},
    {insn_and, 0x00000024, RS | RT | RD},
    {insn_daddu, 0x0000002d, RS | RT | RD},
    {insn_dsubu, 0x0000002f, RS | RT | RD},
    {insn_or, 0x00000025, RS | RT | RD},
    {insn_subu, 0x00000023, RS | RT | RD},
    {insn_xor, 0x00000026, RS | RT | RD},
    {insn_ldx, 0x7c00020a, RS | RT | RD},
    {insn_lwx, 0x7c00000a, RS | RT | RD},
    {insn_sll, 0x00000000, RT | RD | SA},
    {insn_srl, 0x00000002, RT | RD | SA},
    {insn_sra, 0x00000003, RT | RD | SA},
    {insn_rotr, 0x00200002, RT | RD | SA},
    {insn_dsll, 0x00000038, RT | RD | SA},
    {insn_dsll32, 0x0000003c, RT | RD | SA},
    {insn_dsrl, 0x0000003a, RT | RD | SA},
    {insn_dsrl32, 0x0000003e, RT | RD | SA},
    {insn_dsra, 0x0000003b, RT | RD | SA},
    {insn_drotr, 0x0020003a, RT | RD | SA},
    {insn_drotr32, 0x0020003e, RT | RD | SA},
    {insn_ext, 0x7c000000, RS | RT | RD | SA},
    {insn_ins, 0x7c000004, RS | RT | RD | SA},
    {insn_dinsm, 0x7c000005, RS | RT | RD | SA},
    {insn_dins, 0x7c000007, RS | RT | RD | SA},
    {insn_beq, 0x10000000, RS | RT | BIMM},
    {insn_beql, 0x50000000, RS | RT | BIMM},
    {insn_bne, 0x14000000, RS | RT | BIMM},
    {insn_bbit0, 0xc8000000, RS | RT | BIMM},
    {insn_bbit1, 0xe8000000, RS | RT | BIMM},
    {insn_bltz, 0x04000000, RS | BIMM},
    {insn_bgez, 0x04010000, RS | BIMM},
    {insn_bltzl, 0x04020000, RS | BIMM},
    {insn_bgezl, 0x04030000, RS | BIMM},
    {insn_mfc0, 0x40000000, RT | RD | SET},
    {insn_dmfc0, 0x40200000, RT | RD | SET},
    {insn_mtc0, 0x40800000, RT | RD | SET},
    {insn_dmtc0, 0x40a00000, RT | RD | SET},
    {insn_j, 0x08000000, JIMM},
    {insn_jal, 0x0c000000, JIMM},
    {insn_jr, 0x00000008, RS},
    {insn_syscall, 0x0000000c, SCIMM},
    {insn_tlbr, 0x42000001, 0},
    {insn_tlbwi, 0x42000002, 0},
    {insn_tlbwr, 0x42000006, 0},
    {insn_tlbp, 0x42000008, 0},
    {insn_rfe, 0x42000010, 0},
    {insn_eret, 0x42000018, 0},
    {insn_invalid, 0, 0},
};
static_assert(ARRAY_SIZE(insn_table) == 64, "63 instructions and the terminator");

// The location named in the warnings of this file.
constexpr const char uasm_file[] = "arch/mips/mm/uasm.cpp";

#define uasm_warn(cond, ...)                                                  \
    ({                                                                        \
        bool __c = (cond);                                                    \
        if (unlikely(__c))                                                    \
            warn_slowpath_fmt(uasm_file, __LINE__, __VA_ARGS__);              \
        __c;                                                                  \
    })

__init u32 build_unsigned(u32 arg, u32 limit)
{
    uasm_warn(arg > limit, KERN_WARNING "Micro-assembler field overflow\n");
    return arg & limit;
}

__init u32 build_simm(s32 arg)
{
    uasm_warn(arg > 0x7fff || arg < -0x8000, KERN_WARNING "Micro-assembler field overflow\n");
    return (u32)arg & 0xffff;
}

__init u32 build_bimm(s32 arg)
{
    uasm_warn(arg > 0x1ffff || arg < -0x20000, KERN_WARNING "Micro-assembler field overflow\n");
    uasm_warn(arg & 0x3, KERN_WARNING "Invalid micro-assembler branch target\n");
    return (((u32)arg >> 16) & 0x8000) | (((u32)arg >> 2) & 0x7fff);
}

__init u32 build_jimm(u32 arg)
{
    uasm_warn(arg & 0xf0000003, KERN_WARNING "Micro-assembler field overflow\n");
    return (arg >> 2) & 0x3ffffff;
}

}  // namespace

extern "C" {

void __init build_insn(u32** buf, int opc, ...)
{
    const insn_row* ip = insn_table;
    while (ip->opcode != (u32)opc) {
        if (ip->opcode == insn_invalid)
            panic("Unsupported Micro-assembler instruction %d", opc);
        ip++;
    }

    u32 op = ip->match;
    va_list ap;
    va_start(ap, opc);
    if (ip->fields & RS)
        op |= build_unsigned(va_arg(ap, u32), 0x1f) << 21;
    if (ip->fields & RT)
        op |= build_unsigned(va_arg(ap, u32), 0x1f) << 16;
    if (ip->fields & RD)
        op |= build_unsigned(va_arg(ap, u32), 0x1f) << 11;
    if (ip->fields & SA)
        op |= build_unsigned(va_arg(ap, u32), 0x1f) << 6;
    if (ip->fields & SIMM)
        op |= build_simm(va_arg(ap, s32));
    if (ip->fields & UIMM)
        op |= build_unsigned(va_arg(ap, u32), 0xffff);
    if (ip->fields & BIMM)
        op |= build_bimm(va_arg(ap, s32));
    if (ip->fields & JIMM)
        op |= build_jimm(va_arg(ap, u32));
    if (ip->fields & FUNC)
        op |= build_unsigned(va_arg(ap, u32), 0x3f);
    if (ip->fields & SET)
        op |= build_unsigned(va_arg(ap, u32), 0x7);
    if (ip->fields & SCIMM)
        op |= build_unsigned(va_arg(ap, u32), 0xfffff) << 6;
    va_end(ap);

    **buf = op;
    (*buf)++;
}

// Operand order of each emitter family: the table's field order (rs, rt,
// rd, sa, immediate, ..., select) taken from the assembler order.
#define I_u1u2s3(op)                                                          \
    Ip_u1u2s3(op) { build_insn(buf, insn##op, b, a, c); }
#define I_u1u2u3_rt_rs(op)                                                    \
    Ip_u1u2u3(op) { build_insn(buf, insn##op, b, a, c); }
#define I_u1s2(op)                                                            \
    Ip_u1s2(op) { build_insn(buf, insn##op, a, b); }
#define I_rd_rs_rt(op)                                                        \
    Ip_u1u2u3(op) { build_insn(buf, insn##op, b, c, a); }
#define I_mem(op)                                                             \
    Ip_u2u1s3(op) { build_insn(buf, insn##op, c, a, b); }
#define I_shift(op)                                                           \
    Ip_u1u2u3(op) { build_insn(buf, insn##op, b, a, c); }
#define I_branch2(op)                                                         \
    Ip_u1u2s3(op) { build_insn(buf, insn##op, a, b, c); }
#define I_c0(op)                                                              \
    Ip_u1u2u3(op) { build_insn(buf, insn##op, a, b, c); }
#define I_u1(op)                                                              \
    Ip_u1(op) { build_insn(buf, insn##op, a); }
#define I_0(op)                                                               \
    Ip_0(op) { build_insn(buf, insn##op); }

__init I_u1u2s3(_addiu)
__init I_u1u2s3(_daddiu)
__init I_u1u2u3_rt_rs(_andi)
__init I_u1u2u3_rt_rs(_ori)
__init I_u1u2u3_rt_rs(_xori)
__init I_u1s2(_lui)
__init I_rd_rs_rt(_addu)
__init I_rd_rs_rt(_and)
__init I_rd_rs_rt(_daddu)
__init I_rd_rs_rt(_dsubu)
__init I_rd_rs_rt(_or)
__init I_rd_rs_rt(_subu)
__init I_rd_rs_rt(_xor)
__init I_rd_rs_rt(_ldx)
__init I_rd_rs_rt(_lwx)
__init I_mem(_lw)
__init I_mem(_sw)
__init I_mem(_ld)
__init I_mem(_sd)
__init I_mem(_ll)
__init I_mem(_sc)
__init I_mem(_lld)
__init I_mem(_scd)
__init I_mem(_pref)
__init I_mem(_cache)
__init I_shift(_sll)
__init I_shift(_srl)
__init I_shift(_sra)
__init I_shift(_rotr)
__init I_shift(_dsll)
__init I_shift(_dsll32)
__init I_shift(_dsrl)
__init I_shift(_dsrl32)
__init I_shift(_dsra)
__init I_shift(_drotr)
__init I_shift(_drotr32)
__init I_branch2(_beq)
__init I_branch2(_beql)
__init I_branch2(_bne)
__init I_branch2(_bbit0)
__init I_branch2(_bbit1)
__init I_u1s2(_bltz)
__init I_u1s2(_bgez)
__init I_u1s2(_bltzl)
__init I_u1s2(_bgezl)
__init I_c0(_mfc0)
__init I_c0(_mtc0)
__init I_c0(_dmfc0)
__init I_c0(_dmtc0)
__init I_u1(_j)
__init I_u1(_jal)
__init I_u1(_jr)
__init I_u1(_syscall)
__init I_0(_eret)
__init I_0(_rfe)
__init I_0(_tlbp)
__init I_0(_tlbr)
__init I_0(_tlbwi)
__init I_0(_tlbwr)

// Bit-field instructions take (rt, rs, position, size) and encode the field's
// end in rd and its position in sa.
__init Ip_u2u1msbu3(_ext) { build_insn(buf, insn_ext, b, a, d - 1, c); }
__init Ip_u2u1msbu3(_ins) { build_insn(buf, insn_ins, b, a, c + d - 1, c); }
__init Ip_u2u1msbu3(_dins) { build_insn(buf, insn_dins, b, a, c + d - 1, c); }
__init Ip_u2u1msbu3(_dinsm) { build_insn(buf, insn_dinsm, b, a, c + d - 33, c); }

void __init uasm_build_label(uasm_label** lab, u32* addr, int lid)
{
    (*lab)->addr = addr;
    (*lab)->lab = lid;
    (*lab)++;
}

int __init uasm_in_compat_space_p(long) { return 1; }

int __init uasm_rel_hi(long val) { return ((((val + 0x8000L) >> 16) & 0xffff) ^ 0x8000) - 0x8000; }

int __init uasm_rel_lo(long val) { return ((val & 0xffff) ^ 0x8000) - 0x8000; }

void __init UASM_i_LA_mostly(u32** buf, unsigned int rs, long addr)
{
    uasm_i_lui(buf, rs, uasm_rel_hi(addr));
}

void __init UASM_i_LA(u32** buf, unsigned int rs, long addr)
{
    UASM_i_LA_mostly(buf, rs, addr);
    if (uasm_rel_lo(addr))
        uasm_i_addiu(buf, rs, rs, uasm_rel_lo(addr));
}

void __init uasm_r_mips_pc16(uasm_reloc** rel, u32* addr, int lid)
{
    (*rel)->addr = addr;
    (*rel)->type = R_MIPS_PC16;
    (*rel)->lab = lid;
    (*rel)++;
}

void __init uasm_resolve_relocs(uasm_reloc* rel, uasm_label* lab)
{
    for (; rel->lab != 0; rel++) {
        for (uasm_label* l = lab; l->lab != 0; l++) {
            if (rel->lab != l->lab)
                continue;
            if (rel->type != R_MIPS_PC16)
                panic("Unsupported Micro-assembler relocation %d", rel->type);
            long offset = (long)l->addr - ((long)rel->addr + 4);
            *rel->addr |= build_bimm((s32)offset);
        }
    }
}

void __init uasm_move_relocs(uasm_reloc* rel, u32* first, u32* end, long off)
{
    for (; rel->lab != 0; rel++)
        if (rel->addr >= first && rel->addr < end)
            rel->addr += off;
}

void __init uasm_move_labels(uasm_label* lab, u32* first, u32* end, long off)
{
    for (; lab->lab != 0; lab++)
        if (lab->addr >= first && lab->addr < end)
            lab->addr += off;
}

void __init uasm_copy_handler(uasm_reloc* rel, uasm_label* lab, u32* first, u32* end, u32* target)
{
    long off = (long)(target - first);
    memcpy(target, first, (end - first) * sizeof(u32));
    uasm_move_relocs(rel, first, end, off);
    uasm_move_labels(lab, first, end, off);
}

int __init uasm_insn_has_bdelay(uasm_reloc* rel, u32* addr)
{
    for (; rel->lab != 0; rel++)
        if (addr == rel->addr && (rel->type == R_MIPS_PC16 || rel->type == R_MIPS_26))
            return 1;
    return 0;
}

// Branches to labels: record the relocation, then emit the branch with a
// zero offset for uasm_resolve_relocs to fill in.
void __init uasm_il_b(u32** p, uasm_reloc** r, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_b(p, 0);
}

void __init uasm_il_beqz(u32** p, uasm_reloc** r, unsigned int reg, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_beqz(p, reg, 0);
}

void __init uasm_il_beqzl(u32** p, uasm_reloc** r, unsigned int reg, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_beql(p, reg, 0, 0);
}

void __init uasm_il_bne(u32** p, uasm_reloc** r, unsigned int reg1, unsigned int reg2, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bne(p, reg1, reg2, 0);
}

void __init uasm_il_bnez(u32** p, uasm_reloc** r, unsigned int reg, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bnez(p, reg, 0);
}

void __init uasm_il_bltz(u32** p, uasm_reloc** r, unsigned int reg, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bltz(p, reg, 0);
}

void __init uasm_il_bgezl(u32** p, uasm_reloc** r, unsigned int reg, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bgezl(p, reg, 0);
}

void __init uasm_il_bgez(u32** p, uasm_reloc** r, unsigned int reg, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bgez(p, reg, 0);
}

void __init uasm_il_bbit0(u32** p, uasm_reloc** r, unsigned int reg, unsigned int bit, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bbit0(p, reg, bit, 0);
}

void __init uasm_il_bbit1(u32** p, uasm_reloc** r, unsigned int reg, unsigned int bit, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bbit1(p, reg, bit, 0);
}

}  // extern "C"
