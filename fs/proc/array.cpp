// The "status", "stat" and "statm" records of the per-process directories.
// Tools parse them by position and by label, so order, separators and units
// are fixed.
#include "internal.h"

#include <drelm/capability.h>
#include <drelm/cpumask.h>
#include <drelm/cred.h>
#include <drelm/fdtable.h>
#include <drelm/jiffies.h>
#include <drelm/kernel_stat.h>
#include <drelm/mm.h>
#include <drelm/resource.h>
#include <drelm/seq_file.h>
#include <drelm/signal.h>
#include <drelm/string.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/processor.h>
#include <drelm/tty.h>

static constexpr const char* task_state_array[] = {
    "R (running)",      "S (sleeping)", "D (disk sleep)", "T (stopped)",
    "t (tracing stop)", "Z (zombie)",   "X (dead)",       "x (dead)",
    "K (wakekill)",     "W (waking)",   "P (parked)",
};
static_assert(ARRAY_SIZE(task_state_array) == 11);

static const char* get_task_state(const task_struct* t)
{
    unsigned int state = (t->run_state & 0xF) | t->term_state;
    unsigned int i = 0;
    while (state) {
        i++;
        state >>= 1;
    }
    return i < ARRAY_SIZE(task_state_array) ? task_state_array[i] : "?";
}

// Command name with backslash and newline escaped, the way line-oriented
// readers need it.
static void task_name(seq_file* m, task_struct* p)
{
    char tcomm[TASK_COMM_LEN];
    task_lock(p);
    memcpy(tcomm, p->exe_name, sizeof(tcomm));
    task_unlock(p);
    tcomm[TASK_COMM_LEN - 1] = 0;

    seq_puts(m, "Name:\t");
    for (const char* c = tcomm; *c; c++) {
        if (*c == '\\')
            seq_puts(m, "\\\\");
        else if (*c == '\n')
            seq_puts(m, "\\n");
        else
            seq_putc(m, *c);
    }
    seq_putc(m, '\n');
}

static void task_state(seq_file* m, pid_namespace* ns, pid* pid, task_struct* p)
{
    const cred* c = get_task_cred(p);
    pid_t ppid = 0;
    pid_t tpid = 0;

    rcu_read_lock();
    if (pid_alive(p)) {
        ppid = task_tgid_nr_ns(p->birth_parent, ns);
        if (p->trace_flags && p->report_parent)
            tpid = task_pid_nr_ns(p->report_parent, ns);
    }
    seq_printf(m,
               "State:\t%s\n"
               "Tgid:\t%d\n"
               "Pid:\t%d\n"
               "PPid:\t%d\n"
               "TracerPid:\t%d\n"
               "Uid:\t%d\t%d\t%d\t%d\n"
               "Gid:\t%d\t%d\t%d\t%d\n",
               get_task_state(p), task_tgid_nr_ns(p, ns), pid_nr_ns(pid, ns), ppid, tpid,
               c->real_uid, c->eff_uid, c->saved_uid, c->fs_uid, c->real_gid, c->eff_gid,
               c->saved_gid, c->fs_gid);
    rcu_read_unlock();

    int fdsize = 0;
    task_lock(p);
    if (p->file_table)
        fdsize = files_fdtable(p->file_table)->fdt_max_fds;
    task_unlock(p);
    seq_printf(m, "FDSize:\t%d\nGroups:\t", fdsize);

    group_info* gi = c->group_list;
    for (int g = 0; gi && g < gi->ngroups; g++)
        seq_printf(m, "%d ", GROUP_AT(gi, g));
    put_cred(c);
    seq_putc(m, '\n');
}

extern "C" void render_sigset_t(seq_file* m, const char* header, const sigset_t* set)
{
    seq_puts(m, header);
    for (int i = _NSIG; i > 0; i -= 4) {
        int x = 0;
        for (int bit = 0; bit < 4; bit++) {
            int sig = i - 3 + bit;
            if ((set->sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1)
                x |= 1 << bit;
        }
        seq_printf(m, "%x", x);
    }
    seq_putc(m, '\n');
}

static void sigset_add(sigset_t* set, int sig)
{
    set->sig[(sig - 1) / 32] |= 1UL << ((sig - 1) % 32);
}

static void collect_sigign_sigcatch(task_struct* p, sigset_t* ign, sigset_t* catcher)
{
    const sig_action* k = p->sig_handlers->action;
    for (int i = 1; i <= _NSIG; ++i, ++k) {
        if (k->sa_handler == SIG_IGN)
            sigset_add(ign, i);
        else if (k->sa_handler != SIG_DFL)
            sigset_add(catcher, i);
    }
}

static void task_sig(seq_file* m, task_struct* p)
{
    unsigned long flags;
    sigset_t pending = {}, shpending = {}, blocked = {}, ignored = {}, caught = {};
    int num_threads = 0;
    unsigned long qsize = 0;
    unsigned long qlim = 0;

    if (__lock_task_sighand(p, &flags)) {
        pending = p->private_pending.signal;
        shpending = p->sig_group->group_pending.signal;
        blocked = p->blocked_mask;
        collect_sigign_sigcatch(p, &ignored, &caught);
        num_threads = get_nr_threads(p);
        rcu_read_lock();
        const cred* c = p->subject_cred;
        qsize = atomic_read(&c->user_rec->pending_signals);
        rcu_read_unlock();
        qlim = p->sig_group->limits[RLIMIT_SIGPENDING].rlim_cur;
        unlock_task_sighand(p, &flags);
    }

    seq_printf(m, "Threads:\t%d\n", num_threads);
    seq_printf(m, "SigQ:\t%lu/%lu\n", qsize, qlim);
    render_sigset_t(m, "SigPnd:\t", &pending);
    render_sigset_t(m, "ShdPnd:\t", &shpending);
    render_sigset_t(m, "SigBlk:\t", &blocked);
    render_sigset_t(m, "SigIgn:\t", &ignored);
    render_sigset_t(m, "SigCgt:\t", &caught);
}

static void render_cap_t(seq_file* m, const char* header, const kernel_cap_t* a)
{
    seq_puts(m, header);
    seq_printf(m, "%08x", a->cap[1] & 0x1f);
    seq_printf(m, "%08x", a->cap[0]);
    seq_putc(m, '\n');
}

static void task_cap(seq_file* m, task_struct* p)
{
    const cred* c = get_task_cred(p);
    render_cap_t(m, "CapInh:\t", &c->caps_inheritable);
    render_cap_t(m, "CapPrm:\t", &c->caps_permitted);
    render_cap_t(m, "CapEff:\t", &c->caps_effective);
    render_cap_t(m, "CapBnd:\t", &c->caps_bounding);
    put_cred(c);
}

static void task_cpus_allowed(seq_file* m, task_struct* task)
{
    seq_puts(m, "Cpus_allowed:\t");
    seq_bitmap(m, cpumask_bits(&task->cpus_allowed), nr_cpu_ids);
    seq_puts(m, "\nCpus_allowed_list:\t");
    seq_bitmap_list(m, cpumask_bits(&task->cpus_allowed), nr_cpu_ids);
    seq_putc(m, '\n');
}

static void task_context_switch_counts(seq_file* m, task_struct* p)
{
    seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n", p->nvcsw,
               p->nivcsw);
}

// Memory sizes of an address space.

static void task_mem(seq_file* m, mm_struct* mm)
{
    unsigned long hiwater_vm = mm->total_pages;
    if (mm->peak_total > hiwater_vm)
        hiwater_vm = mm->peak_total;
    unsigned long total_rss = get_mm_rss(mm);
    unsigned long hiwater_rss = total_rss;
    if (mm->peak_resident > hiwater_rss)
        hiwater_rss = mm->peak_resident;

    unsigned long data = mm->total_pages - mm->shared_pages - mm->stack_pages;
    unsigned long text = (PAGE_ALIGN(mm->code_end) - (mm->code_start & PAGE_MASK)) >> 10;
    unsigned long lib = (mm->exec_pages << (PAGE_SHIFT - 10)) - text;
    unsigned long swap = get_mm_counter(mm, MM_SWAPENTS);

    seq_printf(m,
               "VmPeak:\t%8lu kB\n"
               "VmSize:\t%8lu kB\n"
               "VmLck:\t%8lu kB\n"
               "VmPin:\t%8lu kB\n"
               "VmHWM:\t%8lu kB\n"
               "VmRSS:\t%8lu kB\n"
               "VmData:\t%8lu kB\n"
               "VmStk:\t%8lu kB\n"
               "VmExe:\t%8lu kB\n"
               "VmLib:\t%8lu kB\n"
               "VmPTE:\t%8lu kB\n"
               "VmSwap:\t%8lu kB\n",
               hiwater_vm << (PAGE_SHIFT - 10), mm->total_pages << (PAGE_SHIFT - 10),
               mm->locked_pages << (PAGE_SHIFT - 10), mm->pinned_pages << (PAGE_SHIFT - 10),
               hiwater_rss << (PAGE_SHIFT - 10), total_rss << (PAGE_SHIFT - 10),
               data << (PAGE_SHIFT - 10), mm->stack_pages << (PAGE_SHIFT - 10), text, lib,
               (PAGE_SIZE * mm->table_count) >> 10, swap << (PAGE_SHIFT - 10));
}

static unsigned long task_vsize(mm_struct* mm) { return PAGE_SIZE * mm->total_pages; }

static unsigned long task_statm(mm_struct* mm, unsigned long* shared, unsigned long* text,
                                    unsigned long* data, unsigned long* resident)
{
    *shared = get_mm_counter(mm, MM_FILEPAGES);
    *text = (PAGE_ALIGN(mm->code_end) - (mm->code_start & PAGE_MASK)) >> PAGE_SHIFT;
    *data = mm->total_pages - mm->shared_pages;
    *resident = *shared + get_mm_counter(mm, MM_ANONPAGES);
    return mm->total_pages;
}

extern "C" int proc_pid_status(seq_file* m, pid_namespace* ns, pid* pid, task_struct* task)
{
    task_name(m, task);
    task_state(m, ns, pid, task);

    mm_struct* mm = get_task_mm(task);
    if (mm) {
        task_mem(m, mm);
        mmput(mm);
    }
    task_sig(m, task);
    task_cap(m, task);
    task_cpus_allowed(m, task);
    task_context_switch_counts(m, task);
    return 0;
}

static pt_regs* task_user_regs(task_struct* p)
{
    return reinterpret_cast<pt_regs*>(static_cast<char*>(p->kstack) + THREAD_SIZE - 32 -
                                      sizeof(pt_regs));
}

static int do_task_stat(seq_file* m, pid_namespace* ns, pid* pid, task_struct* task, int whole)
{
    unsigned long vsize = 0, eip = 0, esp = 0, wchan = ~0UL;
    int priority, nice;
    int tty_pgrp = -1, tty_nr = 0;
    sigset_t sigign = {}, sigcatch = {};
    char state;
    pid_t ppid = 0, pgid = -1, sid = -1;
    int num_threads = 0;
    int permitted;
    mm_struct* mm;
    unsigned long long start_time;
    unsigned long cmin_flt = 0, cmaj_flt = 0;
    unsigned long min_flt = 0, maj_flt = 0;
    unsigned long cutime = 0, cstime = 0, utime = 0, stime = 0;
    unsigned long cgtime = 0, gtime = 0;
    unsigned long rsslim = 0;
    char tcomm[TASK_COMM_LEN];
    unsigned long flags;

    state = *get_task_state(task);
    permitted = proc_may_trace(task, PTRACE_MODE_READ | PTRACE_MODE_NOAUDIT);
    mm = get_task_mm(task);
    if (mm) {
        vsize = task_vsize(mm);
        if (permitted) {
            pt_regs* regs = task_user_regs(task);
            eip = regs->cp0_epc;
            esp = regs->regs[29];
        }
    }

    task_lock(task);
    memcpy(tcomm, task->exe_name, sizeof(tcomm));
    task_unlock(task);
    tcomm[TASK_COMM_LEN - 1] = 0;

    if (__lock_task_sighand(task, &flags)) {
        signal_struct* sig = task->sig_group;
        if (sig->ctty) {
            struct pid* pgrp = tty_get_pgrp(sig->ctty);
            tty_pgrp = pid_nr_ns(pgrp, ns);
            put_pid(pgrp);
            tty_nr = new_encode_dev(tty_devnum(sig->ctty));
        }

        num_threads = get_nr_threads(task);
        collect_sigign_sigcatch(task, &sigign, &sigcatch);

        cmin_flt = sig->cmin_flt;
        cmaj_flt = sig->cmaj_flt;
        cutime = sig->cutime;
        cstime = sig->cstime;
        cgtime = sig->cgtime;
        rsslim = sig->limits[RLIMIT_RSS].rlim_cur;

        if (whole) {
            task_struct* t = task;
            do {
                min_flt += t->min_flt;
                maj_flt += t->maj_flt;
                gtime += t->gtime;
                t = next_thread(t);
            } while (t != task);

            min_flt += sig->min_flt;
            maj_flt += sig->maj_flt;
            thread_group_cputime_adjusted(task, &utime, &stime);
            gtime += sig->gtime;
        }

        sid = __task_pid_nr_ns(task, PIDTYPE_SID, ns);
        ppid = task_tgid_nr_ns(task->birth_parent, ns);
        pgid = __task_pid_nr_ns(task, PIDTYPE_PGID, ns);

        unlock_task_sighand(task, &flags);
    }

    if (permitted && (!whole || num_threads < 2))
        wchan = get_wchan(task);
    if (!whole) {
        min_flt = task->min_flt;
        maj_flt = task->maj_flt;
        task_cputime_adjusted(task, &utime, &stime);
        gtime = task->gtime;
    }

    priority = task_prio(task);
    nice = task_nice(task);
    start_time = nsec_to_clock_t(timespec_to_ns(&task->real_start_time));

    seq_printf(m, "%d (%s) %c", pid_nr_ns(pid, ns), tcomm, state);
    seq_put_decimal_ll(m, ' ', ppid);
    seq_put_decimal_ll(m, ' ', pgid);
    seq_put_decimal_ll(m, ' ', sid);
    seq_put_decimal_ll(m, ' ', tty_nr);
    seq_put_decimal_ll(m, ' ', tty_pgrp);
    seq_put_decimal_ull(m, ' ', task->task_flags);
    seq_put_decimal_ull(m, ' ', min_flt);
    seq_put_decimal_ull(m, ' ', cmin_flt);
    seq_put_decimal_ull(m, ' ', maj_flt);
    seq_put_decimal_ull(m, ' ', cmaj_flt);
    seq_put_decimal_ull(m, ' ', jiffies_to_clock_t(utime));
    seq_put_decimal_ull(m, ' ', jiffies_to_clock_t(stime));
    seq_put_decimal_ll(m, ' ', jiffies_to_clock_t(cutime));
    seq_put_decimal_ll(m, ' ', jiffies_to_clock_t(cstime));
    seq_put_decimal_ll(m, ' ', priority);
    seq_put_decimal_ll(m, ' ', nice);
    seq_put_decimal_ll(m, ' ', num_threads);
    seq_put_decimal_ull(m, ' ', 0);
    seq_put_decimal_ull(m, ' ', start_time);
    seq_put_decimal_ull(m, ' ', vsize);
    seq_put_decimal_ull(m, ' ', mm ? get_mm_rss(mm) : 0);
    seq_put_decimal_ull(m, ' ', rsslim);
    seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->code_start : 1) : 0);
    seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->code_end : 1) : 0);
    seq_put_decimal_ull(m, ' ', (permitted && mm) ? mm->stack_start : 0);
    seq_put_decimal_ull(m, ' ', esp);
    seq_put_decimal_ull(m, ' ', eip);
    // The bitmaps are shown for compatibility only; the status file has
    // the full sets.
    seq_put_decimal_ull(m, ' ', task->private_pending.signal.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, ' ', task->blocked_mask.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, ' ', sigign.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, ' ', sigcatch.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, ' ', wchan);
    seq_put_decimal_ull(m, ' ', 0);
    seq_put_decimal_ull(m, ' ', 0);
    seq_put_decimal_ll(m, ' ', task->term_signal);
    seq_put_decimal_ll(m, ' ', task_cpu(task));
    seq_put_decimal_ull(m, ' ', task->rt_priority);
    seq_put_decimal_ull(m, ' ', task->policy);
    seq_put_decimal_ull(m, ' ', 0);
    seq_put_decimal_ull(m, ' ', jiffies_to_clock_t(gtime));
    seq_put_decimal_ll(m, ' ', jiffies_to_clock_t(cgtime));

    if (mm && permitted) {
        seq_put_decimal_ull(m, ' ', mm->data_start);
        seq_put_decimal_ull(m, ' ', mm->data_end);
        seq_put_decimal_ull(m, ' ', mm->heap_start);
        seq_put_decimal_ull(m, ' ', mm->args_start);
        seq_put_decimal_ull(m, ' ', mm->args_end);
        seq_put_decimal_ull(m, ' ', mm->environ_start);
        seq_put_decimal_ull(m, ' ', mm->environ_end);
    } else {
        seq_puts(m, " 0 0 0 0 0 0 0");
    }

    if (permitted)
        seq_put_decimal_ll(m, ' ', task->term_code);
    else
        seq_put_decimal_ll(m, ' ', 0);

    seq_putc(m, '\n');
    if (mm)
        mmput(mm);
    return 0;
}

extern "C" int proc_tid_stat(seq_file* m, pid_namespace* ns, pid* pid, task_struct* task)
{
    return do_task_stat(m, ns, pid, task, 0);
}

extern "C" int proc_tgid_stat(seq_file* m, pid_namespace* ns, pid* pid, task_struct* task)
{
    return do_task_stat(m, ns, pid, task, 1);
}

extern "C" int proc_pid_statm(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
    unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
    mm_struct* mm = get_task_mm(task);
    if (mm) {
        size = task_statm(mm, &shared, &text, &data, &resident);
        mmput(mm);
    }
    // One trailing line end; the fifth and seventh fields are always 0.
    seq_put_decimal_ull(m, 0, size);
    seq_put_decimal_ull(m, ' ', resident);
    seq_put_decimal_ull(m, ' ', shared);
    seq_put_decimal_ull(m, ' ', text);
    seq_put_decimal_ull(m, ' ', 0);
    seq_put_decimal_ull(m, ' ', data);
    seq_put_decimal_ull(m, ' ', 0);
    seq_putc(m, '\n');
    return 0;
}
