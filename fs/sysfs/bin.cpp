// Sysfs binary attribute files: raw bytes passed between user space and a
// kernel object's read, write and mmap routines inside active references,
// with mappings wrapped so that removing the file tears them all down and
// no mapping operation runs after removal.
#include "sysfs.h"

#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/mutex.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <asm/page.h>

// Guards the open-buffer list of every binary node.
static DEFINE_MUTEX(sysfs_bin_lock);

struct bin_buffer {
    mutex lock;
    void* buffer;
    int mmapped;
    const vm_operations_struct* vm_ops;
    file* f;
    hlist_node list;
};

static int fill_read(file* f, char* buffer, loff_t off, size_t count)
{
    auto* attr_sd = static_cast<sysfs_dirent*>(f->f_path.dentry->d_private);
    bin_attribute* attr = attr_sd->s_bin_attr.bin_attr;
    kobject* kobj = attr_sd->s_parent->s_dir.kobj;

    if (!sysfs_get_active(attr_sd))
        return -ENODEV;
    int rc = -EIO;
    if (attr->read)
        rc = attr->read(f, kobj, attr, buffer, off, count);
    sysfs_put_active(attr_sd);
    return rc;
}

static ssize_t bin_read(file* f, char* userbuf, size_t bytes, loff_t* off)
{
    auto* bb = static_cast<bin_buffer*>(f->f_private);
    int size = file_inode(f)->i_size;
    loff_t offs = *off;
    int count = min_t(size_t, bytes, PAGE_SIZE);

    if (!bytes)
        return 0;
    if (size) {
        if (offs > size)
            return 0;
        if (offs + count > size)
            count = size - offs;
        if (!count)
            return 0;
    }

    auto* temp = static_cast<char*>(kmalloc(count, GFP_KERNEL));
    if (!temp)
        return -ENOMEM;

    mutex_lock(&bb->lock);
    count = fill_read(f, static_cast<char*>(bb->buffer), offs, count);
    if (count < 0) {
        mutex_unlock(&bb->lock);
        goto out_free;
    }
    memcpy(temp, bb->buffer, count);
    mutex_unlock(&bb->lock);

    if (copy_to_user(userbuf, temp, count)) {
        count = -EFAULT;
        goto out_free;
    }
    *off = offs + count;
out_free:
    kfree(temp);
    return count;
}

static int flush_write(file* f, char* buffer, loff_t offset, size_t count)
{
    auto* attr_sd = static_cast<sysfs_dirent*>(f->f_path.dentry->d_private);
    bin_attribute* attr = attr_sd->s_bin_attr.bin_attr;
    kobject* kobj = attr_sd->s_parent->s_dir.kobj;

    if (!sysfs_get_active(attr_sd))
        return -ENODEV;
    int rc = -EIO;
    if (attr->write)
        rc = attr->write(f, kobj, attr, buffer, offset, count);
    sysfs_put_active(attr_sd);
    return rc;
}

static ssize_t bin_write(file* f, const char* userbuf, size_t bytes, loff_t* off)
{
    auto* bb = static_cast<bin_buffer*>(f->f_private);
    int size = file_inode(f)->i_size;
    loff_t offs = *off;
    int count = min_t(size_t, bytes, PAGE_SIZE);

    if (!bytes)
        return 0;
    if (size) {
        if (offs > size)
            return 0;
        if (offs + count > size)
            count = size - offs;
        if (!count)
            return 0;
    }

    void* temp = memdup_user(userbuf, count);
    if (IS_ERR(temp))
        return PTR_ERR(temp);

    mutex_lock(&bb->lock);
    memcpy(bb->buffer, temp, count);
    count = flush_write(f, static_cast<char*>(bb->buffer), offs, count);
    mutex_unlock(&bb->lock);

    if (count > 0)
        *off = offs + count;
    kfree(temp);
    return count;
}

// The wrapped mapping operations find their buffer through the file.

static bin_buffer* vma_bb(vm_area_struct* vma)
{
    return static_cast<bin_buffer*>(vma->vm_file->f_private);
}

static sysfs_dirent* vma_sd(vm_area_struct* vma)
{
    return static_cast<sysfs_dirent*>(vma->vm_file->f_path.dentry->d_private);
}

static void bin_vma_open(vm_area_struct* vma)
{
    bin_buffer* bb = vma_bb(vma);
    sysfs_dirent* attr_sd = vma_sd(vma);
    if (!bb->vm_ops)
        return;
    if (!sysfs_get_active(attr_sd))
        return;
    if (bb->vm_ops->open)
        bb->vm_ops->open(vma);
    sysfs_put_active(attr_sd);
}

static int bin_fault(vm_area_struct* vma, vm_fault* vmf)
{
    bin_buffer* bb = vma_bb(vma);
    sysfs_dirent* attr_sd = vma_sd(vma);
    if (!bb->vm_ops)
        return FAULT_RES_SIGBUS;
    if (!sysfs_get_active(attr_sd))
        return FAULT_RES_SIGBUS;
    int ret = FAULT_RES_SIGBUS;
    if (bb->vm_ops->fault)
        ret = bb->vm_ops->fault(vma, vmf);
    sysfs_put_active(attr_sd);
    return ret;
}

static int bin_page_mkwrite(vm_area_struct* vma, vm_fault* vmf)
{
    file* f = vma->vm_file;
    bin_buffer* bb = vma_bb(vma);
    sysfs_dirent* attr_sd = vma_sd(vma);
    if (!bb->vm_ops)
        return FAULT_RES_SIGBUS;
    if (!sysfs_get_active(attr_sd))
        return FAULT_RES_SIGBUS;
    int ret = 0;
    if (bb->vm_ops->page_mkwrite)
        ret = bb->vm_ops->page_mkwrite(vma, vmf);
    else
        file_update_time(f);
    sysfs_put_active(attr_sd);
    return ret;
}

static int bin_access(vm_area_struct* vma, unsigned long addr, void* buf, int len, int write)
{
    bin_buffer* bb = vma_bb(vma);
    sysfs_dirent* attr_sd = vma_sd(vma);
    if (!bb->vm_ops)
        return -EINVAL;
    if (!sysfs_get_active(attr_sd))
        return -EINVAL;
    int ret = -EINVAL;
    if (bb->vm_ops->access)
        ret = bb->vm_ops->access(vma, addr, buf, len, write);
    sysfs_put_active(attr_sd);
    return ret;
}

static const vm_operations_struct bin_vm_ops = {
    .open = bin_vma_open,
    .fault = bin_fault,
    .page_mkwrite = bin_page_mkwrite,
    .access = bin_access,
};

static int bin_mmap(file* f, vm_area_struct* vma)
{
    auto* bb = static_cast<bin_buffer*>(f->f_private);
    auto* attr_sd = static_cast<sysfs_dirent*>(f->f_path.dentry->d_private);
    bin_attribute* attr = attr_sd->s_bin_attr.bin_attr;
    kobject* kobj = attr_sd->s_parent->s_dir.kobj;
    int rc;

    mutex_guard g(&bb->lock);

    rc = -ENODEV;
    if (!sysfs_get_active(attr_sd))
        return rc;

    rc = -EINVAL;
    if (!attr->mmap)
        goto out_put;

    rc = attr->mmap(f, kobj, attr, vma);
    if (rc)
        goto out_put;

    // The routine may have given the mapping a backing of its own; such a
    // mapping is not wrapped.
    if (vma->vm_file != f)
        goto out_put;

    rc = -EINVAL;
    if (bb->mmapped && bb->vm_ops != vma->vm_ops)
        goto out_put;

    // A close routine cannot be wrapped: it would run for mappings torn
    // down after the file went away.
    rc = -EINVAL;
    if (vma->vm_ops && vma->vm_ops->close)
        goto out_put;

    rc = 0;
    bb->mmapped = 1;
    bb->vm_ops = vma->vm_ops;
    vma->vm_ops = &bin_vm_ops;
out_put:
    sysfs_put_active(attr_sd);
    return rc;
}

static int bin_open(inode*, file* f)
{
    auto* attr_sd = static_cast<sysfs_dirent*>(f->f_path.dentry->d_private);
    bin_attribute* attr = attr_sd->s_bin_attr.bin_attr;
    bin_buffer* bb = nullptr;
    int error;

    if (!sysfs_get_active(attr_sd))
        return -ENODEV;

    error = -EACCES;
    if ((f->f_mode & FMODE_WRITE) && !(attr->write || attr->mmap))
        goto err_out;
    if ((f->f_mode & FMODE_READ) && !(attr->read || attr->mmap))
        goto err_out;

    error = -ENOMEM;
    bb = static_cast<bin_buffer*>(kzalloc(sizeof(bin_buffer), GFP_KERNEL));
    if (!bb)
        goto err_out;
    bb->buffer = kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!bb->buffer)
        goto err_out;

    mutex_init(&bb->lock);
    bb->f = f;
    f->f_private = bb;

    mutex_lock(&sysfs_bin_lock);
    hlist_add_head(&bb->list, &attr_sd->s_bin_attr.buffers);
    mutex_unlock(&sysfs_bin_lock);

    sysfs_put_active(attr_sd);
    return 0;

err_out:
    sysfs_put_active(attr_sd);
    kfree(bb);
    return error;
}

static int bin_release(inode*, file* f)
{
    auto* bb = static_cast<bin_buffer*>(f->f_private);
    mutex_lock(&sysfs_bin_lock);
    hlist_del(&bb->list);
    mutex_unlock(&sysfs_bin_lock);
    kfree(bb->buffer);
    kfree(bb);
    return 0;
}

extern "C" const file_operations bin_fops = {
    .llseek = generic_file_llseek,
    .read = bin_read,
    .write = bin_write,
    .mmap = bin_mmap,
    .open = bin_open,
    .release = bin_release,
};

extern "C" void unmap_bin_file(sysfs_dirent* attr_sd)
{
    if (sysfs_type(attr_sd) != SYSFS_KOBJ_BIN_ATTR)
        return;

    mutex_guard g(&sysfs_bin_lock);
    hlist_node* pos;
    for (pos = attr_sd->s_bin_attr.buffers.first; pos; pos = pos->next) {
        bin_buffer* bb = hlist_entry(pos, bin_buffer, list);
        inode* i = file_inode(bb->f);
        unmap_mapping_range(i->i_mapping, 0, 0, 1);
    }
}

extern "C" int sysfs_create_bin_file(kobject* kobj, const bin_attribute* attr)
{
    BUG_ON(!kobj || !kobj->sd || !attr);
    return sysfs_add_file(kobj->sd, &attr->attr, SYSFS_KOBJ_BIN_ATTR);
}

extern "C" void sysfs_remove_bin_file(kobject* kobj, const bin_attribute* attr)
{
    sysfs_hash_and_remove(kobj->sd, nullptr, attr->attr.name);
}
