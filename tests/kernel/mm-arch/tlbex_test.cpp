// The TLB handler generators: the words they write for this core and the
// variants other processor types get.
#include <asm/pgtable.h>
#include <asm/tlbex.h>
#include <asm/uasm.h>
#include <drelm/ktest.h>

extern "C" tlb_reg_save handler_reg_save[];

namespace {

constexpr u32 NOP = 0, TLBWR = 0x42000006, TLBWI = 0x42000002, ERET = 0x42000018;

// This SoC's core: type 59, no scratch register, no inhibit bits, two CPUs.
constexpr tlbex_cpu this_core = {59, 0x2a044, false, -1, true};

u32 buf[TLB_FASTPATH_SIZE + 16];

unsigned int generate(tlbex_handler which, const tlbex_cpu& cpu)
{
    for (u32& w : buf)
        w = 0xdeadbeef;
    return tlbex_generate(which, cpu, buf);
}

u32 hi16(long v) { return (u32)uasm_rel_hi(v) & 0xffff; }
u32 lo16(long v) { return (u32)uasm_rel_lo(v) & 0xffff; }

// The word index a branch at index i goes to.
long branch_target(unsigned int i) { return (long)i + 1 + (s16)(buf[i] & 0xffff); }

u32 jump_to(void (*fn)(void)) { return 0x08000000 | (((unsigned long)fn & 0x0fffffff) >> 2); }

}  // namespace

KTEST(tlbex, refill_handler_of_this_core)
{
    long pgdc = (long)pgd_current;
    const u32 expected[] = {
        0x401b2000,                // mfc0 k1, Context
        0x3c1a0000 | hi16(pgdc),   // lui k0, %hi(pgd_current)
        0x001bddc2,                // srl k1, k1, 23
        0x035bd821,                // addu k1, k0, k1
        0x401a4000,                // mfc0 k0, BadVAddr
        0x8f7b0000 | lo16(pgdc),   // lw k1, %lo(pgd_current)(k1)
        0x001ad582,                // srl k0, k0, 22
        0x001ad080,                // sll k0, k0, 2
        0x037ad821,                // addu k1, k1, k0
        0x401a2000,                // mfc0 k0, Context
        0x8f7b0000,                // lw k1, 0(k1)
        0x001ad042,                // srl k0, k0, 1
        0x335a0ff8,                // andi k0, k0, 0xff8
        0x037ad821,                // addu k1, k1, k0
        0x8f7a0000,                // lw k0, 0(k1)
        0x8f7b0004,                // lw k1, 4(k1)
        0x001ad142,                // srl k0, k0, 5
        0x409a1000,                // mtc0 k0, EntryLo0
        0x001bd942,                // srl k1, k1, 5
        0x409b1800,                // mtc0 k1, EntryLo1
        TLBWR,
        ERET,
    };
    KASSERT_EQ(generate(tlbex_handler::refill, this_core), 22U);
    for (unsigned int i = 0; i < 22; i++)
        if (!KEXPECT_EQ(buf[i], expected[i]))
            ktest_fail(__ktest, __FILE__, __LINE__, "refill word %u", i);
    KEXPECT_EQ(buf[22], 0xdeadbeefU);
}

KTEST(tlbex, refill_write_hazards_by_processor_type)
{
    const struct {
        u32 cpu_type;
        unsigned int length;
        unsigned int write_at;  // index of tlbwr
        u32 before, after;      // the words around it
    } cases[] = {
        {59, 22, 20, 0x409b1800, ERET},
        {39, 26, 24, NOP, ERET},   // four no-ops first
        {20, 24, 21, NOP, NOP},    // no-op on both sides
        {61, 23, 20, 0x409b1800, NOP},
        {11, 24, 21, 0x04030001, NOP},  // in a branch-likely delay slot
    };
    for (const auto& c : cases) {
        tlbex_cpu cpu = this_core;
        cpu.cpu_type = c.cpu_type;
        KEXPECT_EQ(generate(tlbex_handler::refill, cpu), c.length);
        KEXPECT_EQ(buf[c.write_at], TLBWR);
        KEXPECT_EQ(buf[c.write_at - 1], c.before);
        KEXPECT_EQ(buf[c.write_at + 1], c.after);
        KEXPECT_EQ(buf[c.length - 1], ERET);
    }
}

KTEST(tlbex, refill_variants_read_the_tables_differently)
{
    // Entries with inhibit bits are rotated into EntryLo.
    tlbex_cpu rixi = this_core;
    rixi.rixi = true;
    KASSERT_EQ(generate(tlbex_handler::refill, rixi), 22U);
    KEXPECT_EQ(buf[16], 0x003ad182U);  // rotr k0, k0, 6
    KEXPECT_EQ(buf[18], 0x003bd982U);  // rotr k1, k1, 6

    // VR41xx cores keep BadVPN2 two bits further up.
    tlbex_cpu vr41 = this_core;
    vr41.cpu_type = 33;
    generate(tlbex_handler::refill, vr41);
    KEXPECT_EQ(buf[11], 0x001ad0c2U);  // srl k0, k0, 3

    // R3000-class: one EntryLo, jr/rfe return.
    tlbex_cpu r3000 = this_core;
    r3000.cpu_type = 2;
    KASSERT_EQ(generate(tlbex_handler::refill, r3000), 17U);
    KEXPECT_EQ(buf[0], 0x401a4000U);
    KEXPECT_EQ(buf[14], TLBWR);
    KEXPECT_EQ(buf[15], 0x03600008U);  // jr k1
    KEXPECT_EQ(buf[16], 0x42000010U);  // rfe
}

KTEST(tlbex, load_store_modify_handlers_of_this_core)
{
    // The save-record address needs an addiu unless its low half is 0.
    long save = (long)handler_reg_save;
    unsigned int la = uasm_rel_lo(save) ? 2 : 1;
    const u32 head[] = {0x401a2000, 0x001ad642, 0x001ad140};  // mfc0 k0,Context; srl 25; sll 5
    const struct {
        tlbex_handler which;
        unsigned int length;
        u32 check;            // the first instruction of the check
        unsigned int branch;  // index of the branch to the fault path
        void (*fault)(void);
    } cases[] = {
        {tlbex_handler::load, 45 + la, 0x33620003, 24 + la, tlb_do_page_fault_0},   // andi $2, k1, 3
        {tlbex_handler::store, 46 + la, 0x33620005, 24 + la, tlb_do_page_fault_1},  // andi $2, k1, 5
        {tlbex_handler::modify, 44 + la, 0x33620004, 23 + la, tlb_do_page_fault_1}, // andi $2, k1, 4
    };
    for (const auto& c : cases) {
        unsigned int n = generate(c.which, this_core);
        KASSERT_EQ(n, c.length);
        for (unsigned int i = 0; i < 3; i++)
            KEXPECT_EQ(buf[i], head[i]);
        KEXPECT_EQ(buf[3], 0x3c1b0000 | hi16(save));
        KEXPECT_EQ(buf[3 + la], 0x035bd021U);      // addu k0, k0, k1
        KEXPECT_EQ(buf[4 + la], 0xaf410000U);      // sw $1, 0(k0)
        KEXPECT_EQ(buf[5 + la], 0xaf420004U);      // sw $2, 4(k0)

        // ll k1, 0($1) reloads the entry; tlbp follows.
        unsigned int ll = 20 + la;
        KEXPECT_EQ(buf[ll], 0xc03b0000U);
        KEXPECT_EQ(buf[ll + 1], 0x42000008U);
        KEXPECT_EQ(buf[ll + 2], c.check);

        // The check branches to the fault path: restore, jump, no-op.
        KEXPECT_EQ(branch_target(c.branch), (long)n - 4);
        KEXPECT_EQ(buf[n - 4], 0x8f410000U);
        KEXPECT_EQ(buf[n - 3], 0x8f420004U);
        KEXPECT_EQ(buf[n - 2], jump_to(c.fault));
        KEXPECT_EQ(buf[n - 1], NOP);

        // A lost ll/sc race goes back to the reload.
        unsigned int sc = 0;
        for (unsigned int i = 0; i < n; i++)
            if (buf[i] == 0xe03b0000U)
                sc = i;
        KASSERT_NE(sc, 0U);
        KEXPECT_EQ(branch_target(sc + 1), (long)ll);

        // The probed slot is rewritten, then eret.
        KEXPECT_EQ(buf[n - 8], TLBWI);
        KEXPECT_EQ(buf[n - 5], ERET);
    }
}

KTEST(tlbex, handler_work_registers_by_configuration)
{
    // One CPU: the save record is addressed directly.
    tlbex_cpu up = this_core;
    up.smp = false;
    generate(tlbex_handler::load, up);
    KEXPECT_EQ(buf[0], 0x3c1a0000 | hi16((long)handler_reg_save));

    // With a kernel scratch register $1 goes there and nothing is stored.
    tlbex_cpu scratch = this_core;
    scratch.scratch_reg = 2;
    unsigned int n = generate(tlbex_handler::store, scratch);
    KEXPECT_EQ(buf[0], 0x4081f802U);      // mtc0 $1, $31, 2
    KEXPECT_EQ(buf[n - 3], 0x4001f802U);  // mfc0 $1, $31, 2
}
