// Requests to load a module by name through the user-space loader helper,
// and user-mode helpers: programs the kernel starts on its own behalf.
#pragma once

#include <drelm/types.h>
#include <drelm/workqueue.h>

struct completion;
struct cred;

// How long the starter of a helper waits: not at all, until the program
// is executed, or until it has exited; killable waits may be interrupted.
#define UMH_NO_WAIT 0
#define UMH_WAIT_EXEC 1
#define UMH_WAIT_PROC 2
#define UMH_KILLABLE 4

// A helper's start-up record; the init hook sees it with the program's
// new credentials, the cleanup hook when it is released.
struct subprocess_info {
    work_struct work;
    completion* complete;
    char* path;
    char** argv;
    char** envp;
    int wait;
    int retval;
    int (*init)(subprocess_info* info, cred* nw);
    void (*cleanup)(subprocess_info* info);
    void* data;
};

extern "C" {
int call_usermodehelper_fns(char* path, char** argv, char** envp, int wait,
                            int (*init)(subprocess_info* info, cred* nw),
                            void (*cleanup)(subprocess_info* info), void* data);
int call_usermodehelper(char* path, char** argv, char** envp, int wait);
// Holds helpers enabled while a caller depends on them: 0 with the lock
// taken, -EAGAIN while they are disabled; the waiting form returns the
// time left (0: timed out, lock not taken).
int usermodehelper_read_trylock(void);
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock(void);
// Sets whether helpers may run: 0 enabled, 1 freezing, 2 disabled.
void __usermodehelper_set_disable_depth(int depth);
// Disables helpers at the given depth once running ones have finished: 0,
// or -EAGAIN (helpers enabled again) when they did not finish in time.
int __usermodehelper_disable(int depth);
void usermodehelper_enable(void);
void usermodehelper_init(void);
}

extern "C" int __request_module(bool wait, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#define request_module(...) __request_module(true, __VA_ARGS__)
#define request_module_nowait(...) __request_module(false, __VA_ARGS__)

// The kernel.usermodehelper sysctl directory: the capability masks
// ("bset", "inheritable") that bound what a helper program may keep.
struct ctl_table;
extern "C" ctl_table usermodehelper_table[];
