// The kernel log as tests see it: a mark of its present end, and whether a
// record containing a text was logged since a mark.
#pragma once

#include <drelm/string.h>
#include <drelm/types.h>

#include "../../kernel/printk/internal.h"

static inline u64 klog_mark(void)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    u64 seq = log_next_seq;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    return seq;
}

static inline bool klog_has(u64 since, const char* text)
{
    size_t tlen = strlen(text);
    bool found = false;
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    u32 idx = log_first_idx;
    for (u64 seq = log_first_seq; seq < log_next_seq && !found; seq++) {
        log_record* r = log_from_idx(idx);
        idx = log_next(idx);
        if (seq < since || r->text_len < tlen)
            continue;
        const char* t = r->text();
        for (size_t i = 0; i + tlen <= r->text_len && !found; i++)
            found = !memcmp(t + i, text, tlen);
    }
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    return found;
}

// How many records logged since a mark contain the text.
static inline int klog_count(u64 since, const char* text)
{
    size_t tlen = strlen(text);
    int count = 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    u32 idx = log_first_idx;
    for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
        log_record* r = log_from_idx(idx);
        idx = log_next(idx);
        if (seq < since || r->text_len < tlen)
            continue;
        const char* t = r->text();
        for (size_t i = 0; i + tlen <= r->text_len; i++) {
            if (!memcmp(t + i, text, tlen)) {
                count++;
                break;
            }
        }
    }
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    return count;
}
