// Lazy inode-table initialisation: one thread, "ext4lazyinit", shared by
// every mounted volume, zeroes the inode tables that were never zeroed,
// one group at a time, pausing between groups so that it takes about a
// tenth of the device's time.
#include <drelm/jiffies.h>
#include <drelm/kthread.h>
#include <drelm/printk.h>
#include <drelm/random.h>
#include <drelm/sched.h>
#include <drelm/slab.h>

#include "ext4.h"

// State bits of the shared record.
#define EXT4_LAZYINIT_QUIT 0x0001
#define EXT4_LAZYINIT_RUNNING 0x0002

// Requests start at a random moment of the first 5 seconds, so that
// volumes mounted together do not start together.
#define EXT4_DEF_LI_MAX_START_DELAY 5

struct ext4_lazy_init {
    unsigned long li_state;
    list_head li_request_list;
    mutex li_list_mtx;
};

struct ext4_li_request {
    super_block* lr_super;
    ext4_incore_super* lr_sbi;
    ext4_group_t lr_next_group;
    list_head lr_request;
    unsigned long lr_next_sched;
    unsigned long lr_timeout;
};

ext4_lazy_init* ext4_li_info;
DEFINE_MUTEX(ext4_li_mtx);
task_struct* ext4_lazyinit_task;

static void ext4_remove_li_request(ext4_li_request* elr)
{
    if (!elr)
        return;
    list_del(&elr->lr_request);
    elr->lr_sbi->s_li_request = nullptr;
    kfree(elr);
}

void ext4_unregister_li_request(super_block* sb)
{
    mutex_guard info_guard(&ext4_li_mtx);
    if (!ext4_li_info)
        return;

    mutex_guard list_guard(&ext4_li_info->li_list_mtx);
    ext4_remove_li_request(EXT4_SB(sb)->s_li_request);
}

// Zeroes the next group that needs it: 0 to go on, non-zero when the
// request is finished (all zeroed, or an error).
static int ext4_run_li_request(ext4_li_request* elr)
{
    ext4_group_desc* gdp = nullptr;
    ext4_group_t group, ngroups;
    super_block* sb;
    unsigned long timeout = 0;
    int ret = 0;

    sb = elr->lr_super;
    ngroups = EXT4_SB(sb)->s_groups_count;

    sb_start_write(sb);
    for (group = elr->lr_next_group; group < ngroups; group++) {
        gdp = ext4_get_group_desc(sb, group, nullptr);
        if (!gdp) {
            ret = 1;
            break;
        }
        if (!(gdp->bg_flags & cpu_to_le16(EXT4_BG_INODE_ZEROED)))
            break;
    }

    if (group >= ngroups)
        ret = 1;

    if (!ret) {
        timeout = jiffies;
        // The first group is written with a cache flush.  Each group's own
        // time sets the pause after it, counted as no longer than a disk
        // writing 1 MiB a second would take: a longer time went to waiting
        // (a disk's time-out, a commit), and one such group must not hold
        // the volume's other groups back for ten times as long.
        ret = ext4_init_inode_table(sb, group, elr->lr_timeout ? 0 : 1);
        unsigned long kib = (unsigned long)EXT4_SB(sb)->s_itb_per_group << (sb->s_blocksize_bits - 10);
        unsigned long took = min(jiffies - timeout, DIV_ROUND_UP(kib * HZ, 1024));
        elr->lr_timeout = took * elr->lr_sbi->s_li_wait_mult;
        elr->lr_next_sched = jiffies + elr->lr_timeout;
        elr->lr_next_group = group + 1;
    }
    sb_end_write(sb);
    return ret;
}

static void ext4_clear_request_list(void)
{
    mutex_guard g(&ext4_li_info->li_list_mtx);
    while (!list_empty(&ext4_li_info->li_request_list)) {
        ext4_li_request* elr =
            list_entry(ext4_li_info->li_request_list.next, ext4_li_request, lr_request);
        ext4_remove_li_request(elr);
    }
}

static int ext4_lazyinit_thread(void* arg)
{
    ext4_lazy_init* eli = (ext4_lazy_init*)arg;
    unsigned long next_wakeup, cur;

    BUG_ON(eli == nullptr);

cont_thread:
    while (true) {
        next_wakeup = MAX_JIFFY_OFFSET;

        mutex_lock(&eli->li_list_mtx);
        if (list_empty(&eli->li_request_list)) {
            mutex_unlock(&eli->li_list_mtx);
            goto exit_thread;
        }

        list_head *pos, *n;
        list_for_each_safe(pos, n, &eli->li_request_list)
        {
            ext4_li_request* elr = list_entry(pos, ext4_li_request, lr_request);

            if (time_after_eq(jiffies, elr->lr_next_sched)) {
                if (ext4_run_li_request(elr) != 0) {
                    // Finished, or failed: no more work on this volume.
                    ext4_remove_li_request(elr);
                    continue;
                }
            }

            if (time_before(elr->lr_next_sched, next_wakeup))
                next_wakeup = elr->lr_next_sched;
        }
        mutex_unlock(&eli->li_list_mtx);

        cur = jiffies;
        if (time_after_eq(cur, next_wakeup) || (MAX_JIFFY_OFFSET == next_wakeup)) {
            cond_resched();
            continue;
        }

        schedule_timeout_interruptible(next_wakeup - cur);

        if (kthread_should_stop()) {
            ext4_clear_request_list();
            goto exit_thread;
        }
    }

exit_thread:
    // A volume may have registered while the list was found empty; the
    // thread stays for it.
    mutex_lock(&ext4_li_mtx);
    mutex_lock(&eli->li_list_mtx);
    if (!list_empty(&eli->li_request_list)) {
        mutex_unlock(&eli->li_list_mtx);
        mutex_unlock(&ext4_li_mtx);
        goto cont_thread;
    }
    mutex_unlock(&eli->li_list_mtx);
    kfree(ext4_li_info);
    ext4_li_info = nullptr;
    mutex_unlock(&ext4_li_mtx);

    return 0;
}

static int ext4_run_lazyinit_thread(void)
{
    ext4_lazyinit_task = kthread_run(ext4_lazyinit_thread, ext4_li_info, "ext4lazyinit");
    if (IS_ERR(ext4_lazyinit_task)) {
        int err = PTR_ERR(ext4_lazyinit_task);
        ext4_clear_request_list();
        kfree(ext4_li_info);
        ext4_li_info = nullptr;
        printk(KERN_CRIT "EXT4-fs: error %d creating inode table initialization thread\n", err);
        return err;
    }
    ext4_li_info->li_state |= EXT4_LAZYINIT_RUNNING;
    return 0;
}

static int ext4_li_info_new(void)
{
    ext4_lazy_init* eli = (ext4_lazy_init*)kzalloc(sizeof(*eli), GFP_KERNEL);
    if (!eli)
        return -ENOMEM;

    INIT_LIST_HEAD(&eli->li_request_list);
    mutex_init(&eli->li_list_mtx);
    eli->li_state |= EXT4_LAZYINIT_QUIT;
    ext4_li_info = eli;
    return 0;
}

static ext4_li_request* ext4_li_request_new(super_block* sb, ext4_group_t start)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_li_request* elr = (ext4_li_request*)kzalloc(sizeof(*elr), GFP_KERNEL);
    if (!elr)
        return nullptr;

    elr->lr_super = sb;
    elr->lr_sbi = sbi;
    elr->lr_next_group = start;
    elr->lr_next_sched = jiffies + (prandom_u32() % (EXT4_DEF_LI_MAX_START_DELAY * HZ));
    return elr;
}

int ext4_register_li_request(super_block* sb, ext4_group_t first_not_zeroed)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_li_request* elr = nullptr;
    ext4_group_t ngroups = sbi->s_groups_count;
    int ret = 0;

    mutex_lock(&ext4_li_mtx);
    if (sbi->s_li_request != nullptr) {
        // The wait multiplier may have changed: measure again.
        sbi->s_li_request->lr_timeout = 0;
        goto out;
    }

    if (first_not_zeroed == ngroups || (sb->s_flags & MS_RDONLY) || !test_opt(sb, INIT_INODE_TABLE))
        goto out;

    elr = ext4_li_request_new(sb, first_not_zeroed);
    if (!elr) {
        ret = -ENOMEM;
        goto out;
    }

    if (ext4_li_info == nullptr) {
        ret = ext4_li_info_new();
        if (ret)
            goto out;
    }

    mutex_lock(&ext4_li_info->li_list_mtx);
    list_add(&elr->lr_request, &ext4_li_info->li_request_list);
    mutex_unlock(&ext4_li_info->li_list_mtx);

    sbi->s_li_request = elr;
    // From here the request belongs to the list.
    elr = nullptr;

    if (!(ext4_li_info->li_state & EXT4_LAZYINIT_RUNNING))
        ret = ext4_run_lazyinit_thread();
out:
    mutex_unlock(&ext4_li_mtx);
    if (ret)
        kfree(elr);
    return ret;
}
