// Wear-levelling: owns every good PEB not held by the attach scan, hands
// out free PEBs, erases returned ones in the background, keeps the erase
// counters, moves data off PEBs worn much less than the free ones or that
// showed bit-flips, and retires PEBs that go bad. The work runs in the
// device's thread "ubi_bgt%dd".
#include "ubi.h"

#include <drelm/errno.h>
#include <drelm/kthread.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

// The tree order: erase counter, then PEB number.
void wl_tree_add(ubi_wl_entry* e, rb_root* root)
{
    // p points at the link to follow rather than at a node. When the loop ends it is the empty
    // link that receives the entry, and parent is the node owning that link.
    rb_node** p = &root->rb_node;
    rb_node* parent = nullptr;

    while (*p) {
        parent = *p;
        ubi_wl_entry* e1 = rb_entry(parent, ubi_wl_entry, rb);
        if (e->ec < e1->ec) {
            p = &(*p)->rb_left;
        } else if (e->ec > e1->ec) {
            p = &(*p)->rb_right;
        } else {
            // PEB numbers are unique, so a tie in both keys would mean one PEB entered twice.
            // Counter 5 with PEB 12 sorts before counter 5 with PEB 30, and both before counter 6
            // with PEB 1.
            ubi_assert(e->pnum != e1->pnum);
            p = e->pnum < e1->pnum ? &(*p)->rb_left : &(*p)->rb_right;
        }
    }
    rb_link_node(&e->rb, parent, p);
    rb_insert_color(&e->rb, root);
}

// Descends in the order of wl_tree_add, so an entry's counter must not change while it sits in a
// tree. sync_erase keeps to this: it works on entries already taken out. The caller holds wl_lock.
bool in_wl_tree(const ubi_wl_entry* e, const rb_root* root)
{
    const rb_node* p = root->rb_node;
    while (p) {
        const ubi_wl_entry* e1 = rb_entry(p, ubi_wl_entry, rb);
        if (e->pnum == e1->pnum) {
            ubi_assert(e == e1);
            return true;
        }
        if (e->ec < e1->ec)
            p = p->rb_left;
        else if (e->ec > e1->ec)
            p = p->rb_right;
        else
            p = e->pnum < e1->pnum ? p->rb_left : p->rb_right;
    }
    return false;
}

// Entries carry no mark of where they are, so all lists of the queue are searched. The caller
// holds wl_lock.
bool in_pq(const ubi_device* ubi, const ubi_wl_entry* e)
{
    for (int i = 0; i < UBI_PROT_QUEUE_LEN; i++)
        for (ubi_wl_entry* p : list_entries(const_cast<list_head*>(&ubi->pq[i]), &ubi_wl_entry::list))
            if (p == e)
                return true;
    return false;
}

// A PEB handed out for writing stays protected from moves until the queue
// head has advanced ten times.
void prot_queue_add(ubi_device* ubi, ubi_wl_entry* e)
{
    // The list just behind the head is served last. With head 3 and ten lists, a new entry joins
    // list 2, and its turn comes after 3 to 9, 0 and 1. With head 0 the index wraps to 9.
    int pq_tail = ubi->pq_head - 1;
    if (pq_tail < 0)
        pq_tail = UBI_PROT_QUEUE_LEN - 1;
    list_add_tail(&e->list, &ubi->pq[pq_tail]);
}

// The callers have searched the trees before, so -ENODEV means that the PEB is nowhere to be
// found, and they switch the device to read-only. wl_lock must be held.
int prot_queue_del(ubi_device* ubi, int pnum)
{
    ubi_wl_entry* e = ubi->lookuptbl[pnum];
    if (!e || !in_pq(ubi, e))
        return -ENODEV;
    list_del(&e->list);
    return 0;
}

// The lookup slot is cleared before the entry is freed, so that a later put or scrub of this PEB
// number finds null and not freed memory. The caller makes sure that no tree or list keeps leading
// to the entry.
void wl_entry_destroy(ubi_device* ubi, ubi_wl_entry* e)
{
    ubi->lookuptbl[e->pnum] = nullptr;
    kmem_cache_free(ubi_wl_entry_slab, e);
}

// The free entry with the highest counter below the lowest plus diff.
ubi_wl_entry* find_wl_entry(rb_root* root, int diff)
{
    // The tree must not be empty. The lowest entry is the fallback result when no higher one lies
    // below the limit.
    ubi_wl_entry* e = rb_entry(rb_first(root), ubi_wl_entry, rb);
    int max = e->ec + diff;
    rb_node* p = root->rb_node;
    while (p) {
        ubi_wl_entry* e1 = rb_entry(p, ubi_wl_entry, rb);
        // An entry at or above the limit sends the search left; one below it is kept while the
        // search goes right for a higher one. With counters 10, 14, 19 and 25 and diff 10 the
        // limit is 20 and the result is 19.
        if (e1->ec >= max) {
            p = p->rb_left;
        } else {
            p = p->rb_right;
            e = e1;
        }
    }
    return e;
}

// The PEB for a writer: a middle counter, unless the free counters spread
// too far, then one not far above the lowest.
ubi_wl_entry* find_mean_wl_entry(rb_root* root)
{
    ubi_wl_entry* first = rb_entry(rb_first(root), ubi_wl_entry, rb);
    ubi_wl_entry* last = rb_entry(rb_last(root), ubi_wl_entry, rb);
    // The root of a balanced tree lies somewhere near the middle of the order, which makes it a
    // cheap pick. With a wide spread the choice stays within half of WL_FREE_MAX_DIFF above the
    // lowest, so the most worn PEBs are spared.
    if (last->ec - first->ec < WL_FREE_MAX_DIFF)
        return rb_entry(root->rb_node, ubi_wl_entry, rb);
    return find_wl_entry(root, WL_FREE_MAX_DIFF / 2);
}

// Erases one PEB and writes its new erase counter.
int sync_erase(ubi_device* ubi, ubi_wl_entry* e, int torture)
{
    // GFP_NOFS keeps memory reclaim from entering a file system that may itself be waiting for
    // this device.
    ubi_ec_hdr* ec_hdr = ubi_alloc_ec_hdr(ubi, GFP_NOFS);
    if (!ec_hdr)
        return -ENOMEM;

    long long ec;
    // A result that is not negative is the number of erasures done, which can exceed one when the
    // PEB is tortured. It is added to the counter below.
    int err = ubi_io_sync_erase(ubi, e->pnum, torture);
    if (err < 0)
        goto out_free;

    // Summed in 64 bits so that the limit test sees the real value and not a wrapped int.
    ec = (long long)e->ec + err;
    if (ec > UBI_MAX_ERASECOUNTER) {
        // A PEB this worn is retired rather than trusted.
        ubi_err("erase counter overflow at PEB %d, EC %llu", e->pnum, (unsigned long long)ec);
        err = -EINVAL;
        goto out_free;
    }

    // The erase wiped the old header, so the counter is written back at once. A power cut in
    // between leaves a PEB without its counter.
    ec_hdr->ec = cpu_to_be64(ec);
    err = ubi_io_write_ec_hdr(ubi, e->pnum, ec_hdr);
    if (err)
        goto out_free;

    // Memory follows the flash, after the header is written. The entry is in no tree at this
    // point, so changing its sort key breaks no order. The lock is for max_ec, which is shared.
    e->ec = (int)ec;
    spin_lock(&ubi->wl_lock);
    if (e->ec > ubi->max_ec)
        ubi->max_ec = e->ec;
    spin_unlock(&ubi->wl_lock);

out_free:
    kfree(ec_hdr);
    return err;
}

// Advances the protection queue by one: the oldest list goes to "used".
void serve_prot_queue(ubi_device* ubi)
{
    int count;
repeat:
    count = 0;
    spin_lock(&ubi->wl_lock);
    for (ubi_wl_entry* e : list_entries(&ubi->pq[ubi->pq_head], &ubi_wl_entry::list)) {
        list_del(&e->list);
        wl_tree_add(e, &ubi->used);
        // The test first holds for the 34th entry of a pass. Moved entries have left the list, so
        // the repeat picks up the rest, and the head advances after the list has been emptied.
        if (count++ > 32) {
            // Not too long with the lock held.
            spin_unlock(&ubi->wl_lock);
            cond_resched();
            goto repeat;
        }
    }
    ubi->pq_head += 1;
    if (ubi->pq_head == UBI_PROT_QUEUE_LEN)
        ubi->pq_head = 0;
    spin_unlock(&ubi->wl_lock);
}

// Queues a work; callers from inside a work already hold work_sem.
void __schedule_ubi_work(ubi_device* ubi, ubi_work* wrk)
{
    // The list and works_count change together under wl_lock; __wl_get_peb relies on the count to
    // tell whether an erase is still to come.
    spin_lock(&ubi->wl_lock);
    list_add_tail(&wrk->list, &ubi->works);
    ubi_assert(ubi->works_count >= 0);
    ubi->works_count += 1;
    // With the thread disabled the work just waits in the list, until the thread is enabled or a
    // flush or a writer short of PEBs runs it.
    if (ubi->thread_enabled)
        wake_up_process(ubi->bgt_thread);
    spin_unlock(&ubi->wl_lock);
}

// For callers outside a work. A running work holds work_sem for reading already; taking it a
// second time could block behind a flush waiting for the write side, which in turn waits for that
// work.
void schedule_ubi_work(ubi_device* ubi, ubi_work* wrk)
{
    down_read(&ubi->work_sem);
    __schedule_ubi_work(ubi, wrk);
    up_read(&ubi->work_sem);
}

// Declared ahead: erase_worker and schedule_erase refer to each other.
int erase_worker(ubi_device* ubi, ubi_work* wl_wrk, int cancel);
// Declared ahead: wear_leveling_worker and ensure_wear_leveling refer to each other.
int wear_leveling_worker(ubi_device* ubi, ubi_work* wrk, int cancel);

// Queues an erase and returns without waiting. On success the work owns e. On -ENOMEM the caller
// still does and must destroy the entry or put it back in a tree. vol_id and lnum let ubi_wl_flush
// find the work.
int schedule_erase(ubi_device* ubi, ubi_wl_entry* e, int vol_id, int lnum, int torture, bool nested)
{
    ubi_work* wl_wrk = static_cast<ubi_work*>(kmalloc(sizeof(ubi_work), GFP_NOFS));
    if (!wl_wrk)
        return -ENOMEM;
    wl_wrk->func = &erase_worker;
    wl_wrk->e = e;
    wl_wrk->vol_id = vol_id;
    wl_wrk->lnum = lnum;
    wl_wrk->torture = torture;
    if (nested)
        __schedule_ubi_work(ubi, wl_wrk);
    else
        schedule_ubi_work(ubi, wl_wrk);
    return 0;
}

// Erases a PEB at once through the erase worker. The entry belongs to
// the erase from here on, also when the work record cannot be allocated.
int do_sync_erase(ubi_device* ubi, ubi_wl_entry* e, int vol_id, int lnum, int torture)
{
    ubi_work* wl_wrk = static_cast<ubi_work*>(kmalloc(sizeof(ubi_work), GFP_NOFS));
    if (!wl_wrk) {
        wl_entry_destroy(ubi, e);
        return -ENOMEM;
    }
    wl_wrk->func = &erase_worker;
    wl_wrk->e = e;
    wl_wrk->vol_id = vol_id;
    wl_wrk->lnum = lnum;
    wl_wrk->torture = torture;
    // The worker is called directly, so the works list and its count are not involved. It frees
    // the record and takes care of the entry on each of its paths.
    return erase_worker(ubi, wl_wrk, 0);
}

// Queues a move if one is due, and returns 0 also when none is. wl_scheduled, guarded by wl_lock,
// keeps a second move from being queued while one is pending. nested tells that the caller is
// itself a work.
int ensure_wear_leveling(ubi_device* ubi, bool nested)
{
    int err = 0;
    ubi_work* wrk;

    spin_lock(&ubi->wl_lock);
    if (ubi->wl_scheduled)
        goto out_unlock;

    // Scrubbing is always due; wear-levelling when the least worn used
    // PEB lags the free ones by the threshold.
    if (!ubi->scrub.rb_node) {
        if (!ubi->used.rb_node || !ubi->free.rb_node)
            goto out_unlock;
        // Data that seldom changes holds on to little-worn PEBs. With a threshold of 4096, a used
        // PEB at 100 and a chosen free one at 5200 differ by 5100, so the data moves to the worn
        // PEB and the fresh one returns to use.
        ubi_wl_entry* e1 = rb_entry(rb_first(&ubi->used), ubi_wl_entry, rb);
        ubi_wl_entry* e2 = find_wl_entry(&ubi->free, WL_FREE_MAX_DIFF);
        if (!(e2->ec - e1->ec >= UBI_WL_THRESHOLD))
            goto out_unlock;
    }
    // The flag is set before the lock is dropped, because the allocation may sleep and another
    // caller could come to the same decision meanwhile. A failed allocation takes it back at
    // out_cancel.
    ubi->wl_scheduled = 1;
    spin_unlock(&ubi->wl_lock);

    wrk = static_cast<ubi_work*>(kmalloc(sizeof(ubi_work), GFP_NOFS));
    if (!wrk) {
        err = -ENOMEM;
        goto out_cancel;
    }
    wrk->func = &wear_leveling_worker;
    wrk->e = nullptr;
    // UBI_ALL is not the id of a volume, so a flush for one volume passes this work by, and a
    // flush of everything runs it.
    wrk->vol_id = wrk->lnum = UBI_ALL;
    wrk->torture = 0;
    if (nested)
        __schedule_ubi_work(ubi, wrk);
    else
        schedule_ubi_work(ubi, wrk);
    return err;

out_cancel:
    spin_lock(&ubi->wl_lock);
    ubi->wl_scheduled = 0;
out_unlock:
    spin_unlock(&ubi->wl_lock);
    return err;
}

// Moves the data of one PEB to a more worn free one and erases the source. move_mutex is held
// throughout so that ubi_wl_put_peb can wait for the end; wl_lock covers short state changes,
// since flash access sleeps. The four flags record why a move failed and decide where the source
// goes.
int wear_leveling_worker(ubi_device* ubi, ubi_work* wrk, int cancel)
{
    int err, scrubbing = 0, torture = 0, protect = 0, erroneous = 0;
    int vol_id = -1, lnum = -1;
    ubi_wl_entry *e1, *e2;
    ubi_vid_hdr* vid_hdr;

    kfree(wrk);
    if (cancel)
        return 0;

    vid_hdr = ubi_zalloc_vid_hdr(ubi, GFP_NOFS);
    if (!vid_hdr)
        return -ENOMEM;

    mutex_lock(&ubi->move_mutex);
    spin_lock(&ubi->wl_lock);
    ubi_assert(!ubi->move_from && !ubi->move_to);
    ubi_assert(!ubi->move_to_put);

    // The trees may have changed since the work was queued, so the conditions are tested again
    // under the lock.
    if (!ubi->free.rb_node || (!ubi->used.rb_node && !ubi->scrub.rb_node))
        goto out_cancel;

    if (!ubi->scrub.rb_node) {
        e1 = rb_entry(rb_first(&ubi->used), ubi_wl_entry, rb);
        e2 = find_wl_entry(&ubi->free, WL_FREE_MAX_DIFF);
        if (!(e2->ec - e1->ec >= UBI_WL_THRESHOLD))
            goto out_cancel;
        rb_erase(&e1->rb, &ubi->used);
    } else {
        // Scrubbing skips the threshold: the data has to leave this PEB whatever the counters say.
        scrubbing = 1;
        e1 = rb_entry(rb_first(&ubi->scrub), ubi_wl_entry, rb);
        e2 = find_wl_entry(&ubi->free, WL_FREE_MAX_DIFF);
        rb_erase(&e1->rb, &ubi->scrub);
    }
    rb_erase(&e2->rb, &ubi->free);
    // From here neither entry is in a tree. move_from and move_to are how ubi_wl_put_peb and
    // ubi_wl_scrub_peb recognise them.
    ubi->move_from = e1;
    ubi->move_to = e2;
    spin_unlock(&ubi->wl_lock);

    err = ubi_io_read_vid_hdr(ubi, e1->pnum, vid_hdr, 0);
    if (err && err != UBI_READ_BITFLIPS) {
        if (err == UBI_READ_ALL_FF) {
            // Handed out but not written yet: leave it to its writer.
            protect = 1;
            goto out_not_moved;
        } else if (err == UBI_READ_ALL_FF_BITFLIPS) {
            scrubbing = 1;
            goto out_not_moved;
        }
        ubi_err("error %d while reading VID header from PEB %d", err, e1->pnum);
        goto out_error;
    }

    // Used by the messages and passed to the erases below. Until the header has been read both
    // stay -1, which out_error tests to choose its message.
    vol_id = be32_to_cpu(vid_hdr->vol_id);
    lnum = be32_to_cpu(vid_hdr->lnum);

    err = ubi_eba_copy_leb(ubi, e1->pnum, e2->pnum, vid_hdr);
    if (err) {
        // The source goes to the protection queue. Back in "used" it could still be the least worn
        // PEB and would be picked again at once.
        if (err == UBI_COPY_CANCELLED) {
            protect = 1;
            goto out_not_moved;
        }
        // The source goes to "scrub", so the check that follows the erase of the target below
        // finds it there and queues another attempt.
        if (err == UBI_COPY_RETRY) {
            scrubbing = 1;
            goto out_not_moved;
        }
        if (err == UBI_COPY_TARGET_WRITE_ERR || err == UBI_COPY_TARGET_BITFLIPS ||
            err == UBI_COPY_TARGET_READ_ERR) {
            // The target is suspect: it is tortured.
            torture = 1;
            goto out_not_moved;
        }
        // The source cannot be read. It goes to the erroneous tree, from which no move takes its
        // source, or the same PEB would be chosen and fail over and over. More than max_erroneous
        // of them ends in read-only mode.
        if (err == UBI_COPY_SOURCE_READ_ERR) {
            if (ubi->erroneous_peb_count > ubi->max_erroneous) {
                ubi_err("too many erroneous eraseblocks (%d)", ubi->erroneous_peb_count);
                goto out_error;
            }
            erroneous = 1;
            goto out_not_moved;
        }
        if (err < 0)
            goto out_error;
        ubi_assert(0);
        goto out_error;
    }

    if (scrubbing)
        ubi_msg("scrubbed PEB %d (LEB %d:%d), data moved to PEB %d", e1->pnum, vol_id, lnum, e2->pnum);
    ubi_free_vid_hdr(ubi, vid_hdr);
    vid_hdr = nullptr;

    spin_lock(&ubi->wl_lock);
    // If nobody returned the target during the copy, it joins the used PEBs. Otherwise e2 stays
    // set, which further down means that the target has to be erased too.
    if (!ubi->move_to_put) {
        wl_tree_add(e2, &ubi->used);
        e2 = nullptr;
    }
    ubi->move_from = ubi->move_to = nullptr;
    // Cleared before the erases, because the erase worker checks for wear-levelling again and
    // could not queue the next move while the flag is set.
    ubi->move_to_put = ubi->wl_scheduled = 0;
    spin_unlock(&ubi->wl_lock);

    err = do_sync_erase(ubi, e1, vol_id, lnum, 0);
    if (err) {
        // A target put meanwhile is in no tree: nobody else frees it.
        if (e2)
            wl_entry_destroy(ubi, e2);
        goto out_ro;
    }

    if (e2) {
        // The target was put while the data moved: it is erased as well.
        err = do_sync_erase(ubi, e2, vol_id, lnum, 0);
        if (err)
            goto out_ro;
    }

    mutex_unlock(&ubi->move_mutex);
    return 0;

// The source keeps its data and goes to one place, the first flag that is set deciding. A failed
// scrub with a suspect target sets both scrubbing and torture: the source returns to "scrub" and
// the target is tortured.
out_not_moved:
    spin_lock(&ubi->wl_lock);
    if (protect)
        prot_queue_add(ubi, e1);
    else if (erroneous) {
        wl_tree_add(e1, &ubi->erroneous);
        ubi->erroneous_peb_count += 1;
    } else if (scrubbing)
        wl_tree_add(e1, &ubi->scrub);
    else
        wl_tree_add(e1, &ubi->used);
    ubi_assert(!ubi->move_to_put);
    ubi->move_from = ubi->move_to = nullptr;
    ubi->wl_scheduled = 0;
    spin_unlock(&ubi->wl_lock);

    ubi_free_vid_hdr(ubi, vid_hdr);
    // The target is erased in any case, since it may hold part of a copy.
    err = do_sync_erase(ubi, e2, vol_id, lnum, torture);
    if (err)
        goto out_ro;
    mutex_unlock(&ubi->move_mutex);
    return 0;

// Neither entry returns to a tree. Both are dropped and the device turns read-only, so these PEBs
// stay out of use.
out_error:
    if (vol_id != -1)
        ubi_err("error %d while moving PEB %d (LEB %d:%d) to PEB %d", err, e1->pnum, vol_id, lnum, e2->pnum);
    else
        ubi_err("error %d while moving PEB %d to PEB %d", err, e1->pnum, e2->pnum);
    spin_lock(&ubi->wl_lock);
    ubi->move_from = ubi->move_to = nullptr;
    ubi->move_to_put = ubi->wl_scheduled = 0;
    spin_unlock(&ubi->wl_lock);

    ubi_free_vid_hdr(ubi, vid_hdr);
    wl_entry_destroy(ubi, e1);
    wl_entry_destroy(ubi, e2);

out_ro:
    ubi_ro_mode(ubi);
    mutex_unlock(&ubi->move_mutex);
    ubi_assert(err != 0);
    // err can be a positive read or copy code here; it becomes -EIO so that the caller gets a
    // negative error.
    return err < 0 ? err : -EIO;

// Nothing has left the trees yet, so clearing the flag and releasing the locks undoes everything.
out_cancel:
    ubi->wl_scheduled = 0;
    spin_unlock(&ubi->wl_lock);
    mutex_unlock(&ubi->move_mutex);
    ubi_free_vid_hdr(ubi, vid_hdr);
    return 0;
}

// Erases one PEB and then frees it for use, queues it again or retires it. It owns the work record
// and the entry. On cancel the flash is not touched, and the entry is destroyed here because it is
// in no tree.
int erase_worker(ubi_device* ubi, ubi_work* wl_wrk, int cancel)
{
    ubi_wl_entry* e = wl_wrk->e;
    int pnum = e->pnum, err, available_consumed = 0;
    int vol_id = wl_wrk->vol_id, lnum = wl_wrk->lnum;

    if (cancel) {
        kfree(wl_wrk);
        wl_entry_destroy(ubi, e);
        return 0;
    }

    err = sync_erase(ubi, e, wl_wrk->torture);
    if (!err) {
        kfree(wl_wrk);
        spin_lock(&ubi->wl_lock);
        wl_tree_add(e, &ubi->free);
        spin_unlock(&ubi->wl_lock);

        // One more erase done: the protection queue moves on, and
        // wear-levelling may now be due.
        serve_prot_queue(ubi);
        return ensure_wear_leveling(ubi, true);
    }

    ubi_err("failed to erase PEB %d, error %d", pnum, err);
    kfree(wl_wrk);

    // The entry goes into a new work, without torture. The error is still returned, so the failure
    // is logged and the background thread counts it.
    if (err == -EINTR || err == -ENOMEM || err == -EAGAIN || err == -EBUSY) {
        // Worth trying again later.
        int err1 = schedule_erase(ubi, e, vol_id, lnum, 0, true);
        if (err1) {
            wl_entry_destroy(ubi, e);
            err = err1;
            goto out_ro;
        }
        return err;
    }

    // The entry is gone after this, which is why pnum was copied at the top. An error other than
    // -EIO does not show the PEB to be bad, so the device turns read-only instead of marking it.
    wl_entry_destroy(ubi, e);
    if (err != -EIO)
        goto out_ro;

    // The PEB is bad.
    if (!ubi->bad_allowed) {
        ubi_err("bad physical eraseblock %d detected", pnum);
        goto out_ro;
    }

    spin_lock(&ubi->volumes_lock);
    // Marking a PEB bad sleeps, so volumes_lock is dropped around it. With an empty reserve one
    // available PEB is claimed beforehand, so that it cannot be given away in the meantime.
    if (ubi->beb_rsvd_pebs == 0) {
        if (ubi->avail_pebs == 0) {
            spin_unlock(&ubi->volumes_lock);
            ubi_err("no reserved/available physical eraseblocks");
            goto out_ro;
        }
        ubi->avail_pebs -= 1;
        available_consumed = 1;
    }
    spin_unlock(&ubi->volumes_lock);

    ubi_msg("mark PEB %d as bad", pnum);
    err = ubi_io_mark_bad(ubi, pnum);
    if (err)
        goto out_ro;

    spin_lock(&ubi->volumes_lock);
    if (ubi->beb_rsvd_pebs > 0) {
        if (available_consumed) {
            // The reserve was refilled meanwhile: take from it instead.
            ubi->avail_pebs += 1;
            available_consumed = 0;
        }
        // The reserve pays for the lost PEB. With 20 in reserve and 1000 good PEBs, 19 and 999
        // remain before ubi_calculate_reserved adjusts the reserve.
        ubi->beb_rsvd_pebs -= 1;
    }
    ubi->bad_peb_count += 1;
    ubi->good_peb_count -= 1;
    ubi_calculate_reserved(ubi);
    if (available_consumed)
        ubi_warn("no PEBs in the reserved pool, used an available PEB");
    else if (ubi->beb_rsvd_pebs)
        ubi_msg("%d PEBs left in the reserve", ubi->beb_rsvd_pebs);
    else
        ubi_warn("last PEB from the reserve was used");
    spin_unlock(&ubi->volumes_lock);
    // err is 0 here: a PEB retired in good order counts as a finished work.
    return err;

out_ro:
    // Gives back the available PEB claimed above when the marking failed.
    if (available_consumed) {
        spin_lock(&ubi->volumes_lock);
        ubi->avail_pebs += 1;
        spin_unlock(&ubi->volumes_lock);
    }
    ubi_ro_mode(ubi);
    return err;
}

// Runs the first pending work.
int do_work(ubi_device* ubi)
{
    cond_resched();

    // Flushes wait for running works through work_sem.
    down_read(&ubi->work_sem);
    spin_lock(&ubi->wl_lock);
    // Another thread may have taken the last work in the meantime; that counts as success.
    if (list_empty(&ubi->works)) {
        spin_unlock(&ubi->wl_lock);
        up_read(&ubi->work_sem);
        return 0;
    }
    ubi_work* wrk = list_entry(ubi->works.next, ubi_work, list);
    list_del(&wrk->list);
    ubi->works_count -= 1;
    ubi_assert(ubi->works_count >= 0);
    spin_unlock(&ubi->wl_lock);

    // The work runs without wl_lock because it sleeps. work_sem stays held for reading until it
    // has finished.
    int err = wrk->func(ubi, wrk, 0);
    if (err)
        ubi_err("work failed with error code %d", err);
    up_read(&ubi->work_sem);
    return err;
}

// Takes a free PEB and puts it on the protection queue under one hold of wl_lock, so a put or
// scrub can find it at any moment. With none free, the caller runs pending works itself until one
// appears. Returns the PEB number or a negative error.
int __wl_get_peb(ubi_device* ubi)
{
    int err;

retry:
    spin_lock(&ubi->wl_lock);
    if (!ubi->free.rb_node) {
        // No free PEB and no work left to produce one: waiting would not help.
        if (ubi->works_count == 0) {
            ubi_err("no free eraseblocks");
            ubi_assert(list_empty(&ubi->works));
            spin_unlock(&ubi->wl_lock);
            return -ENOSPC;
        }
        spin_unlock(&ubi->wl_lock);

        // A pending erase will make one.
        err = do_work(ubi);
        if (err < 0)
            return err;
        goto retry;
    }

    ubi_wl_entry* e = find_mean_wl_entry(&ubi->free);
    rb_erase(&e->rb, &ubi->free);
    prot_queue_add(ubi, e);
    spin_unlock(&ubi->wl_lock);
    return e->pnum;
}

// Each work is called with cancel set, frees itself and, for an erase, its entry. wl_lock is not
// taken, so nothing else may touch the list meanwhile, the background thread included.
void cancel_pending(ubi_device* ubi)
{
    while (!list_empty(&ubi->works)) {
        ubi_work* wrk = list_entry(ubi->works.next, ubi_work, list);
        list_del(&wrk->list);
        wrk->func(ubi, wrk, 1);
        ubi->works_count -= 1;
        ubi_assert(ubi->works_count >= 0);
    }
}

// Frees a tree from the leaves up, without recursion or rebalancing: go down to a leaf, unlink it,
// go on with its parent. For a root with two children the order is left, right, root.
void tree_destroy(ubi_device* ubi, rb_root* root)
{
    rb_node* rb = root->rb_node;
    while (rb) {
        if (rb->rb_left) {
            rb = rb->rb_left;
            continue;
        }
        if (rb->rb_right) {
            rb = rb->rb_right;
            continue;
        }
        ubi_wl_entry* e = rb_entry(rb, ubi_wl_entry, rb);
        rb = rb_parent(rb);
        // The parent's link must be cleared, or the next round would descend into the freed entry.
        if (rb) {
            if (rb->rb_left == &e->rb)
                rb->rb_left = nullptr;
            else
                rb->rb_right = nullptr;
        }
        wl_entry_destroy(ubi, e);
    }
    *root = RB_ROOT;
}

// Frees the entries of PEBs handed out recently, which are in no tree and which tree_destroy does
// not reach.
void protection_queue_destroy(ubi_device* ubi)
{
    for (int i = 0; i < UBI_PROT_QUEUE_LEN; ++i) {
        for (ubi_wl_entry* e : list_entries(&ubi->pq[i], &ubi_wl_entry::list)) {
            list_del(&e->list);
            wl_entry_destroy(ubi, e);
        }
    }
}

// Registers the PEB in the lookup table but in no tree or work. The caller must place the entry at
// once, because the cleanup paths find entries through those.
ubi_wl_entry* new_entry(ubi_device* ubi, int pnum, int ec)
{
    ubi_wl_entry* e = static_cast<ubi_wl_entry*>(kmem_cache_alloc(ubi_wl_entry_slab, GFP_KERNEL));
    if (!e)
        return nullptr;
    e->pnum = pnum;
    e->ec = ec;
    ubi->lookuptbl[pnum] = e;
    return e;
}

}  // namespace

// May sleep and erase in the caller's context when no PEB is free, so it must not be called with a
// spinlock held.
int ubi_wl_get_peb(ubi_device* ubi)
{
    return __wl_get_peb(ubi);
}

// Returns a PEB that its owner no longer needs: finds which structure holds it, takes it out and
// queues the erase. Apart from a PEB in mid-move, this does not wait for flash access.
int ubi_wl_put_peb(ubi_device* ubi, int vol_id, int lnum, int pnum, int torture)
{
    int err;
    ubi_wl_entry* e;

    ubi_assert(pnum >= 0);
    ubi_assert(pnum < ubi->peb_count);

retry:
    spin_lock(&ubi->wl_lock);
    e = ubi->lookuptbl[pnum];
    if (!e) {
        ubi_err("PEB %d not found", pnum);
        ubi_ro_mode(ubi);
        spin_unlock(&ubi->wl_lock);
        return -ENODEV;
    }
    if (e == ubi->move_from) {
        // Being moved: the move ends first.
        spin_unlock(&ubi->wl_lock);
        // Taking and releasing the mutex waits for the whole move, and the spinlock must be
        // dropped for that as a mutex sleeps. The move may have put the entry elsewhere or
        // destroyed it, so the lookup starts anew.
        mutex_lock(&ubi->move_mutex);
        mutex_unlock(&ubi->move_mutex);
        goto retry;
    } else if (e == ubi->move_to) {
        // The mover erases it once the copy is done.
        ubi_assert(!ubi->move_to_put);
        ubi->move_to_put = 1;
        spin_unlock(&ubi->wl_lock);
        return 0;
    } else {
        if (in_wl_tree(e, &ubi->used)) {
            rb_erase(&e->rb, &ubi->used);
        } else if (in_wl_tree(e, &ubi->scrub)) {
            rb_erase(&e->rb, &ubi->scrub);
        } else if (in_wl_tree(e, &ubi->erroneous)) {
            rb_erase(&e->rb, &ubi->erroneous);
            ubi->erroneous_peb_count -= 1;
            ubi_assert(ubi->erroneous_peb_count >= 0);
            // Its data could not be read: it is tested before reuse.
            torture = 1;
        } else {
            err = prot_queue_del(ubi, e->pnum);
            if (err) {
                ubi_err("PEB %d not found", pnum);
                ubi_ro_mode(ubi);
                spin_unlock(&ubi->wl_lock);
                return err;
            }
        }
    }
    spin_unlock(&ubi->wl_lock);

    // Queued after the lock is dropped, since the allocation may sleep. On failure the entry goes
    // back to "used"; otherwise no structure but the lookup table would know the PEB.
    err = schedule_erase(ubi, e, vol_id, lnum, torture, false);
    if (err) {
        spin_lock(&ubi->wl_lock);
        wl_tree_add(e, &ubi->used);
        spin_unlock(&ubi->wl_lock);
    }
    return err;
}

// Asks for the data of a PEB with bit-flips to be moved elsewhere. The PEB stays valid for its
// owner until then. It returns 0 at once when the PEB is already being moved, waits in "scrub" or
// is erroneous.
int ubi_wl_scrub_peb(ubi_device* ubi, int pnum)
{
    ubi_wl_entry* e;

    ubi_msg("schedule PEB %d for scrubbing", pnum);

retry:
    spin_lock(&ubi->wl_lock);
    e = ubi->lookuptbl[pnum];
    if (!e) {
        spin_unlock(&ubi->wl_lock);
        return -ENODEV;
    }
    if (e == ubi->move_from || in_wl_tree(e, &ubi->scrub) || in_wl_tree(e, &ubi->erroneous)) {
        spin_unlock(&ubi->wl_lock);
        return 0;
    }
    if (e == ubi->move_to) {
        // Just being written by the mover: wait until it is in a tree.
        spin_unlock(&ubi->wl_lock);
        yield();
        goto retry;
    }

    if (in_wl_tree(e, &ubi->used)) {
        rb_erase(&e->rb, &ubi->used);
    } else {
        int err = prot_queue_del(ubi, e->pnum);
        if (err) {
            ubi_err("PEB %d not found", pnum);
            ubi_ro_mode(ubi);
            spin_unlock(&ubi->wl_lock);
            return err;
        }
    }

    // An entry in "scrub" makes a move due whatever the counters are, so the call below queues one
    // unless one is pending.
    wl_tree_add(e, &ubi->scrub);
    spin_unlock(&ubi->wl_lock);

    return ensure_wear_leveling(ubi, false);
}

// Runs the pending works of a LEB, a volume or, with UBI_ALL, the whole device in the caller's
// context, so it does not depend on the background thread. The first failing work ends the flush
// with its error.
int ubi_wl_flush(ubi_device* ubi, int vol_id, int lnum)
{
    int err = 0;
    int found = 1;

    // Runs the matching works here, in queue order.
    while (found) {
        found = 0;
        down_read(&ubi->work_sem);
        spin_lock(&ubi->wl_lock);
        // The list can change while a work runs unlocked, so the search restarts from the head
        // after each one. The loop ends after a pass without a match.
        for (ubi_work* wrk : list_entries(&ubi->works, &ubi_work::list)) {
            if ((vol_id == UBI_ALL || wrk->vol_id == vol_id) && (lnum == UBI_ALL || wrk->lnum == lnum)) {
                list_del(&wrk->list);
                ubi->works_count -= 1;
                ubi_assert(ubi->works_count >= 0);
                spin_unlock(&ubi->wl_lock);

                err = wrk->func(ubi, wrk, 0);
                if (err) {
                    up_read(&ubi->work_sem);
                    return err;
                }

                spin_lock(&ubi->wl_lock);
                found = 1;
                break;
            }
        }
        spin_unlock(&ubi->wl_lock);
        up_read(&ubi->work_sem);
    }

    // Works running elsewhere end before the flush does.
    down_write(&ubi->work_sem);
    up_write(&ubi->work_sem);
    return err;
}

// Runs the queued works one at a time until asked to stop. It sleeps while the list is empty, the
// device is read-only or the thread is disabled.
int ubi_thread(void* u)
{
    int failures = 0;
    ubi_device* ubi = static_cast<ubi_device*>(u);

    ubi_msg("background thread \"%s\" started, PID %d", ubi->bgt_name, task_pid_nr(current));

    for (;;) {
        if (kthread_should_stop())
            break;

        spin_lock(&ubi->wl_lock);
        if (list_empty(&ubi->works) || ubi->ro_mode || !ubi->thread_enabled) {
            // The state is set before the lock is dropped. __schedule_ubi_work adds and wakes
            // under the same lock, so a work queued just after the test makes schedule() return
            // soon instead of being missed.
            set_current_state(TASK_INTERRUPTIBLE);
            spin_unlock(&ubi->wl_lock);
            // A stop request between the test above and the sleep must
            // not be slept through.
            if (kthread_should_stop()) {
                __set_current_state(TASK_RUNNING);
                break;
            }
            schedule();
            continue;
        }
        spin_unlock(&ubi->wl_lock);

        int err = do_work(ubi);
        if (err) {
            ubi_err("%s: work failed with error code %d", ubi->bgt_name, err);
            if (failures++ > WL_MAX_FAILURES) {
                // Too many failures in a row: stop touching the flash.
                ubi_msg("%s: %d consecutive failures", ubi->bgt_name, WL_MAX_FAILURES);
                ubi_ro_mode(ubi);
                // With the thread disabled, the next round goes to sleep and leaves the queued
                // works alone.
                ubi->thread_enabled = 0;
                continue;
            }
        } else {
            // One success resets the count, so scattered temporary errors do not add up.
            failures = 0;
        }
        cond_resched();
    }
    return 0;
}

// Builds the run-time state from the scan: PEBs to erase become works, free ones fill the free
// tree, and those with volume data go to "used" or "scrub". ubi_read_volume_table has to run
// first, as it sets avail_pebs and drops volumes without a record.
int ubi_wl_init(ubi_device* ubi, ubi_attach_info* ai)
{
    int err, i;

    ubi->used = ubi->erroneous = ubi->free = ubi->scrub = RB_ROOT;
    spin_lock_init(&ubi->wl_lock);
    mutex_init(&ubi->move_mutex);
    init_rwsem(&ubi->work_sem);
    ubi->max_ec = ai->max_ec;
    INIT_LIST_HEAD(&ubi->works);
    ubi->works_count = 0;
    snprintf(ubi->bgt_name, sizeof(ubi->bgt_name), "ubi_bgt%dd", ubi->ubi_num);

    // One pointer per PEB, indexed by its number. It stays null for a PEB that gets no entry here,
    // and ubi_wl_put_peb and ubi_wl_scrub_peb check for that.
    ubi->lookuptbl = static_cast<ubi_wl_entry**>(kzalloc(ubi->peb_count * sizeof(void*), GFP_KERNEL));
    if (!ubi->lookuptbl)
        return -ENOMEM;

    for (i = 0; i < UBI_PROT_QUEUE_LEN; i++)
        INIT_LIST_HEAD(&ubi->pq[i]);
    ubi->pq_head = 0;

    // Holds for the loops below, where a failed allocation is what leads to out_free.
    err = -ENOMEM;
    for (ubi_ainf_peb* aeb : list_entries(&ai->erase, &ubi_ainf_peb::list)) {
        cond_resched();
        ubi_wl_entry* e = new_entry(ubi, aeb->pnum, aeb->ec);
        if (!e)
            goto out_free;
        // A failed call leaves the entry with this function, and no tree holds it, so it must be
        // destroyed before the common cleanup.
        if (schedule_erase(ubi, e, aeb->vol_id, aeb->lnum, 0, false)) {
            wl_entry_destroy(ubi, e);
            goto out_free;
        }
    }

    for (ubi_ainf_peb* aeb : list_entries(&ai->free, &ubi_ainf_peb::list)) {
        cond_resched();
        ubi_wl_entry* e = new_entry(ubi, aeb->pnum, aeb->ec);
        if (!e)
            goto out_free;
        ubi_assert(e->ec >= 0);
        wl_tree_add(e, &ubi->free);
    }

    for (rb_node* rb1 = rb_first(&ai->volumes); rb1; rb1 = rb_next(rb1)) {
        ubi_ainf_volume* av = rb_entry(rb1, ubi_ainf_volume, rb);
        for (rb_node* rb2 = rb_first(&av->root); rb2; rb2 = rb_next(rb2)) {
            ubi_ainf_peb* aeb = rb_entry(rb2, ubi_ainf_peb, rb);
            cond_resched();
            ubi_wl_entry* e = new_entry(ubi, aeb->pnum, aeb->ec);
            if (!e)
                goto out_free;
            wl_tree_add(e, aeb->scrub ? &ubi->scrub : &ubi->used);
        }
    }

    if (ubi->avail_pebs < WL_RESERVED_PEBS) {
        ubi_warn("not enough physical eraseblocks (%d < %d), continuing anyway!", ubi->avail_pebs,
                 WL_RESERVED_PEBS);
        if (ubi->corr_peb_count)
            ubi_warn("%d PEBs are corrupted and not used", ubi->corr_peb_count);
    }
    ubi->avail_pebs -= WL_RESERVED_PEBS;
    ubi->rsvd_pebs += WL_RESERVED_PEBS;

    // Comes after the trees are filled, because it compares the lowest used counter with the free
    // ones.
    err = ensure_wear_leveling(ubi, false);
    if (err)
        goto out_free;
    return 0;

out_free:
    // Cancelled works free the entries they own; the trees free the rest. No PEB has been handed
    // out or moved yet, so the protection queue and the erroneous tree are empty and need no
    // visit.
    cancel_pending(ubi);
    tree_destroy(ubi, &ubi->used);
    tree_destroy(ubi, &ubi->free);
    tree_destroy(ubi, &ubi->scrub);
    kfree(ubi->lookuptbl);
    ubi->lookuptbl = nullptr;
    return err;
}

// Frees the works, entries and lookup table without touching the flash. The background thread must
// have stopped and no other call may be running, since no lock is taken. The lookup table goes
// last because each destroyed entry clears its slot there.
void ubi_wl_close(ubi_device* ubi)
{
    cancel_pending(ubi);
    protection_queue_destroy(ubi);
    tree_destroy(ubi, &ubi->used);
    tree_destroy(ubi, &ubi->erroneous);
    tree_destroy(ubi, &ubi->free);
    tree_destroy(ubi, &ubi->scrub);
    kfree(ubi->lookuptbl);
    ubi->lookuptbl = nullptr;
}
