// Log dumpers: code that saves the log when the system dies or restarts
// registers a dumper, and its callback reads the records of the dump line
// by line or in blocks from the newest end.
#define MODULE_PARAM_PREFIX "printk."

#include <drelm/kmsg_dump.h>
#include <drelm/errno.h>
#include <drelm/moduleparam.h>
#include <drelm/rculist.h>
#include <drelm/rcupdate.h>
#include <drelm/spinlock.h>
#include "internal.h"

// Where reading the whole log starts: records before it were cleared.
u64 clear_seq;
u32 clear_idx;

namespace {

LIST_HEAD(dump_list);
DEFINE_SPINLOCK(dump_list_lock);

// Restarts, halts and power-offs are dumped only on request.
bool always_kmsg_dump;
module_param_named(always_kmsg_dump, always_kmsg_dump, bool, 0644);

// Moves a position that the log overwrote to the first record left.
void catch_up(u64* seq, u32* idx)
{
    if (*seq < log_first_seq) {
        *seq = log_first_seq;
        *idx = log_first_idx;
    }
}

}  // namespace

extern "C" {

int kmsg_dump_register(kmsg_dumper* dumper)
{
    unsigned long flags;
    int err = -EBUSY;

    if (!dumper->dump)
        return -EINVAL;

    spin_lock_irqsave(&dump_list_lock, flags);
    if (!dumper->registered) {
        dumper->registered = true;
        list_add_tail_rcu(&dumper->list, &dump_list);
        err = 0;
    }
    spin_unlock_irqrestore(&dump_list_lock, flags);
    return err;
}

int kmsg_dump_unregister(kmsg_dumper* dumper)
{
    unsigned long flags;
    int err = -EINVAL;

    spin_lock_irqsave(&dump_list_lock, flags);
    if (dumper->registered) {
        dumper->registered = false;
        list_del_rcu(&dumper->list);
        err = 0;
    }
    spin_unlock_irqrestore(&dump_list_lock, flags);
    synchronize_sched();
    return err;
}

void kmsg_dump(kmsg_dump_reason reason)
{
    kmsg_dumper* dumper;
    unsigned long flags;

    if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump)
        return;

    rcu_read_lock();
    list_for_each_entry_rcu(dumper, &dump_list, list) {
        if (dumper->max_reason && reason > dumper->max_reason)
            continue;

        dumper->active = true;
        raw_spin_lock_irqsave(&logbuf_lock, flags);
        dumper->cur_seq = clear_seq;
        dumper->cur_idx = clear_idx;
        dumper->next_seq = log_next_seq;
        dumper->next_idx = log_next_idx;
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);

        dumper->dump(dumper, reason);
        dumper->active = false;
    }
    rcu_read_unlock();
}

bool kmsg_dump_get_line_nolock(kmsg_dumper* dumper, bool syslog, char* line, size_t size, size_t* len)
{
    size_t l = 0;
    bool ret = false;

    if (!dumper->active)
        goto out;

    catch_up(&dumper->cur_seq, &dumper->cur_idx);
    if (dumper->cur_seq >= log_next_seq)
        goto out;

    l = msg_print_text(log_from_idx(dumper->cur_idx), 0, syslog, line, size);
    dumper->cur_idx = log_next(dumper->cur_idx);
    dumper->cur_seq++;
    ret = true;
out:
    if (len)
        *len = l;
    return ret;
}

bool kmsg_dump_get_line(kmsg_dumper* dumper, bool syslog, char* line, size_t size, size_t* len)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    bool ret = kmsg_dump_get_line_nolock(dumper, syslog, line, size, len);
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    return ret;
}

// The newest block of whole records that fits; the next call returns the
// block before it.
bool kmsg_dump_get_buffer(kmsg_dumper* dumper, bool syslog, char* buf, size_t size, size_t* len)
{
    unsigned long flags;
    size_t l = 0;
    bool ret = false;

    if (!dumper->active)
        goto out;

    raw_spin_lock_irqsave(&logbuf_lock, flags);
    catch_up(&dumper->cur_seq, &dumper->cur_idx);

    if (dumper->cur_seq >= dumper->next_seq) {
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);
        goto out;
    }

    {
        // The length of everything left in the dump.
        u64 seq = dumper->cur_seq;
        u32 idx = dumper->cur_idx;
        u8 prev = 0;
        while (seq < dumper->next_seq) {
            log_record* msg = log_from_idx(idx);
            l += msg_print_text(msg, prev, true, nullptr, 0);
            idx = log_next(idx);
            seq++;
            prev = msg->flags();
        }

        // Skip records from the front while it does not fit.
        seq = dumper->cur_seq;
        idx = dumper->cur_idx;
        prev = 0;
        while (l > size && seq < dumper->next_seq) {
            log_record* msg = log_from_idx(idx);
            l -= msg_print_text(msg, prev, true, nullptr, 0);
            idx = log_next(idx);
            seq++;
            prev = msg->flags();
        }

        // The first record of this block ends the next block.
        u64 next_seq = seq;
        u32 next_idx = idx;

        l = 0;
        prev = 0;
        while (seq < dumper->next_seq) {
            log_record* msg = log_from_idx(idx);
            l += msg_print_text(msg, prev, syslog, buf + l, size - l);
            idx = log_next(idx);
            seq++;
            prev = msg->flags();
        }

        dumper->next_seq = next_seq;
        dumper->next_idx = next_idx;
    }
    ret = true;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
out:
    if (len)
        *len = l;
    return ret;
}

void kmsg_dump_rewind_nolock(kmsg_dumper* dumper)
{
    dumper->cur_seq = clear_seq;
    dumper->cur_idx = clear_idx;
    dumper->next_seq = log_next_seq;
    dumper->next_idx = log_next_idx;
}

void kmsg_dump_rewind(kmsg_dumper* dumper)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    kmsg_dump_rewind_nolock(dumper);
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}

}  // extern "C"
