// The TLB at work: the generated handlers serving a real address space,
// the fault path behind them, the flushes and the address-space ids.
//
// Kernel-mode accesses to user addresses go through the TLB with the ASID
// in EntryHi, so a private top-level table made current on this CPU lets
// the cases drive the refill, load, store and modify paths directly.
#include <asm/cacheflush.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbex.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <drelm/cpumask.h>
#include <drelm/errno.h>
#include <drelm/gfp.h>
#include <drelm/irqflags.h>
#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <asm/tlbflush.h>

namespace {

constexpr unsigned long BASE = 0x00400000;  // the 4 MB slot of the test table
constexpr unsigned long PAGES = 8;

// Raw entries of the test table, without the helpers under test.
constexpr unsigned long P = 0x001, R = 0x002, W = 0x004, A = 0x008, M = 0x010, V = 0x040,
                        D = 0x080, CACHED = 0x300;

struct [[nodiscard]] test_space {
    mm_struct mm;
    pgd_t* pgd;
    pte_t* table;
    unsigned long data[PAGES];
    unsigned long saved_pgd, saved_entryhi;
    mm_struct* saved_active;
    bool ok;

    test_space() : mm{}, pgd(nullptr), table(nullptr), data{}, ok(false)
    {
        pgd = (pgd_t*)__get_free_page(GFP_KERNEL);
        table = (pte_t*)get_zeroed_page(GFP_KERNEL);
        for (unsigned long& d : data)
            d = get_zeroed_page(GFP_KERNEL);
        if (!pgd || !table)
            return;
        for (unsigned long d : data)
            if (!d)
                return;
        pgd_init((unsigned long)pgd);
        memcpy(pgd + USER_PTRS_PER_PGD, swapper_pg_dir + USER_PTRS_PER_PGD,
               (PTRS_PER_PGD - USER_PTRS_PER_PGD) * sizeof(pgd_t));
        pgd[pgd_index(BASE)] = __pgd((unsigned long)table);
        mm.page_dir = pgd;
        init_rwsem(&mm.mmap_sem);
        for (unsigned long i = 0; i < PAGES; i++)
            for (unsigned long w = 0; w < PAGE_SIZE / 4; w++)
                ((u32*)data[i])[w] = (u32)(i << 16 | w);
        ok = true;
    }

    unsigned long pfn(unsigned long i) const { return __pa(data[i]) >> PAGE_SHIFT; }
    void set(unsigned long i, unsigned long bits) { table[i].pte = (pfn(i) << 11) | bits; }

    // Makes this space the one the CPU translates user addresses with.
    void enter()
    {
        unsigned int cpu = smp_processor_id();
        unsigned long flags;
        local_irq_save(flags);
        get_new_mmu_context(&mm, cpu);
        saved_pgd = pgd_current[cpu];
        saved_entryhi = read_c0_entryhi();
        saved_active = current->active_addr_space;
        pgd_current[cpu] = (unsigned long)pgd;
        write_c0_entryhi(cpu_asid(cpu, &mm));
        current->active_addr_space = &mm;
        local_irq_restore(flags);
    }

    void leave()
    {
        unsigned long flags;
        local_irq_save(flags);
        pgd_current[smp_processor_id()] = saved_pgd;
        write_c0_entryhi(saved_entryhi);
        current->active_addr_space = saved_active;
        local_irq_restore(flags);
        local_flush_tlb_all();
    }

    ~test_space()
    {
        for (unsigned long d : data)
            if (d)
                free_page(d);
        if (table)
            free_page((unsigned long)table);
        if (pgd)
            free_page((unsigned long)pgd);
    }
};

u32 load(unsigned long addr) { return *(volatile u32*)addr; }
void store(unsigned long addr, u32 v) { *(volatile u32*)addr = v; }

// The TLB index holding addr under the current ASID, or negative.
int probe(unsigned long addr)
{
    irq_save_guard irqs;
    unsigned long hi = read_c0_entryhi();
    write_c0_entryhi((addr & ~0x1fffUL) | (hi & 0xff));
    __asm__ __volatile__("sll $0,$0,1; sll $0,$0,1; sll $0,$0,3; tlbp; sll $0,$0,1; sll $0,$0,1; sll $0,$0,1; sll $0,$0,3" ::: "memory");
    int idx = (int)read_c0_index();
    write_c0_entryhi(hi);
    return idx;
}

}  // namespace

KTEST_STAGE(KTEST_CORE, tlb, handlers_repair_first_touch_and_first_write)
{
    test_space s;
    KASSERT_TRUE(s.ok);
    s.set(0, P | R | CACHED);                  // present, not yet valid
    s.set(1, P | R | W | CACHED);              // writable, first store pending
    s.set(2, P | R | W | A | V | CACHED);      // valid, not dirty
    s.set(3, P | R | A | V | D | W | M | CACHED);  // fully set: refill only
    s.enter();
    u32 first = load(BASE);
    u32 fourth = load(BASE + 3 * PAGE_SIZE + 40);
    store(BASE + PAGE_SIZE + 8, 0x1234);
    u32 third = load(BASE + 2 * PAGE_SIZE + 4);
    store(BASE + 2 * PAGE_SIZE + 4, 0xabcd);
    s.leave();

    KEXPECT_EQ(first, 0U);
    KEXPECT_EQ(fourth, (3U << 16) | 10);
    KEXPECT_EQ(third, (2U << 16) | 1);
    KEXPECT_EQ(((u32*)s.data[1])[2], 0x1234U);
    KEXPECT_EQ(((u32*)s.data[2])[1], 0xabcdU);
    // The load handler made the entry valid; the store and modify
    // handlers made theirs modified and dirty.
    KEXPECT_EQ(s.table[0].pte & (A | V | M | D), A | V);
    KEXPECT_EQ(s.table[1].pte & (A | V | M | D), A | V | M | D);
    KEXPECT_EQ(s.table[2].pte & (A | V | M | D), A | V | M | D);
}

KTEST_STAGE(KTEST_CORE, tlb, unusable_entries_reach_the_fault_path)
{
    test_space s;
    KASSERT_TRUE(s.ok);
    s.set(4, P | CACHED);           // present but not readable
    s.set(5, P | R | CACHED);       // read-only
    // Entry 6 stays empty.
    s.enter();
    u32 buf[2] = {1, 2};
    unsigned long not_read = __copy_user(buf, (void*)(BASE + 4 * PAGE_SIZE), 8);
    unsigned long bad_read = current->thread.cp0_baduaddr;
    unsigned long not_written = __copy_user((void*)(BASE + 5 * PAGE_SIZE + 16), buf, 8);
    unsigned long bad_write = current->thread.cp0_baduaddr;
    unsigned long missing = __copy_user(buf, (void*)(BASE + 6 * PAGE_SIZE + 12), 4);
    unsigned long bad_missing = current->thread.cp0_baduaddr;
    s.leave();

    KEXPECT_EQ(not_read, 8UL);
    KEXPECT_EQ(bad_read, BASE + 4 * PAGE_SIZE);
    KEXPECT_EQ(not_written, 8UL);
    KEXPECT_EQ(bad_write, BASE + 5 * PAGE_SIZE + 16);
    KEXPECT_EQ(missing, 4UL);
    KEXPECT_EQ(bad_missing, BASE + 6 * PAGE_SIZE + 12);
    KEXPECT_EQ(((u32*)s.data[5])[4], (5U << 16) | 4);
}

KTEST_STAGE(KTEST_CORE, tlb, kernel_areas_reach_new_tables_on_first_touch)
{
    test_space s;
    KASSERT_TRUE(s.ok);
    u32* area = (u32*)vmalloc(2 * PAGE_SIZE);
    KASSERT_TRUE(area != nullptr);
    area[1100] = 0x5a5a0001;
    // The space's copy of the kernel half lacks the area's table, and the
    // TLB forgets the global entry the write above loaded.
    unsigned long slot = pgd_index((unsigned long)area);
    s.pgd[slot] = __pgd((unsigned long)invalid_pte_table);
    local_flush_tlb_one((unsigned long)&area[1100]);
    s.enter();
    u32 v = load((unsigned long)&area[1100]);
    s.leave();
    KEXPECT_EQ(v, 0x5a5a0001U);
    KEXPECT_EQ(pgd_val(s.pgd[slot]), pgd_val(swapper_pg_dir[slot]));
    vfree(area);
}

KTEST_STAGE(KTEST_CORE, tlb, flushes_remove_the_entries_of_a_space)
{
    test_space s;
    KASSERT_TRUE(s.ok);
    vm_area_struct vma = {};
    vma.mm = &s.mm;
    for (unsigned long i = 0; i < PAGES; i++)
        s.set(i, P | R | A | V | CACHED);

    s.enter();
    load(BASE);
    load(BASE + 2 * PAGE_SIZE);
    int before = probe(BASE);
    local_flush_tlb_page(&vma, BASE + PAGE_SIZE);
    int after_page = probe(BASE);
    int other = probe(BASE + 2 * PAGE_SIZE);
    // Exactly half the TLB's pairs are probed one by one.
    unsigned long context = cpu_context(smp_processor_id(), &s.mm);
    unsigned long half = (unsigned long)current_cpu_data.tlb_entries / 2;
    local_flush_tlb_range(&vma, BASE, BASE + half * 2 * PAGE_SIZE);
    int after_range = probe(BASE + 2 * PAGE_SIZE);
    unsigned long context_kept = cpu_context(smp_processor_id(), &s.mm);
    s.leave();
    // One pair more drops the context of a space this CPU does not run.
    local_flush_tlb_range(&vma, BASE, BASE + (half + 1) * 2 * PAGE_SIZE);
    unsigned long context_dropped = cpu_context(smp_processor_id(), &s.mm);

    KEXPECT_GE(before, 0);
    KEXPECT_LT(after_page, 0);
    KEXPECT_GE(other, 0);
    KEXPECT_LT(after_range, 0);
    KEXPECT_EQ(context_kept, context);
    KEXPECT_EQ(context_dropped, 0UL);
}

KTEST_STAGE(KTEST_CORE, tlb, update_tlb_reloads_only_the_running_space)
{
    test_space s;
    KASSERT_TRUE(s.ok);
    vm_area_struct vma = {};
    vma.mm = &s.mm;
    s.set(0, P | R | W | A | V | CACHED);
    s.set(1, P | R | W | A | V | CACHED);
    s.enter();
    load(BASE);
    int idx = probe(BASE);
    s.set(0, P | R | W | A | V | M | D | CACHED);
    // Another space's update leaves the TLB alone.
    mm_struct* active = current->active_addr_space;
    current->active_addr_space = nullptr;
    __update_tlb(&vma, BASE, s.table[0]);
    current->active_addr_space = active;
    write_c0_index(idx);
    __asm__ __volatile__("nop; nop; nop; tlbr; nop; nop; nop" ::: "memory");
    unsigned long lo0_before = read_c0_entrylo0();
    write_c0_entryhi(cpu_asid(smp_processor_id(), &s.mm));
    __update_tlb(&vma, BASE, s.table[0]);
    int idx_after = probe(BASE);
    write_c0_index(idx_after);
    __asm__ __volatile__("nop; nop; nop; tlbr; nop; nop; nop" ::: "memory");
    unsigned long lo0_after = read_c0_entrylo0();
    write_c0_entryhi(cpu_asid(smp_processor_id(), &s.mm));
    s.leave();

    KEXPECT_GE(idx, 0);
    KEXPECT_EQ(lo0_before & 0x4, 0UL);     // not yet dirty
    KEXPECT_EQ(idx_after, idx);             // the same slot rewritten
    KEXPECT_EQ(lo0_after & 0x4, 0x4UL);
    KEXPECT_EQ(lo0_after >> 6, s.pfn(0));
}

KTEST_STAGE(KTEST_CORE, tlb, asid_generations)
{
    static mm_struct mm;
    unsigned int cpu = smp_processor_id();
    unsigned long saved = asid_cache(cpu);
    unsigned long flags;
    local_irq_save(flags);

    asid_cache(cpu) = 0x100;
    for (int i = 0; i < 255; i++)
        get_new_mmu_context(&mm, cpu);
    unsigned long last_of_generation = cpu_context(cpu, &mm);
    get_new_mmu_context(&mm, cpu);
    unsigned long next_generation = cpu_context(cpu, &mm);

    asid_cache(cpu) = 0xffffffff;
    get_new_mmu_context(&mm, cpu);
    unsigned long wrapped = cpu_context(cpu, &mm);

    asid_cache(cpu) = saved + 0x100;  // a fresh generation for everyone else
    local_flush_tlb_all();
    local_irq_restore(flags);

    KEXPECT_EQ(last_of_generation, 0x1ffUL);
    KEXPECT_EQ(next_generation, 0x200UL);
    KEXPECT_EQ(wrapped, 0x100UL);
}

KTEST_STAGE(KTEST_CORE, tlb, colour_matched_mappings_stack_on_wired_entries)
{
    test_space s;
    KASSERT_TRUE(s.ok);
    page* pg = virt_to_page((void*)s.data[3]);
    page* other = virt_to_page((void*)s.data[4]);
    unsigned int wired = read_c0_wired();
    u32* a = (u32*)kmap_coherent(pg, 0x00403000);
    unsigned int wired_one = read_c0_wired();
    u32* b = (u32*)kmap_coherent(other, 0x00406000);
    unsigned int wired_two = read_c0_wired();
    u32 va = a[7], vb = b[9];
    kunmap_coherent();
    kunmap_coherent();
    unsigned int wired_after = read_c0_wired();

    KEXPECT_EQ((unsigned long)a, 0xfffd3000UL);
    KEXPECT_EQ((unsigned long)b, 0xfffd6000UL);
    KEXPECT_EQ(wired_one, wired + 1);
    KEXPECT_EQ(wired_two, wired + 2);
    KEXPECT_EQ(wired_after, wired);
    KEXPECT_EQ(va, (3U << 16) | 7);
    KEXPECT_EQ(vb, (4U << 16) | 9);
}

KTEST_STAGE(KTEST_CORE, tlb, installed_handlers_are_the_generated_ones)
{
    static u32 expected[TLB_FASTPATH_SIZE];
    const cpuinfo_mips& c = current_cpu_data;
    tlbex_cpu cpu = {c.cpu_type, c.prid, false, -1, num_possible_cpus() > 1};
    struct {
        tlbex_handler which;
        const u32* installed;
    } const cases[] = {
        {tlbex_handler::refill, (const u32*)ebase},
        {tlbex_handler::load, handle_tlbl},
        {tlbex_handler::store, handle_tlbs},
        {tlbex_handler::modify, handle_tlbm},
    };
    for (const auto& k : cases) {
        unsigned int n = tlbex_generate(k.which, cpu, expected);
        KEXPECT_MEMEQ(k.installed, expected, n * sizeof(u32));
    }
    // Entry 0 is the wired upper-memory window.
    KEXPECT_GE(read_c0_wired(), 1U);
}

KTEST_STAGE(KTEST_CORE, tlb, pinning_without_the_semaphore)
{
    test_space s;
    KASSERT_TRUE(s.ok);
    s.set(0, P | R | W | A | V | CACHED);
    s.set(1, P | R | A | V | CACHED);  // read-only
    // Entry 2 stays empty.
    mm_struct* saved = current->addr_space;
    current->addr_space = &s.mm;
    page* first = virt_to_page((void*)s.data[0]);
    page* second = virt_to_page((void*)s.data[1]);
    int count0 = page_count(first), count1 = page_count(second);

    page* pages[4] = {};
    int reading = __get_user_pages_fast(BASE, 3, 0, pages);
    bool referenced = PageReferenced(first) && PageReferenced(second);
    int pinned0 = page_count(first), pinned1 = page_count(second);
    int writing = __get_user_pages_fast(BASE, 2, 1, pages + 2);
    // The slow path finds no mapping for the rest of the range.
    page* more[2] = {};
    int with_slow_path = get_user_pages_fast(BASE + PAGE_SIZE, 2, 0, more);
    int wrapped = get_user_pages_fast(0xfffff000, 4, 0, more);
    mm_segment_t fs = get_fs();
    set_fs(USER_DS);
    int beyond = __get_user_pages_fast(0x7ffff000, 2, 0, more);
    set_fs(fs);
    current->addr_space = saved;

    KEXPECT_EQ(reading, 2);
    KEXPECT_TRUE(pages[0] == first && pages[1] == second);
    KEXPECT_TRUE(referenced);
    KEXPECT_EQ(pinned0, count0 + 1);
    KEXPECT_EQ(pinned1, count1 + 1);
    KEXPECT_EQ(writing, 1);  // the read-only page stops a write pin
    KEXPECT_EQ(with_slow_path, 1);
    KEXPECT_TRUE(more[0] == second);
    KEXPECT_LT(wrapped, 0);
    KEXPECT_EQ(beyond, 0);
    // Drop the pins taken above.
    atomic_sub(2, &first->_count);
    atomic_sub(2, &second->_count);
}

// Pins are of user pages only, whatever the address limit: a kernel thread
// (no address space) reading into its own buffer under KERNEL_DS, or any
// task passing a kernel buffer (vmalloc's pages are in every table's kernel
// half), gets an error and nothing pinned, not a walk.
KTEST_STAGE(KTEST_CORE, tlb, pinning_refuses_kernel_buffers)
{
    test_space s;
    KASSERT_TRUE(s.ok);
    s.set(0, P | R | W | A | V | CACHED);
    void* buffer = vmalloc(PAGE_SIZE);
    KASSERT_TRUE(buffer != nullptr);
    mm_struct* saved = current->addr_space;
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    page* pg[2] = {};
    current->addr_space = nullptr;
    int thread_kernel = get_user_pages_fast((unsigned long)buffer, 1, 1, pg);
    int thread_user = get_user_pages_fast(BASE, 1, 1, pg);
    int thread_fast = __get_user_pages_fast(BASE, 1, 1, pg);
    current->addr_space = &s.mm;
    int task_kernel = get_user_pages_fast((unsigned long)buffer, 1, 0, pg);
    int task_kernel_fast = __get_user_pages_fast((unsigned long)buffer, 1, 0, pg);
    int task_user = get_user_pages_fast(BASE, 1, 1, pg + 1);
    set_fs(fs);
    current->addr_space = saved;

    KEXPECT_EQ(thread_kernel, -EFAULT);
    KEXPECT_EQ(thread_user, -EFAULT);
    KEXPECT_EQ(thread_fast, 0);
    KEXPECT_EQ(task_kernel, -EFAULT);
    KEXPECT_EQ(task_kernel_fast, 0);
    KEXPECT_TRUE(pg[0] == nullptr);
    KEXPECT_EQ(task_user, 1);
    if (task_user == 1)
        put_page(pg[1]);
    vfree(buffer);
}

KTEST_STAGE(KTEST_CORE, tlb, cacheflush_stops_at_a_page_without_entry)
{
    test_space s;
    KASSERT_TRUE(s.ok);
    s.set(0, P | R | A | V | CACHED);
    s.set(2, P | R | A | V | CACHED);
    mm_struct* saved = current->addr_space;
    current->addr_space = &s.mm;
    int gap = qrnl_cacheflush(BASE + 100, 3 * PAGE_SIZE, DCACHE);
    int present = qrnl_cacheflush(BASE + 2 * PAGE_SIZE, PAGE_SIZE, DCACHE | PREFETCH_BUFFER);
    int whole = qrnl_cacheflush(BASE + PAGE_SIZE, dcache_size, DCACHE);
    current->addr_space = saved;
    KEXPECT_EQ(gap, -EFAULT);
    KEXPECT_EQ(present, 0);
    KEXPECT_EQ(whole, 0);  // the whole cache needs no page tables
}
