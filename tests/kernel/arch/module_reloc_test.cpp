// A module's REL relocations as the processor code applies them: HI16
// relocations wait for their LO16, jumps must stay in their 256 MB region,
// unresolved weak symbols are skipped, and the bus-error tables of modules
// are found and forgotten.
#include <asm/module.h>
#include <drelm/elf.h>
#include <drelm/errno.h>
#include <drelm/extable.h>
#include <drelm/ktest.h>
#include <drelm/module.h>
#include <drelm/string.h>

namespace {

constexpr u32 LUI_AT = 0x3c010000, ADDIU_AT = 0x24210000, JAL = 0x0c000000;

module* fresh_module()
{
    static module mod;
    memset(&mod, 0, sizeof(mod));
    strcpy(mod.name, "reloctest");
    return &mod;
}

struct hi_lo_case {
    const char* what;
    u32 value;
    u32 lo_imm;  // addend carried in the LO16 instruction
    u32 want_hi, want_lo;
};

const hi_lo_case hi_lo_cases[] = {
    {"no carry", 0x80012345, 0, 0x8001, 0x2345},
    {"carry from bit 15", 0x8001c000, 0, 0x8002, 0xc000},
    {"negative addend borrows", 0x80020000, 0xfffc, 0x8002, 0xfffc},
    {"addend crosses into the carry", 0x80017ffc, 8, 0x8002, 0x8004},
};

}  // namespace

KTEST_STAGE(KTEST_LATE, module_reloc, hi16_lo16_pairs)
{
    for (const hi_lo_case& c : hi_lo_cases) {
        module* mod = fresh_module();
        u32 code[2] = {LUI_AT, ADDIU_AT | c.lo_imm};
        KEXPECT_EQ(apply_r_mips_hi16_rel(mod, &code[0], c.value), 0);
        // The HI16 is left alone until its LO16 comes.
        KEXPECT_EQ(code[0], LUI_AT);
        KEXPECT_EQ(apply_r_mips_lo16_rel(mod, &code[1], c.value), 0);
        KEXPECT_EQ(code[0], LUI_AT | c.want_hi);
        KEXPECT_EQ(code[1], ADDIU_AT | c.want_lo);
        KEXPECT_EQ(mod->arch.hi16_pending, (void*)nullptr);
    }
}

KTEST_STAGE(KTEST_LATE, module_reloc, two_hi16_share_a_lo16)
{
    module* mod = fresh_module();
    u32 code[3] = {LUI_AT, LUI_AT, ADDIU_AT};
    KEXPECT_EQ(apply_r_mips_hi16_rel(mod, &code[0], 0x8001c000), 0);
    KEXPECT_EQ(apply_r_mips_hi16_rel(mod, &code[1], 0x8001c000), 0);
    KEXPECT_EQ(apply_r_mips_lo16_rel(mod, &code[2], 0x8001c000), 0);
    KEXPECT_EQ(code[0], LUI_AT | 0x8002);
    KEXPECT_EQ(code[1], LUI_AT | 0x8002);
    KEXPECT_EQ(code[2], ADDIU_AT | 0xc000);

    // A LO16 of another symbol than its pending HI16 is refused.
    KEXPECT_EQ(apply_r_mips_hi16_rel(mod, &code[0], 0x80010000), 0);
    KEXPECT_EQ(apply_r_mips_lo16_rel(mod, &code[2], 0x80020000), -ENOEXEC);
    KEXPECT_EQ(mod->arch.hi16_pending, (void*)nullptr);
}

KTEST_STAGE(KTEST_LATE, module_reloc, jumps_and_words)
{
    module* mod = fresh_module();
    u32 insn = JAL | 1;
    u32 base = (u32)&insn & 0xf0000000;
    KEXPECT_EQ(apply_r_mips_26_rel(mod, &insn, base + 0x100), 0);
    KEXPECT_EQ(insn, JAL | (1 + 0x40));
    insn = JAL;
    KEXPECT_EQ(apply_r_mips_26_rel(mod, &insn, base + 0x102), -ENOEXEC);
    KEXPECT_EQ(apply_r_mips_26_rel(mod, &insn, (base ^ 0x40000000) + 0x100), -ENOEXEC);
    KEXPECT_EQ(insn, JAL);

    u32 word = 0x10;
    KEXPECT_EQ(apply_r_mips_32_rel(mod, &word, 0x80000000), 0);
    KEXPECT_EQ(word, 0x80000010u);
    KEXPECT_EQ(apply_r_mips_none(mod, &word, 0x1234), 0);
    KEXPECT_EQ(word, 0x80000010u);
}

namespace {

// One relocated section, a symbol table and a REL section over them.
struct reloc_fixture {
    Elf32_Shdr sechdrs[3];
    Elf32_Sym syms[3];
    Elf32_Rel rels[4];
    u32 code[4];
    char strtab[16];

    void setup(unsigned int nrel)
    {
        memset(this, 0, sizeof(*this));
        strcpy(strtab + 1, "weakfn");
        syms[1] = {1, (u32)-ENOENT, 0, (STB_WEAK << 4) | 2, 0, 0};
        syms[2] = {1, (u32)-ENOENT, 0, (STB_GLOBAL << 4) | 2, 0, 0};
        sechdrs[1] = {0, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, (u32)code, 0, sizeof(code), 0, 0, 4, 0};
        sechdrs[2] = {0, SHT_SYMTAB, 0, (u32)syms, 0, sizeof(syms), 0, 0, 4, 0};
        rel_section.sh_type = SHT_REL;
        rel_section.sh_addr = (u32)rels;
        rel_section.sh_size = nrel * sizeof(Elf32_Rel);
        rel_section.sh_info = 1;
    }
    Elf32_Shdr rel_section;
};

reloc_fixture fx;

int apply()
{
    // The REL section goes last in a table of its own.
    static Elf32_Shdr table[4];
    memcpy(table, fx.sechdrs, sizeof(fx.sechdrs));
    table[3] = fx.rel_section;
    return apply_relocate(table, fx.strtab, 2, 3, fresh_module());
}

}  // namespace

KTEST_STAGE(KTEST_LATE, module_reloc, sections)
{
    // An unresolved weak symbol's relocation is skipped.
    fx.setup(1);
    fx.code[0] = 0x1234;
    fx.rels[0] = {0, (1 << 8) | R_MIPS_32};
    KEXPECT_EQ(apply(), 0);
    KEXPECT_EQ(fx.code[0], 0x1234u);

    // An unresolved strong one fails the section.
    fx.setup(1);
    fx.rels[0] = {0, (2 << 8) | R_MIPS_32};
    KEXPECT_EQ(apply(), -ENOENT);

    // A HI16 without its LO16 at the end of the section.
    fx.setup(1);
    fx.syms[2].st_value = 0x80012345;
    fx.rels[0] = {4, (2 << 8) | R_MIPS_HI16};
    KEXPECT_EQ(apply(), -ENOEXEC);

    // Offsets past the section, or not word-aligned, and unknown types.
    fx.setup(1);
    fx.syms[2].st_value = 0x80000000;
    fx.rels[0] = {sizeof(fx.code), (2 << 8) | R_MIPS_32};
    KEXPECT_EQ(apply(), -ENOEXEC);
    fx.rels[0] = {2, (2 << 8) | R_MIPS_32};
    KEXPECT_EQ(apply(), -ENOEXEC);
    fx.rels[0] = {0, (2 << 8) | 7};
    KEXPECT_EQ(apply(), -ENOEXEC);
    fx.rels[0] = {0, (3 << 8) | R_MIPS_32};
    KEXPECT_EQ(apply(), -ENOEXEC);

    // A failing relocation after a HI16 drops the waiting HI16 with it.
    fx.setup(2);
    fx.syms[2].st_value = 0x80012346;
    fx.rels[0] = {0, (2 << 8) | R_MIPS_HI16};
    fx.rels[1] = {4, (2 << 8) | R_MIPS_26};
    module* mod = fresh_module();
    static Elf32_Shdr table[4];
    memcpy(table, fx.sechdrs, sizeof(fx.sechdrs));
    table[3] = fx.rel_section;
    KEXPECT_EQ(apply_relocate(table, fx.strtab, 2, 3, mod), -ENOEXEC);
    KEXPECT_EQ(mod->arch.hi16_pending, (void*)nullptr);

    // A pair in one section.
    fx.setup(2);
    fx.syms[2].st_value = 0x8001c000;
    fx.code[0] = LUI_AT;
    fx.code[1] = ADDIU_AT;
    fx.rels[0] = {0, (2 << 8) | R_MIPS_HI16};
    fx.rels[1] = {4, (2 << 8) | R_MIPS_LO16};
    KEXPECT_EQ(apply(), 0);
    KEXPECT_EQ(fx.code[0], LUI_AT | 0x8002);
    KEXPECT_EQ(fx.code[1], ADDIU_AT | 0xc000);
}

KTEST_STAGE(KTEST_LATE, module_reloc, bus_error_tables)
{
    static const exception_table_entry dbe[] = {{0xc0001000, 0xc0002000}, {0xc0001010, 0xc0002010}};
    static const char names[] = "\0__dbe_table";
    Elf32_Shdr sechdrs[3] = {};
    sechdrs[1] = {1, SHT_PROGBITS, SHF_ALLOC, (u32)dbe, 0, sizeof(dbe), 0, 0, 4, 0};
    sechdrs[2] = {0, SHT_STRTAB, 0, (u32)names, 0, sizeof(names), 0, 0, 1, 0};
    Elf32_Ehdr hdr = {};
    hdr.e_shnum = 3;
    hdr.e_shstrndx = 2;

    module* mod = fresh_module();
    KEXPECT_EQ(search_module_dbetables(0xc0001010), (const exception_table_entry*)nullptr);
    KEXPECT_EQ(module_finalize(&hdr, sechdrs, mod), 0);
    KEXPECT_EQ(search_module_dbetables(0xc0001010), &dbe[1]);
    KEXPECT_EQ(search_module_dbetables(0xc0001000), &dbe[0]);
    KEXPECT_EQ(search_module_dbetables(0xc0001004), (const exception_table_entry*)nullptr);
    module_arch_cleanup(mod);
    KEXPECT_EQ(search_module_dbetables(0xc0001010), (const exception_table_entry*)nullptr);
}
