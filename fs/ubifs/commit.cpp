// The commit engine: when a commit runs and in which thread, its state
// machine, the sequence across index, LEB properties, log, orphans, GC and
// master node, and the background thread of a writable mount.
#include <drelm/kthread.h>

#include "ubifs.h"

// Returns 1 only when neither root is dirty and no mount or remount is in progress. do_commit
// calls it with commit_sem held for writing, and on 1 it skips the whole sequence, so neither the
// commit number nor the master node changes.
static int nothing_to_commit(ubifs_info* c)
{
    // A commit during mount or a read-write remount always runs.
    if (c->mounting || c->remounting_rw)
        return 0;

    if (c->zroot.znode && ubifs_zn_dirty(c->zroot.znode))
        return 0;

    if (c->nroot && test_bit(DIRTY_CNODE, &c->nroot->flags))
        return 0;

    // Only the two roots were tested above. These assertions check the rule behind that shortcut:
    // a dirty node anywhere below makes its root dirty, so clean roots mean zero counters.
    ubifs_assert(atomic_long_read(&c->dirty_zn_cnt) == 0);
    ubifs_assert(c->dirty_pn_cnt == 0);
    ubifs_assert(c->dirty_nn_cnt == 0);

    return 1;
}

// Must be entered with commit_sem held for writing and cmt_state already set to a running state.
// Every path releases the semaphore, leaves the running state and wakes the sleepers on cmt_wq.
static int do_commit(ubifs_info* c)
{
    int err, new_ltail_lnum, old_ltail_lnum, i;
    ubifs_zbranch zroot;
    ubifs_lp_stats lst;

    ubifs_assert(!c->ro_media && !c->ro_mount);

    if (c->ro_error) {
        err = -EROFS;
        goto out_up;
    }

    if (nothing_to_commit(c)) {
        // Released here because out_cancel is shared with the normal end, where the semaphore is
        // already free.
        up_write(&c->commit_sem);
        err = 0;
        goto out_cancel;
    }

    // Sync all write-buffers: the nodes must be on flash before the
    // index refers to them.
    for (i = 0; i < c->jhead_cnt; i++) {
        err = ubifs_wbuf_sync(&c->jheads[i].wbuf);
        if (err)
            goto out_up;
    }

    c->cmt_no += 1;
    err = ubifs_gc_start_commit(c);
    if (err)
        goto out_up;
    err = dbg_check_lprops(c);
    if (err)
        goto out_up;
    err = ubifs_log_start_commit(c, &new_ltail_lnum);
    if (err)
        goto out_up;
    err = ubifs_tnc_start_commit(c, &zroot);
    if (err)
        goto out_up;
    err = ubifs_lpt_start_commit(c);
    if (err)
        goto out_up;
    err = ubifs_orphan_start_commit(c);
    if (err)
        goto out_up;

    // Copied while commit_sem still keeps others out, so the master node gets the figures of the
    // commit's start and not those of later changes.
    ubifs_get_lp_stats(c, &lst);

    // The start steps needed exclusive access; the end steps run while other tasks may take
    // commit_sem again. Errors below therefore go to out and not to out_up, which would release it
    // a second time.
    up_write(&c->commit_sem);

    err = ubifs_tnc_end_commit(c);
    if (err)
        goto out;
    err = ubifs_lpt_end_commit(c);
    if (err)
        goto out;
    err = ubifs_orphan_end_commit(c);
    if (err)
        goto out;
    // Saved before the log gets its new tail, because ubifs_log_post_commit needs the earlier one.
    old_ltail_lnum = c->ltail_lnum;
    err = ubifs_log_end_commit(c, new_ltail_lnum);
    if (err)
        goto out;
    err = dbg_check_old_index(c, &zroot);
    if (err)
        goto out;

    mutex_lock(&c->mst_mutex);
    c->mst_node->cmt_no = c->cmt_no;
    c->mst_node->log_lnum = new_ltail_lnum;
    c->mst_node->root_lnum = zroot.lnum;
    c->mst_node->root_offs = zroot.offs;
    c->mst_node->root_len = zroot.len;
    c->mst_node->ihead_lnum = c->ihead_lnum;
    c->mst_node->ihead_offs = c->ihead_offs;
    c->mst_node->index_size = c->bi.old_idx_sz;
    c->mst_node->lpt_lnum = c->lpt_lnum;
    c->mst_node->lpt_offs = c->lpt_offs;
    c->mst_node->nhead_lnum = c->nhead_lnum;
    c->mst_node->nhead_offs = c->nhead_offs;
    c->mst_node->ltab_lnum = c->ltab_lnum;
    c->mst_node->ltab_offs = c->ltab_offs;
    c->mst_node->lsave_lnum = c->lsave_lnum;
    c->mst_node->lsave_offs = c->lsave_offs;
    c->mst_node->lscan_lnum = c->lscan_lnum;
    c->mst_node->empty_lebs = lst.empty_lebs;
    c->mst_node->idx_lebs = lst.idx_lebs;
    c->mst_node->total_free = lst.total_free;
    c->mst_node->total_dirty = lst.total_dirty;
    c->mst_node->total_used = lst.total_used;
    c->mst_node->total_dead = lst.total_dead;
    c->mst_node->total_dark = lst.total_dark;
    if (c->no_orphs)
        c->mst_node->flags |= UBIFS_MST_NO_ORPHS;
    else
        c->mst_node->flags &= ~UBIFS_MST_NO_ORPHS;
    err = ubifs_write_master(c);
    mutex_unlock(&c->mst_mutex);
    if (err)
        goto out;

    // The post-commit steps must follow the master node write: until it succeeds, the master node
    // on flash still describes the previous commit and its log.
    err = ubifs_log_post_commit(c, old_ltail_lnum);
    if (err)
        goto out;
    err = ubifs_gc_end_commit(c);
    if (err)
        goto out;
    err = ubifs_lpt_post_commit(c);
    if (err)
        goto out;

out_cancel:
    spin_lock(&c->cs_lock);
    c->cmt_state = COMMIT_RESTING;
    wake_up(&c->cmt_wq);
    spin_unlock(&c->cs_lock);
    return 0;

out_up:
    up_write(&c->commit_sem);
// No function here leads out of COMMIT_BROKEN: later requests are ignored and ubifs_run_commit
// returns -EROFS.
out:
    ubifs_err("commit failed, error %d", err);
    spin_lock(&c->cs_lock);
    c->cmt_state = COMMIT_BROKEN;
    wake_up(&c->cmt_wq);
    spin_unlock(&c->cs_lock);
    ubifs_ro_mode(c, err);
    return err;
}

// Tests the state twice. The first test avoids waiting for commit_sem without need; the second is
// required because another thread may have finished the commit during that wait.
static int run_bg_commit(ubifs_info* c)
{
    spin_lock(&c->cs_lock);
    if (c->cmt_state != COMMIT_BACKGROUND && c->cmt_state != COMMIT_REQUIRED)
        goto out;
    spin_unlock(&c->cs_lock);

    down_write(&c->commit_sem);
    spin_lock(&c->cs_lock);
    if (c->cmt_state == COMMIT_REQUIRED)
        c->cmt_state = COMMIT_RUNNING_REQUIRED;
    else if (c->cmt_state == COMMIT_BACKGROUND)
        c->cmt_state = COMMIT_RUNNING_BACKGROUND;
    else
        goto out_cmt_unlock;
    spin_unlock(&c->cs_lock);

    return do_commit(c);

out_cmt_unlock:
    up_write(&c->commit_sem);
out:
    spin_unlock(&c->cs_lock);
    return 0;
}

int ubifs_bg_thread(void* info)
{
    int err;
    ubifs_info* c = static_cast<ubifs_info*>(info);

    ubifs_msg("background thread \"%s\" started, PID %d", c->bgt_name, current->tid);

    while (1) {
        if (kthread_should_stop())
            break;

        // Set before need_bgt is tested. A wake-up that arrives between the test and schedule()
        // then makes the task runnable again and is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        // Check for work once more before sleeping.
        if (!c->need_bgt) {
            if (kthread_should_stop())
                break;
            schedule();
            continue;
        } else
            __set_current_state(TASK_RUNNING);

        // Cleared before the work, so a request made during it causes another pass.
        c->need_bgt = 0;
        err = ubifs_bg_wbufs_sync(c);
        if (err)
            ubifs_ro_mode(c, err);

        run_bg_commit(c);
        cond_resched();
    }

    ubifs_msg("background thread \"%s\" stops", c->bgt_name);
    return 0;
}

// Only raises the state and starts nothing: a resting or background state becomes COMMIT_REQUIRED,
// and a running background commit is marked as required.
void ubifs_commit_required(ubifs_info* c)
{
    spin_lock_guard g(&c->cs_lock);
    switch (c->cmt_state) {
    case COMMIT_RESTING:
    case COMMIT_BACKGROUND:
        c->cmt_state = COMMIT_REQUIRED;
        break;
    case COMMIT_RUNNING_BACKGROUND:
        c->cmt_state = COMMIT_RUNNING_REQUIRED;
        break;
    case COMMIT_RUNNING_REQUIRED:
    case COMMIT_REQUIRED:
    case COMMIT_BROKEN:
        break;
    }
}

// Acts only on a resting state. The thread is woken after cs_lock is dropped, and only if it
// exists and has no wake-up pending.
void ubifs_request_bg_commit(ubifs_info* c)
{
    spin_lock(&c->cs_lock);
    if (c->cmt_state == COMMIT_RESTING) {
        c->cmt_state = COMMIT_BACKGROUND;
        spin_unlock(&c->cs_lock);
        if (c->bgt && !c->need_bgt) {
            c->need_bgt = 1;
            wake_up_process(c->bgt);
        }
    } else
        spin_unlock(&c->cs_lock);
}

static int wait_for_commit(ubifs_info* c)
{
    // The running commit ends in a resting or broken state.
    wait_event(c->cmt_wq, c->cmt_state != COMMIT_RUNNING_BACKGROUND && c->cmt_state != COMMIT_RUNNING_REQUIRED);
    return 0;
}

// Runs the commit in the calling thread, or waits if one is already running. The caller must not
// hold commit_sem, which is taken for writing here.
int ubifs_run_commit(ubifs_info* c)
{
    int err = 0;

    spin_lock(&c->cs_lock);
    if (c->cmt_state == COMMIT_BROKEN) {
        err = -EROFS;
        goto out;
    }

    if (c->cmt_state == COMMIT_RUNNING_BACKGROUND)
        // Let the running commit know it is needed now.
        c->cmt_state = COMMIT_RUNNING_REQUIRED;

    if (c->cmt_state == COMMIT_RUNNING_REQUIRED) {
        spin_unlock(&c->cs_lock);
        return wait_for_commit(c);
    }
    spin_unlock(&c->cs_lock);

    down_write(&c->commit_sem);
    spin_lock(&c->cs_lock);
    // The state may have changed meanwhile.
    if (c->cmt_state == COMMIT_BROKEN) {
        err = -EROFS;
        goto out_cmt_unlock;
    }

    if (c->cmt_state == COMMIT_RUNNING_BACKGROUND)
        c->cmt_state = COMMIT_RUNNING_REQUIRED;

    if (c->cmt_state == COMMIT_RUNNING_REQUIRED) {
        // Dropped before the wait, so that this thread does not block other users of the semaphore
        // while it sleeps.
        up_write(&c->commit_sem);
        spin_unlock(&c->cs_lock);
        return wait_for_commit(c);
    }
    c->cmt_state = COMMIT_RUNNING_REQUIRED;
    spin_unlock(&c->cs_lock);

    err = do_commit(c);
    return err;

out_cmt_unlock:
    up_write(&c->commit_sem);
out:
    spin_unlock(&c->cs_lock);
    return err;
}

// Returns 1 if a commit was requested but has not started, and turns a background request into a
// required one. Resting, running and broken states give 0.
int ubifs_gc_should_commit(ubifs_info* c)
{
    int ret = 0;

    spin_lock_guard g(&c->cs_lock);
    if (c->cmt_state == COMMIT_BACKGROUND) {
        c->cmt_state = COMMIT_REQUIRED;
        ret = 1;
    } else if (c->cmt_state == COMMIT_REQUIRED)
        ret = 1;
    return ret;
}

// Records the index root, then reads its node from flash for the level and sequence number. c->dbg
// must already be allocated.
int dbg_old_index_check_init(ubifs_info* c, ubifs_zbranch* zroot)
{
    ubifs_idx_node* idx;
    int lnum, offs, len, err = 0;
    ubifs_debug_info* d = c->dbg;

    d->old_zroot = *zroot;
    lnum = d->old_zroot.lnum;
    offs = d->old_zroot.offs;
    len = d->old_zroot.len;

    // GFP_NOFS keeps memory reclaim from calling back into the file system.
    idx = static_cast<ubifs_idx_node*>(kmalloc(c->max_idx_node_sz, GFP_NOFS));
    if (!idx)
        return -ENOMEM;

    err = ubifs_read_node(c, idx, c->max_idx_node_sz, UBIFS_IDX_NODE, len, lnum, offs);
    if (err)
        goto out;

    d->old_zroot_level = idx->level;
    d->old_zroot_sqnum = idx->ch.sqnum;
out:
    kfree(idx);
    return err;
}
