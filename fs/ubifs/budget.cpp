// Space budgeting: every change that will later write nodes reserves its
// worst case first; when it does not fit, write-back, garbage collection
// and commits make room before -ENOSPC. Also the free space reported to
// user space.
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/writeback.h>

#include "ubifs.h"

// Writes back dirty inodes so that their budgets become exact.  Under a
// page lock only when s_umount is free at once: an unmount holding it
// locks every page of the files it evicts.
static void shrink_liability(ubifs_info* c, bool page_locked)
{
    super_block* sb = c->vfs_sb;
    if (page_locked) {
        rwsem_read_try_guard g(&sb->s_umount);
        if (!g.error())
            writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE);
        return;
    }
    rwsem_read_guard g(&sb->s_umount);
    writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE);
}

static int run_gc(ubifs_info* c)
{
    int err, lnum;

    down_read(&c->commit_sem);
    lnum = ubifs_garbage_collect(c, 1);
    up_read(&c->commit_sem);
    if (lnum < 0)
        return lnum;

    // GC freed one LEB: return it to the LEB properties.
    err = ubifs_return_leb(c, lnum);
    if (err)
        return err;
    return 0;
}

static long long get_liability(ubifs_info* c)
{
    long long liab;

    spin_lock_guard g(&c->space_lock);
    liab = c->bi.idx_growth + c->bi.data_growth + c->bi.dd_growth;
    return liab;
}

static int make_free_space(ubifs_info* c, bool page_locked)
{
    int err, retries = 0;
    long long liab1, liab2;

    do {
        liab1 = get_liability(c);
        // Write-back turns worst-case budgets into exact space.
        shrink_liability(c, page_locked);
        liab2 = get_liability(c);
        if (liab2 < liab1)
            return -EAGAIN;

        // Liability did not shrink: garbage-collect.
        err = run_gc(c);
        if (!err)
            return -EAGAIN;

        if (err != -EAGAIN && err != -ENOSPC)
            // Some real error happened.
            return err;

        err = ubifs_run_commit(c);
        if (err)
            return err;
    } while (++retries < 4);

    return -ENOSPC;
}

int ubifs_calc_min_idx_lebs(ubifs_info* c)
{
    int idx_lebs;
    long long idx_size;

    idx_size = c->bi.old_idx_sz + c->bi.idx_growth + c->bi.uncommitted_idx;
    // The index may be written three times over: old, new and in between.
    idx_size += idx_size << 1;
    idx_lebs = div_u64(idx_size + c->idx_leb_size - 1, c->idx_leb_size);
    idx_lebs += 1;
    if (idx_lebs < MIN_INDEX_LEBS)
        idx_lebs = MIN_INDEX_LEBS;
    return idx_lebs;
}

long long ubifs_calc_available(const ubifs_info* c, int min_idx_lebs)
{
    int subtract_lebs;
    long long available;

    available = c->main_bytes - c->lst.total_used;

    // The index and one LEB per journal head plus the GC LEB are reserved.
    subtract_lebs = min_idx_lebs;
    subtract_lebs += c->jhead_cnt + 1;

    available -= (long long)subtract_lebs * c->leb_size;

    available -= c->lst.total_dead;

    available -= c->lst.total_dark;

    // Index LEBs beyond the minimum hold dark space too.
    if (c->lst.idx_lebs > min_idx_lebs) {
        subtract_lebs = c->lst.idx_lebs - min_idx_lebs;
        available -= subtract_lebs * c->dark_wm;
    }

    return available > 0 ? available : 0;
}

static int can_use_rp(ubifs_info* c)
{
    if (current_fsuid() == c->rp_uid || capable(CAP_SYS_RESOURCE) || (c->rp_gid != 0 && in_group_p(c->rp_gid)))
        return 1;
    return 0;
}

static int do_budget_space(ubifs_info* c)
{
    long long outstanding, available;
    int lebs, rsvd_idx_lebs, min_idx_lebs;

    min_idx_lebs = ubifs_calc_min_idx_lebs(c);

    // Index LEBs that are not yet reserved.
    if (min_idx_lebs > c->lst.idx_lebs)
        rsvd_idx_lebs = min_idx_lebs - c->lst.idx_lebs;
    else
        rsvd_idx_lebs = 0;

    lebs = c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs;
    if (unlikely(rsvd_idx_lebs > lebs))
        return -ENOSPC;

    available = ubifs_calc_available(c, min_idx_lebs);
    outstanding = c->bi.data_growth + c->bi.dd_growth;

    if (unlikely(available < outstanding))
        return -ENOSPC;

    if (available - outstanding <= c->rp_size && !can_use_rp(c))
        return -ENOSPC;

    c->bi.min_idx_lebs = min_idx_lebs;
    return 0;
}

static int calc_idx_growth(const ubifs_info* c, const ubifs_budget_req* req)
{
    int znodes;

    znodes = req->new_ino + req->new_page + req->new_dent;
    return znodes * c->max_idx_node_sz;
}

static int calc_data_growth(const ubifs_info* c, const ubifs_budget_req* req)
{
    int data_growth;

    data_growth = req->new_ino ? c->bi.inode_budget : 0;
    if (req->new_page)
        data_growth += c->bi.page_budget;
    if (req->new_dent)
        data_growth += c->bi.dent_budget;
    data_growth += req->new_ino_d;
    return data_growth;
}

static int calc_dd_growth(const ubifs_info* c, const ubifs_budget_req* req)
{
    int dd_growth;

    dd_growth = req->dirtied_page ? c->bi.page_budget : 0;

    if (req->dirtied_ino)
        dd_growth += c->bi.inode_budget << (req->dirtied_ino - 1);
    if (req->mod_dent)
        dd_growth += c->bi.dent_budget;
    dd_growth += req->dirtied_ino_d;
    return dd_growth;
}

static void check_req(const ubifs_budget_req* req)
{
    ubifs_assert(req->new_ino_d <= UBIFS_MAX_INO_DATA);
    ubifs_assert(req->dirtied_ino <= 4);
    ubifs_assert(req->dirtied_ino_d <= UBIFS_MAX_INO_DATA * 4);
    ubifs_assert(!(req->new_ino_d & 7));
    ubifs_assert(!(req->dirtied_ino_d & 7));
}

int ubifs_budget_space(ubifs_info* c, ubifs_budget_req* req)
{
    int err, idx_growth, data_growth, dd_growth, retried = 0;

    check_req(req);

    data_growth = calc_data_growth(c, req);
    dd_growth = calc_dd_growth(c, req);
    if (!data_growth && !dd_growth)
        return 0;
    idx_growth = calc_idx_growth(c, req);

again:
    spin_lock(&c->space_lock);
    ubifs_assert(c->bi.idx_growth >= 0);
    ubifs_assert(c->bi.data_growth >= 0);
    ubifs_assert(c->bi.dd_growth >= 0);

    if (unlikely(c->bi.nospace) && (c->bi.nospace_rp || !can_use_rp(c))) {
        spin_unlock(&c->space_lock);
        return -ENOSPC;
    }

    c->bi.idx_growth += idx_growth;
    c->bi.data_growth += data_growth;
    c->bi.dd_growth += dd_growth;

    err = do_budget_space(c);
    if (likely(!err)) {
        req->idx_growth = idx_growth;
        req->data_growth = data_growth;
        req->dd_growth = dd_growth;
        spin_unlock(&c->space_lock);
        return 0;
    }

    // Restore the old values.
    c->bi.idx_growth -= idx_growth;
    c->bi.data_growth -= data_growth;
    c->bi.dd_growth -= dd_growth;
    spin_unlock(&c->space_lock);

    if (req->fast)
        return err;

    err = make_free_space(c, req->page_locked);
    cond_resched();
    if (err == -EAGAIN)
        goto again;
    else if (err == -ENOSPC) {
        if (!retried) {
            retried = 1;
            goto again;
        }
        c->bi.nospace = 1;
        if (can_use_rp(c) || c->rp_size == 0)
            c->bi.nospace_rp = 1;
        smp_wmb();
    } else
        ubifs_err("cannot budget space, error %d", err);
    return err;
}

void ubifs_release_budget(ubifs_info* c, ubifs_budget_req* req)
{
    check_req(req);
    if (!req->recalculate) {
        ubifs_assert(req->idx_growth >= 0);
        ubifs_assert(req->data_growth >= 0);
        ubifs_assert(req->dd_growth >= 0);
    }

    if (req->recalculate) {
        req->data_growth = calc_data_growth(c, req);
        req->dd_growth = calc_dd_growth(c, req);
        req->idx_growth = calc_idx_growth(c, req);
    }

    if (!req->data_growth && !req->dd_growth)
        return;

    c->bi.nospace = c->bi.nospace_rp = 0;
    smp_wmb();

    spin_lock_guard g(&c->space_lock);
    c->bi.idx_growth -= req->idx_growth;
    c->bi.uncommitted_idx += req->idx_growth;
    c->bi.data_growth -= req->data_growth;
    c->bi.dd_growth -= req->dd_growth;
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);

    ubifs_assert(c->bi.idx_growth >= 0);
    ubifs_assert(c->bi.data_growth >= 0);
    ubifs_assert(c->bi.dd_growth >= 0);
    ubifs_assert(c->bi.min_idx_lebs < c->main_lebs);
    ubifs_assert(!(c->bi.idx_growth & 7));
    ubifs_assert(!(c->bi.data_growth & 7));
    ubifs_assert(!(c->bi.dd_growth & 7));
}

void ubifs_convert_page_budget(ubifs_info* c)
{
    spin_lock_guard g(&c->space_lock);
    // Release the index growth reservation.
    c->bi.idx_growth -= c->max_idx_node_sz;
    // Release the data growth reservation.
    c->bi.data_growth -= c->bi.page_budget;
    // Increase the dirty data growth reservation instead.
    c->bi.dd_growth += c->bi.page_budget;
    // And re-calculate the indexing space reservation.
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
}

void ubifs_release_dirty_inode_budget(ubifs_info* c, ubifs_inode* ui)
{
    ubifs_budget_req req = {};

    req.dd_growth = c->bi.inode_budget + ALIGN(ui->data_len, 8);
    ubifs_release_budget(c, &req);
}

long long ubifs_reported_space(const ubifs_info* c, long long free)
{
    int divisor, factor, f;

    // Each data node needs index space too; report what files can hold.
    f = c->fanout > 3 ? c->fanout >> 1 : 2;
    factor = UBIFS_BLOCK_SIZE;
    divisor = UBIFS_MAX_DATA_NODE_SZ;
    divisor += (c->max_idx_node_sz * 3) / (f - 1);
    free *= factor;
    return div_u64(free, divisor);
}

long long ubifs_get_free_space_nolock(ubifs_info* c)
{
    int rsvd_idx_lebs, lebs;
    long long available, outstanding, free;

    ubifs_assert(c->bi.min_idx_lebs == ubifs_calc_min_idx_lebs(c));
    outstanding = c->bi.data_growth + c->bi.dd_growth;
    available = ubifs_calc_available(c, c->bi.min_idx_lebs);

    // Empty LEBs beyond the index reserve hold more than total_free says.
    if (c->bi.min_idx_lebs > c->lst.idx_lebs)
        rsvd_idx_lebs = c->bi.min_idx_lebs - c->lst.idx_lebs;
    else
        rsvd_idx_lebs = 0;
    lebs = c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs;
    lebs -= rsvd_idx_lebs;
    available += lebs * (c->dark_wm - c->leb_overhead);

    if (available > outstanding)
        free = ubifs_reported_space(c, available - outstanding);
    else
        free = 0;
    return free;
}

long long ubifs_get_free_space(ubifs_info* c)
{
    long long free;

    spin_lock_guard g(&c->space_lock);
    free = ubifs_get_free_space_nolock(c);

    return free;
}
