// The system's names as uname reports them, kept in the host-name
// namespace; uts_sem orders name changes against readers.
#pragma once

#include <drelm/types.h>
#include <drelm/rwsem.h>
#include <drelm/nsproxy.h>
#include <drelm/sched.h>
#include <asm/atomic.h>

#define __NEW_UTS_LEN 64

struct new_utsname {
    char sysname[__NEW_UTS_LEN + 1];
    char nodename[__NEW_UTS_LEN + 1];
    char release[__NEW_UTS_LEN + 1];
    char version[__NEW_UTS_LEN + 1];
    char machine[__NEW_UTS_LEN + 1];
    char domainname[__NEW_UTS_LEN + 1];
};
static_assert(sizeof(new_utsname) == 390);

// The five-field record of the older uname call.
struct old_utsname {
    char sysname[65];
    char nodename[65];
    char release[65];
    char version[65];
    char machine[65];
};

// The oldest form: nine bytes a field.
struct oldold_utsname {
    char sysname[9];
    char nodename[9];
    char release[9];
    char version[9];
    char machine[9];
};

struct user_namespace;

struct uts_namespace {
    atomic_t kref;
    new_utsname name;
    user_namespace* user_ns;
};

extern "C" {
extern uts_namespace init_uts_ns;
extern rw_semaphore uts_sem;
// Tells pollers of the host-name sysctl files that a name changed.
void uts_proc_notify(int proc);
}

#define UTS_PROC_HOSTNAME 3
#define UTS_PROC_DOMAINNAME 4

static inline new_utsname* utsname(void) { return &current->ns_set->uts_ns->name; }
static inline new_utsname* init_utsname(void) { return &init_uts_ns.name; }
