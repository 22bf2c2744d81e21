// The timer report behind /proc/timer_list, also printable to the log.
#pragma once

extern "C" {
struct seq_file;
// Into m, or into the kernel log when m is null.
int timer_list_show(seq_file* m, void* v);
void sysrq_timer_list_show(void);
}
