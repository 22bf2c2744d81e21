// Turning a block device or a regular file into a swap area and back
// (swapon, swapoff): the on-disk header is checked, the slot count map and
// the slot-to-block extents are built and the area joins the priority list;
// switching an area off pulls every page swapped to it back into memory
// first.  /proc/swaps lists the areas and can be polled for changes.
#include <drelm/swap.h>
#include <drelm/swapops.h>
#include <drelm/mm.h>
#include <drelm/fs.h>
#include <drelm/namei.h>
#include <drelm/pagemap.h>
#include <drelm/blkdev.h>
#include <drelm/capability.h>
#include <drelm/security.h>
#include <drelm/shmem_fs.h>
#include <drelm/rmap.h>
#include <drelm/seq_file.h>
#include <drelm/proc_fs.h>
#include <drelm/poll.h>
#include <drelm/fcntl.h>
#include <drelm/stat.h>
#include <drelm/kdev_t.h>
#include <drelm/random.h>
#include <drelm/vmalloc.h>
#include <drelm/slab.h>
#include <drelm/mutex.h>
#include <drelm/wait.h>
#include <drelm/sched.h>
#include <drelm/init.h>
#include <drelm/err.h>
#include <drelm/string.h>
#include <drelm/kernel.h>
#include <drelm/byteorder.h>
#include <drelm/writeback.h>

namespace {

// The header page of a swap area, as the mkswap tools write it.
struct swap_header {
    // These bytes are not read here; they only put version at byte 1024.
    char bootbits[1024];
    u32 version;
    u32 last_page;
    u32 nr_badpages;
    unsigned char sws_uuid[16];
    unsigned char sws_volume[16];
    // 117 words of 4 bytes bring badpages to offset 1536: 1024 + 12 + 32 + 468.
    u32 padding[117];
    // Declared with one element but indexed up to MAX_SWAP_BADPAGES - 1, as the list runs on
    // through the rest of the header page.
    u32 badpages[1];
};
static_assert(offsetof(swap_header, version) == 1024 && offsetof(swap_header, last_page) == 1028 &&
              offsetof(swap_header, nr_badpages) == 1032 && offsetof(swap_header, badpages) == 1536);
constexpr unsigned int SWAP_SIGNATURE_OFFSET = PAGE_SIZE - 10;
// The bad-page list ends where the signature begins.
constexpr unsigned int MAX_SWAP_BADPAGES = (SWAP_SIGNATURE_OFFSET - 1536) / sizeof(u32);
// With 4096-byte pages, (4086 - 1536) / 4 rounds down to 637. Another page size stops the build
// here.
static_assert(MAX_SWAP_BADPAGES == 637);
// The page-table encoding of swap entries holds 19 bits of slot number.
constexpr unsigned long MAX_SWAP_SLOTS = 0x80000;

// The low 15 bits carry the priority, but sys_swapon looks at them only when this bit is set:
// 0x8005 asks for priority 5, while a plain 5 is accepted and gets an automatic priority.
constexpr int SWAP_FLAG_PREFER = 0x8000;
constexpr int SWAP_FLAG_PRIO_MASK = 0x7fff;
constexpr int SWAP_FLAG_DISCARD = 0x10000;
constexpr int SWAP_FLAGS_VALID = SWAP_FLAG_PRIO_MASK | SWAP_FLAG_PREFER | SWAP_FLAG_DISCARD;

// Held while an area is enabled, during the last stage of swapoff and for a whole /proc/swaps read
// pass. The lock order is swapon_mutex, then swap_lock, then the lock of a single area.
DEFINE_MUTEX(swapon_mutex);
// Counts changes to the set of areas. Each open /proc/swaps file keeps the value it last saw, so
// several changes between two polls show up as one event.
atomic_t proc_poll_event = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(proc_poll_wait);

void note_swaps_changed()
{
    // Raised before the wake-up, so that a woken poller already finds a different number in
    // swaps_poll.
    atomic_inc(&proc_poll_event);
    wake_up_interruptible(&proc_poll_wait);
}

// A free record (the first not in use, or a new one); reused records keep
// their number so that a concurrent /proc/swaps reader stays valid.
swap_info_struct* alloc_swap_info()
{
    // Allocated before swap_lock is taken, because GFP_KERNEL may sleep. When an old record can be
    // reused, the new one is simply freed again.
    swap_info_struct* p = static_cast<swap_info_struct*>(kzalloc(sizeof(*p), GFP_KERNEL));
    if (!p)
        return static_cast<swap_info_struct*>(ERR_PTR(-ENOMEM));

    int type;
    spin_lock(&swap_lock);
    for (type = 0; type < nr_swapfiles; type++) {
        if (!(swap_info[type]->flags & SWP_USED))
            break;
    }
    // Only a scan that found no unused record gets here with type equal to nr_swapfiles; a full
    // table fails with -EPERM.
    if (type >= MAX_SWAPFILES) {
        spin_unlock(&swap_lock);
        kfree(p);
        return static_cast<swap_info_struct*>(ERR_PTR(-EPERM));
    }
    if (type >= nr_swapfiles) {
        p->type = (signed char)type;
        spin_lock_init(&p->lock);
        swap_info[type] = p;
        // The record must be complete before the count lets readers see it.
        smp_wmb();
        nr_swapfiles++;
    } else {
        kfree(p);
        p = swap_info[type];
    }
    // add_swap_extent finds the last extent through list.prev, which on an empty list must lead
    // back to first_extent itself.
    INIT_LIST_HEAD(&p->first_extent.list);
    // Set under swap_lock, this reserves the record against a second caller. /proc/swaps still
    // passes over it until enable_swap_info gives it a slot map.
    p->flags = SWP_USED;
    p->next = -1;
    spin_unlock(&swap_lock);
    return p;
}

// Slots must arrive in ascending order from 0 without gaps. The result is the number of extents
// added (1, or 0 after a merge) or -ENOMEM, so callers can sum it into an extent count.
int add_swap_extent(swap_info_struct* sis, unsigned long start_slot, unsigned long nr_slots, sector_t first_block)
{
    // The first extent lives inside the record, so this case needs no allocation and overwrites
    // whatever an earlier use of the record left there.
    if (start_slot == 0) {
        sis->cur_extent = &sis->first_extent;
        sis->first_extent.start_slot = 0;
        sis->first_extent.nr_slots = nr_slots;
        sis->first_extent.first_block = first_block;
        return 1;
    }

    list_head* lh = sis->first_extent.list.prev;
    swap_extent* se = list_entry(lh, swap_extent, list);
    BUG_ON(se->start_slot + se->nr_slots != start_slot);
    // A run that continues on the device grows the last extent. If that extent covers slots 0-2 at
    // blocks 100-102, slot 3 at block 103 merges into it, while slot 3 at block 200 needs a new
    // extent.
    if (se->first_block + se->nr_slots == first_block) {
        se->nr_slots += nr_slots;
        return 0;
    }

    swap_extent* new_se = static_cast<swap_extent*>(kmalloc(sizeof(*new_se), GFP_KERNEL));
    if (!new_se)
        return -ENOMEM;
    new_se->start_slot = start_slot;
    new_se->nr_slots = nr_slots;
    new_se->first_block = first_block;
    list_add_tail(&new_se->list, &sis->first_extent.list);
    return 1;
}

void destroy_swap_extents(swap_info_struct* sis)
{
    // Only the separately allocated extents are freed; first_extent is part of the record and
    // stays.
    while (!list_empty(&sis->first_extent.list)) {
        swap_extent* se = list_entry(sis->first_extent.list.next, swap_extent, list);
        list_del(&se->list);
        kfree(se);
    }
    // SWP_FILE is set only after the file system's swap_activate returned 0, so swap_deactivate
    // runs just for those files. Clearing the flag keeps a second call from repeating it.
    if (sis->flags & SWP_FILE) {
        file* swap_file = sis->swap_file;
        sis->flags &= ~SWP_FILE;
        swap_file->f_mapping->a_ops->swap_deactivate(swap_file);
    }
}

// Maps each page of a regular file to device blocks; pages whose blocks
// are not contiguous and page-aligned on the device are skipped.
int generic_swapfile_activate(swap_info_struct* sis, file* swap_file, sector_t* span)
{
    inode* ino = swap_file->f_mapping->a_host;
    unsigned int blkbits = ino->i_blkbits;
    unsigned int blocks_per_page = PAGE_SIZE >> blkbits;
    sector_t probe_block = 0;
    sector_t last_block = i_size_read(ino) >> blkbits;
    sector_t lowest_block = ~(sector_t)0;
    sector_t highest_block = 0;
    unsigned long page_no = 0;
    int nr_extents = 0;

    // A tail shorter than a page is left out, and a file longer than the area described by its
    // header is walked only up to max_slots.
    while (probe_block + blocks_per_page <= last_block && page_no < sis->max_slots) {
        cond_resched();
        // A result of 0 means that no device block backs this file block. Such a hole rules the
        // file out, since the extents must name a real block for every slot.
        sector_t first_block = bmap(ino, probe_block);
        if (first_block == 0)
            goto bad_bmap;

        // The page must start on a page boundary of the device.
        if (first_block & (blocks_per_page - 1)) {
            // Probing moves on by one block, not by a page, until an aligned run turns up. With 1
            // KiB blocks (4 per page) and file block 0 at device block 1001, 1001 & 3 is 1, so
            // blocks 1 and 2 are tried next; file block 3 at device block 1004 fits.
            probe_block++;
            goto reprobe;
        }
        for (unsigned int i = 1; i < blocks_per_page; i++) {
            sector_t block = bmap(ino, probe_block + i);
            if (block == 0)
                goto bad_bmap;
            if (block != first_block + i) {
                probe_block++;
                goto reprobe;
            }
        }

        // From file system blocks to page-sized units, the unit of the extents: with 1 KiB blocks,
        // 1004 >> 2 = 251.
        first_block >>= (PAGE_SHIFT - blkbits);
        // Page 0 holds the header and never takes swapped data, so it does not count towards the
        // span.
        if (page_no) {
            if (first_block < lowest_block)
                lowest_block = first_block;
            if (first_block > highest_block)
                highest_block = first_block;
        }

        {
            int ret = add_swap_extent(sis, page_no, 1, first_block);
            if (ret < 0)
                return ret;
            nr_extents += ret;
        }
        page_no++;
        probe_block += blocks_per_page;
    reprobe:
        continue;
    }

    *span = 1 + highest_block - lowest_block;
    if (page_no == 0)
        page_no = 1;  // reported as an empty swap file
    // Skipped stretches can leave fewer pages than the header promised, so the limits now follow
    // the pages really mapped. With only the header mapped, usable_slots becomes 0 and
    // setup_swap_map_and_extents refuses the area.
    sis->max_slots = page_no;
    sis->highest_free = page_no - 1;
    sis->usable_slots = page_no - 1;
    return nr_extents;

bad_bmap:
    // Extents added before the hole was met are still on the list; the error path of sys_swapon
    // frees them.
    printk(KERN_ERR "swapon: swapfile has holes\n");
    return -EINVAL;
}

int setup_swap_extents(swap_info_struct* sis, sector_t* span)
{
    file* swap_file = sis->swap_file;
    address_space* mapping = swap_file->f_mapping;
    inode* ino = mapping->a_host;

    if (S_ISBLK(ino->i_mode)) {
        *span = sis->usable_slots;
        // One extent is enough for a whole device: slot n lies at page n.
        return add_swap_extent(sis, 0, sis->max_slots, 0);
    }
    if (mapping->a_ops->swap_activate) {
        int ret = mapping->a_ops->swap_activate(sis, swap_file, span);
        // After a 0 the area gets a single one-to-one extent and is marked SWP_FILE. Any other
        // result goes up unchanged, as an extent count or an error.
        if (!ret) {
            sis->flags |= SWP_FILE;
            ret = add_swap_extent(sis, 0, sis->max_slots, 0);
            *span = sis->usable_slots;
        }
        return ret;
    }
    return generic_swapfile_activate(sis, swap_file, span);
}

// The header's numbers; a header written in the other byte order is
// converted in place.  Returns the number of slots, or 0 when it is bad.
unsigned long read_swap_header(swap_info_struct* sis, swap_header* hdr, inode* ino)
{
    if (memcmp("SWAPSPACE2", reinterpret_cast<char*>(hdr) + SWAP_SIGNATURE_OFFSET, 10)) {
        printk(KERN_ERR "Unable to find swap-space signature\n");
        return 0;
    }

    // A version of 1 written in the other byte order reads as 0x01000000 and becomes 1 when
    // swapped.
    if (swab32(hdr->version) == 1) {
        hdr->version = swab32(hdr->version);
        hdr->last_page = swab32(hdr->last_page);
        hdr->nr_badpages = swab32(hdr->nr_badpages);
        // nr_badpages has not been checked yet, so the second bound keeps the loop inside the
        // header page.
        for (u32 i = 0; i < hdr->nr_badpages && i < MAX_SWAP_BADPAGES; i++)
            hdr->badpages[i] = swab32(hdr->badpages[i]);
    }
    if (hdr->version != 1) {
        printk(KERN_WARNING "Unable to handle swap header version %d\n", hdr->version);
        return 0;
    }

    // Slot 0 is the header, so slot numbers handed out start at 1.
    sis->lowest_free = 1;
    sis->next_slot = 1;
    sis->cluster_left = 0;
    unsigned long last_page = hdr->last_page;
    // last_page is the highest slot number, so the slot count is one more: 1000 gives highest_free
    // 1000 and 1001 slots with the header. A value of 0xffffffff is cut to 524287, which gives
    // 524288 slots.
    unsigned long maxpages = last_page < MAX_SWAP_SLOTS - 1 ? last_page : MAX_SWAP_SLOTS - 1;
    sis->highest_free = maxpages;
    maxpages++;

    unsigned long long size_pages = (unsigned long long)i_size_read(ino) >> PAGE_SHIFT;
    // A size of 0 skips this comparison instead of failing it.
    if (size_pages && size_pages < maxpages) {
        printk(KERN_WARNING "Swap area shorter than signature indicates\n");
        return 0;
    }
    // A file's bad pages would only be holes: refuse them.
    if (hdr->nr_badpages && S_ISREG(ino->i_mode))
        return 0;
    // setup_swap_map_and_extents walks the list without a bound of its own and relies on this
    // check.
    if (hdr->nr_badpages > MAX_SWAP_BADPAGES)
        return 0;
    return maxpages;
}

int setup_swap_map_and_extents(swap_info_struct* sis, swap_header* hdr, unsigned char* swap_map,
                               unsigned long maxpages, sector_t* span)
{
    unsigned int nr_good_pages = maxpages - 1;  // the header

    for (u32 i = 0; i < hdr->nr_badpages; i++) {
        unsigned int page_nr = hdr->badpages[i];
        // Slot 0 is the header and cannot be listed as bad, and a number beyond last_page cannot
        // belong to this area.
        if (page_nr == 0 || page_nr > hdr->last_page)
            return -EINVAL;
        // When the area was cut to MAX_SWAP_SLOTS, a valid bad page may lie past the end of the
        // map. It has no map byte and was never counted as good.
        if (page_nr < maxpages) {
            swap_map[page_nr] = SWAP_MAP_BAD;
            nr_good_pages--;
        }
    }

    int nr_extents = 0;
    if (nr_good_pages) {
        // Marked bad, the header slot is passed over by find_next_to_unuse, which is free to use 0
        // for "none left".
        swap_map[0] = SWAP_MAP_BAD;
        // setup_swap_extents reads both fields and, for a regular file, may lower them, which is
        // why the good page count is read back afterwards.
        sis->max_slots = maxpages;
        sis->usable_slots = nr_good_pages;
        nr_extents = setup_swap_extents(sis, span);
        if (nr_extents < 0)
            return nr_extents;
        nr_good_pages = sis->usable_slots;
    }
    // Covers both an area whose slots are all bad and a file that lost its pages while the extents
    // were built.
    if (!nr_good_pages) {
        printk(KERN_WARNING "Empty swap-file\n");
        return -EINVAL;
    }
    return nr_extents;
}

// Discards the whole area but its header; fails when the device cannot.
int discard_swap(swap_info_struct* si)
{
    // cur_extent still points at first_extent here, where add_swap_extent set it for slot 0.
    swap_extent* se = si->cur_extent;
    // Extents count pages, the discard call 512-byte sectors, so the shift is 3. An extent at page
    // 251 starts its discard at page 252, sector 2016, which leaves the header alone.
    sector_t start_block = (se->first_block + 1) << (PAGE_SHIFT - 9);
    sector_t nr_blocks = ((sector_t)se->nr_slots - 1) << (PAGE_SHIFT - 9);
    if (nr_blocks) {
        int err = blkdev_issue_discard(si->bdev, start_block, nr_blocks, GFP_KERNEL, 0);
        if (err)
            return err;
        cond_resched();
    }
    // This walk visits the extents linked to first_extent but not first_extent itself, hence the
    // separate step above.
    for (swap_extent* e : list_entries(&si->first_extent.list, &swap_extent::list)) {
        int err = blkdev_issue_discard(si->bdev, e->first_block << (PAGE_SHIFT - 9),
                                       (sector_t)e->nr_slots << (PAGE_SHIFT - 9), GFP_KERNEL, 0);
        if (err)
            return err;
        cond_resched();
    }
    return 0;
}

// Under swapon_mutex: the area takes its place in the priority list and
// its slots become available.  A negative prio asks for the next automatic
// priority unless exact (an area put back after a failed deactivation).
void enable_swap_info(swap_info_struct* p, int prio, unsigned char* swap_map, bool exact = false)
{
    spin_lock_guard g(&swap_lock);
    spin_lock_guard area(&p->lock);
    if (prio >= 0 || exact)
        p->priority = (short)prio;
    else
        p->priority = (short)--least_priority;
    // From here on /proc/swaps lists the area, as swap_start and swap_next skip records without a
    // map.
    p->swap_map = swap_map;
    p->flags |= SWP_WRITEOK;
    atomic_long_add(p->usable_slots, &nr_swap_pages);
    total_swap_pages += p->usable_slots;

    // The list runs from high to low priority, and a new area goes in front of its equals: a 5
    // added to 10, 5, -2 lands right after the 10.
    int prev = -1, i;
    for (i = swap_list.head; i >= 0; i = swap_info[i]->next) {
        if (p->priority >= swap_info[i]->priority)
            break;
        prev = i;
    }
    p->next = (signed char)i;
    if (prev < 0)
        swap_list.head = swap_list.next = p->type;
    else
        swap_info[prev]->next = p->type;
}

// Claims the target: a block device exclusively, or a regular file under
// its inode mutex (held until the end of activation).
int claim_swapfile(swap_info_struct* p, inode* ino)
{
    if (S_ISBLK(ino->i_mode)) {
        p->bdev = bdgrab(I_BDEV(ino));
        // The address of sys_swapon serves as the holder of the exclusive claim, so a device
        // claimed by another holder is refused. On failure SWP_BLKDEV stays clear and the error
        // path does not put the device.
        int error = blkdev_get(p->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL, reinterpret_cast<void*>(sys_swapon));
        if (error < 0) {
            p->bdev = nullptr;
            return -EINVAL;
        }
        // Marked first: a failure below must still release the claim.
        p->flags |= SWP_BLKDEV;
        p->saved_block_size = block_size(p->bdev);
        error = set_blocksize(p->bdev, PAGE_SIZE);
        if (error < 0)
            return error;
        return 0;
    }
    if (S_ISREG(ino->i_mode)) {
        p->bdev = ino->i_sb->s_bdev;
        mutex_lock(&ino->i_mutex);
        // The mutex stays held on the busy return too; sys_swapon unlocks it for every regular
        // file, whether activation worked or not.
        if (IS_SWAPFILE(ino))
            return -EBUSY;
        return 0;
    }
    return -EINVAL;
}

// ---------------------------------------------------------------------------
// Pulling pages back.

struct unuse_walk {
    // Carries the arguments of unuse_mm through the page-table walker to unuse_pte_entry, and the
    // result back.
    swp_entry_t entry;
    page* pg;
    vm_area_struct* vma;
    bool found;
};

int unuse_pte_entry(pte_t* pte, unsigned long addr, unsigned long, mm_walk* walk)
{
    unuse_walk* u = static_cast<unuse_walk*>(walk->priv);
    pte_t swp_pte = swp_entry_to_pte(u->entry);
    mm_struct* mm = walk->mm;

    // A cheap test without the lock passes over the great majority of entries. The match is tested
    // again under table_lock, because the entry may have changed in between.
    if (pte_val(*pte) != pte_val(swp_pte))
        return 0;
    spin_lock_guard g(&mm->table_lock);
    if (likely(pte_val(*pte) == pte_val(swp_pte))) {
        dec_mm_counter(mm, MM_SWAPENTS);
        inc_mm_counter(mm, MM_ANONPAGES);
        // The new mapping needs its own page reference, taken before the page table entry makes
        // the page visible. swap_free below then gives up the slot reference that the old entry
        // held.
        get_page(u->pg);
        set_pte_at(mm, addr, pte, pte_mkold(mk_pte(u->pg, u->vma->page_prot)));
        page_add_anon_rmap(u->pg, u->vma, addr);
        swap_free(u->entry);
        // Brought back on purpose: keep it away from reclaim for a while.
        activate_page(u->pg);
        u->found = true;
    }
    // A nonzero result ends the page walk, so at most one entry is replaced per call of unuse_mm.
    return u->found ? 1 : 0;
}

bool unuse_range(vm_area_struct* vma, unsigned long start, unsigned long end, unuse_walk* u)
{
    mm_walk walk = {};
    walk.pte_entry = unuse_pte_entry;
    walk.mm = vma->mm;
    walk.priv = u;
    u->vma = vma;
    walk_page_range(start, end, &walk);
    return u->found;
}

// Replaces the first swap entry of the slot in the address space by the
// page.
int unuse_mm(mm_struct* mm, swp_entry_t entry, page* pg)
{
    // The caller holds the page lock, while other paths take mmap_sem first and the page lock
    // second. Sleeping on mmap_sem here could deadlock, so only a trylock is made with the page
    // locked; otherwise the page is unlocked for the wait.
    if (!down_read_trylock(&mm->mmap_sem)) {
        // Reclaim must leave the page alone while we wait.
        activate_page(pg);
        unlock_page(pg);
        down_read(&mm->mmap_sem);
        lock_page(pg);
    }

    unuse_walk u = {entry, pg, nullptr, false};
    for (vm_area_struct* vma = mm->vma_list; vma && !u.found; vma = vma->next) {
        // A mapping without an anon_vma has never held anonymous pages, so it has no such swap
        // entries either.
        if (!vma->anon_vma)
            continue;
        unsigned long start = vma->start, end = vma->end;
        // A page fresh from the swap device is not yet anonymous, and the whole mapping has to be
        // searched. Once a first entry was replaced, page_add_anon_rmap has recorded its position,
        // and one address per mapping is enough.
        if (PageAnon(pg)) {
            // The page can only sit at one address of this mapping.
            unsigned long addr = page_address_in_vma(pg, vma);
            if (addr == (unsigned long)-EFAULT)
                continue;
            start = addr;
            end = addr + PAGE_SIZE;
        }
        unuse_range(vma, start, end, &u);
        cond_resched();
    }
    up_read(&mm->mmap_sem);
    return 0;
}

// The next slot in use after prev (wrapping once); 0 when none is left.
unsigned int find_next_to_unuse(swap_info_struct* si, unsigned int prev)
{
    // With max_slots 8 and prev 5, slots 6 and 7 are tried, then the wrap sets max to 6 and slots
    // 1 to 5 follow, prev itself included. Starting from 0 makes a single pass.
    unsigned int max = si->max_slots;
    unsigned int i = prev;

    for (;;) {
        if (++i >= max) {
            if (!prev) {
                i = 0;
                break;
            }
            max = prev + 1;
            prev = 0;
            i = 1;
        }
        unsigned char count = READ_ONCE(si->swap_map[i]);
        // A slot held by the swap cache alone counts as in use, since its page must still leave
        // the cache before the area can go.
        if (count && (count & ~SWAP_HAS_CACHE) != SWAP_MAP_BAD)
            break;
        if ((i % 256) == 0)
            cond_resched();
    }
    return i;
}

// Fails once the last user is gone, so an address space being torn down is not brought back to
// life.
bool try_get_mm(mm_struct* mm) { return atomic_inc_not_zero(&mm->user_count); }

// Empties the area slot by slot and returns 0 when nothing is left in use, or -EINTR, -ENOMEM or
// an error from shmem_unuse. A slot still referenced after its turn is met again when the search
// wraps.
int try_to_unuse(unsigned int type)
{
    swap_info_struct* si = swap_info[type];
    mm_struct* start_mm = &init_mm;
    unsigned int i = 0;
    int retval = 0;

    // start_mm holds a user reference at all times, even when it is init_mm; each change of
    // start_mm drops the old one and takes a new one.
    atomic_inc(&init_mm.user_count);

    while ((i = find_next_to_unuse(si, i)) != 0) {
        if (signal_pending(current)) {
            retval = -EINTR;
            break;
        }

        swp_entry_t entry = swp_entry(type, i);
        unsigned char* swap_map = &si->swap_map[i];
        page* pg = read_swap_cache_async(entry, GFP_HIGHUSER_MOVABLE, nullptr, 0);
        if (!pg) {
            // Freed while we looked: nothing to pull back.
            if (!*swap_map)
                continue;
            retval = -ENOMEM;
            break;
        }

        // The start address space is exiting: its pages go with it.
        if (atomic_read(&start_mm->user_count) == 1) {
            mmput(start_mm);
            start_mm = &init_mm;
            atomic_inc(&init_mm.user_count);
        }

        // The first two waits are done without the page lock. Writeback may begin again before
        // lock_page succeeds, so it is waited for once more under the lock.
        wait_on_page_locked(pg);
        wait_on_page_writeback(pg);
        lock_page(pg);
        wait_on_page_writeback(pg);

        unsigned char swcount = *swap_map;
        // The page was just read into the swap cache, so the cache bit is
        // set on top of tmpfs's marker.
        if ((swcount & ~SWAP_HAS_CACHE) == SWAP_MAP_SHMEM) {
            // This branch neither unlocks nor releases the page on its way out; both are left to
            // shmem_unuse.
            retval = shmem_unuse(entry, pg);
            if (retval < 0)
                break;
            continue;
        }
        // The address space that last gave up references is tried first, as neighbouring slots
        // often belong to the same process. When that frees the last reference, the list walk
        // below is skipped.
        if ((swcount & ~SWAP_HAS_CACHE) && start_mm != &init_mm)
            unuse_mm(start_mm, entry, pg);

        // Walk the address spaces that hold swap entries; the first one
        // whose pass released references becomes the next start.
        if (*swap_map & ~SWAP_HAS_CACHE) {
            // True when the pass over start_mm released nothing, or did not take place; then a
            // better start is looked for.
            int set_start_mm = (*swap_map >= swcount);
            list_head* p = &start_mm->swap_list_link;
            mm_struct* new_start_mm = start_mm;
            mm_struct* prev_mm = start_mm;

            // Three references are kept apart: start_mm, the candidate for the next start and
            // prev_mm. The last keeps the current list position alive while mmlist_lock is
            // dropped, and is put only after the next address space is pinned.
            atomic_inc(&new_start_mm->user_count);
            atomic_inc(&prev_mm->user_count);
            spin_lock(&mmlist_lock);
            while ((*swap_map & ~SWAP_HAS_CACHE) && (p = p->next) != &start_mm->swap_list_link) {
                mm_struct* mm = list_entry(p, mm_struct, swap_list_link);
                if (!try_get_mm(mm))
                    continue;
                spin_unlock(&mmlist_lock);
                mmput(prev_mm);
                prev_mm = mm;

                cond_resched();

                swcount = *swap_map;
                if (!(swcount & ~SWAP_HAS_CACHE))
                    ;
                else if (mm == &init_mm)
                    set_start_mm = 1;
                else
                    unuse_mm(mm, entry, pg);

                // If the count was 3 before the pass and is 2 after it, this address space held
                // the slot and becomes the next start. Clearing set_start_mm keeps later ones from
                // replacing it.
                if (set_start_mm && *swap_map < swcount) {
                    mmput(new_start_mm);
                    atomic_inc(&mm->user_count);
                    new_start_mm = mm;
                    set_start_mm = 0;
                }
                spin_lock(&mmlist_lock);
            }
            spin_unlock(&mmlist_lock);
            mmput(prev_mm);
            mmput(start_mm);
            start_mm = new_start_mm;
        }

        // References left (a fork in progress, an entry we could not see):
        // write the data out so that whoever meets the slot later reads it.
        if ((*swap_map & ~SWAP_HAS_CACHE) && PageDirty(pg) && PageSwapCache(pg)) {
            writeback_control wbc = {};
            wbc.sync_mode = WB_SYNC_NONE;
            swap_writepage(pg, &wbc);
            // swap_writepage returns with the page unlocked, so the lock is taken again before the
            // swap cache is touched.
            lock_page(pg);
            wait_on_page_writeback(pg);
        }

        // unuse_mm may have unlocked the page for a while, in which time it can have left the swap
        // cache or been put at another slot. Only a page still tied to this entry is removed.
        if (PageSwapCache(pg) && likely(page_private(pg) == entry.val))
            delete_from_swap_cache(pg);

        // No swap copy backs the data any more.
        SetPageDirty(pg);
        unlock_page(pg);
        page_cache_release(pg);
        cond_resched();
    }

    mmput(start_mm);
    return retval;
}

}  // namespace

// Activation reserves a record, claims the target, checks the header, builds map and extents, and
// only then makes the area usable. A failure after the record is reserved goes through bad_swap,
// which looks at flags and null pointers to see what to undo.
extern "C" long sys_swapon(const char* specialfile, int swap_flags)
{
    swap_info_struct* p;
    filename* name = nullptr;
    file* swap_file = nullptr;
    address_space* mapping;
    inode* ino = nullptr;
    page* pg = nullptr;
    swap_header* hdr;
    unsigned long maxpages;
    unsigned char* swap_map = nullptr;
    sector_t span = 0;
    int nr_extents = 0;
    int prio;
    int error;

    if (swap_flags & ~SWAP_FLAGS_VALID)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;

    p = alloc_swap_info();
    if (IS_ERR(p))
        return PTR_ERR(p);

    name = getname(specialfile);
    if (IS_ERR(name)) {
        error = (int)PTR_ERR(name);
        name = nullptr;
        goto bad_swap;
    }
    swap_file = filp_open(name->fn_name, O_RDWR | O_LARGEFILE, 0);
    if (IS_ERR(swap_file)) {
        error = (int)PTR_ERR(swap_file);
        swap_file = nullptr;
        goto bad_swap;
    }

    p->swap_file = swap_file;
    mapping = swap_file->f_mapping;
    // Comparing mappings rather than names also finds an area that was enabled under another path.
    for (int i = 0; i < nr_swapfiles; i++) {
        swap_info_struct* q = swap_info[i];
        if (q == p || !q->swap_file)
            continue;
        if (mapping == q->swap_file->f_mapping) {
            error = -EBUSY;
            goto bad_swap;
        }
    }

    ino = mapping->a_host;
    // Regular files come back with their inode mutex held.
    error = claim_swapfile(p, ino);
    if (unlikely(error))
        goto bad_swap;

    if (!mapping->a_ops->readpage) {
        error = -EINVAL;
        goto bad_swap;
    }
    pg = read_mapping_page(mapping, 0, swap_file);
    if (IS_ERR(pg)) {
        error = (int)PTR_ERR(pg);
        pg = nullptr;
        goto bad_swap;
    }
    hdr = static_cast<swap_header*>(page_address(pg));

    maxpages = read_swap_header(p, hdr, ino);
    if (unlikely(!maxpages)) {
        error = -EINVAL;
        goto bad_swap;
    }

    // One byte per slot, where zero means free; bad slots are marked afterwards.
    swap_map = static_cast<unsigned char*>(vzalloc(maxpages));
    if (!swap_map) {
        error = -ENOMEM;
        goto bad_swap;
    }

    nr_extents = setup_swap_map_and_extents(p, hdr, swap_map, maxpages, &span);
    if (unlikely(nr_extents < 0)) {
        error = nr_extents;
        goto bad_swap;
    }

    if (p->bdev && blk_queue_flag(bdev_get_queue(p->bdev), QUEUE_FLAG_NONROT)) {
        // Flash: spread the writes instead of packing them at the start.
        p->flags |= SWP_SOLIDSTATE;
        // The start lies between 1 and highest_free: with highest_free 1000, a random 2500 gives 1
        // + 500 = 501. highest_free is not zero here, as an empty area was already refused.
        p->next_slot = 1 + prandom_u32() % p->highest_free;
    }
    // discard_swap comes last in the condition and so runs only when asked for and on a block
    // device. Its failure just leaves SWP_DISCARDABLE clear; the area is still enabled.
    if (p->bdev && (swap_flags & SWAP_FLAG_DISCARD) && (p->flags & SWP_BLKDEV) && discard_swap(p) == 0)
        p->flags |= SWP_DISCARDABLE;

    mutex_lock(&swapon_mutex);
    prio = -1;
    if (swap_flags & SWAP_FLAG_PREFER)
        prio = swap_flags & SWAP_FLAG_PRIO_MASK;
    enable_swap_info(p, prio, swap_map);

    // The shift turns pages into KiB, so 1000 usable slots are printed as 4000k.
    printk(KERN_INFO "Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s\n",
           p->usable_slots << (PAGE_SHIFT - 10), name->fn_name, p->priority, nr_extents,
           (unsigned long long)span << (PAGE_SHIFT - 10), (p->flags & SWP_SOLIDSTATE) ? "SS" : "",
           (p->flags & SWP_DISCARDABLE) ? "D" : "", "");

    mutex_unlock(&swapon_mutex);
    note_swaps_changed();

    // The inode mutex is still held, so the next claim_swapfile on this file finds the mark and
    // returns -EBUSY.
    if (S_ISREG(ino->i_mode))
        ino->i_flags |= S_SWAPFILE;
    error = 0;
    goto out;

bad_swap:
    if (p->flags & SWP_BLKDEV) {
        set_blocksize(p->bdev, p->saved_block_size);
        blkdev_put(p->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
    }
    destroy_swap_extents(p);
    // Clearing the flags under swap_lock gives the record back to alloc_swap_info, after the
    // device and the extents have been released.
    spin_lock(&swap_lock);
    p->swap_file = nullptr;
    p->flags = 0;
    spin_unlock(&swap_lock);
    vfree(swap_map);
    if (swap_file) {
        // The mutex is released before the file is closed, while the inode is still pinned by it.
        // Setting ino to null keeps the code at out from unlocking a second time.
        if (ino && S_ISREG(ino->i_mode)) {
            mutex_unlock(&ino->i_mutex);
            ino = nullptr;
        }
        filp_close(swap_file, nullptr);
    }
out:
    if (pg)
        page_cache_release(pg);
    if (name)
        putname(name);
    if (ino && S_ISREG(ino->i_mode))
        mutex_unlock(&ino->i_mutex);
    return error;
}

extern "C" long sys_swapoff(const char* specialfile)
{
    swap_info_struct* p = nullptr;
    unsigned char* swap_map;
    file* swap_file;
    file* victim;
    address_space* mapping;
    inode* ino;
    filename* pathname;
    int i, type, prev;
    int err;

    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    BUG_ON(!current->addr_space);

    pathname = getname(specialfile);
    if (IS_ERR(pathname))
        return PTR_ERR(pathname);

    // Opened only to find the area by its mapping; the area has its own file reference from
    // sys_swapon. This one is closed at out_dput on success and failure alike.
    victim = filp_open(pathname->fn_name, O_RDWR | O_LARGEFILE, 0);
    err = (int)PTR_ERR(victim);
    if (IS_ERR(victim))
        goto out;

    mapping = victim->f_mapping;
    prev = -1;
    spin_lock(&swap_lock);
    for (type = swap_list.head; type >= 0; type = swap_info[type]->next) {
        p = swap_info[type];
        if (p->flags & SWP_WRITEOK) {
            if (p->swap_file->f_mapping == mapping)
                break;
        }
        prev = type;
    }
    if (type < 0) {
        err = -EINVAL;
        spin_unlock(&swap_lock);
        goto out_dput;
    }
    // The pages must fit in memory once they are back.
    if (!cap_vm_enough_memory(current->addr_space, p->usable_slots)) {
        // A test, not a reservation: the amount charged by the check is handed straight back.
        vm_unacct_memory(p->usable_slots);
    } else {
        err = -ENOMEM;
        spin_unlock(&swap_lock);
        goto out_dput;
    }
    // prev was found under the same hold of swap_lock, so it is still the neighbour of this area
    // in the list.
    if (prev < 0)
        swap_list.head = p->next;
    else
        swap_info[prev]->next = p->next;
    if (type == swap_list.next)
        swap_list.next = swap_list.head;
    spin_lock(&p->lock);
    if (p->priority < 0) {
        // Automatic priorities stay dense: the later areas move up.
        short prio = p->priority;
        // With areas at -2, -3 and -4, removing the first moves the others to -2 and -3.
        // Everything behind a negative priority is negative too, so explicit priorities are not
        // touched.
        for (i = p->next; i >= 0; i = swap_info[i]->next)
            swap_info[i]->priority = prio--;
        least_priority++;
    }
    // Taken out of the totals and out of service before the pages are pulled back, so that no new
    // pages go to the area while it is being emptied.
    atomic_long_sub(p->usable_slots, &nr_swap_pages);
    total_swap_pages -= p->usable_slots;
    p->flags &= ~SWP_WRITEOK;
    spin_unlock(&p->lock);
    spin_unlock(&swap_lock);

    // Pulling pages back may need memory: this task goes first if not
    // (the out-of-memory killer's origin mark).
    current->sig_group->oom_flags |= 0x1;
    err = try_to_unuse(type);
    current->sig_group->oom_flags &= ~0x1u;

    if (err) {
        // Back into service with its old priority.
        mutex_lock(&swapon_mutex);
        enable_swap_info(p, p->priority, p->swap_map, true);
        mutex_unlock(&swapon_mutex);
        goto out_dput;
    }

    destroy_swap_extents(p);
    if (p->flags & SWP_CONTINUED) {
        // Continuation pages hang off every map page.
        for (unsigned long offset = 0; offset < p->max_slots; offset += PAGE_SIZE) {
            // The map has one byte per slot, so each step of PAGE_SIZE moves to the next map page.
            // A nonzero private value marks a page that has continuation pages linked to its lru
            // list.
            page* head = vmalloc_to_page(p->swap_map + offset);
            if (page_private(head)) {
                while (!list_empty(&head->lru)) {
                    page* cont = list_entry(head->lru.next, page, lru);
                    list_del(&cont->lru);
                    __free_page(cont);
                }
                set_page_private(head, 0);
            }
        }
    }

    mutex_lock(&swapon_mutex);
    spin_lock(&swap_lock);
    spin_lock(&p->lock);
    {
        // The list at init_mm links address spaces that may hold swap entries. It can be emptied
        // only when no area has a slot in use, as try_to_unuse for another area still walks it.
        bool any_used = false;
        for (i = 0; i < nr_swapfiles; i++)
            if (swap_info[i]->used_slots)
                any_used = true;
        if (!any_used) {
            spin_lock(&mmlist_lock);
            while (!list_empty(&init_mm.swap_list_link))
                list_del_init(init_mm.swap_list_link.next);
            spin_unlock(&mmlist_lock);
        }
    }
    // Ends every slot search, then waits for those already running.
    p->highest_free = 0;
    // Both spinlocks are dropped around the sleep, since a running search needs them to finish,
    // and are taken again in the usual order.
    while (p->flags >= SWP_SCANNING) {
        spin_unlock(&p->lock);
        spin_unlock(&swap_lock);
        schedule_timeout_uninterruptible(1);
        spin_lock(&swap_lock);
        spin_lock(&p->lock);
    }

    // The fields are detached under the locks, while vfree and the closing of the file, which may
    // sleep, wait until the locks are released.
    swap_file = p->swap_file;
    p->swap_file = nullptr;
    p->max_slots = 0;
    swap_map = p->swap_map;
    p->swap_map = nullptr;
    p->flags = 0;
    spin_unlock(&p->lock);
    spin_unlock(&swap_lock);
    mutex_unlock(&swapon_mutex);
    vfree(swap_map);

    ino = swap_file->f_mapping->a_host;
    if (S_ISBLK(ino->i_mode)) {
        block_device* bdev = I_BDEV(ino);
        set_blocksize(bdev, p->saved_block_size);
        blkdev_put(bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
    } else {
        mutex_lock(&ino->i_mutex);
        ino->i_flags &= ~S_SWAPFILE;
        mutex_unlock(&ino->i_mutex);
    }
    filp_close(swap_file, nullptr);
    note_swaps_changed();
    err = 0;

out_dput:
    filp_close(victim, nullptr);
out:
    putname(pathname);
    return err;
}

// ---------------------------------------------------------------------------
// /proc/swaps.

namespace {

unsigned int swaps_poll(file* f, poll_table* wait)
{
    seq_file* seq = static_cast<seq_file*>(f->f_private);

    poll_wait(f, &proc_poll_wait, wait);
    // A change since the last look adds POLLERR and POLLPRI and is then marked as seen. Without
    // one the file is still reported as readable.
    if (seq->seq_poll_event != atomic_read(&proc_poll_event)) {
        seq->seq_poll_event = atomic_read(&proc_poll_event);
        return POLLIN | POLLRDNORM | POLLERR | POLLPRI;
    }
    return POLLIN | POLLRDNORM;
}

void* swap_start(seq_file*, loff_t* pos)
{
    // Held for the whole read pass: swap_stop gives it back.
    mutex_lock(&swapon_mutex);
    // Position 0 is the heading line and position n the nth area listed, so unused records do not
    // take up a number.
    if (!*pos)
        return SEQ_START_TOKEN;

    loff_t l = *pos;
    for (int type = 0; type < nr_swapfiles; type++) {
        // Pairs with the smp_wmb in alloc_swap_info: a reader that sees the raised count also sees
        // the record stored before it.
        smp_rmb();
        swap_info_struct* si = swap_info[type];
        if (!(si->flags & SWP_USED) || !si->swap_map)
            continue;
        if (!--l)
            return si;
    }
    return nullptr;
}

void* swap_next(seq_file*, void* v, loff_t* pos)
{
    swap_info_struct* si = static_cast<swap_info_struct*>(v);
    // After the heading the search starts at record 0, otherwise just behind the record shown
    // last.
    int type = (v == SEQ_START_TOKEN) ? 0 : si->type + 1;

    for (; type < nr_swapfiles; type++) {
        smp_rmb();
        si = swap_info[type];
        if (!(si->flags & SWP_USED) || !si->swap_map)
            continue;
        ++*pos;
        return si;
    }
    return nullptr;
}

// seq_file calls this even when swap_start returned null, so the mutex taken there is given back
// on every pass.
void swap_stop(seq_file*, void*) { mutex_unlock(&swapon_mutex); }

int swap_show(seq_file* swap, void* v)
{
    swap_info_struct* si = static_cast<swap_info_struct*>(v);

    if (si == SEQ_START_TOKEN) {
        seq_puts(swap, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
        return 0;
    }

    file* f = si->swap_file;
    // seq_path escapes blanks, tabs, newlines and backslashes in the name, so the columns can be
    // split at white space. A 9-character path is padded with 31 blanks to column 40; one of 40 or
    // more gets a single blank.
    int len = seq_path(swap, &f->f_path, " \t\n\\");
    seq_printf(swap, "%*s%s\t%u\t%u\t%d\n", len < 40 ? 40 - len : 1, " ",
               S_ISBLK(file_inode(f)->i_mode) ? "partition" : "file\t", si->usable_slots << (PAGE_SHIFT - 10),
               si->used_slots << (PAGE_SHIFT - 10), si->priority);
    return 0;
}

const seq_operations swaps_op = {swap_start, swap_stop, swap_next, swap_show};

int swaps_open(inode*, file* f)
{
    int ret = seq_open(f, &swaps_op);
    if (ret)
        return ret;
    seq_file* seq = static_cast<seq_file*>(f->f_private);
    // Starting from the current number means that the first poll reports only changes made after
    // the open.
    seq->seq_poll_event = atomic_read(&proc_poll_event);
    return 0;
}

const file_operations proc_swaps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = swaps_poll,
    .open = swaps_open,
    .release = seq_release,
};

int __init procswaps_init(void)
{
    // A mode of 0 makes proc_create use its default, readable by everyone.
    proc_create("swaps", 0, nullptr, &proc_swaps_operations);
    return 0;
}

}  // namespace

module_init(procswaps_init);
