// A process's address space seen from /proc: "maps" (one line per
// mapping), "smaps" (with memory accounting), "pagemap" (one 64-bit entry
// per virtual page) and "clear_refs" (resets the accessed state so a later
// smaps shows the working set).
#include "internal.h"
#include <drelm/ctype.h>
#include <drelm/err.h>
#include <drelm/fs.h>
#include <drelm/kdev_t.h>
#include <drelm/kstrtox.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/page-flags.h>
#include <drelm/pagemap.h>
#include <drelm/pid.h>
#include <drelm/ptrace.h>
#include <drelm/rwsem.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/swapops.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>

namespace {

// Walks a process's mappings and page tables to produce text or binary records, or to clear
// accessed state. For maps and smaps, seq_file drives m_start, a show function, m_next and m_stop,
// which share a maps_file_state made at open; mmap_sem and an mm reference stay held from m_start
// until the last ordinary mapping is passed or m_stop runs. smaps, clear_refs and pagemap hand
// callbacks to walk_page_range and pass their state in walk->priv. pagemap gathers entries under
// the lock and copies them out after releasing it.
struct maps_file_state {
    pid* pid;
    task_struct* task;
    vm_area_struct* tail_vma;
};

// seq_version normally holds the start address of the mapping shown last. This value marks the end
// instead and makes m_start return null at once.
constexpr u64 VERSION_END = ~0ULL;

// Drops what m_start acquired, but just for an ordinary mapping. For null or the tail mapping the
// lock and the mm reference are already gone, and releasing them again would unbalance both.
void vma_stop(maps_file_state* priv, vm_area_struct* vma)
{
    if (vma && vma != priv->tail_vma) {
        mm_struct* mm = vma->mm;
        up_read(&mm->mmap_sem);
        mmput(mm);
    }
}

// Returns with mmap_sem read-locked and the mm referenced when the result is an ordinary mapping,
// and with neither held when it is null, an error or the tail mapping. The task reference stays in
// priv->task until m_stop in each of these cases.
void* m_start(seq_file* m, loff_t* pos)
{
    auto* priv = static_cast<maps_file_state*>(m->seq_private);
    unsigned long last_addr = m->seq_version;
    loff_t l = *pos;

    // Both fields are reset before the early returns, because m_stop reads them even when nothing
    // was found and would otherwise act on values from an earlier pass.
    priv->task = nullptr;
    priv->tail_vma = nullptr;
    if (m->seq_version == VERSION_END)
        return nullptr;
    priv->task = get_pid_task(priv->pid, PIDTYPE_PID);
    if (!priv->task)
        return ERR_PTR(-ESRCH);
    mm_struct* mm = mm_access(priv->task, PTRACE_MODE_READ);
    if (!mm || IS_ERR(mm))
        return mm;
    down_read(&mm->mmap_sem);

    priv->tail_vma = get_gate_vma(mm);
    // Resume after the mapping shown last, even if mappings changed.
    if (last_addr) {
        // While the mapping shown last still exists, find_vma returns it and its successor is the
        // one to show. With no successor, the lookup by position below takes over.
        vm_area_struct* vma = find_vma(mm, last_addr);
        if (vma && (vma = vma->next) != nullptr)
            return vma;
    }
    // Position 2 in a list of 5 mappings follows two links and returns the third mapping.
    if (static_cast<unsigned long>(l) < static_cast<unsigned long>(mm->vma_count)) {
        vm_area_struct* vma = mm->vma_list;
        while (l-- && vma)
            vma = vma->next;
        if (vma)
            return vma;
    }
    m->seq_version = priv->tail_vma ? 0 : VERSION_END;
    // What is returned from here is the tail mapping or null, and vma_stop releases nothing for
    // either, so the lock and the reference are given back now.
    up_read(&mm->mmap_sem);
    mmput(mm);
    return priv->tail_vma;
}

// Steps along the mapping list while the lock is held. After the last ordinary mapping it releases
// the lock and the mm, then hands out the tail mapping if there is one; after the tail it returns
// null.
void* m_next(seq_file* m, void* v, loff_t* pos)
{
    auto* priv = static_cast<maps_file_state*>(m->seq_private);
    auto* vma = static_cast<vm_area_struct*>(v);
    vm_area_struct* tail_vma = priv->tail_vma;
    (*pos)++;
    if (vma && vma != tail_vma && vma->next)
        return vma->next;
    vma_stop(priv, vma);
    return vma != tail_vma ? tail_vma : nullptr;
}

// Runs after m_start whatever that returned, so it has to tell error pointers and null from real
// mappings before looking at v.
void m_stop(seq_file* m, void* v)
{
    auto* priv = static_cast<maps_file_state*>(m->seq_private);
    if (!IS_ERR_OR_NULL(v))
        vma_stop(priv, static_cast<vm_area_struct*>(v));
    if (priv->task)
        put_task_struct(priv->task);
}

// Stores the pid and not the task, so an open file does not pin the process; m_start looks the
// task up again on each pass. On failure priv is freed here, and on success it belongs to the
// seq_file until maps_release.
int do_maps_open(inode* i, file* f, const seq_operations* ops)
{
    auto* priv = static_cast<maps_file_state*>(kzalloc(sizeof(maps_file_state), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    priv->pid = proc_pid(i);
    int ret = seq_open(f, ops);
    if (ret) {
        kfree(priv);
        return ret;
    }
    static_cast<seq_file*>(f->f_private)->seq_private = priv;
    return 0;
}

int maps_release(inode* i, file* f)
{
    auto* m = static_cast<seq_file*>(f->f_private);
    kfree(m->seq_private);
    m->seq_private = nullptr;
    return seq_release(i, f);
}

bool is_guard_excluded_start(vm_area_struct* vma)
{
    // The guard page below a grows-down stack is not shown, unless the
    // mapping below is a grows-down mapping ending right there.
    if (!(vma->vm_flags & VMA_GROWS_DOWN))
        return false;
    vm_area_struct* prev = vma->prev;
    return !(prev && prev->end == vma->start && (prev->vm_flags & VMA_GROWS_DOWN));
}

void pad_len_spaces(seq_file* m, int len)
{
    // Pads the name to a fixed column. With 8-byte pointers the column is 25 + 48 = 73, so a line
    // of 50 characters gets 23 spaces; a longer line still gets one as a separator.
    len = 25 + sizeof(void*) * 6 - len;
    if (len < 1)
        len = 1;
    seq_printf(m, "%*c", len, ' ');
}

// Prints the line for one mapping, which smaps also uses as its heading. is_pid chooses between
// the process view and the thread view, and this matters just for how stacks are labelled.
void show_map_vma(seq_file* m, vm_area_struct* vma, int is_pid)
{
    mm_struct* mm = vma->mm;
    file* f = vma->vm_file;
    auto* priv = static_cast<maps_file_state*>(m->seq_private);
    task_struct* task = priv->task;
    unsigned long flags = vma->vm_flags;
    unsigned long ino = 0;
    unsigned long long pgoff = 0;
    dev_t dev = 0;
    int len;

    if (f) {
        inode* i = file_inode(f);
        dev = i->i_sb->s_dev;
        ino = i->i_ino;
        // The offset is kept in pages and printed in bytes. Widening before the shift keeps the
        // high bits where long has 32 bits.
        pgoff = static_cast<unsigned long long>(vma->pgoff) << PAGE_SHIFT;
    }
    unsigned long start = vma->start;
    // With 4096-byte pages, a stack mapped from 0x7000 to 0x9000 is printed as starting at 0x8000.
    if (is_guard_excluded_start(vma))
        start += PAGE_SIZE;
    unsigned long end = vma->end;

    // The closing %n prints nothing; it stores the number of characters written so far in len,
    // which pad_len_spaces needs.
    seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu %n", start, end, flags & VMA_READ ? 'r' : '-',
               flags & VMA_WRITE ? 'w' : '-', flags & VMA_EXEC ? 'x' : '-', flags & VMA_MAY_SHARE ? 's' : 'p',
               pgoff, MAJOR(dev), MINOR(dev), ino, &len);

    if (f) {
        pad_len_spaces(m, len);
        seq_path(m, &f->f_path, "\n");
        seq_putc(m, '\n');
        return;
    }
    const char* name = arch_vma_name(vma);
    if (!name) {
        if (!mm) {
            name = "[vdso]";
        } else if (vma->start <= mm->heap_end && vma->end >= mm->heap_start) {
            // This is an overlap test, not containment. With a heap from 0x5000 to 0x9000, a
            // mapping from 0x8000 to 0xa000 is labelled too.
            name = "[heap]";
        } else {
            pid_t tid = vm_is_stack(task, vma, is_pid);
            if (tid != 0) {
                // The main stack, or in a thread's own view its stack.
                if (!is_pid || (vma->start <= mm->stack_start && vma->end >= mm->stack_start)) {
                    name = "[stack]";
                } else {
                    // In the process view a stack other than the main one carries the id of its
                    // thread.
                    pad_len_spaces(m, len);
                    seq_printf(m, "[stack:%d]", tid);
                }
            }
        }
    }
    if (name) {
        pad_len_spaces(m, len);
        seq_puts(m, name);
    }
    seq_putc(m, '\n');
}

// The next read resumes after this mapping when its line fit.
void remember_shown(seq_file* m, vm_area_struct* vma)
{
    auto* priv = static_cast<maps_file_state*>(m->seq_private);
    // A full buffer means seq_file discards this record and asks for it again with more room.
    // Moving seq_version forward in that case would make the next m_start skip the mapping.
    if (m->seq_count < m->seq_size)
        m->seq_version = vma != priv->tail_vma ? vma->start : 0;
}

int show_map(seq_file* m, void* v, int is_pid)
{
    auto* vma = static_cast<vm_area_struct*>(v);
    show_map_vma(m, vma, is_pid);
    remember_shown(m, vma);
    return 0;
}

int show_pid_map(seq_file* m, void* v) { return show_map(m, v, 1); }
int show_tid_map(seq_file* m, void* v) { return show_map(m, v, 0); }

// Totals for one mapping, filled by smaps_pte_entry one page at a time. The counters are in bytes,
// except pss, which carries PSS_SHIFT extra fraction bits.
struct mem_size_stats {
    vm_area_struct* vma;
    unsigned long resident;
    unsigned long shared_clean;
    unsigned long shared_dirty;
    unsigned long private_clean;
    unsigned long private_dirty;
    unsigned long referenced;
    unsigned long anonymous;
    unsigned long anonymous_thp;
    unsigned long swap;
    unsigned long nonlinear;
    u64 pss;
};

// Fraction bits that keep division by the map count from losing much. A 4096-byte page mapped
// three times adds 16777216 / 3 = 5592405, and three such pages sum to 4095 whole bytes, where
// plain integer division would give 3 * 1365 = 4095 with no fraction left to carry into larger
// sums.
constexpr int PSS_SHIFT = 12;

// Called by walk_page_range for one page table entry; adds that page to the totals behind
// walk->priv. Returning 0 lets the walk go on.
int smaps_pte_entry(pte_t* ptep, unsigned long addr, unsigned long, mm_walk* walk)
{
    auto* mss = static_cast<mem_size_stats*>(walk->priv);
    vm_area_struct* vma = mss->vma;
    pgoff_t pgoff = linear_page_index(vma, addr);

    // The lock keeps the entry and the page it maps from changing between the checks below.
    spin_lock(&walk->mm->table_lock);
    pte_t ptent = *ptep;
    page* pg = nullptr;
    if (pte_present(ptent)) {
        pg = vm_normal_page(vma, addr, ptent);
    } else if (pte_none(ptent)) {
    } else if (pte_file(ptent)) {
        // A file entry records which file page belongs here. It counts as nonlinear when that
        // differs from the page the address would normally map.
        if (pte_to_pgoff(ptent) != pgoff)
            mss->nonlinear += PAGE_SIZE;
    } else {
        // Whatever is neither present, empty nor a file entry is counted as swap.
        mss->swap += PAGE_SIZE;
    }
    if (pg) {
        if (PageAnon(pg))
            mss->anonymous += PAGE_SIZE;
        if (pg->index != pgoff)
            mss->nonlinear += PAGE_SIZE;
        mss->resident += PAGE_SIZE;
        if (pte_young(ptent) || PageReferenced(pg))
            mss->referenced += PAGE_SIZE;
        // Shared and private follow the number of mappings, not the mapping's flags, so a page of
        // a shared mapping that just one process has mapped counts as private.
        int mapcount = page_mapcount(pg);
        bool dirty = pte_dirty(ptent) || PageDirty(pg);
        if (mapcount >= 2) {
            if (dirty)
                mss->shared_dirty += PAGE_SIZE;
            else
                mss->shared_clean += PAGE_SIZE;
            mss->pss += (static_cast<u64>(PAGE_SIZE) << PSS_SHIFT) / mapcount;
        } else {
            if (dirty)
                mss->private_dirty += PAGE_SIZE;
            else
                mss->private_clean += PAGE_SIZE;
            mss->pss += static_cast<u64>(PAGE_SIZE) << PSS_SHIFT;
        }
    }
    spin_unlock(&walk->mm->table_lock);
    // Yielding may sleep, so it has to come after the spinlock is released.
    cond_resched();
    return 0;
}

void show_smap_vma_flags(seq_file* m, vm_area_struct* vma)
{
    // The row number is the bit number in vm_flags, so rows must not be moved or left out.
    static constexpr char mnemonics[32][2] = {
        {'r', 'd'}, {'w', 'r'}, {'e', 'x'}, {'s', 'h'}, {'m', 'r'}, {'m', 'w'}, {'m', 'e'}, {'m', 's'},
        {'g', 'd'}, {'?', '?'}, {'p', 'f'}, {'d', 'w'}, {'?', '?'}, {'l', 'o'}, {'i', 'o'}, {'s', 'r'},
        {'r', 'r'}, {'d', 'c'}, {'d', 'e'}, {'?', '?'}, {'a', 'c'}, {'n', 'r'}, {'h', 't'}, {'n', 'l'},
        {'a', 'r'}, {'?', '?'}, {'d', 'd'}, {'?', '?'}, {'m', 'm'}, {'h', 'g'}, {'n', 'h'}, {'m', 'g'},
    };
    seq_puts(m, "VmFlags: ");
    for (int i = 0; i < 32; i++)
        if (vma->vm_flags & (1UL << i))
            seq_printf(m, "%c%c ", mnemonics[i][0], mnemonics[i][1]);
    seq_putc(m, '\n');
}

// Walks the page tables first and prints afterwards, so the totals are complete when the heading
// and the counters are written.
int show_smap(seq_file* m, void* v, int is_pid)
{
    auto* vma = static_cast<vm_area_struct*>(v);
    mem_size_stats mss = {};
    mss.vma = vma;
    mm_walk smaps_walk = {};
    smaps_walk.pte_entry = smaps_pte_entry;
    smaps_walk.mm = vma->mm;
    smaps_walk.priv = &mss;
    // A mapping without an mm has no page tables to walk here, and its counters stay zero.
    if (vma->mm)
        walk_page_range(vma->start, vma->end, &smaps_walk);

    show_map_vma(m, vma, is_pid);
    // Shifting by 10 turns bytes into kB, and pss needs PSS_SHIFT more to shed its fraction:
    // 5592405 >> 22 prints as 1. Locked repeats the Pss figure for locked mappings and is 0 for
    // others.
    seq_printf(m,
               "Size:           %8lu kB\n"
               "Rss:            %8lu kB\n"
               "Pss:            %8lu kB\n"
               "Shared_Clean:   %8lu kB\n"
               "Shared_Dirty:   %8lu kB\n"
               "Private_Clean:  %8lu kB\n"
               "Private_Dirty:  %8lu kB\n"
               "Referenced:     %8lu kB\n"
               "Anonymous:      %8lu kB\n"
               "AnonHugePages:  %8lu kB\n"
               "Swap:           %8lu kB\n"
               "KernelPageSize: %8lu kB\n"
               "MMUPageSize:    %8lu kB\n"
               "Locked:         %8lu kB\n",
               (vma->end - vma->start) >> 10, mss.resident >> 10,
               static_cast<unsigned long>(mss.pss >> (10 + PSS_SHIFT)), mss.shared_clean >> 10,
               mss.shared_dirty >> 10, mss.private_clean >> 10, mss.private_dirty >> 10, mss.referenced >> 10,
               mss.anonymous >> 10, mss.anonymous_thp >> 10, mss.swap >> 10, PAGE_SIZE >> 10, PAGE_SIZE >> 10,
               (vma->vm_flags & VMA_LOCKED) ? static_cast<unsigned long>(mss.pss >> (10 + PSS_SHIFT)) : 0UL);
    if (vma->vm_flags & VMA_NONLINEAR)
        seq_printf(m, "Nonlinear:      %8lu kB\n", mss.nonlinear >> 10);
    show_smap_vma_flags(m, vma);
    remember_shown(m, vma);
    return 0;
}

int show_pid_smap(seq_file* m, void* v) { return show_smap(m, v, 1); }
int show_tid_smap(seq_file* m, void* v) { return show_smap(m, v, 0); }

// The initialisers are positional, with stop ahead of next; swapping those two would break the
// iteration.
constinit const seq_operations proc_pid_maps_op = {m_start, m_stop, m_next, show_pid_map};
constinit const seq_operations proc_tid_maps_op = {m_start, m_stop, m_next, show_tid_map};
constinit const seq_operations proc_pid_smaps_op = {m_start, m_stop, m_next, show_pid_smap};
constinit const seq_operations proc_tid_smaps_op = {m_start, m_stop, m_next, show_tid_smap};

int pid_maps_open(inode* i, file* f) { return do_maps_open(i, f, &proc_pid_maps_op); }
int tid_maps_open(inode* i, file* f) { return do_maps_open(i, f, &proc_tid_maps_op); }
int pid_smaps_open(inode* i, file* f) { return do_maps_open(i, f, &proc_pid_smaps_op); }
int tid_smaps_open(inode* i, file* f) { return do_maps_open(i, f, &proc_tid_smaps_op); }

// clear_refs.
constexpr int CLEAR_REFS_ALL = 1, CLEAR_REFS_ANON = 2, CLEAR_REFS_MAPPED = 3;

// Clears both the accessed bit in the entry and the referenced flag of the page, because smaps
// counts a page as referenced when either is set.
int clear_refs_pte_entry(pte_t* ptep, unsigned long addr, unsigned long, mm_walk* walk)
{
    auto* vma = static_cast<vm_area_struct*>(walk->priv);
    spin_lock(&walk->mm->table_lock);
    pte_t ptent = *ptep;
    if (pte_present(ptent)) {
        page* pg = vm_normal_page(vma, addr, ptent);
        if (pg) {
            set_pte_at(walk->mm, addr, ptep, pte_mkold(ptent));
            ClearPageReferenced(pg);
        }
    }
    spin_unlock(&walk->mm->table_lock);
    cond_resched();
    return 0;
}

// Reads a decimal number from 1 to 3 that selects which mappings to reset, and applies it to the
// process the file belongs to. A task without an mm has nothing to clear, and the write still
// succeeds.
ssize_t clear_refs_write(file* f, const char* buf, size_t count, loff_t*)
{
    char buffer[13];
    memset(buffer, 0, sizeof(buffer));
    // Leaves at least one zero byte at the end, so strim and kstrtoint see a terminated string.
    // Longer input is cut to 12 bytes, and the return value reports that shortened count.
    if (count > sizeof(buffer) - 1)
        count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count))
        return -EFAULT;
    char* s = strim(buffer);
    int type;
    int rv = kstrtoint(s, 10, &type);
    if (rv < 0)
        return rv;
    if (type < CLEAR_REFS_ALL || type > CLEAR_REFS_MAPPED)
        return -EINVAL;
    task_struct* task = get_proc_task(file_inode(f));
    if (!task)
        return -ESRCH;
    mm_struct* mm = get_task_mm(task);
    if (mm) {
        mm_walk walk = {};
        walk.pte_entry = clear_refs_pte_entry;
        walk.mm = mm;
        down_read(&mm->mmap_sem);
        for (vm_area_struct* vma = mm->vma_list; vma; vma = vma->next) {
            // The callback needs the mapping to resolve pages, so priv has to change with the
            // loop.
            walk.priv = vma;
            if (type == CLEAR_REFS_ANON && vma->vm_file)
                continue;
            if (type == CLEAR_REFS_MAPPED && !vma->vm_file)
                continue;
            walk_page_range(vma->start, vma->end, &walk);
        }
        // Processors may still cache entries with the accessed bit set and would then not set it
        // again in memory. Flushing once after the loop makes later accesses show up.
        flush_tlb_mm(mm);
        up_read(&mm->mmap_sem);
        mmput(mm);
    }
    put_task_struct(task);
    return count;
}

// pagemap.
constexpr int PM_ENTRY_BYTES = sizeof(u64);
// At 8 bytes per entry the buffer takes 8192 bytes and, with 4096-byte pages, describes 4 MB of
// address space.
constexpr int PM_BUFFER_ENTRIES = 1024;
constexpr u64 PM_PRESENT = 1ULL << 63;
constexpr u64 PM_SWAP = 1ULL << 62;
constexpr u64 PM_FILE = 1ULL << 61;
// The page shift sits above the 55 bits that hold the frame number or swap entry.
constexpr u64 PM_PSHIFT = static_cast<u64>(PAGE_SHIFT) << 55;
constexpr u64 PM_PFRAME_MASK = (1ULL << 55) - 1;
// Even an entry for an unmapped page carries the page shift, so it is not zero.
constexpr u64 PM_NOT_PRESENT = PM_PSHIFT;
constexpr int PM_END_OF_BUFFER = 1;

// State of one pagemap_read. pos is the next free slot, len the capacity, and vma remembers the
// last mapping found so that neighbouring pages need no new lookup.
struct pagemapread {
    int pos, len;
    u64* buffer;
    vm_area_struct* vma;
};

// Stores first and reports a full buffer afterwards. The nonzero result that stops the walk
// therefore comes with the last entry already saved, and nothing is lost.
int add_to_pagemap(u64 pme, pagemapread* pm)
{
    pm->buffer[pm->pos++] = pme;
    return pm->pos >= pm->len ? PM_END_OF_BUFFER : 0;
}

// A hole still needs one entry per page: a reader finds a page by its offset in the file, and
// skipped entries would shift those that follow.
int pagemap_pte_hole(unsigned long start, unsigned long end, mm_walk* walk)
{
    auto* pm = static_cast<pagemapread*>(walk->priv);
    int err = 0;
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        err = add_to_pagemap(PM_NOT_PRESENT, pm);
        if (err)
            break;
    }
    return err;
}

u64 pte_to_pagemap_entry(vm_area_struct* vma, unsigned long addr, pte_t pte)
{
    if (pte_present(pte)) {
        u64 pme = (pte_pfn(pte) & PM_PFRAME_MASK) | PM_PSHIFT | PM_PRESENT;
        page* pg = vm_normal_page(vma, addr, pte);
        // Without a normal page behind the entry the file bit stays clear, though the page is
        // still reported as present.
        if (pg && !PageAnon(pg))
            pme |= PM_FILE;
        return pme;
    }
    if (!pte_none(pte) && !pte_file(pte)) {
        swp_entry_t entry = pte_to_swp_entry(pte);
        return (entry.val & PM_PFRAME_MASK) | PM_PSHIFT | PM_SWAP;
    }
    return PM_NOT_PRESENT;
}

int pagemap_pte_entry(pte_t* ptep, unsigned long addr, unsigned long, mm_walk* walk)
{
    auto* pm = static_cast<pagemapread*>(walk->priv);
    vm_area_struct* vma = pm->vma;
    if (!vma || addr >= vma->end)
        vma = pm->vma = find_vma(walk->mm, addr);
    u64 pme = PM_NOT_PRESENT;
    // find_vma may return a mapping that begins above addr. The address then lies in a gap and is
    // reported as not present.
    if (vma && vma->start <= addr)
        pme = pte_to_pagemap_entry(vma, addr, *ptep);
    return add_to_pagemap(pme, pm);
}

// Treats the file as an array of 8-byte entries indexed by virtual page number. It fills the
// buffer in passes, copies out what each pass gathered, and returns the number of bytes delivered.
ssize_t pagemap_read(file* f, char* buf, size_t count, loff_t* ppos)
{
    task_struct* task = get_proc_task(file_inode(f));
    if (!task)
        return -ESRCH;
    ssize_t ret = -EINVAL;
    // Offset and length must both be multiples of 8, since partial entries are not supported.
    if ((*ppos % PM_ENTRY_BYTES) || (count % PM_ENTRY_BYTES))
        goto out_task;
    ret = 0;
    if (!count)
        goto out_task;
    {
        pagemapread pm = {0, PM_BUFFER_ENTRIES, nullptr, nullptr};
        pm.buffer = static_cast<u64*>(kmalloc(pm.len * PM_ENTRY_BYTES, GFP_TEMPORARY));
        ret = -ENOMEM;
        if (!pm.buffer)
            goto out_task;
        mm_struct* mm = mm_access(task, PTRACE_MODE_READ);
        // No mm gives 0, which a reader sees as end of file. For a valid mm the value means
        // nothing and is replaced before the loop.
        ret = mm ? PTR_ERR(mm) : 0;
        if (!mm || IS_ERR(mm)) {
            kfree(pm.buffer);
            goto out_task;
        }

        mm_walk walk = {};
        walk.pte_entry = pagemap_pte_entry;
        walk.pte_hole = pagemap_pte_hole;
        walk.mm = mm;
        walk.priv = &pm;

        unsigned long src = *ppos;
        unsigned long svpfn = src / PM_ENTRY_BYTES;
        // Offset 32768 is entry 4096, which with 4096-byte pages describes address 0x1000000.
        unsigned long start_vaddr = svpfn << PAGE_SHIFT;
        unsigned long end_vaddr = TASK_SIZE;
        // Past the end of user space nothing is mapped.
        if (svpfn > TASK_SIZE >> PAGE_SHIFT)
            start_vaddr = end_vaddr;

        ret = 0;
        while (count && start_vaddr < end_vaddr) {
            pm.pos = 0;
            // The lock is dropped between passes and mappings may vanish meanwhile, so the
            // remembered pointer must not outlive a pass.
            pm.vma = nullptr;
            unsigned long end = (start_vaddr + PGDIR_SIZE) & PGDIR_MASK;
            // The first test catches the addition wrapping around at the top of the address space.
            if (end < start_vaddr || end > end_vaddr)
                end = end_vaddr;
            down_read(&mm->mmap_sem);
            ret = walk_page_range(start_vaddr, end, &walk);
            // copy_to_user below may fault and need mmap_sem itself, so the lock is released
            // first.
            up_read(&mm->mmap_sem);
            start_vaddr = end;

            // The walk may gather more entries than were asked for, so the copy is limited to what
            // remains of count.
            size_t len = min(count, static_cast<size_t>(PM_ENTRY_BYTES) * pm.pos);
            if (copy_to_user(buf, pm.buffer, len)) {
                ret = -EFAULT;
                break;
            }
            buf += len;
            count -= len;
            *ppos += len;
            // A full buffer ends a pass normally and is not an error.
            ret = ret == 0 || ret == PM_END_OF_BUFFER ? 0 : ret;
            if (ret)
                break;
            // A pass that filled the buffer early resumes where it stopped.
            if (pm.pos == pm.len)
                start_vaddr = (*ppos / PM_ENTRY_BYTES) << PAGE_SHIFT;
        }
        if (!ret)
            ret = *ppos - src;
        mmput(mm);
        kfree(pm.buffer);
    }
out_task:
    put_task_struct(task);
    return ret;
}

// Accepts an absolute position or a relative move. Seeking from the end is refused with -EINVAL.
loff_t pagemap_lseek(file* f, loff_t offset, int whence)
{
    switch (whence) {
    case 0:
        f->f_pos = offset;
        return f->f_pos;
    case 1:
        f->f_pos += offset;
        return f->f_pos;
    default:
        return -EINVAL;
    }
}

}  // namespace

extern "C" {

constinit const file_operations proc_pid_maps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pid_maps_open,
    .release = maps_release,
};

// Differs from the process version in the show function, which passes is_pid as 0.
constinit const file_operations proc_tid_maps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tid_maps_open,
    .release = maps_release,
};

constinit const file_operations proc_pid_smaps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pid_smaps_open,
    .release = maps_release,
};

constinit const file_operations proc_tid_smaps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tid_smaps_open,
    .release = maps_release,
};

constinit const file_operations proc_clear_refs_operations = {
    .llseek = noop_llseek,
    .write = clear_refs_write,
};

constinit const file_operations proc_pagemap_operations = {
    .llseek = pagemap_lseek,
    .read = pagemap_read,
};

}  // extern "C"
