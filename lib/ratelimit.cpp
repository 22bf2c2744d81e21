// Message rate limiting.  The state's lock is only tried, never waited
// for: under contention the caller stays quiet.
#include <drelm/ratelimit.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>

extern "C" int ___ratelimit(ratelimit_state* rs, const char* func)
{
    if (!rs->interval)
        return 1;

    unsigned long flags;
    local_irq_save(flags);
    if (!_raw_spin_trylock(&rs->lock)) {
        local_irq_restore(flags);
        return 0;
    }

    if (!rs->begin)
        rs->begin = jiffies;
    if (time_after(jiffies, rs->begin + rs->interval)) {
        if (rs->missed)
            printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
        // The next interval starts with the next call.
        rs->begin = 0;
        rs->printed = 0;
        rs->missed = 0;
    }

    int ret;
    if (rs->burst && rs->burst > rs->printed) {
        rs->printed++;
        ret = 1;
    } else {
        rs->missed++;
        ret = 0;
    }
    _raw_spin_unlock_irqrestore(&rs->lock, flags);
    return ret;
}
