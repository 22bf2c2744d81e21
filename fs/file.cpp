// Descriptor tables: allocation of the lowest free descriptor, growth by
// replacing the arrays, installing, duplicating and closing descriptors,
// close-on-exec, and the copy at fork and release at exit.
#include "internal.h"
#include <drelm/bitops.h>
#include <drelm/fdtable.h>
#include <drelm/file.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/percpu.h>
#include <drelm/resource.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <drelm/workqueue.h>
#include <drelm/export.h>

extern "C" {
// Tracks which descriptors a task has open through replaceable generations of three parallel
// arrays: file pointers, open bits and close-on-exec bits. Changes to a shared table are made
// under ff_lock, while get_close_on_exec reads under RCU, so a replaced generation is freed only
// after a grace period. A descriptor is first reserved by setting its open bit, then either filled
// by fd_install or given back by put_unused_fd; a set bit with a null slot marks that state in
// between. Growth drops ff_lock to allocate, so callers must look at the table again afterwards.
// Files removed from a slot are closed after the lock is released.
int sysctl_nr_open = 1024 * 1024;
int sysctl_nr_open_min = BITS_PER_LONG;
// Only a starting value; files_defer_init replaces it at boot with a limit derived from INT_MAX
// and the pointer size.
int sysctl_nr_open_max = 1024 * 1024;

// The first task's table, with its first generation embedded.
files_struct init_files = {
    ATOMIC_INIT(1),
    &init_files.ff_embedded,
    {NR_OPEN_DEFAULT, &init_files.ff_fd_array[0], &init_files.ff_cloexec_init[0],
     &init_files.ff_open_init[0], {}, nullptr},
    {},
    0,
    {0},
    {0},
    {},
};
}

// Generations whose arrays came from the virtual-memory allocator are freed
// by a per-CPU worker, since vfree may not run in the RCU callback.
struct fdtable_defer {
    // Guards next, which is filled by the RCU callback and emptied by the worker.
    spinlock_t lock;
    work_struct wq;
    // Head of a list linked through fdt_next, newest generation first; null when nothing waits.
    fdtable* next;
};
static DEFINE_PER_CPU(fdtable_defer, fdtable_defer_list);

static void* alloc_fdmem(size_t size)
{
    // Small arrays come from the general allocator; only when that fails,
    // or for large ones, from the virtual-memory allocator.
    if (size <= 32768) {
        // Failure here is not final, since the request falls through to vmalloc. With 4-byte
        // pointers the 32768-byte limit corresponds to 8192 slots.
        void* data = kmalloc(size, GFP_KERNEL | GFP_QUIET);
        if (data)
            return data;
    }
    return vmalloc(size);
}

static void free_fdmem(void* ptr)
{
    if (is_vmalloc_addr(ptr))
        vfree(ptr);
    else
        kfree(ptr);
}

// Frees at once, without a grace period, so the generation must never have been published or must
// have no readers left. It may call vfree, so the context has to allow that. fdt_cloexec is not
// freed separately because it points into the fdt_open block.
static void __free_fdtable(fdtable* fdt)
{
    free_fdmem(fdt->fdt_files);
    free_fdmem(fdt->fdt_open);
    kfree(fdt);
}

static void free_fdtable_work(work_struct* work)
{
    fdtable_defer* f = container_of(work, fdtable_defer, wq);
    fdtable* fdt;

    // Bottom halves stay off because the RCU callback takes the same lock and could otherwise
    // interrupt this holder on its own CPU and spin forever.
    spin_lock_bh(&f->lock);
    // The whole list is detached in one step, so the slow frees run without the lock and one run
    // handles however many generations were queued.
    fdt = f->next;
    f->next = nullptr;
    spin_unlock_bh(&f->lock);
    while (fdt) {
        // The link must be read first, since the next call frees the structure that holds it.
        fdtable* next = fdt->fdt_next;
        __free_fdtable(fdt);
        fdt = next;
    }
}

static void free_fdtable_rcu(rcu_head* rcu)
{
    fdtable* fdt = container_of(rcu, fdtable, fdt_rcu);

    // The embedded generation has NR_OPEN_DEFAULT slots and is part of its files_struct, so it
    // must not arrive here to be passed to kfree.
    BUG_ON(fdt->fdt_max_fds <= NR_OPEN_DEFAULT);

    if (!is_vmalloc_addr(fdt->fdt_files) && !is_vmalloc_addr(fdt->fdt_open)) {
        kfree(fdt->fdt_files);
        kfree(fdt->fdt_open);
        kfree(fdt);
    } else {
        fdtable_defer* fddef = this_cpu_ptr(&fdtable_defer_list);
        spin_lock(&fddef->lock);
        fdt->fdt_next = fddef->next;
        fddef->next = fdt;
        // Queued after the list insertion and under the lock, so the worker that runs for this
        // request finds the entry.
        schedule_work(&fddef->wq);
        spin_unlock(&fddef->lock);
    }
}

// Lockless readers may still hold pointers into the old arrays, so the release waits until they
// have left their read sections.
static inline void free_fdtable(fdtable* fdt)
{
    call_rcu_sched(&fdt->fdt_rcu, free_fdtable_rcu);
}

// Copies the files and both bitmaps of one generation into a larger one
// and zeroes the rest.
static void copy_fdtable(fdtable* nfdt, fdtable* ofdt)
{
    unsigned int cpy, set;

    BUG_ON(nfdt->fdt_max_fds < ofdt->fdt_max_fds);

    cpy = ofdt->fdt_max_fds * sizeof(file*);
    set = (nfdt->fdt_max_fds - ofdt->fdt_max_fds) * sizeof(file*);
    memcpy(nfdt->fdt_files, ofdt->fdt_files, cpy);
    memset((char*)(nfdt->fdt_files) + cpy, 0, set);

    // Bitmap sizes are in bytes, one bit per descriptor: growing from 256 to 512 copies 32 bytes
    // and zeroes the next 32 in each bitmap. Table sizes are multiples of BITS_PER_LONG, so the
    // division leaves no remainder.
    cpy = ofdt->fdt_max_fds / BITS_PER_BYTE;
    set = (nfdt->fdt_max_fds - ofdt->fdt_max_fds) / BITS_PER_BYTE;
    memcpy(nfdt->fdt_open, ofdt->fdt_open, cpy);
    memset((char*)(nfdt->fdt_open) + cpy, 0, set);
    memcpy(nfdt->fdt_cloexec, ofdt->fdt_cloexec, cpy);
    memset((char*)(nfdt->fdt_cloexec) + cpy, 0, set);
}

// A generation large enough for descriptor nr: 256 times the smallest
// power of two above nr / 256, capped by "nr_open" rounded up to 32.
static fdtable* alloc_fdtable(unsigned int nr)
{
    fdtable* fdt;
    void* data;

    nr /= 256;
    // fls makes the result strictly greater than the quotient: nr 255 gives 0, then 1, so 256
    // slots, while nr 256 gives 1, then 2, so 512 slots.
    nr = 1U << fls(nr);
    nr *= 256;
    // With "nr_open" at 1000 and 32-bit longs, 999 | 31 is 1023 and the capped size becomes 1024.
    // The cap can leave the table too small for the requested descriptor, so both callers check
    // the size they get.
    if (unlikely(nr > (unsigned int)sysctl_nr_open))
        nr = ((sysctl_nr_open - 1) | (BITS_PER_LONG - 1)) + 1;

    fdt = static_cast<fdtable*>(kmalloc(sizeof(fdtable), GFP_KERNEL));
    if (!fdt)
        goto out;
    fdt->fdt_max_fds = nr;
    data = alloc_fdmem(nr * sizeof(file*));
    if (!data)
        goto out_fdt;
    fdt->fdt_files = static_cast<file**>(data);

    // One block holds both bitmaps, the open bits first and the close-on-exec bits nr / 8 bytes
    // later. For 256 slots that is 64 bytes with the second half starting at byte 32.
    data = alloc_fdmem(max<unsigned int>(2 * nr / BITS_PER_BYTE, 32));
    if (!data)
        goto out_arr;
    fdt->fdt_open = static_cast<unsigned long*>(data);
    fdt->fdt_cloexec = reinterpret_cast<unsigned long*>(static_cast<char*>(data) + nr / BITS_PER_BYTE);
    fdt->fdt_next = nullptr;
    return fdt;

out_arr:
    free_fdmem(fdt->fdt_files);
out_fdt:
    kfree(fdt);
out:
    return nullptr;
}

// Entered and left with ff_lock held; the lock is dropped for the
// allocation.  Returns 1 when the table now covers nr.
static int expand_fdtable(files_struct* files, int nr)
{
    fdtable* new_fdt;
    fdtable* cur_fdt;

    // The allocation may sleep, which is not allowed under a spinlock. Everything read from the
    // table before this point is stale once the lock is taken again.
    spin_unlock(&files->ff_lock);
    new_fdt = alloc_fdtable(nr);
    spin_lock(&files->ff_lock);
    if (!new_fdt)
        return -ENOMEM;
    // Reached when "nr_open" was lowered after expand_files checked it: for nr 2000 and a limit
    // now at 1024, the new table has only 1024 slots.
    if (unlikely(new_fdt->fdt_max_fds <= (unsigned int)nr)) {
        __free_fdtable(new_fdt);
        return -EMFILE;
    }
    cur_fdt = files_fdtable(files);
    if ((unsigned int)nr >= cur_fdt->fdt_max_fds) {
        copy_fdtable(new_fdt, cur_fdt);
        // Published only after the copy is complete, so a lockless reader sees either the full old
        // generation or the full new one.
        rcu_assign_pointer(files->ff_table, new_fdt);
        // The embedded generation is not a separate allocation and simply stays unused inside the
        // files_struct.
        if (cur_fdt->fdt_max_fds > NR_OPEN_DEFAULT)
            free_fdtable(cur_fdt);
    } else {
        // Another thread grew it meanwhile.
        __free_fdtable(new_fdt);
    }
    // Also returned when another thread did the growing, because the lock was dropped in that case
    // too and the caller must reload its table pointer.
    return 1;
}

// Returns 0 when nothing had to change, 1 when the table grew (the lock was
// dropped), or a negative error.
extern "C" int expand_files(files_struct* files, int nr)
{
    fdtable* fdt = files_fdtable(files);
    if ((unsigned int)nr < fdt->fdt_max_fds)
        return 0;
    if (nr >= sysctl_nr_open)
        return -EMFILE;
    return expand_fdtable(files, nr);
}

static inline void __set_close_on_exec(int fd, fdtable* fdt) { __set_bit(fd, fdt->fdt_cloexec); }
static inline void __clear_close_on_exec(int fd, fdtable* fdt) { __clear_bit(fd, fdt->fdt_cloexec); }
static inline void __set_open_fd(int fd, fdtable* fdt) { __set_bit(fd, fdt->fdt_open); }
static inline void __clear_open_fd(int fd, fdtable* fdt) { __clear_bit(fd, fdt->fdt_open); }

static inline bool fd_is_open(int fd, const fdtable* fdt) { return test_bit(fd, fdt->fdt_open); }

// How many descriptors a copy must cover: whole words of the open bitmap up
// to its last non-zero word, at least 32.
static int count_open_files(fdtable* fdt)
{
    // Example with 32-bit words and 256 slots: if the highest open descriptor is 40, the scan
    // stops at word 1 and returns 64. An empty table ends at word 0 and returns 32.
    int size = fdt->fdt_max_fds;
    int i;
    for (i = size / BITS_PER_LONG; i > 0;) {
        if (fdt->fdt_open[--i])
            break;
    }
    i = (i + 1) * BITS_PER_LONG;
    return i;
}

// Builds a private copy of a table for a new owner, sharing the open files by taking a reference
// on each. The result starts with a count of 1. On failure it returns null, and only then does
// errorp carry a meaning, since it is preset to an error.
extern "C" files_struct* dup_fd(files_struct* oldf, int* errorp)
{
    files_struct* newf;
    file** old_fds;
    file** new_fds;
    int open_files, size, i;
    fdtable* old_fdt;
    fdtable* new_fdt;

    *errorp = -ENOMEM;
    newf = static_cast<files_struct*>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
    if (!newf)
        goto out;

    atomic_set(&newf->ff_count, 1);
    spin_lock_init(&newf->ff_lock);
    newf->ff_next_fd = 0;
    new_fdt = &newf->ff_embedded;
    new_fdt->fdt_max_fds = NR_OPEN_DEFAULT;
    new_fdt->fdt_cloexec = newf->ff_cloexec_init;
    new_fdt->fdt_open = newf->ff_open_init;
    new_fdt->fdt_files = newf->ff_fd_array;

    spin_lock(&oldf->ff_lock);
    old_fdt = files_fdtable(oldf);
    open_files = count_open_files(old_fdt);

    // Grow the copy until it can hold the open descriptors; the old table
    // may grow meanwhile, so count again after every allocation.
    while (unlikely(open_files > (int)new_fdt->fdt_max_fds)) {
        spin_unlock(&oldf->ff_lock);

        // A table from an earlier round was never published, so it can be freed directly.
        if (new_fdt != &newf->ff_embedded)
            __free_fdtable(new_fdt);

        // alloc_fdtable takes a descriptor number, not a count. For 256 descriptors, 255 yields
        // exactly 256 slots, where 256 would yield 512.
        new_fdt = alloc_fdtable(open_files - 1);
        if (!new_fdt) {
            *errorp = -ENOMEM;
            goto out_release;
        }
        if (unlikely((int)new_fdt->fdt_max_fds < open_files)) {
            __free_fdtable(new_fdt);
            *errorp = -EMFILE;
            goto out_release;
        }

        spin_lock(&oldf->ff_lock);
        old_fdt = files_fdtable(oldf);
        open_files = count_open_files(old_fdt);
    }

    old_fds = old_fdt->fdt_files;
    new_fds = new_fdt->fdt_files;

    // The source lock is held from the last count through the end of the slot loop, so bitmaps,
    // slots and open_files all describe the same moment.
    memcpy(new_fdt->fdt_open, old_fdt->fdt_open, open_files / 8);
    memcpy(new_fdt->fdt_cloexec, old_fdt->fdt_cloexec, open_files / 8);

    for (i = open_files; i != 0; i--) {
        file* f = *old_fds++;
        if (f) {
            // The reference is taken under the source table's lock, before another thread can
            // remove the file from its slot and drop the table's own reference.
            get_file(f);
        } else {
            // An open in progress on another thread is not inherited.
            __clear_open_fd(open_files - i, new_fdt);
        }
        rcu_assign_pointer(*new_fds++, f);
    }
    spin_unlock(&oldf->ff_lock);

    // new_fds now points just past the copied slots. With 64 copied into 256 and 4-byte pointers,
    // 768 bytes are cleared here, then 24 bytes in each bitmap from word 2 on.
    size = (new_fdt->fdt_max_fds - open_files) * sizeof(file*);
    memset(new_fds, 0, size);

    if (new_fdt->fdt_max_fds > (unsigned int)open_files) {
        int left = (new_fdt->fdt_max_fds - open_files) / 8;
        int start = open_files / BITS_PER_LONG;
        memset(&new_fdt->fdt_open[start], 0, left);
        memset(&new_fdt->fdt_cloexec[start], 0, left);
    }

    rcu_assign_pointer(newf->ff_table, new_fdt);
    return newf;

out_release:
    kmem_cache_free(files_cachep, newf);
out:
    return nullptr;
}

// Walks the open bitmap a word at a time and leaves a word once no set bits remain. With 32-bit
// words, a value of 5 in word 1 closes descriptors 32 and 34. A bit without a file is skipped.
static void close_files(files_struct* files)
{
    // Nobody else can reach the table any more.
    fdtable* fdt = rcu_dereference_raw(files->ff_table);
    for (unsigned int i = 0; i < fdt->fdt_max_fds; i += BITS_PER_LONG) {
        unsigned long set = fdt->fdt_open[i / BITS_PER_LONG];
        for (unsigned int fd = i; set; fd++, set >>= 1) {
            if (!(set & 1))
                continue;
            file* f = xchg(&fdt->fdt_files[fd], (file*)nullptr);
            if (f) {
                filp_close(f, files);
                cond_resched();
            }
        }
    }
}

// The task lock keeps exit_files or reset_files_struct from detaching the table between reading
// the pointer and raising its count. Returns null for a task that has no table; otherwise the
// caller owes a put_files_struct.
extern "C" files_struct* get_files_struct(task_struct* task)
{
    files_struct* files;
    task_lock(task);
    files = task->file_table;
    if (files)
        atomic_inc(&files->ff_count);
    task_unlock(task);
    return files;
}

extern "C" void put_files_struct(files_struct* files)
{
    // Only the holder of the last reference gets past this test, so the teardown needs neither
    // ff_lock nor a grace period.
    if (atomic_dec_and_test(&files->ff_count)) {
        close_files(files);
        fdtable* fdt = rcu_dereference_raw(files->ff_table);
        if (fdt != &files->ff_embedded)
            __free_fdtable(fdt);
        kmem_cache_free(files_cachep, files);
    }
}

// Takes over the caller's reference to files and drops the one the current task held on its old
// table. The drop comes after task_unlock because closing files may sleep.
extern "C" void reset_files_struct(files_struct* files)
{
    task_struct* tsk = current;
    files_struct* old;

    old = tsk->file_table;
    task_lock(tsk);
    tsk->file_table = files;
    task_unlock(tsk);
    put_files_struct(old);
}

extern "C" void exit_files(task_struct* tsk)
{
    files_struct* files = tsk->file_table;
    if (files) {
        task_lock(tsk);
        // The pointer is cleared before the reference is dropped, so get_files_struct on this task
        // finds null rather than a table being torn down.
        tsk->file_table = nullptr;
        task_unlock(tsk);
        put_files_struct(files);
    }
}

extern "C" void __init files_defer_init(void)
{
    int i;
    for_each_possible_cpu(i) {
        fdtable_defer* fddef = &per_cpu(fdtable_defer_list, i);
        spin_lock_init(&fddef->lock);
        INIT_WORK(&fddef->wq, free_fdtable_work);
        fddef->next = nullptr;
    }
    // Rounds down to a multiple of BITS_PER_LONG. With 32-bit longs and pointers, 1073741823
    // becomes 1073741792.
    sysctl_nr_open_max = min<unsigned long>(INT_MAX, ~0UL / sizeof(void*)) & -BITS_PER_LONG;
}

// Allocation of descriptors.

extern "C" int __alloc_fd(files_struct* files, unsigned start, unsigned end, unsigned flags)
{
    unsigned int fd;
    int error;
    fdtable* fdt;

    spin_lock_guard g(&files->ff_lock);
repeat:
    fdt = files_fdtable(files);
    fd = start;
    // No descriptor below ff_next_fd is free, so the search can skip them.
    if (fd < files->ff_next_fd)
        fd = files->ff_next_fd;

    // A full table makes the search return fdt_max_fds, which expand_files then treats as a
    // request to grow.
    if (fd < fdt->fdt_max_fds)
        fd = find_next_zero_bit(fdt->fdt_open, fdt->fdt_max_fds, fd);

    error = -EMFILE;
    if (fd >= end)
        return error;

    error = expand_files(files, fd);
    if (error < 0)
        return error;

    // The lock was dropped while the table grew: search again.
    if (error)
        goto repeat;

    // The hint may move only if the search covered everything from it upwards. With start 10 and
    // ff_next_fd 3, descriptors 3 to 9 were not examined and may be free, so the hint stays at 3.
    if (start <= files->ff_next_fd)
        files->ff_next_fd = fd + 1;

    __set_open_fd(fd, fdt);
    // Both branches are needed, since put_unused_fd leaves the close-on-exec bit as it was and an
    // earlier use may have set it.
    if (flags & O_CLOEXEC)
        __set_close_on_exec(fd, fdt);
    else
        __clear_close_on_exec(fd, fdt);
    error = fd;

    if (rcu_dereference_raw(fdt->fdt_files[fd]) != nullptr) {
        printk(KERN_WARNING "alloc_fd: slot %d not NULL!\n", fd);
        rcu_assign_pointer(fdt->fdt_files[fd], (file*)nullptr);
    }

    return error;
}

extern "C" int get_unused_fd_flags(unsigned flags)
{
    return __alloc_fd(current->file_table, 0, task_rlimit_cur(RLIMIT_NOFILE), flags);
}

static void __put_unused_fd(files_struct* files, unsigned int fd)
{
    fdtable* fdt = files_fdtable(files);
    __clear_open_fd(fd, fdt);
    // Lowering the hint keeps the rule that nothing below it is free, which the lowest-first
    // search in __alloc_fd depends on.
    if (fd < files->ff_next_fd)
        files->ff_next_fd = fd;
}

// Undoes a reservation that has not received a file. Once fd_install has run, the descriptor must
// go through __close_fd instead, because this call does not touch the slot.
extern "C" void put_unused_fd(unsigned int fd)
{
    files_struct* files = current->file_table;
    spin_lock_guard g(&files->ff_lock);
    __put_unused_fd(files, fd);
}

// Fills a reserved slot and hands the caller's file reference to the table. From here on another
// thread can use or close the descriptor, so the caller must not rely on that reference
// afterwards.
extern "C" void __fd_install(files_struct* files, unsigned int fd, file* f)
{
    fdtable* fdt;
    spin_lock_guard g(&files->ff_lock);
    fdt = files_fdtable(files);
    BUG_ON(fdt->fdt_files[fd] != nullptr);
    rcu_assign_pointer(fdt->fdt_files[fd], f);
}

extern "C" void fd_install(unsigned int fd, file* f)
{
    __fd_install(current->file_table, fd, f);
}

extern "C" int __close_fd(files_struct* files, unsigned fd)
{
    file* f;
    fdtable* fdt;

    spin_lock(&files->ff_lock);
    fdt = files_fdtable(files);
    if (fd >= fdt->fdt_max_fds)
        goto out_unlock;
    f = fdt->fdt_files[fd];
    // A descriptor that is reserved but not yet filled also ends here with -EBADF, and its
    // reservation is left alone.
    if (!f)
        goto out_unlock;
    rcu_assign_pointer(fdt->fdt_files[fd], (file*)nullptr);
    __clear_close_on_exec(fd, fdt);
    __put_unused_fd(files, fd);
    spin_unlock(&files->ff_lock);
    // The table's reference goes to filp_close, called after the unlock because closing may sleep.
    return filp_close(f, files);

out_unlock:
    spin_unlock(&files->ff_lock);
    return -EBADF;
}

extern "C" void do_close_on_exec(files_struct* files)
{
    unsigned i;
    fdtable* fdt;

    spin_lock(&files->ff_lock);
    for (i = 0;; i++) {
        unsigned long set;
        unsigned fd = i * BITS_PER_LONG;
        // The table may have grown while the lock was dropped.
        fdt = files_fdtable(files);
        if (fd >= fdt->fdt_max_fds)
            break;
        set = fdt->fdt_cloexec[i];
        if (!set)
            continue;
        // The word is cleared up front and the local copy drives the loop, since the lock is
        // dropped for each close.
        fdt->fdt_cloexec[i] = 0;
        for (; set; fd++, set >>= 1) {
            file* f;
            if (!(set & 1))
                continue;
            f = fdt->fdt_files[fd];
            // Only reserved so far; the open bit is kept for the thread that is still opening it.
            if (!f)
                continue;
            rcu_assign_pointer(fdt->fdt_files[fd], (file*)nullptr);
            __put_unused_fd(files, fd);
            spin_unlock(&files->ff_lock);
            filp_close(f, files);
            cond_resched();
            spin_lock(&files->ff_lock);
        }
    }
    spin_unlock(&files->ff_lock);
}

extern "C" void set_close_on_exec(unsigned int fd, int flag)
{
    files_struct* files = current->file_table;
    fdtable* fdt;
    spin_lock_guard g(&files->ff_lock);
    fdt = files_fdtable(files);
    if (flag)
        __set_close_on_exec(fd, fdt);
    else
        __clear_close_on_exec(fd, fdt);
}

extern "C" bool get_close_on_exec(unsigned int fd)
{
    files_struct* files = current->file_table;
    bool res;
    rcu_read_guard rcu;
    fdtable* fdt = files_fdtable(files);
    res = test_bit(fd, fdt->fdt_cloexec);
    return res;
}

// Puts a file on a chosen descriptor; the caller holds ff_lock, which is
// released here.
static int do_dup2(files_struct* files, file* f, unsigned fd, unsigned flags)
{
    file* tofree;
    fdtable* fdt;

    fdt = files_fdtable(files);
    tofree = fdt->fdt_files[fd];
    // Allocated but not yet installed by an open on another thread.
    if (!tofree && fd_is_open(fd, fdt))
        goto Ebusy;
    // Taken before the lock is dropped, as another thread could then close the source descriptor
    // and release the last reference.
    get_file(f);
    rcu_assign_pointer(fdt->fdt_files[fd], f);
    __set_open_fd(fd, fdt);
    if (flags & O_CLOEXEC)
        __set_close_on_exec(fd, fdt);
    else
        __clear_close_on_exec(fd, fdt);
    spin_unlock(&files->ff_lock);

    // The table's reference to the displaced file now belongs to this function. The slot went
    // straight from the old file to the new one, so no other thread could claim the descriptor in
    // between.
    if (tofree)
        filp_close(tofree, files);
    return fd;

Ebusy:
    spin_unlock(&files->ff_lock);
    return -EBUSY;
}

extern "C" int replace_fd(unsigned fd, file* f, unsigned flags)
{
    files_struct* files = current->file_table;

    // A null file means close the descriptor, and the resource limit is not applied to that case.
    if (!f)
        return __close_fd(files, fd);

    if (fd >= task_rlimit_cur(RLIMIT_NOFILE))
        return -EBADF;

    spin_relock_guard g(&files->ff_lock);
    int err = expand_files(files, fd);
    if (unlikely(err < 0))
        return err;
    (void)g.release();  // do_dup2 gives the lock back
    return do_dup2(files, f, fd, flags);
}

extern "C" long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
    files_struct* files = current->file_table;

    if ((flags & ~O_CLOEXEC) != 0)
        return -EINVAL;
    if (unlikely(oldfd == newfd))
        return -EINVAL;
    if (newfd >= task_rlimit_cur(RLIMIT_NOFILE))
        return -EBADF;

    spin_relock_guard g(&files->ff_lock);
    int err = expand_files(files, newfd);
    // Looked up only after expand_files, which may have dropped the lock and let another thread
    // close or replace oldfd. A bad oldfd is reported ahead of a growth error.
    file* f = fcheck_files(files, oldfd);
    if (unlikely(!f))
        return -EBADF;
    if (unlikely(err < 0))
        return err == -EMFILE ? -EBADF : err;
    (void)g.release();  // do_dup2 gives the lock back
    return do_dup2(files, f, newfd, flags);
}

extern "C" long sys_dup2(unsigned int oldfd, unsigned int newfd)
{
    // Equal descriptors succeed here without changing anything, provided the descriptor is open,
    // whereas sys_dup3 answers -EINVAL.
    if (unlikely(newfd == oldfd)) {
        files_struct* files = current->file_table;
        int retval = oldfd;
        rcu_read_lock();
        if (!fcheck_files(files, oldfd))
            retval = -EBADF;
        rcu_read_unlock();
        return retval;
    }
    return sys_dup3(oldfd, newfd, 0);
}

extern "C" long sys_dup(unsigned int fildes)
{
    int ret = -EBADF;
    file* f = fget_raw(fildes);
    if (f) {
        ret = get_unused_fd();
        // On success the reference from fget_raw passes to the table, so only the failure path
        // drops it.
        if (ret >= 0)
            fd_install(ret, f);
        else
            fput(f);
    }
    return ret;
}

extern "C" int f_dupfd(unsigned int from, file* f, unsigned flags)
{
    int err;
    if (from >= task_rlimit_cur(RLIMIT_NOFILE))
        return -EINVAL;
    err = __alloc_fd(current->file_table, from, task_rlimit_cur(RLIMIT_NOFILE), flags);
    if (err >= 0) {
        // Taken only once a descriptor is reserved, so failure leaves the count unchanged, and
        // before installation, so the table has its own reference. The caller keeps the one it
        // came with.
        get_file(f);
        fd_install(err, f);
    }
    return err;
}

// Calls f for each installed file from descriptor n upwards and stops at the first non-zero
// result, which it returns. The callback runs under ff_lock, so it must not sleep or call
// functions here that take that lock. A null table yields 0.
extern "C" int iterate_fd(files_struct* files, unsigned n, int (*f)(const void*, file*, unsigned),
                          const void* p)
{
    fdtable* fdt;
    int res = 0;
    if (!files)
        return 0;
    spin_lock_guard g(&files->ff_lock);
    for (fdt = files_fdtable(files); n < fdt->fdt_max_fds; n++) {
        file* fl = rcu_dereference_check(fdt->fdt_files[n], true);
        if (!fl)
            continue;
        res = f(p, fl, n);
        if (res)
            break;
    }
    return res;
}

EXPORT_SYMBOL(fd_install);
EXPORT_SYMBOL(get_unused_fd_flags);
EXPORT_SYMBOL(iterate_fd);
EXPORT_SYMBOL(put_unused_fd);
