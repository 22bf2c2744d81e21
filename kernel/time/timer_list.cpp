// /proc/timer_list: every CPU's high-resolution timer bases with their
// queued timers, the tick-emulation statistics and the tick devices.  The
// text is read by tools, so its layout stays as it is.
#include <drelm/clockchips.h>
#include <drelm/cpumask.h>
#include <drelm/errno.h>
#include <drelm/hrtimer.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kallsyms.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/spinlock.h>
#include <drelm/tick.h>
#include <drelm/timekeeping.h>
#include <drelm/timer_list.h>

namespace {

// Into the sequential file, or into the kernel log when there is none.
__printf(2, 3) void SEQ_printf(seq_file* m, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    if (m)
        seq_vprintf(m, fmt, args);
    else
        vprintk(fmt, args);
    va_end(args);
}

void print_name_offset(seq_file* m, const void* sym)
{
    char symname[KSYM_NAME_LEN];
    if (lookup_symbol_name((unsigned long)sym, symname) < 0)
        SEQ_printf(m, "<%pK>", sym);
    else
        SEQ_printf(m, "%s", symname);
}

void print_timer(seq_file* m, hrtimer* taddr, const hrtimer* timer, int idx, u64 now)
{
    SEQ_printf(m, " #%d: ", idx);
    print_name_offset(m, taddr);
    SEQ_printf(m, ", ");
    print_name_offset(m, (const void*)timer->function);
    SEQ_printf(m, ", S:%02lx", timer->state);
    SEQ_printf(m, "\n");
    s64 soft = ktime_to_ns(hrtimer_get_softexpires(timer));
    s64 hard = ktime_to_ns(hrtimer_get_expires(timer));
    SEQ_printf(m, " # expires at %llu-%llu nsecs [in %lld to %lld nsecs]\n", (unsigned long long)soft,
               (unsigned long long)hard, (long long)(soft - (s64)now), (long long)(hard - (s64)now));
}

// The queue is walked again from its start for every timer: the lock is
// not held while printing, so timers may come and go in between.
void print_active_timers(seq_file* m, hrtimer_clock_base* base, u64 now)
{
    for (int next = 0;; next++) {
        hrtimer copy;
        hrtimer* timer;
        {
            spin_lock_irqsave_guard guard(&base->cpu_base->lock);
            timerqueue_node* curr = timerqueue_getnext(&base->active);
            for (int i = 0; curr && i < next; i++)
                curr = timerqueue_iterate_next(curr);
            if (!curr)
                return;
            timer = container_of(curr, hrtimer, node);
            copy = *timer;
        }
        print_timer(m, timer, &copy, next, now);
    }
}

void print_base(seq_file* m, hrtimer_clock_base* base, u64 now)
{
    SEQ_printf(m, "  .base:       %pK\n", base);
    SEQ_printf(m, "  .index:      %d\n", base->index);
    SEQ_printf(m, "  .resolution: %llu nsecs\n", (unsigned long long)ktime_to_ns(base->resolution));
    SEQ_printf(m, "  .get_time:   ");
    print_name_offset(m, (const void*)base->get_time);
    SEQ_printf(m, "\n");
    SEQ_printf(m, "  .offset:     %llu nsecs\n", (unsigned long long)ktime_to_ns(base->offset));
    SEQ_printf(m, "active timers:\n");
    print_active_timers(m, base, now);
}

void print_count(seq_file* m, const char* name, unsigned long long value)
{
    SEQ_printf(m, "  .%-15s: %llu\n", name, value);
}

void print_time(seq_file* m, const char* name, ktime_t value)
{
    SEQ_printf(m, "  .%-15s: %llu nsecs\n", name, (unsigned long long)ktime_to_ns(value));
}

void print_cpu(seq_file* m, int cpu, u64 now)
{
    hrtimer_cpu_base* cpu_base = &per_cpu(hrtimer_bases, cpu);

    SEQ_printf(m, "cpu: %d\n", cpu);
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        SEQ_printf(m, " clock %d:\n", i);
        print_base(m, cpu_base->clock_base + i, now);
    }

    // The signed flags are widened with their sign, the counts without.
    print_time(m, "expires_next", cpu_base->expires_next);
    print_count(m, "hres_active", (unsigned long long)(long long)cpu_base->hres_active);
    print_count(m, "nr_events", cpu_base->nr_events);
    print_count(m, "nr_retries", cpu_base->nr_retries);
    print_count(m, "nr_hangs", cpu_base->nr_hangs);
    print_time(m, "max_hang_time", cpu_base->max_hang_time);

    tick_sched* ts = tick_get_tick_sched(cpu);
    print_count(m, "nohz_mode", (unsigned long long)(long long)ts->nohz_mode);
    print_time(m, "last_tick", ts->last_tick);
    print_count(m, "tick_stopped", (unsigned long long)(long long)ts->tick_stopped);
    print_count(m, "idle_jiffies", ts->idle_jiffies);
    print_count(m, "idle_calls", ts->idle_calls);
    print_count(m, "idle_sleeps", ts->idle_sleeps);
    print_time(m, "idle_entrytime", ts->idle_entrytime);
    print_time(m, "idle_waketime", ts->idle_waketime);
    print_time(m, "idle_exittime", ts->idle_exittime);
    print_time(m, "idle_sleeptime", ts->idle_sleeptime);
    print_time(m, "iowait_sleeptime", ts->iowait_sleeptime);
    print_count(m, "last_jiffies", ts->last_jiffies);
    print_count(m, "next_jiffies", ts->next_jiffies);
    print_time(m, "idle_expires", ts->idle_expires);
    SEQ_printf(m, "jiffies: %llu\n", (unsigned long long)jiffies);
}

void print_tickdevice(seq_file* m, tick_device* td, int cpu)
{
    clock_event_device* dev = td->evtdev;

    SEQ_printf(m, "Tick Device: mode:     %d\n", td->mode);
    SEQ_printf(m, "Per CPU device: %d\n", cpu);
    SEQ_printf(m, "Clock Event Device: ");
    if (!dev) {
        SEQ_printf(m, "<NULL>\n");
        return;
    }
    SEQ_printf(m, "%s\n", dev->name);
    SEQ_printf(m, " max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
    SEQ_printf(m, " min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
    SEQ_printf(m, " mult:           %u\n", dev->mult);
    SEQ_printf(m, " shift:          %u\n", dev->shift);
    SEQ_printf(m, " mode:           %d\n", dev->mode);
    SEQ_printf(m, " next_event:     %lld nsecs\n", (long long)ktime_to_ns(dev->next_event));
    SEQ_printf(m, " set_next_event: ");
    print_name_offset(m, (const void*)dev->set_next_event);
    SEQ_printf(m, "\n");
    SEQ_printf(m, " set_mode:       ");
    print_name_offset(m, (const void*)dev->set_mode);
    SEQ_printf(m, "\n");
    SEQ_printf(m, " event_handler:  ");
    print_name_offset(m, (const void*)dev->event_handler);
    SEQ_printf(m, "\n");
    SEQ_printf(m, " retries:        %lu\n", dev->retries);
}

int timer_list_open(inode*, file* filp) { return single_open(filp, timer_list_show, nullptr); }

const file_operations timer_list_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = timer_list_open,
    .release = single_release,
};

int __init init_timer_list_procfs(void)
{
    if (!proc_create("timer_list", 0444, nullptr, &timer_list_fops))
        return -ENOMEM;
    return 0;
}
device_initcall(init_timer_list_procfs);

}  // namespace

extern "C" int timer_list_show(seq_file* m, void*)
{
    u64 now = ktime_to_ns(ktime_get());

    SEQ_printf(m, "Timer List Version: v0.7\n");
    SEQ_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
    SEQ_printf(m, "now at %lld nsecs\n", (long long)now);

    int cpu;
    for_each_online_cpu(cpu) {
        SEQ_printf(m, "\n");
        print_cpu(m, cpu, now);
    }
    SEQ_printf(m, "\n");
    for_each_online_cpu(cpu) {
        SEQ_printf(m, "\n");
        print_tickdevice(m, tick_get_device(cpu), cpu);
    }
    SEQ_printf(m, "\n");
    return 0;
}

extern "C" void sysrq_timer_list_show(void) { timer_list_show(nullptr, nullptr); }
