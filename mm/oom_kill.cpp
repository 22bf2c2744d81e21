// The out-of-memory killer: when reclaim cannot find memory, one process
// is chosen by how much memory killing it would free, killed with SIGKILL
// and marked so that it may dip into the reserves while it exits.
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/gfp.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/list.h>
#include <drelm/mm.h>
#include <drelm/mmzone.h>
#include <drelm/notifier.h>
#include <drelm/oom.h>
#include <drelm/oops.h>
#include <drelm/printk.h>
#include <drelm/ratelimit.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/spinlock.h>
#include <drelm/swap.h>
#include <asm/bitops.h>
#include <asm/traps.h>

extern "C" {
int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;
bool oom_killer_disabled;

BLOCKING_NOTIFIER_HEAD(oom_notify_list);
}

namespace {

constexpr short OOM_SCORE_ADJ_MIN = -1000;
// The process is removing a swap area and is the first to go.
constexpr unsigned int OOM_FLAG_ORIGIN = 0x1;
// Its leader is traced with the exit report, which keeps it from exiting.
constexpr unsigned int PT_TRACE_EXIT = 0x200;

enum oom_scan_t {
    SCAN_CONSIDER,
    SCAN_SKIP,
    SCAN_ABORT,
    SCAN_SELECT,
};

DEFINE_SPINLOCK(zone_scan_lock);
DEFINE_RATELIMIT_STATE(oom_rs, 5 * HZ, 10);

bool is_global_init(const task_struct* p) { return p->tid == 1; }

bool oom_unkillable_task(const task_struct* p) { return is_global_init(p) || (p->task_flags & TSKF_KTHREAD); }

task_struct* next_thread(const task_struct* p)
{
    return list_entry(p->group_threads.next, task_struct, group_threads);
}

unsigned long total_pages_of_system() { return totalram_pages + total_swap_pages; }

oom_scan_t oom_scan_process_thread(task_struct* task, unsigned long, bool force_kill)
{
    if (task->term_state)
        return SCAN_SKIP;
    if (oom_unkillable_task(task))
        return SCAN_SKIP;

    // A victim is already on its way out; wait for it.
    if (test_tsk_thread_flag(task, TIF_MEMDIE)) {
        if (!force_kill)
            return SCAN_ABORT;
    }
    if (!task->addr_space)
        return SCAN_SKIP;

    if (task->sig_group->oom_flags & OOM_FLAG_ORIGIN)
        return SCAN_SELECT;

    if ((task->task_flags & TSKF_EXITING) && !force_kill) {
        // An exiting task frees its memory soon, unless a tracer holds it
        // at the exit report.
        if (!(task->group_lead->trace_flags & PT_TRACE_EXIT))
            return SCAN_ABORT;
    }
    return SCAN_CONSIDER;
}

void dump_tasks(void)
{
    task_struct* p;

    printk(KERN_INFO "[ pid ]   uid  tgid total_vm      rss nr_ptes swapents oom_score_adj name\n");
    rcu_read_guard rcu;
    for_each_process(p) {
        if (oom_unkillable_task(p))
            continue;
        task_struct* task = find_lock_task_mm(p);
        if (!task)
            continue;
        printk(KERN_INFO "[%5d] %5d %5d %8lu %8lu %7lu %8lu         %5hd %s\n", task->tid,
               task->object_cred->real_uid, task->group_tid, task->addr_space->total_pages,
               get_mm_rss(task->addr_space), task->addr_space->table_count,
               get_mm_counter(task->addr_space, MM_SWAPENTS), task->sig_group->oom_score_adj, task->exe_name);
        task_unlock(task);
    }
}

void dump_header(gfp_t gfp_mask, int order)
{
    task_lock(current);
    printk(KERN_WARNING "%s invoked oom-killer: gfp_mask=0x%x, order=%d, oom_score_adj=%hd\n", current->exe_name,
           gfp_mask, order, current->sig_group->oom_score_adj);
    task_unlock(current);
    dump_stack();
    show_mem(1);
    if (sysctl_oom_dump_tasks)
        dump_tasks();
}

void oom_kill_process(task_struct* p, gfp_t gfp_mask, int order, unsigned int points, unsigned long totalpages,
                      const char* message)
{
    task_struct* victim = p;
    unsigned int victim_points = 0;

    // An exiting task gets the reserves and needs no report.
    if (p->task_flags & TSKF_EXITING) {
        set_tsk_thread_flag(p, TIF_MEMDIE);
        put_task_struct(p);
        return;
    }

    if (__ratelimit(&oom_rs))
        dump_header(gfp_mask, order);

    task_lock(p);
    printk(KERN_ERR "%s: Kill process %d (%s) score %d or sacrifice child\n", message, p->tid, p->exe_name,
           points);
    task_unlock(p);

    // A child with an address space of its own and the highest score goes
    // in its parent's place: that loses the least work.
    read_lock(&tasklist_lock);
    task_struct* t = p;
    do {
        for (task_struct* child : list_entries(&t->child_list, &task_struct::sibling_link)) {
            if (child->addr_space == p->addr_space)
                continue;
            unsigned int child_points = oom_badness(child, totalpages);
            if (child_points > victim_points) {
                put_task_struct(victim);
                victim = child;
                victim_points = child_points;
                get_task_struct(victim);
            }
        }
        t = next_thread(t);
    } while (t != p);
    read_unlock(&tasklist_lock);

    rcu_read_lock();
    p = find_lock_task_mm(victim);
    if (!p) {
        rcu_read_unlock();
        put_task_struct(victim);
        return;
    } else if (victim != p) {
        get_task_struct(p);
        put_task_struct(victim);
        victim = p;
    }

    mm_struct* mm = victim->addr_space;
    printk(KERN_ERR "Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB\n", victim->tid,
           victim->exe_name, victim->addr_space->total_pages << (PAGE_SHIFT - 10),
           get_mm_counter(victim->addr_space, MM_ANONPAGES) << (PAGE_SHIFT - 10),
           get_mm_counter(victim->addr_space, MM_FILEPAGES) << (PAGE_SHIFT - 10));
    task_unlock(victim);

    // Other processes on the same address space would keep its memory
    // alive; they go too.
    task_struct* q;
    for_each_process(q) {
        if (q->addr_space == mm && q->group_tid != victim->group_tid && !(q->task_flags & TSKF_KTHREAD)) {
            if (q->sig_group->oom_score_adj == OOM_SCORE_ADJ_MIN)
                continue;
            task_lock(q);
            printk(KERN_ERR "Kill process %d (%s) sharing same memory\n", q->tid, q->exe_name);
            task_unlock(q);
            do_send_sig_info(SIGKILL, SEND_SIG_FORCED, q, true);
        }
    }
    rcu_read_unlock();

    set_tsk_thread_flag(victim, TIF_MEMDIE);
    do_send_sig_info(SIGKILL, SEND_SIG_FORCED, victim, true);
    put_task_struct(victim);
}

void oom_panic(gfp_t gfp_mask, int order)
{
    dump_header(gfp_mask, order);
    panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
}

bool fatal_signal_on(task_struct* p)
{
    return signal_pending(p) && sigismember(&p->private_pending.signal, SIGKILL);
}

}  // namespace

extern "C" {

task_struct* find_lock_task_mm(task_struct* p)
{
    task_struct* t = p;
    do {
        task_lock(t);
        if (likely(t->addr_space))
            return t;
        task_unlock(t);
        t = next_thread(t);
    } while (t != p);
    return nullptr;
}

unsigned long oom_badness(task_struct* p, unsigned long totalpages)
{
    if (oom_unkillable_task(p))
        return 0;

    p = find_lock_task_mm(p);
    if (!p)
        return 0;

    long adj = p->sig_group->oom_score_adj;
    if (adj == OOM_SCORE_ADJ_MIN) {
        task_unlock(p);
        return 0;
    }

    long points = get_mm_rss(p->addr_space) + p->addr_space->table_count + get_mm_counter(p->addr_space, MM_SWAPENTS);
    task_unlock(p);

    // Administrators' processes are worth 3% less.
    if (has_capability_noaudit(p, CAP_SYS_ADMIN))
        adj -= 30;

    adj *= totalpages / 1000;
    points += adj;

    // An eligible task never scores 0: that means "not killable".
    return points > 0 ? points : 1;
}

int register_oom_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&oom_notify_list, nb); }

int unregister_oom_notifier(notifier_block* nb) { return blocking_notifier_chain_unregister(&oom_notify_list, nb); }

void check_panic_on_oom(int constrained, gfp_t gfp_mask, int order)
{
    if (likely(!sysctl_panic_on_oom))
        return;
    if (sysctl_panic_on_oom != 2 && constrained)
        return;
    oom_panic(gfp_mask, order);
}

int try_set_zonelist_oom(zonelist* zonelist, gfp_t gfp_mask)
{
    zonelist_entry* z;
    struct zone* zone;
    int ret = 1;

    spin_lock(&zone_scan_lock);
    for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask)) {
        if (test_bit(ZONE_OOM_LOCKED, &zone->zone_flags)) {
            ret = 0;
            goto out;
        }
    }
    // Nobody else is killing for these zones: this caller does.
    for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask)) set_bit(ZONE_OOM_LOCKED, &zone->zone_flags);
out:
    spin_unlock(&zone_scan_lock);
    return ret;
}

void clear_zonelist_oom(zonelist* zonelist, gfp_t gfp_mask)
{
    zonelist_entry* z;
    struct zone* zone;

    spin_lock_guard g(&zone_scan_lock);
    for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask)) clear_bit(ZONE_OOM_LOCKED, &zone->zone_flags);
}

void out_of_memory(zonelist*, gfp_t gfp_mask, int order, nodemask_t*, bool force_kill)
{
    unsigned long freed = 0;

    blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
    if (freed > 0)
        return;

    // A task that is being killed or exiting frees memory soon; let it
    // have the reserves.
    if (fatal_signal_on(current) || (current->task_flags & TSKF_EXITING)) {
        set_tsk_thread_flag(current, TIF_MEMDIE);
        return;
    }

    // One node: every shortage is system-wide.
    if (sysctl_panic_on_oom)
        oom_panic(gfp_mask, order);

    unsigned long totalpages = total_pages_of_system();
    if (sysctl_oom_kill_allocating_task && current->addr_space && !oom_unkillable_task(current) &&
        current->sig_group->oom_score_adj != OOM_SCORE_ADJ_MIN) {
        get_task_struct(current);
        oom_kill_process(current, gfp_mask, order, 0, totalpages, "Out of memory (oom_kill_allocating_task)");
        return;
    }

    task_struct* chosen = nullptr;
    unsigned long chosen_points = 0;
    task_struct* g;

    rcu_read_lock();
    for_each_process(g) {
        task_struct* p = g;
        do {
            switch (oom_scan_process_thread(p, totalpages, force_kill)) {
            case SCAN_SELECT:
                chosen = p;
                chosen_points = ULONG_MAX;
                break;
            case SCAN_SKIP:
                break;
            case SCAN_ABORT:
                rcu_read_unlock();
                return;
            case SCAN_CONSIDER: {
                unsigned long points = oom_badness(p, totalpages);
                if (points > chosen_points) {
                    chosen = p;
                    chosen_points = points;
                }
                break;
            }
            }
            p = next_thread(p);
        } while (p != g);
    }
    if (chosen)
        get_task_struct(chosen);
    rcu_read_unlock();

    if (!chosen) {
        dump_header(gfp_mask, order);
        panic("Out of memory and no killable processes...\n");
    }

    oom_kill_process(chosen, gfp_mask, order, (u32)(chosen_points * 1000 / totalpages), totalpages, "Out of memory");
    // Give the victim a moment to exit before the caller retries.
    schedule_timeout_killable(1);
}

// A fault ran out of memory.  When another kill is under way the fault is
// simply retried.
void pagefault_out_of_memory(void)
{
    zonelist* zonelist = node_zonelist(0, GFP_KERNEL);

    if (try_set_zonelist_oom(zonelist, GFP_KERNEL)) {
        out_of_memory(nullptr, 0, 0, nullptr, false);
        clear_zonelist_oom(zonelist, GFP_KERNEL);
    }
}

}  // extern "C"
