// Swap areas and their slots: the table of areas, slot allocation with
// clustering, and the per-slot reference counts that overflow into
// continuation pages.  Activation and deactivation of areas live with the
// swapon and swapoff calls.
#include <drelm/blkdev.h>
#include <drelm/swap.h>
#include <drelm/swapops.h>
#include <drelm/mm.h>
#include <drelm/fs.h>
#include <drelm/pagemap.h>
#include <drelm/gfp.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <drelm/sysinfo.h>
#include <drelm/vmalloc.h>
#include <drelm/wait.h>
#include <drelm/bug.h>
#include <drelm/string.h>

extern "C" {
swap_info_struct* swap_info[MAX_SWAPFILES];
int nr_swapfiles;
swap_list_t swap_list = {-1, -1};
DEFINE_SPINLOCK(swap_lock);
atomic_long_t nr_swap_pages;
long total_swap_pages;
int least_priority;
atomic_t highest_priority_index = ATOMIC_INIT(-1);
DEFINE_SPINLOCK(mmlist_lock);
}

namespace {

const char Bad_file[] = "Bad swap file entry ";
const char Unused_file[] = "Unused swap file entry ";
const char Bad_offset[] = "Bad swap offset entry ";
const char Unused_offset[] = "Unused swap offset entry ";

constexpr unsigned long SWAP_CLUSTER = SWAPFILE_CLUSTER;
constexpr unsigned long LATENCY_LIMIT = 256;
constexpr int SWP_DISCARDING_BIT = 3;

unsigned char swap_count(unsigned char ent) { return ent & ~SWAP_HAS_CACHE; }

bool swap_half_full() { return atomic_long_read(&nr_swap_pages) * 2 < total_swap_pages; }

// Drops the cache page of a slot that only the cache holds; 1 when freed.
int __try_to_reclaim_swap(swap_info_struct* si, unsigned long offset)
{
    swp_entry_t entry = swp_entry(si->type, offset);
    int ret = 0;
    page* pg = find_get_page(swap_address_space(entry), entry.val);
    if (!pg)
        return 0;
    // Reclaim may hold the page lock while it waits for the area lock:
    // never wait for the page here.
    if (trylock_page(pg)) {
        ret = try_to_free_swap(pg);
        unlock_page(pg);
    }
    page_cache_release(pg);
    return ret;
}

int swap_wait_discard(void*)
{
    schedule();
    return 0;
}

// Discards the blocks of slots start_slot .. start_slot + nr_slots - 1.
int discard_swap_cluster(swap_info_struct* si, pgoff_t start_slot, pgoff_t nr_slots)
{
    swap_extent* se = si->cur_extent;
    bool found_extent = false;

    while (nr_slots) {
        if (se->start_slot <= start_slot && start_slot < se->start_slot + se->nr_slots) {
            pgoff_t offset = start_slot - se->start_slot;
            u64 start_block = se->first_block + offset;
            pgoff_t nr_blocks = se->nr_slots - offset;

            if (nr_blocks > nr_slots)
                nr_blocks = nr_slots;
            start_slot += nr_blocks;
            nr_slots -= nr_blocks;

            if (!found_extent)
                si->cur_extent = se;
            found_extent = true;

            if (blkdev_issue_discard(si->bdev, (sector_t)start_block << (PAGE_SHIFT - 9),
                                     (sector_t)nr_blocks << (PAGE_SHIFT - 9), GFP_NOIO, 0))
                break;
        }
        se = list_entry(se->list.next, swap_extent, list);
    }
    return 0;
}

unsigned long scan_swap_map_locked(swap_info_struct* si, unsigned char usage)
{
    unsigned long offset;
    unsigned long scan_base;
    unsigned long last_in_cluster = 0;
    int latency_ration = LATENCY_LIMIT;
    bool found_free_cluster = false;

    // Deactivation waits until no scan runs; the lock may be dropped
    // below, so the running scans are counted in the flags.
    si->flags += SWAP_FLAG_SCAN_ONE;
    scan_base = offset = si->next_slot;

    if (unlikely(!si->cluster_left--)) {
        if (si->usable_slots - si->used_slots < SWAP_CLUSTER) {
            si->cluster_left = SWAP_CLUSTER - 1;
            goto checks;
        }
        if (si->flags & SWP_DISCARDABLE) {
            // Another search is collecting its own run to discard.
            if (si->discard_low)
                goto checks;
            si->discard_low = si->max_slots;
            si->discard_high = 0;
        }

        spin_unlock(&si->lock);

        // A rotating disk is best used from its start; a solid-state one
        // spreads its writes instead.
        if (!(si->flags & SWP_SOLIDSTATE))
            scan_base = offset = si->lowest_free;
        last_in_cluster = offset + SWAP_CLUSTER - 1;

        for (; last_in_cluster <= si->highest_free; offset++) {
            if (si->swap_map[offset])
                last_in_cluster = offset + SWAP_CLUSTER;
            else if (offset == last_in_cluster) {
                spin_lock(&si->lock);
                offset -= SWAP_CLUSTER - 1;
                si->next_slot = offset;
                si->cluster_left = SWAP_CLUSTER - 1;
                found_free_cluster = true;
                goto checks;
            }
            if (unlikely(--latency_ration < 0)) {
                cond_resched();
                latency_ration = LATENCY_LIMIT;
            }
        }

        offset = si->lowest_free;
        last_in_cluster = offset + SWAP_CLUSTER - 1;

        for (; last_in_cluster < scan_base; offset++) {
            if (si->swap_map[offset])
                last_in_cluster = offset + SWAP_CLUSTER;
            else if (offset == last_in_cluster) {
                spin_lock(&si->lock);
                offset -= SWAP_CLUSTER - 1;
                si->next_slot = offset;
                si->cluster_left = SWAP_CLUSTER - 1;
                found_free_cluster = true;
                goto checks;
            }
            if (unlikely(--latency_ration < 0)) {
                cond_resched();
                latency_ration = LATENCY_LIMIT;
            }
        }

        offset = scan_base;
        spin_lock(&si->lock);
        si->cluster_left = SWAP_CLUSTER - 1;
        si->discard_low = 0;
    }

checks:
    if (!(si->flags & SWP_WRITEOK))
        goto no_page;
    if (!si->highest_free)
        goto no_page;
    if (offset > si->highest_free)
        scan_base = offset = si->lowest_free;

    // A slot held only by a cache page can be reused when swap runs short.
    if (swap_half_full() && si->swap_map[offset] == SWAP_HAS_CACHE) {
        int swap_was_freed;
        spin_unlock(&si->lock);
        swap_was_freed = __try_to_reclaim_swap(si, offset);
        spin_lock(&si->lock);
        if (swap_was_freed)
            goto checks;
        goto scan;
    }

    if (si->swap_map[offset])
        goto scan;

    if (offset == si->lowest_free)
        si->lowest_free++;
    if (offset == si->highest_free)
        si->highest_free--;
    si->used_slots++;
    if (si->used_slots == si->usable_slots) {
        si->lowest_free = si->max_slots;
        si->highest_free = 0;
    }
    si->swap_map[offset] = usage;
    si->next_slot = offset + 1;
    si->flags -= SWAP_FLAG_SCAN_ONE;

    if (si->discard_low) {
        if (found_free_cluster) {
            // Slots handed out by others meanwhile are not discarded.
            if (offset < si->discard_high && si->discard_low <= last_in_cluster)
                last_in_cluster = si->discard_low - 1;
            si->flags |= SWP_DISCARDING;
            spin_unlock(&si->lock);

            if (offset < last_in_cluster)
                discard_swap_cluster(si, offset, last_in_cluster - offset + 1);

            spin_lock(&si->lock);
            si->discard_low = 0;
            si->flags &= ~SWP_DISCARDING;
            smp_mb();
            wake_up_bit(&si->flags, SWP_DISCARDING_BIT);
        } else if (si->flags & SWP_DISCARDING) {
            // The slot must not be written before its discard is issued.
            spin_unlock(&si->lock);
            out_of_line_wait_on_bit(&si->flags, SWP_DISCARDING_BIT, swap_wait_discard, TASK_UNINTERRUPTIBLE);
            spin_lock(&si->lock);
        } else {
            if (offset < si->discard_low)
                si->discard_low = offset;
            if (offset > si->discard_high)
                si->discard_high = offset;
        }
    }
    return offset;

scan:
    spin_unlock(&si->lock);
    while (++offset <= si->highest_free) {
        if (!si->swap_map[offset]) {
            spin_lock(&si->lock);
            goto checks;
        }
        if (swap_half_full() && si->swap_map[offset] == SWAP_HAS_CACHE) {
            spin_lock(&si->lock);
            goto checks;
        }
        if (unlikely(--latency_ration < 0)) {
            cond_resched();
            latency_ration = LATENCY_LIMIT;
        }
    }
    offset = si->lowest_free;
    while (++offset < scan_base) {
        if (!si->swap_map[offset]) {
            spin_lock(&si->lock);
            goto checks;
        }
        if (swap_half_full() && si->swap_map[offset] == SWAP_HAS_CACHE) {
            spin_lock(&si->lock);
            goto checks;
        }
        if (unlikely(--latency_ration < 0)) {
            cond_resched();
            latency_ration = LATENCY_LIMIT;
        }
    }
    spin_lock(&si->lock);

no_page:
    si->flags -= SWAP_FLAG_SCAN_ONE;
    return 0;
}

// An area that just freed a slot is remembered when it outranks the one
// remembered so far, so that allocation goes back to it first.
void set_highest_priority_index(int type)
{
    int old_hp_index, new_hp_index;

    do {
        old_hp_index = atomic_read(&highest_priority_index);
        if (old_hp_index != -1 && swap_info[old_hp_index]->priority >= swap_info[type]->priority)
            break;
        new_hp_index = type;
    } while (atomic_cmpxchg(&highest_priority_index, old_hp_index, new_hp_index) != old_hp_index);
}

swap_info_struct* swap_info_get_msg(swp_entry_t entry, const char* prefix)
{
    swap_info_struct* p;
    unsigned long offset, type;

    if (!entry.val)
        return nullptr;
    type = swp_type(entry);
    if (type >= (unsigned long)nr_swapfiles) {
        printk(KERN_ERR "%s: %s%08lx\n", prefix, Bad_file, entry.val);
        return nullptr;
    }
    p = swap_info[type];
    if (!(p->flags & SWP_USED)) {
        printk(KERN_ERR "%s: %s%08lx\n", prefix, Unused_file, entry.val);
        return nullptr;
    }
    offset = swp_offset(entry);
    if (offset >= p->max_slots) {
        printk(KERN_ERR "%s: %s%08lx\n", prefix, Bad_offset, entry.val);
        return nullptr;
    }
    if (!p->swap_map[offset]) {
        printk(KERN_ERR "%s: %s%08lx\n", prefix, Unused_offset, entry.val);
        return nullptr;
    }
    // Returned held: the caller gives it back once the slot is updated.
    spin_lock(&p->lock);
    return p;
}

// Continuation pages hang off the map page of the slot through its lru
// link; the slot's digit k sits at the same byte offset in page k.
page* map_page_of(swap_info_struct* si, pgoff_t offset)
{
    return vmalloc_to_page(si->swap_map + offset);
}

unsigned char* cont_byte(page* pg, pgoff_t offs) { return static_cast<unsigned char*>(page_address(pg)) + offs; }

page* next_cont(page* head, page* pg)
{
    page* n = list_entry(pg->lru.next, page, lru);
    return n == head ? nullptr : n;
}
page* prev_cont(page* pg) { return list_entry(pg->lru.prev, page, lru); }

// Moves a carry (wrapped true) or a borrow (wrapped false) of the low
// digit into the continuation digits.  Returns whether it succeeded.
bool swap_count_continued(swap_info_struct* si, pgoff_t offset, unsigned char count)
{
    page* head = map_page_of(si, offset);
    page* pg;
    pgoff_t offs = offset & ~PAGE_MASK;
    unsigned char* map;

    if (page_private(head) != SWAP_MAP_CONT_MARK) {
        // The caller adds the first continuation page.
        BUG_ON(count & COUNT_CONTINUED);
        return false;
    }

    pg = next_cont(head, head);
    if (!pg)
        return false;
    map = cont_byte(pg, offs);

    if (count == SWAP_MAP_MAX) {
        // Carry: find the first digit that can take it.
        while (*map == (SWAP_CONT_MAX | COUNT_CONTINUED)) {
            pg = next_cont(head, pg);
            BUG_ON(!pg);
            map = cont_byte(pg, offs);
        }
        if (*map == SWAP_CONT_MAX) {
            pg = next_cont(head, pg);
            if (!pg)
                return false;
            map = cont_byte(pg, offs);
            *map = 0;
        }
        *map += 1;
        pg = prev_cont(pg);
        while (pg != head) {
            map = cont_byte(pg, offs);
            *map = COUNT_CONTINUED;
            pg = prev_cont(pg);
        }
        return true;
    }

    // Borrow: the low digit is 0 and continued.
    BUG_ON(count != COUNT_CONTINUED);
    while (*map == COUNT_CONTINUED) {
        pg = next_cont(head, pg);
        BUG_ON(!pg);
        map = cont_byte(pg, offs);
    }
    BUG_ON(*map == 0);
    *map -= 1;
    if (*map == 0)
        count = 0;
    pg = prev_cont(pg);
    while (pg != head) {
        map = cont_byte(pg, offs);
        *map = SWAP_CONT_MAX | count;
        count = COUNT_CONTINUED;
        pg = prev_cont(pg);
    }
    return count == COUNT_CONTINUED;
}

// The first carry of a slot: the first continuation digit becomes 1.
bool swap_count_first_carry(swap_info_struct* si, pgoff_t offset)
{
    page* head = map_page_of(si, offset);
    if (page_private(head) != SWAP_MAP_CONT_MARK)
        return false;
    page* pg = next_cont(head, head);
    if (!pg)
        return false;
    *cont_byte(pg, offset & ~PAGE_MASK) = 1;
    return true;
}

unsigned char swap_entry_free(swap_info_struct* p, swp_entry_t entry, unsigned char usage)
{
    unsigned long offset = swp_offset(entry);
    unsigned char count;
    unsigned char has_cache;

    count = p->swap_map[offset];
    has_cache = count & SWAP_HAS_CACHE;
    count &= ~SWAP_HAS_CACHE;

    if (usage == SWAP_HAS_CACHE) {
        BUG_ON(!has_cache);
        has_cache = 0;
    } else if (count == SWAP_MAP_SHMEM) {
        // tmpfs holds exactly one reference.
        count = 0;
    } else if ((count & ~COUNT_CONTINUED) <= SWAP_MAP_MAX) {
        if (count == COUNT_CONTINUED) {
            if (swap_count_continued(p, offset, count))
                count = SWAP_MAP_MAX | COUNT_CONTINUED;
            else
                count = SWAP_MAP_MAX;
        } else {
            count--;
        }
    }

    usage = count | has_cache;
    p->swap_map[offset] = usage;

    if (!usage) {
        if (offset < p->lowest_free)
            p->lowest_free = offset;
        if (offset > p->highest_free)
            p->highest_free = offset;
        set_highest_priority_index(p->type);
        atomic_long_inc(&nr_swap_pages);
        p->used_slots--;
        // A disk driver may want to know that the slot's data is dead:
        // block_device_operations slot 10, swap_slot_free_notify(bdev,
        // offset), is called here for block-device areas once the block
        // layer's device records exist.
    }
    return usage;
}

}  // namespace

extern "C" {

unsigned long scan_swap_map(swap_info_struct* si, unsigned char usage) { return scan_swap_map_locked(si, usage); }

swp_entry_t get_swap_page(void)
{
    swap_info_struct* si;
    pgoff_t offset;
    int type, next;
    int wrapped = 0;
    int hp_index;

    spin_lock(&swap_lock);
    if (atomic_long_read(&nr_swap_pages) <= 0)
        goto noswap;
    atomic_long_dec(&nr_swap_pages);

    for (type = swap_list.next; type >= 0 && wrapped < 2; type = next) {
        hp_index = atomic_xchg(&highest_priority_index, -1);
        // An area of higher priority has just freed a slot: use it first.
        if (hp_index != -1 && hp_index != type && swap_info[type]->priority < swap_info[hp_index]->priority &&
            (swap_info[hp_index]->flags & SWP_WRITEOK)) {
            type = hp_index;
            swap_list.next = type;
        }

        si = swap_info[type];
        next = si->next;
        if (next < 0 || (!wrapped && si->priority != swap_info[next]->priority)) {
            next = swap_list.head;
            wrapped++;
        }

        spin_lock(&si->lock);
        if (!si->highest_free) {
            spin_unlock(&si->lock);
            continue;
        }
        if (!(si->flags & SWP_WRITEOK)) {
            spin_unlock(&si->lock);
            continue;
        }

        swap_list.next = next;

        spin_unlock(&swap_lock);
        offset = scan_swap_map(si, SWAP_HAS_CACHE);
        spin_unlock(&si->lock);
        if (offset)
            return swp_entry(type, offset);
        spin_lock(&swap_lock);
        next = swap_list.next;
    }

    atomic_long_inc(&nr_swap_pages);
noswap:
    spin_unlock(&swap_lock);
    return {0};
}

swp_entry_t get_swap_page_of_type(int type)
{
    swap_info_struct* si;
    pgoff_t offset;

    if (type < 0 || type >= nr_swapfiles)
        return {0};
    si = swap_info[type];
    spin_lock(&si->lock);
    if (si && (si->flags & SWP_WRITEOK)) {
        atomic_long_dec(&nr_swap_pages);
        offset = scan_swap_map(si, 1);
        if (offset) {
            spin_unlock(&si->lock);
            return swp_entry(type, offset);
        }
        atomic_long_inc(&nr_swap_pages);
    }
    spin_unlock(&si->lock);
    return {0};
}

swap_info_struct* swap_info_get(swp_entry_t entry) { return swap_info_get_msg(entry, "swap_free"); }

void swap_free(swp_entry_t entry)
{
    swap_info_struct* p = swap_info_get(entry);
    if (p) {
        swap_entry_free(p, entry, 1);
        spin_unlock(&p->lock);
    }
}

void swapcache_free(swp_entry_t entry, page*)
{
    swap_info_struct* p = swap_info_get(entry);
    if (p) {
        swap_entry_free(p, entry, SWAP_HAS_CACHE);
        spin_unlock(&p->lock);
    }
}

int page_swapcount(page* pg)
{
    int count = 0;
    swp_entry_t entry = {page_private(pg)};
    swap_info_struct* p = swap_info_get(entry);
    if (p) {
        count = swap_count(p->swap_map[swp_offset(entry)]);
        spin_unlock(&p->lock);
    }
    return count;
}

int reuse_swap_page(page* pg)
{
    int count;

    BUG_ON(!PageLocked(pg));
    count = page_mapcount(pg);
    if (count <= 1 && PageSwapCache(pg)) {
        count += page_swapcount(pg);
        if (count == 1 && !PageWriteback(pg)) {
            delete_from_swap_cache(pg);
            SetPageDirty(pg);
        }
    }
    return count <= 1;
}

int try_to_free_swap(page* pg)
{
    BUG_ON(!PageLocked(pg));

    if (!PageSwapCache(pg))
        return 0;
    if (PageWriteback(pg))
        return 0;
    if (page_swapcount(pg))
        return 0;

    delete_from_swap_cache(pg);
    // The data now lives only in this page: it must be written again
    // before the page can be dropped.
    SetPageDirty(pg);
    return 1;
}

int free_swap_and_cache(swp_entry_t entry)
{
    swap_info_struct* p;
    page* pg = nullptr;

    p = swap_info_get(entry);
    if (p) {
        if (swap_entry_free(p, entry, 1) == SWAP_HAS_CACHE) {
            pg = find_get_page(swap_address_space(entry), entry.val);
            if (pg && !trylock_page(pg)) {
                page_cache_release(pg);
                pg = nullptr;
            }
        }
        spin_unlock(&p->lock);
    }
    if (pg) {
        // Only the cache holds the slot: drop the cache page too unless it
        // is still mapped and swap has room.
        if (PageSwapCache(pg) && !PageWriteback(pg) && (!page_mapped(pg) || vm_swap_full())) {
            delete_from_swap_cache(pg);
            SetPageDirty(pg);
        }
        unlock_page(pg);
        page_cache_release(pg);
    }
    return p != nullptr;
}

swap_info_struct* page_swap_info(page* pg)
{
    swp_entry_t swap = {page_private(pg)};
    BUG_ON(!PageSwapCache(pg));
    return swap_info[swp_type(swap)];
}

address_space* __page_file_mapping(page* pg)
{
    BUG_ON(!PageSwapCache(pg));
    return page_swap_info(pg)->swap_file->f_mapping;
}

pgoff_t __page_file_index(page* pg)
{
    swp_entry_t swap = {page_private(pg)};
    BUG_ON(!PageSwapCache(pg));
    return swp_offset(swap);
}

sector_t map_swap_page(page* pg, block_device** bdev)
{
    swp_entry_t entry = {page_private(pg)};
    swap_info_struct* sis = swap_info[swp_type(entry)];
    swap_extent* start_se;
    swap_extent* se;
    pgoff_t offset = swp_offset(entry);

    *bdev = sis->bdev;

    start_se = sis->cur_extent;
    se = start_se;
    for (;;) {
        if (se->start_slot <= offset && offset < se->start_slot + se->nr_slots)
            return se->first_block + (offset - se->start_slot);
        se = list_entry(se->list.next, swap_extent, list);
        sis->cur_extent = se;
        BUG_ON(se == start_se);
    }
}

void si_swapinfo(sysinfo* val)
{
    unsigned int type;
    unsigned long nr_to_be_unused = 0;

    spin_lock_guard g(&swap_lock);
    for (type = 0; type < (unsigned int)nr_swapfiles; type++) {
        swap_info_struct* si = swap_info[type];
        // Areas being switched off still hold their used slots.
        if ((si->flags & SWP_USED) && !(si->flags & SWP_WRITEOK))
            nr_to_be_unused += si->used_slots;
    }
    val->freeswap = atomic_long_read(&nr_swap_pages) + nr_to_be_unused;
    val->totalswap = total_swap_pages + nr_to_be_unused;
}

int __swap_duplicate(swp_entry_t entry, unsigned char usage)
{
    swap_info_struct* p;
    unsigned long offset, type;
    unsigned char count;
    unsigned char has_cache;
    int err = -EINVAL;

    type = swp_type(entry);
    if (type >= (unsigned long)nr_swapfiles)
        goto bad_file;
    p = swap_info[type];
    offset = swp_offset(entry);

    spin_lock(&p->lock);
    if (unlikely(offset >= p->max_slots))
        goto unlock_out;

    count = p->swap_map[offset];
    has_cache = count & SWAP_HAS_CACHE;
    count &= ~SWAP_HAS_CACHE;
    err = 0;

    if (usage == SWAP_HAS_CACHE) {
        if (!has_cache && count)
            has_cache = SWAP_HAS_CACHE;
        else if (has_cache)
            err = -EEXIST;
        else
            err = -ENOENT;
    } else if (count || has_cache) {
        if ((count & ~COUNT_CONTINUED) < SWAP_MAP_MAX) {
            count += usage;
        } else if ((count & ~COUNT_CONTINUED) > SWAP_MAP_MAX) {
            err = -EINVAL;
        } else {
            // The low digit is full: carry into the continuation digits.
            bool ok = (count & COUNT_CONTINUED) ? swap_count_continued(p, offset, count & ~COUNT_CONTINUED)
                                                : swap_count_first_carry(p, offset);
            if (ok)
                count = COUNT_CONTINUED;
            else
                err = -ENOMEM;
        }
    } else {
        err = -ENOENT;
    }

    p->swap_map[offset] = count | has_cache;

unlock_out:
    spin_unlock(&p->lock);
out:
    return err;

bad_file:
    printk(KERN_ERR "swap_dup: %s%08lx\n", Bad_file, entry.val);
    goto out;
}

void swap_shmem_alloc(swp_entry_t entry) { __swap_duplicate(entry, SWAP_MAP_SHMEM); }

int swap_duplicate(swp_entry_t entry)
{
    int err = 0;
    while (!err && __swap_duplicate(entry, 1) == -ENOMEM)
        err = add_swap_count_continuation(entry, GFP_ATOMIC);
    return err;
}

int swapcache_prepare(swp_entry_t entry) { return __swap_duplicate(entry, SWAP_HAS_CACHE); }

int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask)
{
    swap_info_struct* si;
    page* head;
    page* pg;
    page* list_page;
    pgoff_t offset;
    unsigned char count;

    // The page is allocated before the lock is taken.
    list_page = alloc_page(gfp_mask);

    si = swap_info_get(entry);
    if (!si) {
        // The entry was freed meanwhile: no room is needed any more.
        goto outer;
    }

    offset = swp_offset(entry);
    count = si->swap_map[offset] & ~SWAP_HAS_CACHE;

    if ((count & ~COUNT_CONTINUED) != SWAP_MAP_MAX) {
        // Someone else made room already.
        goto out;
    }

    if (!list_page) {
        spin_unlock(&si->lock);
        return -ENOMEM;
    }

    head = map_page_of(si, offset);
    offset &= ~PAGE_MASK;

    if (!page_private(head)) {
        BUG_ON(count & COUNT_CONTINUED);
        INIT_LIST_HEAD(&head->lru);
        set_page_private(head, SWAP_MAP_CONT_MARK);
        si->flags |= SWP_CONTINUED;
    }

    list_for_each_entry(pg, &head->lru, lru)
    {
        unsigned char* map;

        // The previous digit does not continue: the pages present suffice.
        if (!(count & COUNT_CONTINUED))
            goto out;

        map = cont_byte(pg, offset);
        count = *map;

        // A digit that is not full leaves room for a carry.
        if ((count & ~COUNT_CONTINUED) != SWAP_CONT_MAX)
            goto out;
    }

    list_add_tail(&list_page->lru, &head->lru);
    // Continuation digits start at zero.
    memset(page_address(list_page), 0, PAGE_SIZE);
    list_page = nullptr;
out:
    spin_unlock(&si->lock);
outer:
    if (list_page)
        __free_page(list_page);
    return 0;
}

}  // extern "C"
