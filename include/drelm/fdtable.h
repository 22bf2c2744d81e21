// Descriptor tables: small numbers mapped to open files.  Lookups take no
// lock: the arrays are replaced, never resized in place, and an old
// generation is freed only after a grace period.
#pragma once

#include <drelm/types.h>
#include <drelm/spinlock.h>
#include <drelm/rcupdate.h>
#include <asm/atomic.h>

#define NR_OPEN_DEFAULT 32

extern "C" {
struct file;
struct task_struct;

struct fdtable {
    unsigned int fdt_max_fds;
    file** fdt_files;
    unsigned long* fdt_cloexec;
    unsigned long* fdt_open;
    rcu_head fdt_rcu;
    fdtable* fdt_next;
};

struct files_struct {
    atomic_t ff_count;
    fdtable* ff_table;
    fdtable ff_embedded;
    spinlock_t ff_lock __aligned(32);
    unsigned int ff_next_fd;
    unsigned long ff_cloexec_init[1];
    unsigned long ff_open_init[1];
    file* ff_fd_array[NR_OPEN_DEFAULT];
};

extern files_struct init_files;
extern struct kmem_cache* files_cachep;

int __alloc_fd(files_struct* files, unsigned start, unsigned end, unsigned flags);
void __fd_install(files_struct* files, unsigned int fd, file* f);
int expand_files(files_struct* files, int nr);
files_struct* dup_fd(files_struct* oldf, int* errorp);
files_struct* get_files_struct(task_struct* tsk);
void put_files_struct(files_struct* files);
int unshare_files(files_struct** displaced);
void reset_files_struct(files_struct* files);
void exit_files(task_struct* tsk);
void do_close_on_exec(files_struct* files);
void files_defer_init(void);
}

static inline fdtable* files_fdtable(files_struct* files) { return rcu_dereference(files->ff_table); }

// The file in a slot, read without the table's lock inside an RCU read
// section.
static inline file* fcheck_files(files_struct* files, unsigned int fd)
{
    fdtable* fdt = rcu_dereference(files->ff_table);
    if (fd < fdt->fdt_max_fds)
        return rcu_dereference(fdt->fdt_files[fd]);
    return nullptr;
}
