// /proc/meminfo: the memory summary in kB.
#include "internal.h"

#include <drelm/init.h>
#include <drelm/mm.h>
#include <drelm/mmzone.h>
#include <drelm/percpu_counter.h>
#include <drelm/seq_file.h>
#include <drelm/swap.h>
#include <drelm/sysinfo.h>
#include <drelm/vmalloc.h>
#include <drelm/vmstat.h>

extern rwlock_t vmlist_lock;

// The vmalloc area of this platform.
static constexpr unsigned long VMALLOC_AREA_START = 0xE0000000UL;
static constexpr unsigned long VMALLOC_AREA_END = 0xFFFCD000UL;

struct vmalloc_info {
    unsigned long used;
    unsigned long largest_chunk;
};

static void get_vmalloc_info(vmalloc_info* vmi)
{
    unsigned long prev_end = VMALLOC_AREA_START;

    vmi->used = 0;
    if (!vmlist) {
        vmi->largest_chunk = VMALLOC_AREA_END - VMALLOC_AREA_START;
        return;
    }
    vmi->largest_chunk = 0;

    read_lock_guard g(&vmlist_lock);
    for (vm_area* vma = vmlist; vma; vma = vma->next_area) {
        unsigned long addr = (unsigned long)vma->addr;
        if (addr < VMALLOC_AREA_START)
            continue;
        if (addr >= VMALLOC_AREA_END)
            break;
        vmi->used += vma->size;
        unsigned long free_area_size = addr - prev_end;
        if (vmi->largest_chunk < free_area_size)
            vmi->largest_chunk = free_area_size;
        prev_end = vma->size + addr;
    }
    if (VMALLOC_AREA_END - prev_end > vmi->largest_chunk)
        vmi->largest_chunk = VMALLOC_AREA_END - prev_end;
}

static unsigned long state(zone_stat_item item)
{
    long x = (long)global_page_state(item);
    return x < 0 ? 0 : x;
}

static int meminfo_proc_show(seq_file* m, void*)
{
    struct sysinfo i = {};
    vmalloc_info vmi;

#define K(x) ((x) << (PAGE_SHIFT - 10))
    si_meminfo(&i);
    si_swapinfo(&i);
    long committed = percpu_counter_read_positive(&vm_committed_as);

    long cached = state(NR_FILE_PAGES) - total_swapcache_pages() - i.bufferram;
    if (cached < 0)
        cached = 0;

    get_vmalloc_info(&vmi);

    unsigned long pages[NR_LRU_LISTS];
    for (int lru = 0; lru < NR_LRU_LISTS; lru++)
        pages[lru] = state(static_cast<zone_stat_item>(NR_LRU_BASE + lru));

    unsigned long allowed =
        ((totalram_pages) * sysctl_overcommit_ratio / 100) + total_swap_pages;

    seq_printf(m,
               "MemTotal:       %8lu kB\n"
               "MemFree:        %8lu kB\n"
               "Buffers:        %8lu kB\n"
               "Cached:         %8lu kB\n"
               "SwapCached:     %8lu kB\n"
               "Active:         %8lu kB\n"
               "Inactive:       %8lu kB\n"
               "Active(anon):   %8lu kB\n"
               "Inactive(anon): %8lu kB\n"
               "Active(file):   %8lu kB\n"
               "Inactive(file): %8lu kB\n"
               "Unevictable:    %8lu kB\n"
               "Mlocked:        %8lu kB\n"
               "SwapTotal:      %8lu kB\n"
               "SwapFree:       %8lu kB\n"
               "Dirty:          %8lu kB\n"
               "Writeback:      %8lu kB\n"
               "AnonPages:      %8lu kB\n"
               "Mapped:         %8lu kB\n"
               "Shmem:          %8lu kB\n"
               "Slab:           %8lu kB\n"
               "SReclaimable:   %8lu kB\n"
               "SUnreclaim:     %8lu kB\n"
               "KernelStack:    %8lu kB\n"
               "PageTables:     %8lu kB\n"
               "NFS_Unstable:   %8lu kB\n"
               "Bounce:         %8lu kB\n"
               "WritebackTmp:   %8lu kB\n"
               "CommitLimit:    %8lu kB\n"
               "Committed_AS:   %8lu kB\n"
               "VmallocTotal:   %8lu kB\n"
               "VmallocUsed:    %8lu kB\n"
               "VmallocChunk:   %8lu kB\n",
               K(i.totalram), K(i.freeram), K(i.bufferram), K((unsigned long)cached),
               K(total_swapcache_pages()), K(pages[LRU_ACTIVE_ANON] + pages[LRU_ACTIVE_FILE]),
               K(pages[LRU_INACTIVE_ANON] + pages[LRU_INACTIVE_FILE]), K(pages[LRU_ACTIVE_ANON]),
               K(pages[LRU_INACTIVE_ANON]), K(pages[LRU_ACTIVE_FILE]),
               K(pages[LRU_INACTIVE_FILE]), K(pages[LRU_UNEVICTABLE]), K(state(NR_MLOCK)),
               K(i.totalswap), K(i.freeswap), K(state(NR_DIRTY)), K(state(NR_WRITEBACK)),
               K(state(NR_ANON_PAGES)), K(state(NR_MAPPED)), K(state(NR_SHMEM)),
               K(state(NR_SLAB_RECLAIMABLE) + state(NR_SLAB_UNRECLAIMABLE)),
               K(state(NR_SLAB_RECLAIMABLE)), K(state(NR_SLAB_UNRECLAIMABLE)),
               state(NR_KERNEL_STACK) * 8, K(state(NR_PAGE_TABLE_PAGES)), K(state(NR_UNSTABLE)),
               K(state(NR_BOUNCE)), K(state(NR_WRITEBACK_TEMP)), K(allowed),
               K((unsigned long)committed), (VMALLOC_AREA_END - VMALLOC_AREA_START) >> 10,
               vmi.used >> 10, vmi.largest_chunk >> 10);
#undef K
    return 0;
}

static int meminfo_proc_open(inode*, file* f) { return single_open(f, meminfo_proc_show, nullptr); }

static const file_operations meminfo_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = meminfo_proc_open,
    .release = single_release,
};

static int __init proc_meminfo_init(void)
{
    proc_create("meminfo", 0, nullptr, &meminfo_proc_fops);
    return 0;
}
device_initcall(proc_meminfo_init);
