// Open files: allocation under the system-wide limit, lookup by descriptor
// with a reference, and the final release, which may sleep and so never
// runs in the context that drops the last reference.
#include "internal.h"
#include "mount.h"
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/fdtable.h>
#include <drelm/file.h>
#include <drelm/fsnotify.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/lglock.h>
#include <drelm/module.h>
#include <drelm/pagemap.h>
#include <drelm/percpu_counter.h>
#include <drelm/pid.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/workqueue.h>
#include <asm/page.h>
#include <drelm/export.h>
#include <drelm/cdev.h>
#include <drelm/task_work.h>

#define NR_FILE 8192

extern "C" {
files_stat_struct files_stat = {0, 0, NR_FILE};
}

kmem_cache* filp_cachep;
static percpu_counter nr_files;

// The superblock lists of open files: one per CPU, each under that CPU's
// part of this lock.
DEFINE_STATIC_LGLOCK(files_lglock);

static DEFINE_SPINLOCK(delayed_fput_lock);
static LIST_HEAD(delayed_fput_list);
static void delayed_fput(work_struct* unused);
static work_struct delayed_fput_work = {{(long)WORK_STRUCT_NO_POOL},
                                        LIST_HEAD_INIT(delayed_fput_work.entry),
                                        delayed_fput};

static inline bool inc_not_zero(atomic_t* v)
{
    int c = atomic_read(v);
    while (c) {
        int old = atomic_cmpxchg(v, c, c + 1);
        if (old == c)
            return true;
        c = old;
    }
    return false;
}

static long get_nr_files(void) { return (long)percpu_counter_read_positive(&nr_files); }

extern "C" unsigned long get_max_files(void) { return files_stat.max_files; }

extern "C" int proc_nr_files(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    files_stat.nr_files = get_nr_files();
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

void file_free_rcu(rcu_head* head)
{
    file* f = container_of(head, file, f_u_rcu);
    put_cred(f->f_cred);
    kmem_cache_free(filp_cachep, f);
}

static inline void file_free(file* f)
{
    percpu_counter_dec(&nr_files);
    call_rcu_sched(&f->f_u_rcu, file_free_rcu);
}

extern "C" file* get_empty_filp(void)
{
    static long old_max;
    const cred* c = current_cred();
    file* f;

    // The exact count is summed only when the cheap reading says the limit
    // is reached; the administrator is never refused.
    if (get_nr_files() >= (long)files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
        if (percpu_counter_sum_positive(&nr_files) >= (s64)files_stat.max_files)
            goto over;
    }

    f = static_cast<file*>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
    if (unlikely(!f))
        return ERR_PTR(-ENOMEM);

    percpu_counter_inc(&nr_files);
    f->f_cred = get_cred(c);
    atomic_set(&f->f_count, 1);
    INIT_LIST_HEAD(&f->f_sb_link);
    spin_lock_init(&f->f_lock);
    rwlock_init(&f->f_owner.fo_lock);
    INIT_LIST_HEAD(&f->f_epoll_links);
    INIT_LIST_HEAD(&f->f_epoll_tfile_link);
    return f;

over:
    // Said once per new high-water mark.
    if (get_nr_files() > old_max) {
        printk(KERN_INFO "VFS: file-max limit %lu reached\n", get_max_files());
        old_max = get_nr_files();
    }
    return ERR_PTR(-ENFILE);
}

extern "C" file* alloc_file(path* p, fmode_t mode, const file_operations* fop)
{
    file* f = get_empty_filp();
    if (IS_ERR(f))
        return f;

    f->f_path = *p;
    f->f_inode = p->dentry->d_inode;
    f->f_mapping = p->dentry->d_inode->i_mapping;
    f->f_mode = mode;
    f->f_op = fop;
    file_sample_errors(f);

    if ((mode & FMODE_WRITE) && !special_file(p->dentry->d_inode->i_mode))
        WARN_ON(mnt_clone_write(p->mnt));
    return f;
}

static void eventpoll_release(file* f)
{
    if (likely(list_empty(&f->f_epoll_links)))
        return;
    eventpoll_release_file(f);
}

// The final release: tell watchers and lock owners, run the release
// operation, then give back every reference the file held.
static void __fput(file* f)
{
    dentry* d = f->f_path.dentry;
    vfsmount* mnt = f->f_path.mnt;
    inode* i = f->f_inode;

    fsnotify_close(f);
    eventpoll_release(f);
    locks_remove_flock(f);

    if (unlikely(f->f_flags & FASYNC)) {
        if (f->f_op && f->f_op->fasync)
            f->f_op->fasync(-1, f, 0);
    }
    if (f->f_op && f->f_op->release)
        f->f_op->release(i, f);
    if (unlikely(S_ISCHR(i->i_mode) && i->i_cdev != nullptr && !(f->f_mode & FMODE_PATH)))
        cdev_put(i->i_cdev);
    fops_put(f->f_op);
    put_pid(f->f_owner.fo_pid);
    if (f->f_mode & FMODE_WRITE) {
        put_write_access(i);
        if (!special_file(i->i_mode))
            __mnt_drop_write(mnt);
    }
    f->f_path.dentry = nullptr;
    f->f_path.mnt = nullptr;
    f->f_inode = nullptr;
    file_free(f);
    dput(d);
    mntput(mnt);
}

static void delayed_fput(work_struct*)
{
    LIST_HEAD(head);
    spin_lock_irq(&delayed_fput_lock);
    list_splice_init(&delayed_fput_list, &head);
    spin_unlock_irq(&delayed_fput_lock);
    while (!list_empty(&head)) {
        file* f = list_first_entry(&head, file, f_sb_link);
        list_del_init(&f->f_sb_link);
        __fput(f);
    }
}

static void ____fput(callback_head* work)
{
    __fput(container_of(work, file, f_u_work));
}

extern "C" void flush_delayed_fput(void)
{
    delayed_fput(nullptr);
}

extern "C" void fput(file* f)
{
    if (atomic_dec_and_test(&f->f_count)) {
        task_struct* task = current;
        unsigned long flags;

        file_sb_list_del(f);
        // A user task runs the release on its way back to user mode; kernel
        // threads and interrupts leave it to a worker.
        if (likely(!in_interrupt() && !(task->task_flags & TSKF_KTHREAD))) {
            f->f_u_work.func = ____fput;
            if (!task_work_add(task, &f->f_u_work, true))
                return;
            // The task is past the point of its exit where deferred work
            // runs; fall back to the worker.
        }
        spin_lock_irqsave(&delayed_fput_lock, flags);
        list_add(&f->f_sb_link, &delayed_fput_list);
        schedule_work(&delayed_fput_work);
        spin_unlock_irqrestore(&delayed_fput_lock, flags);
    }
}

extern "C" void __fput_sync(file* f)
{
    if (atomic_dec_and_test(&f->f_count)) {
        task_struct* task = current;
        file_sb_list_del(f);
        BUG_ON(!(task->task_flags & TSKF_KTHREAD));
        __fput(f);
    }
}

extern "C" void put_filp(file* f)
{
    if (atomic_dec_and_test(&f->f_count)) {
        file_sb_list_del(f);
        file_free(f);
    }
}

// Lookups by descriptor.  The table is read under RCU; a file whose count
// already reached zero is being released and is never revived.
static file* __fget(unsigned int fd, fmode_t refuse)
{
    files_struct* files = current->file_table;
    file* f;

    rcu_read_guard rcu;
    f = fcheck_files(files, fd);
    if (f) {
        if ((f->f_mode & refuse) || !inc_not_zero(&f->f_count))
            f = nullptr;
    }
    return f;
}

extern "C" file* fget(unsigned int fd) { return __fget(fd, FMODE_PATH); }

extern "C" file* fget_raw(unsigned int fd) { return __fget(fd, 0); }

// No other task can close a descriptor of a table that has one user, so
// the lookup then needs no reference.
static file* __fget_light(unsigned int fd, int* fput_needed, fmode_t refuse)
{
    files_struct* files = current->file_table;
    file* f;

    *fput_needed = 0;
    if (atomic_read(&files->ff_count) == 1) {
        f = fcheck_files(files, fd);
        if (f && (f->f_mode & refuse))
            f = nullptr;
    } else {
        f = __fget(fd, refuse);
        if (f)
            *fput_needed = 1;
    }
    return f;
}

extern "C" file* fget_light(unsigned int fd, int* fput_needed)
{
    return __fget_light(fd, fput_needed, FMODE_PATH);
}

extern "C" file* fget_raw_light(unsigned int fd, int* fput_needed)
{
    return __fget_light(fd, fput_needed, 0);
}

// The superblock lists of open files.

extern "C" void file_sb_list_add(file* f, super_block* sb)
{
    int cpu = smp_processor_id();
    lg_local_lock_cpu(&files_lglock, cpu);
    f->f_sb_list_cpu = cpu;
    list_add(&f->f_sb_link, per_cpu_ptr(sb->s_files, cpu));
    lg_local_unlock_cpu(&files_lglock, cpu);
}

extern "C" void file_sb_list_del(file* f)
{
    if (!list_empty(&f->f_sb_link)) {
        lg_local_lock_cpu(&files_lglock, f->f_sb_list_cpu);
        list_del_init(&f->f_sb_link);
        lg_local_unlock_cpu(&files_lglock, f->f_sb_list_cpu);
    }
}

extern "C" void mark_files_ro(super_block* sb)
{
    int cpu;
    lg_global_lock(&files_lglock);
    for_each_possible_cpu(cpu) {
        list_head* list = per_cpu_ptr(sb->s_files, cpu);
        file* f;
        list_for_each_entry(f, list, f_sb_link) {
            if (!S_ISREG(file_inode(f)->i_mode))
                continue;
            if (!file_count(f))
                continue;
            if (!(f->f_mode & FMODE_WRITE))
                continue;
            spin_lock(&f->f_lock);
            f->f_mode &= ~FMODE_WRITE;
            spin_unlock(&f->f_lock);
            __mnt_drop_write(f->f_path.mnt);
        }
    }
    lg_global_unlock(&files_lglock);
}

extern "C" void __init files_init(unsigned long mempages)
{
    filp_cachep = kmem_cache_create("filp", sizeof(file), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);

    // A tenth of the memory in kilobytes, but never below the default.
    unsigned long n = (mempages * (PAGE_SIZE / 1024)) / 10;
    files_stat.max_files = max<unsigned long>(n, NR_FILE);
    files_defer_init();
    lg_lock_init(&files_lglock, "files_lglock");
    percpu_counter_init(&nr_files, 0);
}

EXPORT_SYMBOL(alloc_file);
EXPORT_SYMBOL(fget);
EXPORT_SYMBOL(fget_light);
EXPORT_SYMBOL(fget_raw);
EXPORT_SYMBOL(fput);
EXPORT_SYMBOL(get_max_files);
