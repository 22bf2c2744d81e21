// The TLB refill handler and the TLB load, store and modify handlers,
// written at start-up with the micro-assembler for the processor found.
//
// The refill handler runs at the exception base with only k0 and k1 and
// loads the even/odd pair of entries for the faulting address straight
// from the page tables.  The load/store/modify handlers repair the common
// cases (first touch of a present page, first write of a writable one) by
// updating the entry with ll/sc and rewriting the TLB slot that tlbp found;
// everything else goes to do_page_fault through tlb_do_page_fault_0/1.
#include <asm/tlbex.h>
#include <asm/cacheflush.h>
#include <asm/cpu-features.h>
#include <asm/pgtable.h>
#include <asm/uasm.h>
#include <drelm/bug.h>
#include <drelm/cpumask.h>
#include <drelm/kernel.h>
#include <drelm/string.h>

extern "C" {
// Instruction words written by build_fastpath_handler; its size check counts in words, not bytes.
u32 handle_tlbl[TLB_FASTPATH_SIZE] __aligned(32);
u32 handle_tlbs[TLB_FASTPATH_SIZE] __aligned(32);
u32 handle_tlbm[TLB_FASTPATH_SIZE] __aligned(32);
// One record per CPU, so that handlers running at the same time on different CPUs do not overwrite
// each other's saved registers. The generated code finds a record by shifting the CPU number left
// by 5, so a record has to span 32 bytes.
tlb_reg_save handler_reg_save[NR_CPUS] __aligned(32);
u32 kscratch_used_mask;
extern unsigned long ebase;
}

namespace {

// Registers.
constexpr unsigned ZERO = 0, AT = 1, V0 = 2, K0 = 26, K1 = 27;
// Coprocessor-0 registers.
constexpr unsigned C0_INDEX = 0, C0_ENTRYLO0 = 2, C0_ENTRYLO1 = 3, C0_CONTEXT = 4,
                   C0_BADVADDR = 8, C0_EPC = 14, C0_KSCRATCH = 31;

// Label ids.
enum label_id : int {
    label_leave = 2,
    // First of a run of ids: hazard_instance is added to it, so with max_hazard_instances at 8 the
    // ids 5 to 12 are taken and new labels must stay clear of them.
    label_tlbw_hazard_0 = 5,
    label_tlbl_goaround1 = 14,
    label_nopage_tlbl = 16,
    label_nopage_tlbs = 17,
    label_nopage_tlbm = 18,
    label_smp_pgtable_change = 19,
    label_r3000_write_probe_fail = 20,
};

constexpr int max_hazard_instances = 8;

// Shared by every handler that is generated. emit_handler clears both arrays, so the branches of
// one handler must be resolved before the next one is emitted.
uasm_label labels[128] __initdata;
uasm_reloc relocs[128] __initdata;
u32 tlb_handler[128] __initdata;
u32 final_handler[64] __initdata;
// Counts on across handlers and is not cleared by emit_handler, so the limit of eight applies to
// all branch-likely writes emitted, not to one handler.
int hazard_instance __initdata;
int run_once;
// Negative means that no kernel scratch register is in use and the handlers spill to memory.
int scratch_reg = -1;

// Three cursors and the target processor. The uasm calls take the address of a cursor and move it
// on: p past the instruction, l past a label, r past a branch that is still to be resolved. p
// therefore marks the end of the code when a builder returns.
struct emitter {
    u32* p;
    uasm_label* l;
    uasm_reloc* r;
    const tlbex_cpu& cpu;

    bool type_in(std::initializer_list<u32> types) const
    {
        for (u32 t : types)
            if (cpu.cpu_type == t)
                return true;
        return false;
    }
    bool type_between(u32 lo, u32 hi) const { return cpu.cpu_type >= lo && cpu.cpu_type <= hi; }
};

// The company-1 4Kc needs the probe after the entry is read.
bool m4kc_tlbp_war(const tlbex_cpu& c) { return (c.prid & 0xffff00) == 0x18000; }

// Octeon cores have bit-test branches.
bool use_bbit_insns(const tlbex_cpu& c) { return c.cpu_type >= 72 && c.cpu_type <= 74; }

// Selects the other family of builders: handlers with a single EntryLo that return with jr and rfe
// instead of eret.
bool is_r3000_class(u32 type)
{
    return type == 1 || type == 2 || type == 3 || type == 8 || (type >= 44 && type <= 46);
}

// Entry bits of the layout the generated code works on.
struct pte_bits {
    u32 present, read, write, accessed, modified, valid, dirty, global_shift;
};
pte_bits bits_for(const tlbex_cpu& c)
{
    // With the inhibit bits there is no separate read bit, so read is 0 and readability is left to
    // the TLB. Shifting right by 6 takes valid 0x80 to 2 and dirty 0x100 to 4, their places in
    // EntryLo.
    if (c.rixi)
        return {0x1, 0, 0x2, 0x4, 0x8, 0x80, 0x100, 6};
    // Here the shift is 5: valid 0x40 becomes 2 and dirty 0x80 becomes 4.
    return {0x1, 0x2, 0x4, 0x8, 0x10, 0x40, 0x80, 5};
}

enum class tlb_write { random, indexed };

// tlbwr or tlbwi with the hazard padding the processor needs.
void __init build_tlb_write_entry(emitter& e, tlb_write wmode)
{
    auto write = [&] {
        if (wmode == tlb_write::random)
            uasm_i_tlbwr(&e.p);
        else
            uasm_i_tlbwi(&e.p);
    };
    auto nops = [&](int n) {
        while (n--)
            uasm_i_nop(&e.p);
    };

    if (e.type_in({25, 63, 64}) || e.type_between(28, 30) || e.type_between(47, 49) ||
        e.type_between(56, 60) || e.type_between(67, 71)) {
        if (m4kc_tlbp_war(e.cpu))
            uasm_i_nop(&e.p);
        write();
    } else if (e.type_in({54})) {
        write();
    } else if (e.type_between(11, 13) || e.type_between(17, 19)) {
        // These cores need the write in a branch-likely delay slot.
        BUG_ON(hazard_instance >= max_hazard_instances);
        int lab = label_tlbw_hazard_0 + hazard_instance;
        // Register $0 is never below zero, so the branch is always taken and the write in its
        // delay slot always runs. The target is the nop right after it.
        uasm_il_bgezl(&e.p, &e.r, ZERO, lab);
        write();
        uasm_build_label(&e.l, e.p, lab);
        uasm_i_nop(&e.p);
        hazard_instance++;
    } else if (e.type_in({20, 23})) {
        uasm_i_nop(&e.p);
        write();
        uasm_i_nop(&e.p);
    } else if (e.type_in({15, 42, 55, 65, 75})) {
        uasm_i_nop(&e.p);
        write();
    } else if (e.type_in({24, 26, 27, 35, 36})) {
        nops(2);
        write();
    } else if (e.type_between(32, 34) || e.type_in({37, 38})) {
        nops(2);
        write();
        nops(2);
    } else if (e.type_in({39})) {
        nops(4);
        write();
    } else if (e.type_in({61})) {
        write();
        uasm_i_nop(&e.p);
    } else {
        // A processor without a known padding stops the boot here, since a wrong hazard sequence
        // could corrupt the TLB without notice.
        panic("No TLB refill handler yet (CPU type: %d)", e.cpu.cpu_type);
    }
}

// ptr := address of the top-level entry of BadVAddr in this CPU's table.
void __init build_get_pgde32(emitter& e, unsigned tmp, unsigned ptr)
{
    long pgdc = (long)pgd_current;
    uasm_i_mfc0(&e.p, ptr, C0_CONTEXT, 0);
    UASM_i_LA_mostly(&e.p, tmp, pgdc);
    // Context holds the CPU number from bit 25 up. Shifting by 23 leaves it times 4, the byte
    // offset into pgd_current: CPU 2 has 0x04000000 there, which gives 8. The fault address bits
    // in the lower part of Context are shifted out.
    uasm_i_srl(&e.p, ptr, ptr, 23);
    uasm_i_addu(&e.p, ptr, tmp, ptr);
    uasm_i_mfc0(&e.p, tmp, C0_BADVADDR, 0);
    // The address loaded above lacks its low part, which the offset of this load supplies.
    uasm_i_lw(&e.p, ptr, uasm_rel_lo(pgdc), ptr);
    uasm_i_srl(&e.p, tmp, tmp, PGDIR_SHIFT);
    uasm_i_sll(&e.p, tmp, tmp, 2);
    uasm_i_addu(&e.p, ptr, ptr, tmp);
}

// ptr := address of the even entry of the pair, from Context's BadVPN2.
void __init build_get_ptep(emitter& e, unsigned tmp, unsigned ptr)
{
    // The two instructions use different registers, so their order can follow the processor
    // without changing the result.
    if (e.type_in({26})) {
        uasm_i_lw(&e.p, ptr, 0, ptr);
        uasm_i_mfc0(&e.p, tmp, C0_CONTEXT, 0);
    } else {
        uasm_i_mfc0(&e.p, tmp, C0_CONTEXT, 0);
        uasm_i_lw(&e.p, ptr, 0, ptr);
    }
    // The page pair number sits at bit 4 of Context, a multiple of 16, while a pair of entries
    // takes 8 bytes; hence the shift by 1. For address 0x00405000 the low part of Context is
    // 0x2020, which gives 0x1010 and, masked, offset 0x10: entries 4 and 5. The processors with
    // shift 3 hold the field two bits further left.
    unsigned shift = e.type_between(31, 38) ? 3 : 1;
    uasm_i_srl(&e.p, tmp, tmp, shift);
    uasm_i_andi(&e.p, tmp, tmp, 0xff8);
    uasm_i_addu(&e.p, ptr, ptr, tmp);
}

// Loads the pair at ptep into EntryLo0 and EntryLo1.
void __init build_update_entries(emitter& e, unsigned tmp, unsigned ptep)
{
    unsigned sa = bits_for(e.cpu).global_shift;
    uasm_i_lw(&e.p, tmp, 0, ptep);
    // The pointer is overwritten with the odd entry, which saves a third register. It has to be
    // the last load through ptep.
    uasm_i_lw(&e.p, ptep, 4, ptep);
    if (e.cpu.rixi) {
        // A rotate and not a shift: the two bits just below the global bit must arrive in bits 30
        // and 31 of EntryLo, where the inhibit bits are. A plain shift would lose them.
        uasm_i_rotr(&e.p, tmp, tmp, sa);
        uasm_i_mtc0(&e.p, tmp, C0_ENTRYLO0, 0);
        uasm_i_rotr(&e.p, ptep, ptep, sa);
    } else {
        uasm_i_srl(&e.p, tmp, tmp, sa);
        uasm_i_mtc0(&e.p, tmp, C0_ENTRYLO0, 0);
        uasm_i_srl(&e.p, ptep, ptep, sa);
    }
    uasm_i_mtc0(&e.p, ptep, C0_ENTRYLO1, 0);
}

// Checks nothing: an entry without its valid bit is loaded as it is, and the access then faults
// again into the load or store handler. Only k0 and k1 may change, as no register is saved.
void __init build_r4000_refill(emitter& e)
{
    build_get_pgde32(e, K0, K1);
    build_get_ptep(e, K0, K1);
    build_update_entries(e, K0, K1);
    build_tlb_write_entry(e, tlb_write::random);
    uasm_build_label(&e.l, e.p, label_leave);
    uasm_i_eret(&e.p);
}

// Work registers of the load/store/modify handlers.  Without a kernel
// scratch register $1 and $2 are saved in this CPU's handler_reg_save
// record, which k0 keeps pointing at.
struct work_registers {
    unsigned r1, r2, r3;
};

work_registers __init build_get_work_registers(emitter& e)
{
    // With a scratch register k0 and k1 are both free for work and only $1 has to be saved, so
    // memory is not touched.
    if (e.cpu.scratch_reg >= 0) {
        uasm_i_mtc0(&e.p, AT, C0_KSCRATCH, e.cpu.scratch_reg);
        return {K0, K1, AT};
    }
    if (e.cpu.smp) {
        uasm_i_mfc0(&e.p, K0, C0_CONTEXT, 0);
        // Shifting down by 25 and up by 5 gives the CPU number times 32: CPU 2 gets offset 64.
        // Only k0 and k1 may be used until the two stores below are done.
        uasm_i_srl(&e.p, K0, K0, 25);
        uasm_i_sll(&e.p, K0, K0, 5);
        UASM_i_LA(&e.p, K1, (long)handler_reg_save);
        uasm_i_addu(&e.p, K0, K0, K1);
    } else {
        UASM_i_LA(&e.p, K0, (long)handler_reg_save);
    }
    uasm_i_sw(&e.p, AT, offsetof(tlb_reg_save, a), K0);
    uasm_i_sw(&e.p, V0, offsetof(tlb_reg_save, b), K0);
    return {K1, AT, V0};
}

// Must match build_get_work_registers for the same processor. In the memory case k0 still has to
// hold the record's address, so no code in between may write it.
void __init build_restore_work_registers(emitter& e)
{
    if (e.cpu.scratch_reg >= 0) {
        uasm_i_mfc0(&e.p, AT, C0_KSCRATCH, e.cpu.scratch_reg);
        return;
    }
    uasm_i_lw(&e.p, AT, offsetof(tlb_reg_save, a), K0);
    uasm_i_lw(&e.p, V0, offsetof(tlb_reg_save, b), K0);
}

void __init build_tlb_probe_entry(emitter& e)
{
    // These processors need an instruction between the preceding code and the probe.
    if (e.type_in({20, 23, 24, 26}))
        uasm_i_nop(&e.p);
    uasm_i_tlbp(&e.p);
}

// Reloads the entry (after a lost ll/sc race, from a delay slot).
void __init iPTE_LW(emitter& e, unsigned pte, unsigned ptr, bool smp = true)
{
    if (smp)
        uasm_i_ll(&e.p, pte, 0, ptr);
    else
        uasm_i_lw(&e.p, pte, 0, ptr);
}

// Stores the entry with the mode bits added; another CPU's change between
// the ll and the sc sends the handler back to reload and recheck it.
void __init iPTE_SW(emitter& e, unsigned pte, unsigned ptr, unsigned mode, bool smp = true)
{
    uasm_i_ori(&e.p, pte, pte, mode);
    if (smp) {
        // sc replaces the register with its success flag, so after the SMP form pte no longer
        // holds the entry and must be read again before use. The plain store keeps the value,
        // which the R3000 handlers rely on.
        uasm_i_sc(&e.p, pte, 0, ptr);
        uasm_il_beqz(&e.p, &e.r, pte, label_smp_pgtable_change);
        uasm_i_nop(&e.p);
    } else {
        uasm_i_sw(&e.p, pte, 0, ptr);
    }
}

// Branch to lid unless the entry is present and readable.
void __init build_pte_present(emitter& e, unsigned pte, unsigned ptr, int scratch, int lid,
                              bool smp = true)
{
    // Without a scratch register the test destroys the entry, and it is loaded again after the
    // branch.
    unsigned t = scratch >= 0 ? (unsigned)scratch : pte;
    pte_bits b = bits_for(e.cpu);
    if (e.cpu.rixi) {
        if (use_bbit_insns(e.cpu)) {
            uasm_il_bbit0(&e.p, &e.r, pte, 0, lid);
            uasm_i_nop(&e.p);
        } else {
            // With a separate scratch register no nop follows the branch. The first instruction
            // the caller emits next sits in the delay slot and also runs on the way to lid, so it
            // must do no harm there, such as an operation on a work register.
            uasm_i_andi(&e.p, t, pte, b.present);
            uasm_il_beqz(&e.p, &e.r, t, lid);
            if (pte == t)
                iPTE_LW(e, pte, ptr, smp);
        }
    } else {
        uasm_i_andi(&e.p, t, pte, b.present | b.read);
        // The xor leaves zero only if both bits are set. With mask 0x3, entry 0x1 gives 0x2 and
        // branches, while 0x3 gives 0 and falls through.
        uasm_i_xori(&e.p, t, t, b.present | b.read);
        uasm_il_bnez(&e.p, &e.r, t, lid);
        if (pte == t)
            iPTE_LW(e, pte, ptr, smp);
    }
}

// Branch to lid unless the entry is present and writable.
void __init build_pte_writable(emitter& e, unsigned pte, unsigned ptr, int scratch, int lid,
                               bool smp = true)
{
    unsigned t = scratch >= 0 ? (unsigned)scratch : pte;
    pte_bits b = bits_for(e.cpu);
    uasm_i_andi(&e.p, t, pte, b.present | b.write);
    uasm_i_xori(&e.p, t, t, b.present | b.write);
    uasm_il_bnez(&e.p, &e.r, t, lid);
    if (pte == t)
        iPTE_LW(e, pte, ptr, smp);
    else
        uasm_i_nop(&e.p);
}

// Branch to lid unless the entry is writable.
void __init build_pte_modifiable(emitter& e, unsigned pte, unsigned ptr, int scratch, int lid,
                                 bool smp = true)
{
    pte_bits b = bits_for(e.cpu);
    if (use_bbit_insns(e.cpu)) {
        uasm_il_bbit0(&e.p, &e.r, pte, __builtin_ctz(b.write), lid);
        uasm_i_nop(&e.p);
    } else {
        unsigned t = scratch >= 0 ? (unsigned)scratch : pte;
        // The present bit is not tested here. As in build_pte_present, with a separate scratch
        // register the caller's next instruction fills the delay slot.
        uasm_i_andi(&e.p, t, pte, b.write);
        uasm_il_beqz(&e.p, &e.r, t, lid);
        if (pte == t)
            iPTE_LW(e, pte, ptr, smp);
    }
}

// Without inhibit bits this adds 0x48: an entry ending in 0x07 ends in 0x4f afterwards. The dirty
// bit stays as it was, so a first write to a clean page still traps.
void __init build_make_valid(emitter& e, unsigned pte, unsigned ptr, bool smp = true)
{
    pte_bits b = bits_for(e.cpu);
    iPTE_SW(e, pte, ptr, b.accessed | b.valid, smp);
}

// Adds 0xd8, or 0x18c with inhibit bits. Setting dirty lets later writes through without a trap,
// so modified has to be recorded in the same store.
void __init build_make_write(emitter& e, unsigned pte, unsigned ptr, bool smp = true)
{
    pte_bits b = bits_for(e.cpu);
    iPTE_SW(e, pte, ptr, b.accessed | b.modified | b.valid | b.dirty, smp);
}

work_registers __init build_r4000_tlbchange_handler_head(emitter& e)
{
    work_registers wr = build_get_work_registers(e);
    build_get_pgde32(e, wr.r1, wr.r2);
    uasm_i_mfc0(&e.p, wr.r1, C0_BADVADDR, 0);
    uasm_i_lw(&e.p, wr.r2, 0, wr.r2);
    // Shifting by PAGE_SHIFT - 2 leaves the page number times 4, the size of an entry. For address
    // 0x00405abc the result is 0x1016, masked to 0x14: entry 5.
    uasm_i_srl(&e.p, wr.r1, wr.r1, PAGE_SHIFT - 2);
    uasm_i_andi(&e.p, wr.r1, wr.r1, (PTRS_PER_PTE - 1) << 2);
    uasm_i_addu(&e.p, wr.r2, wr.r2, wr.r1);
    // A failed sc comes back here, so the entry is loaded and all its checks are run again. The
    // pointer in r2 must stay unchanged until the sc.
    uasm_build_label(&e.l, e.p, label_smp_pgtable_change);
    iPTE_LW(e, wr.r1, wr.r2);
    if (!m4kc_tlbp_war(e.cpu))
        build_tlb_probe_entry(e);
    return wr;
}

void __init build_r4000_tlbchange_handler_tail(emitter& e, unsigned tmp, unsigned ptr)
{
    // Setting and then flipping the bit clears it whatever it was, which moves the pointer to the
    // even entry of the pair: offset 0x14 becomes 0x10.
    uasm_i_ori(&e.p, ptr, ptr, sizeof(pte_t));
    uasm_i_xori(&e.p, ptr, ptr, sizeof(pte_t));
    // Reads both entries from memory, since the first register holds only the result of the sc.
    // tlbwi then writes the slot that the earlier probe left in Index.
    build_update_entries(e, tmp, ptr);
    build_tlb_write_entry(e, tlb_write::indexed);
    uasm_build_label(&e.l, e.p, label_leave);
    build_restore_work_registers(e);
    uasm_i_eret(&e.p);
}

void __init build_r4000_load_handler(emitter& e)
{
    work_registers wr = build_r4000_tlbchange_handler_head(e);
    build_pte_present(e, wr.r1, wr.r2, wr.r3, label_nopage_tlbl);
    if (m4kc_tlbp_war(e.cpu))
        build_tlb_probe_entry(e);

    if (e.cpu.rixi) {
        // An entry that is not valid cannot have faulted through the
        // inhibit bits; skip the TLB read.
        pte_bits b = bits_for(e.cpu);
        if (use_bbit_insns(e.cpu)) {
            uasm_il_bbit0(&e.p, &e.r, wr.r1, __builtin_ctz(b.valid), label_tlbl_goaround1);
        } else {
            uasm_i_andi(&e.p, wr.r3, wr.r1, b.valid);
            uasm_il_beqz(&e.p, &e.r, wr.r3, label_tlbl_goaround1);
        }
        uasm_i_nop(&e.p);
        uasm_i_tlbr(&e.p);
        // EntryLo0 or EntryLo1 by the odd bit of the entry address.
        if (use_bbit_insns(e.cpu)) {
            uasm_i_bbit0(&e.p, wr.r2, __builtin_ctz(sizeof(pte_t)), 8);
        } else {
            uasm_i_andi(&e.p, wr.r3, wr.r2, sizeof(pte_t));
            // The offset counts from the delay slot, so a taken branch skips the second mfc0. The
            // first one runs either way: for an even entry EntryLo0 stays in r3, for an odd one
            // EntryLo1 replaces it.
            uasm_i_beqz(&e.p, wr.r3, 8);
        }
        uasm_i_mfc0(&e.p, wr.r3, C0_ENTRYLO0, 0);
        uasm_i_mfc0(&e.p, wr.r3, C0_ENTRYLO1, 0);
        // A TLB entry that is already valid faulted through the inhibit
        // bits: that is a real fault.
        if (use_bbit_insns(e.cpu)) {
            uasm_il_bbit1(&e.p, &e.r, wr.r3, 1, label_nopage_tlbl);
        } else {
            // Bit 1 of EntryLo is the valid bit.
            uasm_i_andi(&e.p, wr.r3, wr.r3, 2);
            uasm_il_bnez(&e.p, &e.r, wr.r3, label_nopage_tlbl);
        }
        uasm_i_nop(&e.p);
        uasm_build_label(&e.l, e.p, label_tlbl_goaround1);
    }
    build_make_valid(e, wr.r1, wr.r2);
    build_r4000_tlbchange_handler_tail(e, wr.r1, wr.r2);

    uasm_build_label(&e.l, e.p, label_nopage_tlbl);
    // The fault path must see the registers of the interrupted code, so they are put back before
    // the jump.
    build_restore_work_registers(e);
    // j takes the top four address bits from its own location, so the target must lie in the same
    // 256 MB segment as the handler.
    uasm_i_j(&e.p, (unsigned long)tlb_do_page_fault_0 & 0x0fffffff);
    uasm_i_nop(&e.p);
}

// Same course as the load handler, but the entry must be writable and is marked dirty at once,
// which spares a second trap for this write. Failures enter through tlb_do_page_fault_1.
void __init build_r4000_store_handler(emitter& e)
{
    work_registers wr = build_r4000_tlbchange_handler_head(e);
    build_pte_writable(e, wr.r1, wr.r2, wr.r3, label_nopage_tlbs);
    if (m4kc_tlbp_war(e.cpu))
        build_tlb_probe_entry(e);
    build_make_write(e, wr.r1, wr.r2);
    build_r4000_tlbchange_handler_tail(e, wr.r1, wr.r2);

    uasm_build_label(&e.l, e.p, label_nopage_tlbs);
    build_restore_work_registers(e);
    uasm_i_j(&e.p, (unsigned long)tlb_do_page_fault_1 & 0x0fffffff);
    uasm_i_nop(&e.p);
}

// Runs for a write to a page whose TLB entry is valid but not dirty, so testing the write bit is
// enough.
void __init build_r4000_modify_handler(emitter& e)
{
    work_registers wr = build_r4000_tlbchange_handler_head(e);
    build_pte_modifiable(e, wr.r1, wr.r2, wr.r3, label_nopage_tlbm);
    if (m4kc_tlbp_war(e.cpu))
        build_tlb_probe_entry(e);
    build_make_write(e, wr.r1, wr.r2);
    build_r4000_tlbchange_handler_tail(e, wr.r1, wr.r2);

    uasm_build_label(&e.l, e.p, label_nopage_tlbm);
    build_restore_work_registers(e);
    uasm_i_j(&e.p, (unsigned long)tlb_do_page_fault_1 & 0x0fffffff);
    uasm_i_nop(&e.p);
}

// R3000-class processors: one EntryLo per entry, return with jr/rfe.
void __init build_r3000_refill(emitter& e)
{
    long pgdc = (long)pgd_current;
    uasm_i_mfc0(&e.p, K0, C0_BADVADDR, 0);
    // There is no CPU index in this walk: it uses the first element of pgd_current.
    uasm_i_lui(&e.p, K1, uasm_rel_hi(pgdc));
    uasm_i_lw(&e.p, K1, uasm_rel_lo(pgdc), K1);
    // Bits 22 and up pick the top-level entry: 0x00c03000 gives 3 and, times 4, offset 12. The
    // instructions are interleaved because a loaded value cannot be used by the very next
    // instruction on these processors.
    uasm_i_srl(&e.p, K0, K0, 22);
    uasm_i_sll(&e.p, K0, K0, 2);
    uasm_i_addu(&e.p, K1, K1, K0);
    uasm_i_mfc0(&e.p, K0, C0_CONTEXT, 0);
    uasm_i_lw(&e.p, K1, 0, K1);
    // Context holds the page number from bit 2 up, already scaled to 4-byte entries, so masking is
    // enough.
    uasm_i_andi(&e.p, K0, K0, 0xffc);
    uasm_i_addu(&e.p, K1, K1, K0);
    uasm_i_lw(&e.p, K0, 0, K1);
    uasm_i_nop(&e.p);
    uasm_i_mtc0(&e.p, K0, C0_ENTRYLO0, 0);
    uasm_i_mfc0(&e.p, K1, C0_EPC, 0);
    uasm_i_tlbwr(&e.p);
    // rfe sits in the delay slot of the jump, so the mode before the exception returns together
    // with the jump to EPC.
    uasm_i_jr(&e.p, K1);
    uasm_i_rfe(&e.p);
}

void __init build_r3000_tlbchange_handler_head(emitter& e, unsigned pte, unsigned ptr)
{
    long pgdc = (long)pgd_current;
    uasm_i_mfc0(&e.p, pte, C0_BADVADDR, 0);
    uasm_i_lui(&e.p, ptr, uasm_rel_hi(pgdc));
    uasm_i_lw(&e.p, ptr, uasm_rel_lo(pgdc), ptr);
    uasm_i_srl(&e.p, pte, pte, 22);
    uasm_i_sll(&e.p, pte, pte, 2);
    uasm_i_addu(&e.p, ptr, ptr, pte);
    uasm_i_mfc0(&e.p, pte, C0_CONTEXT, 0);
    uasm_i_lw(&e.p, ptr, 0, ptr);
    uasm_i_andi(&e.p, pte, pte, 0xffc);
    uasm_i_addu(&e.p, ptr, ptr, pte);
    uasm_i_lw(&e.p, pte, 0, ptr);
    // The probe fills the load delay of the entry, so the caller can test the entry at once.
    uasm_i_tlbp(&e.p);
}

// Rewrites the probed slot, or a random one when the probe missed.
void __init build_r3000_tlb_reload_write(emitter& e, unsigned pte, unsigned tmp)
{
    uasm_i_mfc0(&e.p, tmp, C0_INDEX, 0);
    uasm_i_mtc0(&e.p, pte, C0_ENTRYLO0, 0);
    uasm_il_bltz(&e.p, &e.r, tmp, label_r3000_write_probe_fail);
    // Runs in the delay slot of the branch, so tmp holds the return address on both paths. The
    // branch has already tested the old value of tmp.
    uasm_i_mfc0(&e.p, tmp, C0_EPC, 0);
    uasm_i_tlbwi(&e.p);
    uasm_i_jr(&e.p, tmp);
    uasm_i_rfe(&e.p);
    uasm_build_label(&e.l, e.p, label_r3000_write_probe_fail);
    uasm_i_tlbwr(&e.p);
    uasm_i_jr(&e.p, tmp);
    uasm_i_rfe(&e.p);
}

// No test for a failed probe: a modify trap is raised only by an entry that is in the TLB.
void __init build_r3000_pte_reload_tlbwi(emitter& e, unsigned pte, unsigned tmp)
{
    uasm_i_mtc0(&e.p, pte, C0_ENTRYLO0, 0);
    uasm_i_mfc0(&e.p, tmp, C0_EPC, 0);
    uasm_i_tlbwi(&e.p);
    uasm_i_jr(&e.p, tmp);
    uasm_i_rfe(&e.p);
}

// Works in k0 and k1 alone and saves nothing. The checks get no scratch register, so they destroy
// the entry and load it again in the delay slot; the nop after each check then covers the load
// delay.
void __init build_r3000_handler(emitter& e, tlbex_handler which)
{
    build_r3000_tlbchange_handler_head(e, K0, K1);
    int lid;
    void (*fault)(void);
    switch (which) {
    case tlbex_handler::load:
        lid = label_nopage_tlbl;
        fault = tlb_do_page_fault_0;
        build_pte_present(e, K0, K1, -1, lid, false);
        uasm_i_nop(&e.p);
        build_make_valid(e, K0, K1, false);
        build_r3000_tlb_reload_write(e, K0, K1);
        break;
    case tlbex_handler::store:
        lid = label_nopage_tlbs;
        fault = tlb_do_page_fault_1;
        build_pte_writable(e, K0, K1, -1, lid, false);
        uasm_i_nop(&e.p);
        build_make_write(e, K0, K1, false);
        build_r3000_tlb_reload_write(e, K0, K1);
        break;
    default:
        lid = label_nopage_tlbm;
        fault = tlb_do_page_fault_1;
        build_pte_modifiable(e, K0, K1, -1, lid, false);
        uasm_i_nop(&e.p);
        build_make_write(e, K0, K1, false);
        build_r3000_pte_reload_tlbwi(e, K0, K1);
        break;
    }
    uasm_build_label(&e.l, e.p, lid);
    uasm_i_j(&e.p, (unsigned long)fault & 0x0fffffff);
    uasm_i_nop(&e.p);
}

// Emits one handler at buf with the start-up label and relocation arrays
// cleared first; returns the end of the code.  Branches stay unresolved.
u32* __init emit_handler(tlbex_handler which, const tlbex_cpu& cpu, u32* buf)
{
    memset(labels, 0, sizeof(labels));
    memset(relocs, 0, sizeof(relocs));
    emitter e{buf, labels, relocs, cpu};
    // The caller must still resolve the branches, or copy the code first, while labels and relocs
    // describe this handler.
    if (is_r3000_class(cpu.cpu_type)) {
        if (which == tlbex_handler::refill)
            build_r3000_refill(e);
        else
            build_r3000_handler(e, which);
        return e.p;
    }
    switch (which) {
    case tlbex_handler::refill:
        build_r4000_refill(e);
        break;
    case tlbex_handler::load:
        build_r4000_load_handler(e);
        break;
    case tlbex_handler::store:
        build_r4000_store_handler(e);
        break;
    case tlbex_handler::modify:
        build_r4000_modify_handler(e);
        break;
    }
    return e.p;
}

// The lowest kernel scratch register the CPU offers that nobody took yet.
int __init allocate_kscratch(void)
{
    // With registers 2 to 7 on offer and 2 taken, the mask is 0xf8 and register 3 is returned. It
    // is marked as used at once, so a second call gets another one.
    unsigned int a = cpu_data[0].kscratch_mask & ~kscratch_used_mask;
    if (!a)
        return -1;
    int r = __builtin_ctz(a);
    kscratch_used_mask |= 1U << r;
    return r;
}

tlbex_cpu __init running_cpu(void)
{
    const cpuinfo_mips& c = current_cpu_data;
    return {c.cpu_type, c.prid, cpu_has_rixi != 0, scratch_reg, num_possible_cpus() > 1};
}

void __init build_fastpath_handler(tlbex_handler which, u32* area, const char* what)
{
    memset(area, 0, TLB_FASTPATH_SIZE * sizeof(u32));
    u32* end = emit_handler(which, running_cpu(), area);
    // Filling the area exactly is allowed. One word more stops the boot before the handler can be
    // used.
    if (end - area > TLB_FASTPATH_SIZE)
        panic("TLB %s handler fastpath space exceeded", what);
    uasm_resolve_relocs(relocs, labels);
}

void __init install_refill_handler(void)
{
    tlbex_cpu cpu = running_cpu();
    bool r3000 = is_r3000_class(cpu.cpu_type);
    memset(tlb_handler, 0, sizeof(tlb_handler));
    memset(final_handler, 0, sizeof(final_handler));
    u32* end = emit_handler(tlbex_handler::refill, cpu, tlb_handler);
    // In words: 32 are the 0x80 bytes and 64 the 0x100 bytes copied to ebase below.
    unsigned int limit = r3000 ? 32 : 64;
    if (end - tlb_handler > (long)limit)
        panic("TLB refill handler space exceeded");
    if (r3000) {
        // Branches are relative to their own place, so they can be resolved here before the code
        // is copied.
        uasm_resolve_relocs(relocs, labels);
        memcpy((void*)ebase, tlb_handler, 0x80);
        return;
    }
    // Labels and relocations move with the code, so the branches are resolved only after the copy,
    // in final_handler.
    uasm_copy_handler(relocs, labels, tlb_handler, end, final_handler);
    uasm_resolve_relocs(relocs, labels);
    memcpy((void*)ebase, final_handler, 0x100);
}

}  // namespace

// Generates for the processor described by cpu, which need not be the running one, and installs
// nothing. buf must have room for the whole handler, as its size is not checked; the result is the
// length in words.
unsigned int __init tlbex_generate(tlbex_handler which, const tlbex_cpu& cpu, u32* buf)
{
    u32* end = emit_handler(which, cpu, buf);
    uasm_resolve_relocs(relocs, labels);
    return end - buf;
}

extern "C" void __init build_tlb_refill_handler(void)
{
    u32 type = current_cpu_data.cpu_type;
    if (type == 9 || type == 10)
        panic("No R6000 TLB refill handler yet");
    if (type == 43)
        panic("No R8000 TLB refill handler yet");

    // These handlers use no scratch register, so none is allocated. The three shared handlers are
    // built on the first call only, the refill handler on each call.
    if (is_r3000_class(type)) {
        install_refill_handler();
        if (!run_once) {
            build_fastpath_handler(tlbex_handler::load, handle_tlbl, "load");
            build_fastpath_handler(tlbex_handler::store, handle_tlbs, "store");
            build_fastpath_handler(tlbex_handler::modify, handle_tlbm, "modify");
            run_once++;
        }
        return;
    }

    if (!run_once) {
        // Must come before any handler is built: running_cpu passes scratch_reg on, and it decides
        // which registers the code saves and uses.
        scratch_reg = allocate_kscratch();
        build_fastpath_handler(tlbex_handler::load, handle_tlbl, "load");
        build_fastpath_handler(tlbex_handler::store, handle_tlbs, "store");
        build_fastpath_handler(tlbex_handler::modify, handle_tlbm, "modify");
        run_once++;
    }
    install_refill_handler();
}

// The handlers were written as data, so the instruction cache may hold old contents for these
// addresses. This has to run after the three arrays are built; it does not cover the refill code
// at ebase.
extern "C" void flush_tlb_handlers(void)
{
    local_flush_icache_range((unsigned long)handle_tlbl, (unsigned long)handle_tlbl + sizeof(handle_tlbl));
    local_flush_icache_range((unsigned long)handle_tlbs, (unsigned long)handle_tlbs + sizeof(handle_tlbs));
    local_flush_icache_range((unsigned long)handle_tlbm, (unsigned long)handle_tlbm + sizeof(handle_tlbm));
}
