// Event counters as files: writers and the kernel add to a 64-bit count, a
// reader takes it whole (or one at a time in semaphore mode), and poll
// tells which side may proceed.
#include <drelm/eventfd.h>
#include <drelm/anon_inodes.h>
#include <drelm/err.h>
#include <drelm/file.h>
#include <drelm/kernel.h>
#include <drelm/kref.h>
#include <drelm/poll.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <asm/uaccess.h>

struct eventfd_ctx {
    kref efd_ref;
    // Its lock, taken with interrupts off, guards the count.
    wait_queue_head wqh;
    u64 efd_count;
    unsigned int efd_flags;
};

namespace {

constexpr u64 ULLONG_MAX_ = ~0ULL;

void eventfd_free(kref* ref)
{
    kfree(container_of(ref, eventfd_ctx, efd_ref));
}

void wake_locked(eventfd_ctx* ctx, unsigned long key)
{
    if (waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, reinterpret_cast<void*>(key));
}

// Waits with the lock held (dropped while asleep) until `ready` holds;
// -ERESTARTSYS when a signal comes first.
template <typename Ready>
int wait_locked(eventfd_ctx* ctx, Ready ready)
{
    DECLARE_WAITQUEUE(wait, current);
    __add_wait_queue(&ctx->wqh, &wait);
    int res = 0;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (ready())
            break;
        if (signal_pending(current)) {
            res = -ERESTARTSYS;
            break;
        }
        spin_unlock_irq(&ctx->wqh.lock);
        schedule();
        spin_lock_irq(&ctx->wqh.lock);
    }
    __remove_wait_queue(&ctx->wqh, &wait);
    __set_current_state(TASK_RUNNING);
    return res;
}

// Takes what one read takes; the lock is held.
void do_read(eventfd_ctx* ctx, u64* cnt)
{
    *cnt = (ctx->efd_flags & EFD_SEMAPHORE) ? 1 : ctx->efd_count;
    ctx->efd_count -= *cnt;
}

int eventfd_release(inode*, file* f)
{
    auto* ctx = static_cast<eventfd_ctx*>(f->f_private);
    wake_up_poll(&ctx->wqh, POLLHUP);
    eventfd_ctx_put(ctx);
    return 0;
}

unsigned int eventfd_poll(file* f, poll_table* wait)
{
    auto* ctx = static_cast<eventfd_ctx*>(f->f_private);
    poll_wait(f, &ctx->wqh, wait);
    unsigned int events = 0;
    spin_lock_irqsave_guard g(&ctx->wqh.lock);
    if (ctx->efd_count > 0)
        events |= POLLIN;
    if (ctx->efd_count == ULLONG_MAX_)
        events |= POLLERR;
    if (ULLONG_MAX_ - 1 > ctx->efd_count)
        events |= POLLOUT;
    return events;
}

ssize_t eventfd_read(file* f, char* buf, size_t count, loff_t*)
{
    if (count < sizeof(u64))
        return -EINVAL;
    u64 cnt;
    ssize_t res = eventfd_ctx_read(static_cast<eventfd_ctx*>(f->f_private), f->f_flags & O_NONBLOCK, &cnt);
    if (res < 0)
        return res;
    return copy_to_user(buf, &cnt, sizeof(cnt)) ? -EFAULT : (ssize_t)sizeof(cnt);
}

ssize_t eventfd_write(file* f, const char* buf, size_t count, loff_t*)
{
    auto* ctx = static_cast<eventfd_ctx*>(f->f_private);
    if (count < sizeof(u64))
        return -EINVAL;
    u64 ucnt;
    if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
        return -EFAULT;
    if (ucnt == ULLONG_MAX_)
        return -EINVAL;
    spin_lock_irq_guard g(&ctx->wqh.lock);
    ssize_t res = 0;
    if (ULLONG_MAX_ - ctx->efd_count <= ucnt) {
        if (f->f_flags & O_NONBLOCK)
            res = -EAGAIN;
        else
            res = wait_locked(ctx, [&] { return ULLONG_MAX_ - ctx->efd_count > ucnt; });
    }
    if (!res) {
        ctx->efd_count += ucnt;
        wake_locked(ctx, POLLIN);
        res = sizeof(ucnt);
    }
    return res;
}

int eventfd_show_fdinfo(seq_file* m, file* f)
{
    auto* ctx = static_cast<eventfd_ctx*>(f->f_private);
    spin_lock_irq_guard g(&ctx->wqh.lock);
    seq_printf(m, "eventfd-count: %16llx\n", (unsigned long long)ctx->efd_count);
    return 0;
}

constinit const file_operations eventfd_fops = {
    .llseek = noop_llseek,
    .read = eventfd_read,
    .write = eventfd_write,
    .poll = eventfd_poll,
    .release = eventfd_release,
    .show_fdinfo = eventfd_show_fdinfo,
};

}  // namespace

extern "C" {

u64 eventfd_signal(eventfd_ctx* ctx, u64 n)
{
    spin_lock_irqsave_guard g(&ctx->wqh.lock);
    if (ULLONG_MAX_ - ctx->efd_count < n)
        n = ULLONG_MAX_ - ctx->efd_count;
    ctx->efd_count += n;
    wake_locked(ctx, POLLIN);
    return n;
}

eventfd_ctx* eventfd_ctx_get(eventfd_ctx* ctx)
{
    kref_get(&ctx->efd_ref);
    return ctx;
}

void eventfd_ctx_put(eventfd_ctx* ctx)
{
    kref_put(&ctx->efd_ref, eventfd_free);
}

int eventfd_ctx_remove_wait_queue(eventfd_ctx* ctx, wait_queue* wait, u64* cnt)
{
    spin_lock_irqsave_guard g(&ctx->wqh.lock);
    *cnt = 0;
    if (ctx->efd_count)
        do_read(ctx, cnt);
    __remove_wait_queue(&ctx->wqh, wait);
    if (*cnt != 0 && waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, reinterpret_cast<void*>(POLLOUT));
    return *cnt != 0 ? 0 : -EAGAIN;
}

ssize_t eventfd_ctx_read(eventfd_ctx* ctx, int no_wait, u64* cnt)
{
    spin_lock_irq_guard g(&ctx->wqh.lock);
    *cnt = 0;
    ssize_t res = 0;
    if (ctx->efd_count == 0) {
        if (no_wait)
            res = -EAGAIN;
        else
            res = wait_locked(ctx, [&] { return ctx->efd_count > 0; });
    }
    if (!res) {
        do_read(ctx, cnt);
        wake_locked(ctx, POLLOUT);
    }
    return res;
}

file* eventfd_fget(int fd)
{
    file* f = fget(fd);
    if (!f)
        return static_cast<file*>(ERR_PTR(-EBADF));
    if (f->f_op != &eventfd_fops) {
        fput(f);
        return static_cast<file*>(ERR_PTR(-EINVAL));
    }
    return f;
}

eventfd_ctx* eventfd_ctx_fileget(file* f)
{
    if (f->f_op != &eventfd_fops)
        return static_cast<eventfd_ctx*>(ERR_PTR(-EINVAL));
    return eventfd_ctx_get(static_cast<eventfd_ctx*>(f->f_private));
}

eventfd_ctx* eventfd_ctx_fdget(int fd)
{
    file* f = eventfd_fget(fd);
    if (IS_ERR(f))
        return static_cast<eventfd_ctx*>(ERR_CAST(f));
    eventfd_ctx* ctx = eventfd_ctx_get(static_cast<eventfd_ctx*>(f->f_private));
    fput(f);
    return ctx;
}

file* eventfd_file_create(unsigned int count, int flags)
{
    if (flags & ~EFD_FLAGS_SET)
        return static_cast<file*>(ERR_PTR(-EINVAL));
    auto* ctx = static_cast<eventfd_ctx*>(kmalloc(sizeof(eventfd_ctx), GFP_KERNEL));
    if (!ctx)
        return static_cast<file*>(ERR_PTR(-ENOMEM));
    kref_init(&ctx->efd_ref);
    init_waitqueue_head(&ctx->wqh);
    ctx->efd_count = count;
    ctx->efd_flags = flags;
    file* f = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx, O_RDWR | (flags & EFD_SHARED_FCNTL_FLAGS));
    if (IS_ERR(f))
        kfree(ctx);
    return f;
}

long sys_eventfd2(unsigned int count, int flags)
{
    int fd = get_unused_fd_flags(flags & EFD_SHARED_FCNTL_FLAGS);
    if (fd < 0)
        return fd;
    file* f = eventfd_file_create(count, flags);
    if (IS_ERR(f)) {
        put_unused_fd(fd);
        return PTR_ERR(f);
    }
    fd_install(fd, f);
    return fd;
}

long sys_eventfd(unsigned int count)
{
    return sys_eventfd2(count, 0);
}

}  // extern "C"
