// /proc/kpagecount and /proc/kpageflags: one 64-bit word per physical frame,
// the frame's map count and a set of its page's properties, for tools that
// follow a process's pagemap down to the pages it uses.
#include "internal.h"

#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel_page_flags.h>
#include <drelm/mm.h>
#include <drelm/page-flags.h>
#include <drelm/proc_fs.h>
#include <drelm/stat.h>
#include <asm/uaccess.h>

namespace {

constexpr size_t KPMSIZE = sizeof(u64);

// A page bit carried over into the exported word.
struct flag_copy {
    u8 kpf;
    u8 pg;
};
constexpr flag_copy copied_flags[] = {
    {KPF_LOCKED, PG_locked},         {KPF_ERROR, PG_error},
    {KPF_REFERENCED, PG_referenced}, {KPF_UPTODATE, PG_uptodate},
    {KPF_DIRTY, PG_dirty},           {KPF_LRU, PG_lru},
    {KPF_ACTIVE, PG_active},         {KPF_SLAB, PG_slab},
    {KPF_WRITEBACK, PG_writeback},   {KPF_RECLAIM, PG_reclaim},
    {KPF_SWAPCACHE, PG_swapcache},   {KPF_SWAPBACKED, PG_swapbacked},
    {KPF_UNEVICTABLE, PG_unevictable}, {KPF_RESERVED, PG_reserved},
    {KPF_MLOCKED, PG_mlocked},       {KPF_MAPPEDTODISK, PG_mappedtodisk},
    {KPF_PRIVATE, PG_private},       {KPF_PRIVATE_2, PG_private_2},
    {KPF_OWNER_PRIVATE, PG_owner_priv_1}, {KPF_ARCH, PG_arch_1},
};

// The page record of a frame, or none for a frame in a hole.
page* frame_page(unsigned long pfn) { return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr; }

u64 kpagecount_of(unsigned long pfn)
{
    page* p = frame_page(pfn);
    if (!p || (p->flags & (1ul << PG_slab)))
        return 0;
    return (u64)(s64)page_mapcount(p);
}

u64 kpageflags_of(unsigned long pfn) { return stable_page_flags(frame_page(pfn)); }

// The common read of both files: whole words only, one per frame from the
// position on, up to the highest frame.
ssize_t read_frames(char* buf, size_t count, loff_t* ppos, u64 (*entry)(unsigned long))
{
    // The whole 64-bit position: cut to 32 bits, a read at 4 GiB + 8 would
    // come back with frame 1's word.
    u64 src = (u64)*ppos;
    u64 end = (u64)max_pfn * KPMSIZE;
    if (*ppos < 0 || src & (KPMSIZE - 1) || count & (KPMSIZE - 1))
        return -EINVAL;
    if (src >= end)
        return 0;
    count = (size_t)min_t(u64, count, end - src);

    unsigned long pfn = (unsigned long)(src / KPMSIZE);
    ssize_t ret = 0;
    char* out = buf;
    while (count > 0) {
        u64 word = entry(pfn);
        if (copy_to_user(out, &word, KPMSIZE)) {
            ret = -EFAULT;
            break;
        }
        pfn++;
        out += KPMSIZE;
        count -= KPMSIZE;
    }
    *ppos += out - buf;
    if (!ret)
        ret = out - buf;
    return ret;
}

ssize_t kpagecount_read(file*, char* buf, size_t count, loff_t* ppos)
{
    return read_frames(buf, count, ppos, kpagecount_of);
}

ssize_t kpageflags_read(file*, char* buf, size_t count, loff_t* ppos)
{
    return read_frames(buf, count, ppos, kpageflags_of);
}

const file_operations proc_kpagecount_operations = {
    .llseek = mem_lseek,
    .read = kpagecount_read,
};

const file_operations proc_kpageflags_operations = {
    .llseek = mem_lseek,
    .read = kpageflags_read,
};

int __init proc_page_init(void)
{
    proc_create("kpagecount", S_IRUSR, nullptr, &proc_kpagecount_operations);
    proc_create("kpageflags", S_IRUSR, nullptr, &proc_kpageflags_operations);
    return 0;
}
device_initcall(proc_page_init);

}  // namespace

extern "C" u64 stable_page_flags(const page* p)
{
    if (!p)
        return 1ull << KPF_NOPAGE;

    u64 u = 0;
    unsigned long k = p->flags;
    int mapcount = atomic_read(&p->_mapcount);
    if (mapcount == PAGE_BUDDY_MAPCOUNT_VALUE)
        u |= 1ull << KPF_BUDDY;
    if (mapcount >= 0 && !(k & (1ul << PG_slab)))
        u |= 1ull << KPF_MMAP;
    if ((unsigned long)p->mapping & 1)
        u |= 1ull << KPF_ANON;
    if (k & (1ul << PG_compound))
        u |= 1ull << ((k & (1ul << PG_reclaim)) ? KPF_COMPOUND_TAIL : KPF_COMPOUND_HEAD);
    for (const flag_copy& c : copied_flags)
        if (k & (1ul << c.pg))
            u |= 1ull << c.kpf;
    return u;
}
