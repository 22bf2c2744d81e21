// State shared by the log buffer and the console output.
#pragma once

#include <drelm/spinlock.h>
#include <drelm/types.h>
#include <drelm/wait.h>

enum log_flags : u8 {
    LOG_NOCONS = 1,   // already shown on the consoles through the continuation buffer
    LOG_NEWLINE = 2,  // the text ended its line
    LOG_PREFIX = 4,   // started with a level prefix or a dictionary
    LOG_CONT = 8,     // a fragment without the end of its line
};

struct log_record {
    u64 ts_nsec;
    u16 len;
    u16 text_len;
    u16 dict_len;
    u8 facility;
    u8 flags_level;  // flags in bits 0-4, level in bits 5-7

    u8 flags() const { return flags_level & 0x1f; }
    u8 level() const { return flags_level >> 5; }
    char* text() { return reinterpret_cast<char*>(this) + sizeof(log_record); }
    char* dict() { return text() + text_len; }
};
static_assert(sizeof(log_record) == 16);

#define LOG_LINE_MAX 992
#define CONSOLE_LINE_MAX 1024

// The continuation buffer that joins the fragments of one line.
struct cont_buffer {
    char buf[LOG_LINE_MAX];
    size_t len;
    size_t cons;          // bytes already printed on the consoles
    struct task_struct* owner;
    u64 ts_nsec;
    u8 level;
    u8 facility;
    u8 flags;
    bool flushed;
};

extern raw_spinlock_t logbuf_lock;
// Readers of the log sleep here until new records arrive.
extern wait_queue_head log_wait;
extern char* log_buf;
extern u32 log_buf_len;
extern u64 log_first_seq;
extern u32 log_first_idx;
extern u64 log_next_seq;
extern u32 log_next_idx;
extern u64 syslog_seq;
extern u32 syslog_idx;
extern u8 syslog_prev;
// Where reading the whole log starts (kept by the log readers).
extern u64 clear_seq;
extern u32 clear_idx;
extern cont_buffer cont;

void log_store(int facility, int level, u8 flags, u64 ts_nsec, const char* dict, u16 dict_len,
               const char* text, u16 text_len);
log_record* log_from_idx(u32 idx);
u32 log_next(u32 idx);
size_t print_time(u64 ts, char* buf);
size_t msg_print_text(log_record* msg, u8 prev, bool syslog, char* buf, size_t size);
u64 local_clock_ns(void);

// The console side (console.cpp) prints what is pending once it holds the
// console lock; the log side (printk.cpp) lets go of the log buffer for it.
bool console_trylock_for_printk(unsigned int cpu);
// Releases the console lock taken by printk, having printed the log up to
// sequence number upto; later records are left to a worker.
void console_unlock_for_printk(u64 upto);
void console_sem_reinit(void);
void printk_release_logbuf(void);
