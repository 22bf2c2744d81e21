// Shared buffers: the generic layer checks arguments, keeps the list of
// attachments and the count of the kernel mapping, and hands every
// operation to the exporter, which decides how the memory is provided.
#include <drelm/dma-buf.h>

#include <drelm/anon_inodes.h>
#include <drelm/bug.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/mm.h>
#include <drelm/mm_types.h>
#include <drelm/slab.h>
#include <asm/page.h>

namespace {

// Both are reached only through dma_buf_fops, so the file is a buffer's.
int dma_buf_release(inode*, file* f)
{
    // Runs when the last reference to the file is gone. A kernel mapping still counted at that
    // point would be left pointing at released memory.
    auto* dmabuf = (dma_buf*)f->f_private;
    BUG_ON(dmabuf->vmapping_counter);
    // The exporter still reads the structure, so it goes first and the kfree follows.
    dmabuf->ops->release(dmabuf);
    kfree(dmabuf);
    return 0;
}

int dma_buf_mmap_internal(file* f, vm_area_struct* vma)
{
    auto* dmabuf = (dma_buf*)f->f_private;
    // No mapping beyond the buffer's whole pages; the caller's page offset
    // may be anything, so the sum must not wrap past the check.
    const unsigned long whole = dmabuf->size >> PAGE_SHIFT;
    // Testing the offset first keeps the subtraction from wrapping. With 5 whole pages, offset 3
    // and 2 pages pass, 3 pages fail, and offset 6 is refused by the first test.
    if (vma->pgoff > whole || vma_pages(vma) > whole - vma->pgoff)
        return -EINVAL;
    return dmabuf->ops->mmap(dmabuf, vma);
}

const file_operations dma_buf_fops = {
    .mmap = dma_buf_mmap_internal,
    .release = dma_buf_release,
};

// The address of the operations table serves as the type tag: only dma_buf_export creates files
// with it.
bool is_dma_buf_file(file* f) { return f->f_op == &dma_buf_fops; }

}  // namespace

extern "C" {

// The operations tested here are mandatory and are called later without a check; the others, such
// as attach, vmap or kunmap, are optional and tested at each call. The new buffer carries one file
// reference, which the caller owns.
dma_buf* dma_buf_export(void* priv, const dma_buf_ops* ops, size_t size, int flags)
{
    if (WARN_ON(!priv || !ops || !ops->map_dma_buf || !ops->unmap_dma_buf || !ops->release ||
                !ops->kmap_atomic || !ops->kmap || !ops->mmap))
        return (dma_buf*)ERR_PTR(-EINVAL);

    auto* dmabuf = (dma_buf*)kzalloc(sizeof(dma_buf), GFP_KERNEL);
    if (!dmabuf)
        return (dma_buf*)ERR_PTR(-ENOMEM);
    dmabuf->priv = priv;
    dmabuf->ops = ops;
    dmabuf->size = size;
    file* f = anon_inode_getfile("dmabuf", &dma_buf_fops, dmabuf, flags);
    if (IS_ERR(f)) {
        // There is no file whose release could free the structure, so it is freed here; the
        // exporter's release is not called and priv stays with the caller.
        kfree(dmabuf);
        return (dma_buf*)f;
    }
    dmabuf->file = f;
    mutex_init(&dmabuf->lock);
    INIT_LIST_HEAD(&dmabuf->attachments);
    return dmabuf;
}

// On success the descriptor takes over the caller's file reference, so closing it drops that
// reference. On failure the caller still holds it.
int dma_buf_fd(dma_buf* dmabuf, int flags)
{
    if (!dmabuf || !dmabuf->file)
        return -EINVAL;
    int fd = get_unused_fd_flags(flags);
    if (fd < 0)
        return fd;
    fd_install(fd, dmabuf->file);
    return fd;
}

// The reference taken by fget stays with the returned buffer; balance each success with
// dma_buf_put.
dma_buf* dma_buf_get(int fd)
{
    file* f = fget(fd);
    if (!f)
        return (dma_buf*)ERR_PTR(-EBADF);
    if (!is_dma_buf_file(f)) {
        // Some other kind of file: its private pointer is no buffer, and the reference must go
        // back.
        fput(f);
        return (dma_buf*)ERR_PTR(-EINVAL);
    }
    return (dma_buf*)f->f_private;
}

void dma_buf_put(dma_buf* dmabuf)
{
    if (WARN_ON(!dmabuf || !dmabuf->file))
        return;
    fput(dmabuf->file);
}

dma_buf_attachment* dma_buf_attach(dma_buf* dmabuf, device* dev)
{
    if (WARN_ON(!dmabuf || !dev))
        return (dma_buf_attachment*)ERR_PTR(-EINVAL);
    auto* attach = (dma_buf_attachment*)kzalloc(sizeof(dma_buf_attachment), GFP_KERNEL);
    if (!attach)
        return (dma_buf_attachment*)ERR_PTR(-ENOMEM);
    attach->dev = dev;
    attach->dmabuf = dmabuf;
    mutex_lock(&dmabuf->lock);
    // The exporter may refuse the device. The attachment is not on the list yet, so freeing it is
    // enough.
    if (dmabuf->ops->attach) {
        int ret = dmabuf->ops->attach(dmabuf, dev, attach);
        if (ret) {
            mutex_unlock(&dmabuf->lock);
            kfree(attach);
            return (dma_buf_attachment*)ERR_PTR(ret);
        }
    }
    list_add(&attach->node, &dmabuf->attachments);
    mutex_unlock(&dmabuf->lock);
    return attach;
}

void dma_buf_detach(dma_buf* dmabuf, dma_buf_attachment* attach)
{
    if (WARN_ON(!dmabuf || !attach))
        return;
    mutex_lock(&dmabuf->lock);
    // Undoes dma_buf_attach in reverse: off the list first, then the exporter's hook, and the
    // memory last, since the hook still receives it.
    list_del(&attach->node);
    if (dmabuf->ops->detach)
        dmabuf->ops->detach(dmabuf, attach);
    mutex_unlock(&dmabuf->lock);
    kfree(attach);
}

sg_table* dma_buf_map_attachment(dma_buf_attachment* attach, enum dma_data_direction direction)
{
    if (WARN_ON(!attach || !attach->dmabuf))
        return (sg_table*)ERR_PTR(-EINVAL);
    // The exporter's result is passed on unchanged, error pointers included.
    return attach->dmabuf->ops->map_dma_buf(attach, direction);
}

void dma_buf_unmap_attachment(dma_buf_attachment* attach, sg_table* table, enum dma_data_direction direction)
{
    if (WARN_ON(!attach || !attach->dmabuf || !table))
        return;
    attach->dmabuf->ops->unmap_dma_buf(attach, table, direction);
}

int dma_buf_begin_cpu_access(dma_buf* dmabuf, size_t start, size_t len, enum dma_data_direction direction)
{
    if (WARN_ON(!dmabuf))
        return -EINVAL;
    if (dmabuf->ops->begin_cpu_access)
        return dmabuf->ops->begin_cpu_access(dmabuf, start, len, direction);
    // An exporter without the hook needs no preparation, which counts as success.
    return 0;
}

void dma_buf_end_cpu_access(dma_buf* dmabuf, size_t start, size_t len, enum dma_data_direction direction)
{
    // WARN_ON only reports, so null is tested again before the hook is reached.
    WARN_ON(!dmabuf);
    if (dmabuf && dmabuf->ops->end_cpu_access)
        dmabuf->ops->end_cpu_access(dmabuf, start, len, direction);
}

void* dma_buf_kmap_atomic(dma_buf* dmabuf, unsigned long page_num)
{
    if (WARN_ON(!dmabuf))
        return nullptr;
    return dmabuf->ops->kmap_atomic(dmabuf, page_num);
}

void dma_buf_kunmap_atomic(dma_buf* dmabuf, unsigned long page_num, void* vaddr)
{
    WARN_ON(!dmabuf);
    if (dmabuf && dmabuf->ops->kunmap_atomic)
        dmabuf->ops->kunmap_atomic(dmabuf, page_num, vaddr);
}

// Unlike dma_buf_vmap this keeps no count: each call goes to the exporter.
void* dma_buf_kmap(dma_buf* dmabuf, unsigned long page_num)
{
    if (WARN_ON(!dmabuf))
        return nullptr;
    return dmabuf->ops->kmap(dmabuf, page_num);
}

void dma_buf_kunmap(dma_buf* dmabuf, unsigned long page_num, void* vaddr)
{
    WARN_ON(!dmabuf);
    // kunmap is optional although kmap is not; without it there is nothing to undo.
    if (dmabuf && dmabuf->ops->kunmap)
        dmabuf->ops->kunmap(dmabuf, page_num, vaddr);
}

// Puts the buffer behind an area that was set up for another file, starting at page pgoff of the
// buffer.
int dma_buf_mmap(dma_buf* dmabuf, vm_area_struct* vma, unsigned long pgoff)
{
    if (WARN_ON(!dmabuf || !vma))
        return -EINVAL;
    unsigned long pages = vma_pages(vma);
    // An unsigned sum smaller than one of its operands has wrapped, and would slip past the size
    // test below.
    if (pgoff + pages < pgoff)
        return -EOVERFLOW;
    if (pgoff + pages > dmabuf->size >> PAGE_SHIFT)
        return -EINVAL;

    // The mapping holds the buffer's file from now on.
    get_file(dmabuf->file);
    file* oldfile = vma->vm_file;
    // Switched before the exporter is called, so that its mmap already sees the buffer's file and
    // offset.
    vma->vm_file = dmabuf->file;
    vma->pgoff = pgoff;
    int ret = dmabuf->ops->mmap(dmabuf, vma);
    if (ret) {
        // On failure the area gets its old file back and the new reference is dropped; on success
        // the old file's reference goes instead, since the area no longer points to it.
        vma->vm_file = oldfile;
        fput(dmabuf->file);
    } else if (oldfile) {
        fput(oldfile);
    }
    return ret;
}

// The exporter maps once and later callers share the pointer: after two calls the counter is 2 and
// both hold the same address. The lock keeps counter and pointer in step.
void* dma_buf_vmap(dma_buf* dmabuf)
{
    if (WARN_ON(!dmabuf))
        return nullptr;
    if (!dmabuf->ops->vmap)
        return nullptr;
    mutex_lock(&dmabuf->lock);
    void* ptr;
    if (dmabuf->vmapping_counter) {
        dmabuf->vmapping_counter++;
        BUG_ON(!dmabuf->vmap_ptr);
        ptr = dmabuf->vmap_ptr;
    } else {
        BUG_ON(dmabuf->vmap_ptr);
        ptr = dmabuf->ops->vmap(dmabuf);
        // A failed attempt leaves the counter at 0 and the pointer null, so the next call tries
        // again. The caller gets the exporter's result as it is, null or an error pointer, and has
        // to test for both.
        if (ptr && !IS_ERR(ptr)) {
            dmabuf->vmap_ptr = ptr;
            dmabuf->vmapping_counter = 1;
        }
    }
    mutex_unlock(&dmabuf->lock);
    return ptr;
}

void dma_buf_vunmap(dma_buf* dmabuf, void* vaddr)
{
    if (WARN_ON(!dmabuf))
        return;
    BUG_ON(!dmabuf->vmap_ptr);
    BUG_ON(dmabuf->vmapping_counter == 0);
    // Must be the very address dma_buf_vmap returned.
    BUG_ON(dmabuf->vmap_ptr != vaddr);
    mutex_lock(&dmabuf->lock);
    // From 2 to 1 the mapping stays for the other user; from 1 to 0 the exporter unmaps it. The
    // pointer is then cleared, as the next first mapping requires it to be null.
    if (--dmabuf->vmapping_counter == 0) {
        if (dmabuf->ops->vunmap)
            dmabuf->ops->vunmap(dmabuf, vaddr);
        dmabuf->vmap_ptr = nullptr;
    }
    mutex_unlock(&dmabuf->lock);
}

}  // extern "C"

EXPORT_SYMBOL_GPL(dma_buf_export);
EXPORT_SYMBOL_GPL(dma_buf_fd);
EXPORT_SYMBOL_GPL(dma_buf_get);
EXPORT_SYMBOL_GPL(dma_buf_put);
EXPORT_SYMBOL_GPL(dma_buf_attach);
EXPORT_SYMBOL_GPL(dma_buf_detach);
EXPORT_SYMBOL_GPL(dma_buf_map_attachment);
EXPORT_SYMBOL_GPL(dma_buf_unmap_attachment);
EXPORT_SYMBOL_GPL(dma_buf_begin_cpu_access);
EXPORT_SYMBOL_GPL(dma_buf_end_cpu_access);
EXPORT_SYMBOL_GPL(dma_buf_kmap_atomic);
EXPORT_SYMBOL_GPL(dma_buf_kunmap_atomic);
EXPORT_SYMBOL_GPL(dma_buf_kmap);
EXPORT_SYMBOL_GPL(dma_buf_kunmap);
EXPORT_SYMBOL_GPL(dma_buf_mmap);
EXPORT_SYMBOL_GPL(dma_buf_vmap);
EXPORT_SYMBOL_GPL(dma_buf_vunmap);
