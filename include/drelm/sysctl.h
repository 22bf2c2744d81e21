// Sysctl tables: the tunable values published under /proc/sys, the
// handlers that convert them between text and variables, and the registry
// that builds the /proc/sys tree from the tables.
#pragma once

#include <drelm/types.h>
#include <drelm/rbtree.h>
#include <drelm/rcupdate.h>
#include <drelm/wait.h>
#include <asm/atomic.h>

extern "C" {
// vm.legacy_va_layout: lay mappings out bottom-up.
extern int sysctl_legacy_va_layout;
struct ctl_table;
struct ctl_table_header;
struct ctl_table_root;
struct ctl_table_set;
struct ctl_dir;
struct completion;
struct nsproxy;

// A handler converts between the user's text and the entry's variable.
// *lenp is the byte count (available or written in, done out) and *ppos
// the file position, advanced by the bytes handled.
typedef int proc_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);

// Change notification of an entry that pollers can wait on.
struct ctl_table_poll {
    atomic_t event;
    wait_queue_head wait;
};

#define __CTL_TABLE_POLL_INITIALIZER(name) {ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(name.wait)}
#define DEFINE_CTL_TABLE_POLL(name) ctl_table_poll name = __CTL_TABLE_POLL_INITIALIZER(name)

// One entry of a table; a table ends with an all-zero entry.
struct ctl_table {
    const char* procname;
    void* data;
    int maxlen;
    umode_t mode;
    ctl_table* child;
    proc_handler* proc_handler;
    ctl_table_poll* poll;
    void* extra1;
    void* extra2;
};

// The tree's node for one entry: its place in the directory and its owner.
struct ctl_node {
    rb_node node;
    ctl_table_header* header;
};

// One registered table (or directory, or set of link entries).
struct ctl_table_header {
    // The first words carry the deferred free once the header is dead.
    union {
        struct {
            ctl_table* table;
            int used;
            int count;
            int nreg;
        };
        rcu_head rcu;
    };
    completion* unregistering;
    ctl_table* table_arg;
    ctl_table_root* root;
    ctl_table_set* set;
    ctl_dir* parent;
    ctl_node* node;
};

struct ctl_dir {
    ctl_table_header header;
    rb_root root;
};

struct ctl_table_set {
    int (*is_seen)(ctl_table_set* set);
    ctl_dir dir;
};

struct ctl_table_root {
    ctl_table_set default_set;
    ctl_table_set* (*lookup)(ctl_table_root* root, nsproxy* namespaces);
    int (*permissions)(ctl_table_header* head, ctl_table* table);
};

// A path component for register_sysctl_paths.
struct ctl_path {
    const char* procname;
};

// The standard handlers.
proc_handler proc_dostring;
proc_handler proc_dointvec;
proc_handler proc_dointvec_minmax;
proc_handler proc_dointvec_jiffies;
proc_handler proc_dointvec_userhz_jiffies;
proc_handler proc_dointvec_ms_jiffies;
proc_handler proc_doulongvec_minmax;
proc_handler proc_doulongvec_ms_jiffies_minmax;
proc_handler proc_do_large_bitmap;

int sysctl_init(void);

// The registry under /proc/sys.
extern ctl_table_root sysctl_table_root;
ctl_table_header* register_sysctl_table(ctl_table* table);
ctl_table_header* register_sysctl_paths(const ctl_path* path, ctl_table* table);
ctl_table_header* register_sysctl(const char* path, ctl_table* table);
ctl_table_header* __register_sysctl_table(ctl_table_set* set, const char* path, ctl_table* table);
void unregister_sysctl_table(ctl_table_header* header);
void setup_sysctl_set(ctl_table_set* set, ctl_table_root* root, int (*is_seen)(ctl_table_set*));
void retire_sysctl_set(ctl_table_set* set);
void register_sysctl_root(ctl_table_root* root);
void proc_sys_poll_notify(ctl_table_poll* poll);
int proc_sys_init(void);
void sysctl_head_get(ctl_table_header* head);
void sysctl_head_put(ctl_table_header* head);
// The entry of a name in a directory, its table header held until
// sysctl_head_finish; null when there is none.
ctl_table* sysctl_lookup_entry(ctl_table_header** phead, ctl_dir* dir, const char* name, int namelen);
void sysctl_head_finish(ctl_table_header* head);
}
