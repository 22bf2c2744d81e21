// The micro-assembler: encodings of each operand layout, the address-load
// helpers, labels and branch relocations.
#include <asm/uasm.h>
#include <drelm/ktest.h>
#include <drelm/string.h>

namespace {

// One row per instruction. The emitters are lambdas without captures, which convert to the plain
// function pointer, so a row's operands have to be written inside its lambda.
struct encoding_case {
    const char* what;
    void (*emit)(u32** p);
    u32 word;
};

// Expected words as the assembler encodes them.
const encoding_case encodings[] = {
    {"addiu $8,$8,-4", [](u32** p) { uasm_i_addiu(p, 8, 8, -4); }, 0x2508fffc},
    {"lui $26,rel_hi(0x80770000)", [](u32** p) { uasm_i_lui(p, 26, uasm_rel_hi(0x80770000)); }, 0x3c1a8077},
    {"andi $9,$10,0xffff", [](u32** p) { uasm_i_andi(p, 9, 10, 0xffff); }, 0x3149ffff},
    {"ori $2,$3,0x1234", [](u32** p) { uasm_i_ori(p, 2, 3, 0x1234); }, 0x34621234},
    {"xori $1,$2,3", [](u32** p) { uasm_i_xori(p, 1, 2, 3); }, 0x38410003},
    {"addu $4,$5,$6", [](u32** p) { uasm_i_addu(p, 4, 5, 6); }, 0x00a62021},
    {"and $7,$8,$9", [](u32** p) { uasm_i_and(p, 7, 8, 9); }, 0x01093824},
    {"or $10,$11,$12", [](u32** p) { uasm_i_or(p, 10, 11, 12); }, 0x016c5025},
    {"subu $13,$14,$15", [](u32** p) { uasm_i_subu(p, 13, 14, 15); }, 0x01cf6823},
    {"xor $16,$17,$18", [](u32** p) { uasm_i_xor(p, 16, 17, 18); }, 0x02328026},
    {"sll $2,$3,5", [](u32** p) { uasm_i_sll(p, 2, 3, 5); }, 0x00031140},
    {"srl $26,$26,23", [](u32** p) { uasm_i_srl(p, 26, 26, 23); }, 0x001ad5c2},
    {"sra $4,$5,31", [](u32** p) { uasm_i_sra(p, 4, 5, 31); }, 0x000527c3},
    {"rotr $6,$7,6", [](u32** p) { uasm_i_rotr(p, 6, 7, 6); }, 0x00273182},
    {"lw $27,4($26)", [](u32** p) { uasm_i_lw(p, 27, 4, 26); }, 0x8f5b0004},
    {"sw $1,0($26)", [](u32** p) { uasm_i_sw(p, 1, 0, 26); }, 0xaf410000},
    {"ll $1,0($2)", [](u32** p) { uasm_i_ll(p, 1, 0, 2); }, 0xc0410000},
    {"sc $1,0($2)", [](u32** p) { uasm_i_sc(p, 1, 0, 2); }, 0xe0410000},
    {"pref 30,128($4)", [](u32** p) { uasm_i_pref(p, 30, 128, 4); }, 0xcc9e0080},
    {"cache 0x15,-64($5)", [](u32** p) { uasm_i_cache(p, 0x15, -64, 5); }, 0xbcb5ffc0},
    {"mfc0 $27,$4,0", [](u32** p) { uasm_i_mfc0(p, 27, 4, 0); }, 0x401b2000},
    {"mtc0 $26,$2,0", [](u32** p) { uasm_i_mtc0(p, 26, 2, 0); }, 0x409a1000},
    {"mfc0 $1,$31,2", [](u32** p) { uasm_i_mfc0(p, 1, 31, 2); }, 0x4001f802},
    {"jr $31", [](u32** p) { uasm_i_jr(p, 31); }, 0x03e00008},
    {"j 0x00400000", [](u32** p) { uasm_i_j(p, 0x00400000); }, 0x08100000},
    {"syscall 0x12345", [](u32** p) { uasm_i_syscall(p, 0x12345); }, 0x0048d14c},
    {"eret", [](u32** p) { uasm_i_eret(p); }, 0x42000018},
    {"tlbwr", [](u32** p) { uasm_i_tlbwr(p); }, 0x42000006},
    {"tlbwi", [](u32** p) { uasm_i_tlbwi(p); }, 0x42000002},
    {"tlbp", [](u32** p) { uasm_i_tlbp(p); }, 0x42000008},
    {"tlbr", [](u32** p) { uasm_i_tlbr(p); }, 0x42000001},
    {"rfe", [](u32** p) { uasm_i_rfe(p); }, 0x42000010},
    {"ext $2,$3,4,8", [](u32** p) { uasm_i_ext(p, 2, 3, 4, 8); }, 0x7c623900},
    {"ins $2,$3,4,8", [](u32** p) { uasm_i_ins(p, 2, 3, 4, 8); }, 0x7c625904},
    {"bltz $4,8", [](u32** p) { uasm_i_bltz(p, 4, 8); }, 0x04800002},
    {"bgez $5,-4", [](u32** p) { uasm_i_bgez(p, 5, -4); }, 0x04a1ffff},
    {"beq $1,$2,12", [](u32** p) { uasm_i_beq(p, 1, 2, 12); }, 0x10220003},
    {"bnez $3,0", [](u32** p) { uasm_i_bnez(p, 3, 0); }, 0x14600000},
    {"nop", [](u32** p) { uasm_i_nop(p); }, 0x00000000},
    // Out-of-range operands warn and are masked into their field.
    {"addiu $8,$8,0x8000", [](u32** p) { uasm_i_addiu(p, 8, 8, 0x8000); }, 0x25088000},
    {"lui $26,0x8077", [](u32** p) { uasm_i_lui(p, 26, 0x8077); }, 0x3c1a8077},
    {"sll $2,$3,33", [](u32** p) { uasm_i_sll(p, 2, 3, 33); }, 0x00031040},
};

}  // namespace

KTEST(uasm, encodes_every_operand_layout)
{
    for (const encoding_case& c : encodings) {
        // Both words start as a pattern no row expects. An emitter that writes nothing then fails
        // even in the nop row, whose word is 0, and the second word shows whether it wrote past
        // its own instruction.
        u32 buf[2] = {0xdeadbeef, 0xdeadbeef};
        u32* p = buf;
        c.emit(&p);
        // The check yields its result, so a failing row is named by its text and the loop still
        // goes on to the remaining rows.
        if (!KEXPECT_EQ(buf[0], c.word))
            ktest_fail(__ktest, __FILE__, __LINE__, "for %s", c.what);
        KEXPECT_EQ(p, buf + 1);
        KEXPECT_EQ(buf[1], 0xdeadbeefU);
    }
}

// The low half is added as a signed 16-bit number, so the high half must be one larger whenever
// the low half is 0x8000 or more.
KTEST(uasm, relative_halves_and_address_loads)
{
    // 0x8077 is 32887, which as a signed 16-bit value is 32887 - 65536 = -32649.
    KEXPECT_EQ(uasm_rel_hi(0x80770000), -32649);
    KEXPECT_EQ(uasm_rel_lo(0x80770000), 0);
    // The low half 0xffff counts as -1, so the high half carries to 0x8078: 0x80780000 - 1 =
    // 0x8077ffff.
    KEXPECT_EQ(uasm_rel_hi(0x8077ffff), (int)(0x8078 - 0x10000));
    KEXPECT_EQ(uasm_rel_lo(0x8077ffff), -1);
    // 0x8000 is the smallest low half that carries: 0x12350000 - 0x8000 = 0x12348000.
    KEXPECT_EQ(uasm_rel_hi(0x12348000), 0x1235);
    KEXPECT_EQ(uasm_rel_lo(0x12348000), -32768);

    u32 buf[4] = {};
    u32* p = buf;
    UASM_i_LA(&p, 26, 0x80770000);
    // With a low half of 0 the lui alone gives the full address, so no addiu is written.
    KEXPECT_EQ(p - buf, 1);
    KEXPECT_EQ(buf[0], 0x3c1a8077U);

    p = buf;
    UASM_i_LA(&p, 26, 0x8077ffff);
    KEXPECT_EQ(p - buf, 2);
    KEXPECT_EQ(buf[0], 0x3c1a8078U);
    KEXPECT_EQ(buf[1], 0x275affffU);

    p = buf;
    // Only the lui with the carried high half is emitted. The low half is left for the offset of a
    // following load or store, as the refill handler does with pgd_current.
    UASM_i_LA_mostly(&p, 27, 0x8077ffff);
    KEXPECT_EQ(p - buf, 1);
    KEXPECT_EQ(buf[0], 0x3c1b8078U);
    KEXPECT_EQ(uasm_in_compat_space_p(0x80000000), 1);
}

namespace {

// A branch at code[0] to a label placed `distance` bytes after it.
u32 branch_over(long distance)
{
    // The farthest case, 131076 bytes, puts its label at code + 32769, one past the end. That
    // address is only computed with, never written to. Being static, the arrays are shared by
    // successive calls.
    static u32 code[32769];
    static uasm_label labels[4];
    static uasm_reloc relocs[4];
    // The resolver is given no entry counts, so the unused entries after the last one must be
    // zero.
    memset(labels, 0, sizeof(labels));
    memset(relocs, 0, sizeof(relocs));
    uasm_label* l = labels;
    uasm_reloc* r = relocs;
    u32* p = code;
    uasm_il_bnez(&p, &r, 9, 7);
    // The label is placed after the branch is emitted. The branch only leaves a relocation, and
    // its offset is filled in by the resolve step.
    uasm_build_label(&l, code + distance / 4, 7);
    uasm_resolve_relocs(relocs, labels);
    return code[0];
}

}  // namespace

// The offset field holds (distance - 4) / 4 words. A distance of 8 gives 1, 0 gives -1 (0xffff),
// and 131072 gives 32767, the largest that fits; 131076 would need 32768.
KTEST(uasm, branch_offsets_count_from_the_delay_slot)
{
    const struct {
        long distance;
        u32 word;
    } cases[] = {
        {4, 0x15200000},
        {8, 0x15200001},
        {0, 0x1520ffff},
        {131072, 0x15207fff},
        // Too far: warned about and masked to nothing.
        {131076, 0x15200000},
    };
    for (const auto& c : cases)
        KEXPECT_EQ(branch_over(c.distance), c.word);
}

// The block is seven words: addiu, bnez, nop, b, nop, jr, nop. Label 3 is word 0 and label 5 is
// word 5, giving one backward and one forward branch.
KTEST(uasm, labels_and_relocations_move_with_a_copied_block)
{
    static u32 work[16], final_area[16];
    uasm_label labels[4] = {};
    uasm_reloc relocs[4] = {};
    uasm_label* l = labels;
    uasm_reloc* r = relocs;
    u32* p = work;

    uasm_build_label(&l, p, 3);  // loop head
    uasm_i_addiu(&p, 4, 4, -1);
    uasm_il_bnez(&p, &r, 4, 3);
    uasm_i_nop(&p);
    uasm_il_b(&p, &r, 5);
    uasm_i_nop(&p);
    uasm_build_label(&l, p, 5);
    uasm_i_jr(&p, 31);
    uasm_i_nop(&p);

    // The lookup goes by the addresses in the relocations, so it has to come before the copy,
    // which moves those addresses to final_area.
    KEXPECT_EQ(uasm_insn_has_bdelay(relocs, work + 1), 1);
    KEXPECT_EQ(uasm_insn_has_bdelay(relocs, work + 3), 1);
    KEXPECT_EQ(uasm_insn_has_bdelay(relocs, work + 2), 0);

    // Copying comes before resolving, so that the offsets are patched into the copy. Labels and
    // relocations must move together, or the distances between them would be wrong.
    uasm_copy_handler(relocs, labels, work, p, final_area);
    KEXPECT_EQ(labels[0].addr, final_area + 0);
    KEXPECT_EQ(labels[1].addr, final_area + 5);
    KEXPECT_EQ(relocs[0].addr, final_area + 1);
    uasm_resolve_relocs(relocs, labels);

    // Counted from word 2, the loop head at word 0 is -2, or 0xfffe.
    KEXPECT_EQ(final_area[1], 0x1480fffeU);  // back to the head
    KEXPECT_EQ(final_area[3], 0x10000001U);  // over its delay slot
    KEXPECT_EQ(final_area[5], 0x03e00008U);
    // The original block keeps its unresolved branches.
    KEXPECT_EQ(work[1], 0x14800000U);
}

// The answer comes from the relocation table, not from decoding the instruction. A branch with a
// literal offset records nothing, so the result is 0 although beq does have a delay slot.
KTEST(uasm, plain_branches_have_no_recorded_delay_slot)
{
    u32 buf[2];
    uasm_reloc relocs[2] = {};
    u32* p = buf;
    uasm_i_beq(&p, 1, 2, 8);
    KEXPECT_EQ(uasm_insn_has_bdelay(relocs, buf), 0);
}
