// The syslog call's actions on the kernel log.
#pragma once

#define SYSLOG_ACTION_CLOSE 0
#define SYSLOG_ACTION_OPEN 1
#define SYSLOG_ACTION_READ 2
#define SYSLOG_ACTION_READ_ALL 3
#define SYSLOG_ACTION_READ_CLEAR 4
#define SYSLOG_ACTION_CLEAR 5
#define SYSLOG_ACTION_CONSOLE_OFF 6
#define SYSLOG_ACTION_CONSOLE_ON 7
#define SYSLOG_ACTION_CONSOLE_LEVEL 8
#define SYSLOG_ACTION_SIZE_UNREAD 9
#define SYSLOG_ACTION_SIZE_BUFFER 10

#define SYSLOG_FROM_CALL 0
#define SYSLOG_FROM_FILE 1

struct wait_queue_head;
// Readers of the log sleep here until new records arrive.
extern wait_queue_head log_wait;

struct file_operations;

extern "C" {
extern int dmesg_restrict;
// /dev/kmsg: one structured record per read, messages injected by write.
extern const file_operations kmsg_fops;

int do_syslog(int type, char* buf, int len, bool from_file);
long sys_syslog(int type, char* buf, int len);
}
