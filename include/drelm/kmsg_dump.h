// Dumpers of the kernel log: code that saves the log when the system dies
// or restarts registers one, and its callback walks the records with the
// iterator below.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>

enum kmsg_dump_reason {
    KMSG_DUMP_UNDEF,
    KMSG_DUMP_PANIC,
    KMSG_DUMP_OOPS,
    KMSG_DUMP_EMERG,
    KMSG_DUMP_RESTART,
    KMSG_DUMP_HALT,
    KMSG_DUMP_POWEROFF,
};

extern "C" {
struct kmsg_dumper {
    list_head list;
    void (*dump)(kmsg_dumper* dumper, kmsg_dump_reason reason);
    kmsg_dump_reason max_reason;
    bool active;
    bool registered;

    // The records this dump covers: from cur to next.
    u32 cur_idx;
    u32 next_idx;
    u64 cur_seq;
    u64 next_seq;
};

void kmsg_dump(kmsg_dump_reason reason);
int kmsg_dump_register(kmsg_dumper* dumper);
int kmsg_dump_unregister(kmsg_dumper* dumper);
bool kmsg_dump_get_line_nolock(kmsg_dumper* dumper, bool syslog, char* line, size_t size, size_t* len);
bool kmsg_dump_get_line(kmsg_dumper* dumper, bool syslog, char* line, size_t size, size_t* len);
bool kmsg_dump_get_buffer(kmsg_dumper* dumper, bool syslog, char* buf, size_t size, size_t* len);
void kmsg_dump_rewind_nolock(kmsg_dumper* dumper);
void kmsg_dump_rewind(kmsg_dumper* dumper);
}
