// Sysfs attribute files: one text value of a kernel object, shown by the
// object type's show routine into a page per open file and stored by its
// store routine; poll notification of changed values; and callbacks run on
// a worker queue for store routines that must remove their own object.
#include "sysfs.h"

#include <drelm/gfp.h>
#include <drelm/kernel.h>
#include <drelm/list.h>
#include <drelm/module.h>
#include <drelm/mutex.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>
#include <asm/page.h>

// Shared by every open file of one attribute node.
struct sysfs_open_dirent {
    atomic_t refcnt;
    atomic_t event;
    wait_queue_head poll;
    list_head buffers;
};

// One per open file.
struct sysfs_buffer {
    size_t count;
    loff_t pos;
    char* page;
    const sysfs_ops* ops;
    mutex lock;
    int needs_read_fill;
    int event;
    list_head list;
};

static DEFINE_SPINLOCK(sysfs_open_dirent_lock);

static constexpr unsigned int DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

// Fills the page with the value, once per snapshot.
static int fill_read_buffer(dentry* d, sysfs_buffer* buffer)
{
    auto* attr_sd = static_cast<sysfs_dirent*>(d->d_private);
    kobject* kobj = sysfs_attr_kobj(attr_sd);
    const sysfs_ops* ops = buffer->ops;

    if (!buffer->page)
        buffer->page = reinterpret_cast<char*>(get_zeroed_page(GFP_KERNEL));
    if (!buffer->page)
        return -ENOMEM;

    if (!sysfs_get_active(attr_sd))
        return -ENODEV;

    buffer->event = atomic_read(&attr_sd->s_attr.open->event);
    ssize_t count = ops->show(kobj, attr_sd->s_attr.attr, buffer->page);

    sysfs_put_active(attr_sd);

    // A show routine must never pass the page; keep what fits and leave
    // room for the terminating NUL.
    if (count >= (ssize_t)PAGE_SIZE) {
        printk(KERN_ERR "%s: %p returned bad count\n", __func__, (void*)ops->show);
        count = PAGE_SIZE - 1;
    }
    if (count >= 0) {
        buffer->needs_read_fill = 0;
        buffer->count = count;
        return 0;
    }
    return count;
}

static ssize_t sysfs_read_file(file* f, char* buf, size_t count, loff_t* ppos)
{
    auto* buffer = static_cast<sysfs_buffer*>(f->f_private);
    ssize_t retval = 0;

    mutex_guard g(&buffer->lock);
    if (buffer->needs_read_fill || *ppos == 0) {
        retval = fill_read_buffer(f->f_path.dentry, buffer);
        if (retval)
            return retval;
    }
    retval = simple_read_from_buffer(buf, count, ppos, buffer->page, buffer->count);
    return retval;
}

static int fill_write_buffer(sysfs_buffer* buffer, const char* buf, size_t count)
{
    if (!buffer->page)
        buffer->page = reinterpret_cast<char*>(get_zeroed_page(GFP_KERNEL));
    if (!buffer->page)
        return -ENOMEM;

    if (count >= PAGE_SIZE)
        count = PAGE_SIZE - 1;
    int error = copy_from_user(buffer->page, buf, count);
    buffer->needs_read_fill = 1;
    // Stores rely on a terminated string.
    buffer->page[count] = 0;
    return error ? -EFAULT : (int)count;
}

static int flush_write_buffer(dentry* d, sysfs_buffer* buffer, size_t count)
{
    auto* attr_sd = static_cast<sysfs_dirent*>(d->d_private);
    kobject* kobj = sysfs_attr_kobj(attr_sd);
    const sysfs_ops* ops = buffer->ops;

    if (!sysfs_get_active(attr_sd))
        return -ENODEV;
    int rc = ops->store(kobj, attr_sd->s_attr.attr, buffer->page, count);
    sysfs_put_active(attr_sd);
    return rc;
}

static ssize_t sysfs_write_file(file* f, const char* buf, size_t count, loff_t* ppos)
{
    auto* buffer = static_cast<sysfs_buffer*>(f->f_private);
    mutex_guard g(&buffer->lock);
    ssize_t len = fill_write_buffer(buffer, buf, count);
    if (len > 0)
        len = flush_write_buffer(f->f_path.dentry, buffer, len);
    if (len > 0)
        *ppos += len;
    return len;
}

// Attaches an open file's buffer to the node's shared open state, making
// the state on first use.
static int sysfs_get_open_dirent(sysfs_dirent* sd, sysfs_buffer* buffer)
{
    sysfs_open_dirent* od;
    sysfs_open_dirent* new_od = nullptr;

retry:
    spin_lock_irq(&sysfs_open_dirent_lock);
    if (!sd->s_attr.open && new_od) {
        sd->s_attr.open = new_od;
        new_od = nullptr;
    }
    od = sd->s_attr.open;
    if (od) {
        atomic_inc(&od->refcnt);
        list_add_tail(&buffer->list, &od->buffers);
    }
    spin_unlock_irq(&sysfs_open_dirent_lock);

    if (od) {
        kfree(new_od);
        return 0;
    }

    new_od = static_cast<sysfs_open_dirent*>(kmalloc(sizeof(*new_od), GFP_KERNEL));
    if (!new_od)
        return -ENOMEM;
    atomic_set(&new_od->refcnt, 0);
    atomic_set(&new_od->event, 1);
    init_waitqueue_head(&new_od->poll);
    INIT_LIST_HEAD(&new_od->buffers);
    goto retry;
}

static void sysfs_put_open_dirent(sysfs_dirent* sd, sysfs_buffer* buffer)
{
    sysfs_open_dirent* od = sd->s_attr.open;
    unsigned long flags;

    spin_lock_irqsave(&sysfs_open_dirent_lock, flags);
    list_del(&buffer->list);
    if (atomic_dec_and_test(&od->refcnt))
        sd->s_attr.open = nullptr;
    else
        od = nullptr;
    spin_unlock_irqrestore(&sysfs_open_dirent_lock, flags);

    kfree(od);
}

static int sysfs_open_file(inode* i, file* f)
{
    auto* attr_sd = static_cast<sysfs_dirent*>(f->f_path.dentry->d_private);
    kobject* kobj = attr_sd->s_parent->s_dir.kobj;
    sysfs_buffer* buffer;
    const sysfs_ops* ops;
    int error = -EACCES;

    if (!sysfs_get_active(attr_sd))
        return -ENODEV;

    if (kobj->ktype && kobj->ktype->sysfs_ops)
        ops = kobj->ktype->sysfs_ops;
    else {
        WARN(1, "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj));
        goto err_out;
    }

    if (f->f_mode & FMODE_WRITE) {
        if (!(i->i_mode & S_IWUGO) || !ops->store)
            goto err_out;
    }
    if (f->f_mode & FMODE_READ) {
        if (!(i->i_mode & S_IRUGO) || !ops->show)
            goto err_out;
    }

    error = -ENOMEM;
    buffer = static_cast<sysfs_buffer*>(kzalloc(sizeof(sysfs_buffer), GFP_KERNEL));
    if (!buffer)
        goto err_out;

    mutex_init(&buffer->lock);
    buffer->needs_read_fill = 1;
    buffer->ops = ops;
    f->f_private = buffer;

    error = sysfs_get_open_dirent(attr_sd, buffer);
    if (error) {
        kfree(buffer);
        goto err_out;
    }
    sysfs_put_active(attr_sd);
    return 0;

err_out:
    sysfs_put_active(attr_sd);
    return error;
}

static int sysfs_release(inode*, file* f)
{
    auto* sd = static_cast<sysfs_dirent*>(f->f_path.dentry->d_private);
    auto* buffer = static_cast<sysfs_buffer*>(f->f_private);

    sysfs_put_open_dirent(sd, buffer);
    if (buffer->page)
        free_page(reinterpret_cast<unsigned long>(buffer->page));
    kfree(buffer);
    return 0;
}

// A change since the last show, or a removed attribute, reports the error
// and priority bits so that the reader reads the value again.
static unsigned int sysfs_poll(file* f, poll_table* wait)
{
    auto* buffer = static_cast<sysfs_buffer*>(f->f_private);
    auto* attr_sd = static_cast<sysfs_dirent*>(f->f_path.dentry->d_private);
    sysfs_open_dirent* od = attr_sd->s_attr.open;

    if (!sysfs_get_active(attr_sd))
        goto trigger;

    poll_wait(f, &od->poll, wait);
    sysfs_put_active(attr_sd);

    if (buffer->event != atomic_read(&od->event))
        goto trigger;
    return DEFAULT_POLLMASK;

trigger:
    buffer->needs_read_fill = 1;
    return DEFAULT_POLLMASK | POLLERR | POLLPRI;
}

extern "C" void sysfs_notify_dirent(sysfs_dirent* sd)
{
    spin_lock_irqsave_guard g(&sysfs_open_dirent_lock);
    sysfs_open_dirent* od = sd->s_attr.open;
    if (od) {
        atomic_inc(&od->event);
        wake_up_interruptible(&od->poll);
    }
}

extern "C" void sysfs_notify(kobject* k, const char* dir, const char* attr)
{
    sysfs_dirent* sd = k->sd;
    mutex_guard g(&sysfs_mutex);
    if (sd && dir)
        sd = sysfs_find_dirent(sd, nullptr, reinterpret_cast<const unsigned char*>(dir));
    if (sd && attr)
        sd = sysfs_find_dirent(sd, nullptr, reinterpret_cast<const unsigned char*>(attr));
    if (sd)
        sysfs_notify_dirent(sd);
}

extern "C" const file_operations sysfs_file_operations = {
    .llseek = generic_file_llseek,
    .read = sysfs_read_file,
    .write = sysfs_write_file,
    .poll = sysfs_poll,
    .open = sysfs_open_file,
    .release = sysfs_release,
};

extern "C" int sysfs_attr_ns(kobject* kobj, const attribute* attr, const void** pns)
{
    sysfs_dirent* dir_sd = kobj->sd;
    const sysfs_ops* ops;
    const void* ns = nullptr;
    int err;

    if (!dir_sd) {
        WARN(1, "sysfs: kobject %s without dirent\n", kobject_name(kobj));
        return -ENOENT;
    }

    err = 0;
    if (!sysfs_ns_type(dir_sd))
        goto out;

    err = -EINVAL;
    if (!kobj->ktype)
        goto out;
    ops = kobj->ktype->sysfs_ops;
    if (!ops)
        goto out;
    if (!ops->namespace_)
        goto out;

    err = 0;
    ns = ops->namespace_(kobj, attr);
out:
    if (err) {
        WARN(1, "missing sysfs namespace attribute operation for kobject: %s\n",
             kobject_name(kobj));
    }
    *pns = ns;
    return err;
}

extern "C" int sysfs_add_file_mode(sysfs_dirent* dir_sd, const attribute* attr, int type,
                                   umode_t amode)
{
    umode_t mode = (amode & S_IALLUGO) | S_IFREG;
    const void* ns;

    int rc = sysfs_attr_ns(dir_sd->s_dir.kobj, attr, &ns);
    if (rc)
        return rc;

    sysfs_dirent* sd = sysfs_new_dirent(attr->name, mode, type);
    if (!sd)
        return -ENOMEM;
    sd->s_ns = ns;
    sd->s_attr.attr = const_cast<attribute*>(attr);

    sysfs_addrm_cxt acxt;
    sysfs_addrm_start(&acxt, dir_sd);
    rc = sysfs_add_one(&acxt, sd);
    sysfs_addrm_finish(&acxt);

    if (rc)
        sysfs_put(sd);
    return rc;
}

extern "C" int sysfs_add_file(sysfs_dirent* dir_sd, const attribute* attr, int type)
{
    return sysfs_add_file_mode(dir_sd, attr, type, attr->mode);
}

extern "C" int sysfs_create_file(kobject* kobj, const attribute* attr)
{
    BUG_ON(!kobj || !kobj->sd || !attr);
    return sysfs_add_file(kobj->sd, attr, SYSFS_KOBJ_ATTR);
}

extern "C" int sysfs_create_files(kobject* kobj, const attribute** ptr)
{
    int err = 0;
    int i;
    for (i = 0; ptr[i] && !err; i++)
        err = sysfs_create_file(kobj, ptr[i]);
    if (err) {
        // The failing attribute was not created; undo the ones before it.
        for (i -= 2; i >= 0; i--)
            sysfs_remove_file(kobj, ptr[i]);
    }
    return err;
}

extern "C" int sysfs_add_file_to_group(kobject* kobj, const attribute* attr, const char* group)
{
    sysfs_dirent* dir_sd;
    if (group)
        dir_sd = sysfs_get_dirent(kobj->sd, nullptr, reinterpret_cast<const unsigned char*>(group));
    else
        dir_sd = sysfs_get(kobj->sd);
    if (!dir_sd)
        return -ENOENT;

    int error = sysfs_add_file(dir_sd, attr, SYSFS_KOBJ_ATTR);
    sysfs_put(dir_sd);
    return error;
}

extern "C" int sysfs_chmod_file(kobject* kobj, const attribute* attr, umode_t mode)
{
    const void* ns;
    int rc = sysfs_attr_ns(kobj, attr, &ns);
    if (rc)
        return rc;

    mutex_guard g(&sysfs_mutex);
    rc = -ENOENT;
    sysfs_dirent* sd = sysfs_find_dirent(kobj->sd, ns, reinterpret_cast<const unsigned char*>(attr->name));
    if (sd) {
        iattr newattrs = {};
        newattrs.ia_mode = (mode & S_IALLUGO) | (sd->s_mode & ~S_IALLUGO);
        newattrs.ia_valid = ATTR_MODE;
        rc = sysfs_sd_setattr(sd, &newattrs);
    }
    return rc;
}

extern "C" void sysfs_remove_file(kobject* kobj, const attribute* attr)
{
    const void* ns;
    if (sysfs_attr_ns(kobj, attr, &ns))
        return;
    sysfs_hash_and_remove(kobj->sd, ns, attr->name);
}

extern "C" void sysfs_remove_files(kobject* kobj, const attribute** ptr)
{
    for (int i = 0; ptr[i]; i++)
        sysfs_remove_file(kobj, ptr[i]);
}

extern "C" void sysfs_remove_file_from_group(kobject* kobj, const attribute* attr,
                                             const char* group)
{
    sysfs_dirent* dir_sd;
    if (group)
        dir_sd = sysfs_get_dirent(kobj->sd, nullptr, reinterpret_cast<const unsigned char*>(group));
    else
        dir_sd = sysfs_get(kobj->sd);
    if (dir_sd) {
        sysfs_hash_and_remove(dir_sd, nullptr, attr->name);
        sysfs_put(dir_sd);
    }
}

// Deferred callbacks.

struct sysfs_schedule_callback_struct {
    list_head workq_list;
    kobject* kobj;
    void (*func)(void*);
    void* data;
    module* owner;
    work_struct work;
};

static workqueue_struct* sysfs_workqueue;
static DEFINE_MUTEX(sysfs_workq_mutex);
static LIST_HEAD(sysfs_workq);

static void sysfs_schedule_callback_work(work_struct* work)
{
    auto* ss = container_of(work, sysfs_schedule_callback_struct, work);
    (ss->func)(ss->data);
    kobject_put(ss->kobj);
    module_put(ss->owner);
    mutex_lock(&sysfs_workq_mutex);
    list_del(&ss->workq_list);
    mutex_unlock(&sysfs_workq_mutex);
    kfree(ss);
}

extern "C" int sysfs_schedule_callback(kobject* kobj, void (*func)(void*), void* data,
                                       module* owner)
{
    if (!try_module_get(owner))
        return -ENODEV;

    mutex_lock(&sysfs_workq_mutex);
    for (auto* ss : list_entries(&sysfs_workq, &sysfs_schedule_callback_struct::workq_list)) {
        if (ss->kobj == kobj) {
            module_put(owner);
            mutex_unlock(&sysfs_workq_mutex);
            return -EAGAIN;
        }
    }
    mutex_unlock(&sysfs_workq_mutex);

    if (!sysfs_workqueue) {
        sysfs_workqueue = __alloc_workqueue_key("sysfsd", WQ_UNBOUND | WQ_MEM_RECLAIM, 1,
                                                nullptr, nullptr);
        if (!sysfs_workqueue) {
            module_put(owner);
            return -ENOMEM;
        }
    }

    auto* ss = static_cast<sysfs_schedule_callback_struct*>(
        kmalloc(sizeof(sysfs_schedule_callback_struct), GFP_KERNEL));
    if (!ss) {
        module_put(owner);
        return -ENOMEM;
    }
    kobject_get(kobj);
    ss->kobj = kobj;
    ss->func = func;
    ss->data = data;
    ss->owner = owner;
    INIT_WORK(&ss->work, sysfs_schedule_callback_work);
    INIT_LIST_HEAD(&ss->workq_list);
    mutex_lock(&sysfs_workq_mutex);
    list_add_tail(&ss->workq_list, &sysfs_workq);
    mutex_unlock(&sysfs_workq_mutex);
    queue_work(sysfs_workqueue, &ss->work);
    return 0;
}
