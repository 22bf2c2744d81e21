// The msync call: writing a range of shared file mappings back to its
// files.  Asynchronous writeback is the flusher threads' work; only a
// synchronous request does anything here.
#include <drelm/mm.h>
#include <drelm/fs.h>
#include <drelm/file.h>
#include <drelm/writeback.h>
#include <drelm/sched.h>
#include <drelm/errno.h>

namespace {
constexpr int SYNC_ASYNC = 0x1;
constexpr int SYNC_INVALIDATE = 0x2;
constexpr int SYNC_SYNC = 0x4;
}  // namespace

extern "C" long sys_msync(unsigned long start, size_t len, int flags)
{
    mm_struct* mm = current->addr_space;
    int unmapped_error = 0;
    int error = -EINVAL;

    if (flags & ~(SYNC_ASYNC | SYNC_INVALIDATE | SYNC_SYNC))
        return error;
    if (start & ~PAGE_MASK)
        return error;
    if ((flags & SYNC_ASYNC) && (flags & SYNC_SYNC))
        return error;
    error = -ENOMEM;
    len = (len + ~PAGE_MASK) & PAGE_MASK;
    unsigned long end = start + len;
    if (end < start)
        return error;
    error = 0;
    if (end == start)
        return error;

    down_read(&mm->mmap_sem);
    vm_area_struct* vma = find_vma(mm, start);
    for (;;) {
        error = -ENOMEM;
        if (!vma)
            goto out_unlock;
        if (start < vma->start) {
            start = vma->start;
            if (start >= end)
                goto out_unlock;
            unmapped_error = -ENOMEM;
        }
        if ((flags & SYNC_INVALIDATE) && (vma->vm_flags & VMA_LOCKED)) {
            error = -EBUSY;
            goto out_unlock;
        }
        file* f = vma->vm_file;
        start = vma->end;
        if ((flags & SYNC_SYNC) && f && (vma->vm_flags & VMA_SHARED)) {
            get_file(f);
            up_read(&mm->mmap_sem);
            error = vfs_fsync(f, 0);
            fput(f);
            if (error || start >= end)
                goto out;
            down_read(&mm->mmap_sem);
            vma = find_vma(mm, start);
        } else {
            if (start >= end) {
                error = 0;
                goto out_unlock;
            }
            vma = vma->next;
        }
    }
out_unlock:
    up_read(&mm->mmap_sem);
out:
    return error ? error : unmapped_error;
}
