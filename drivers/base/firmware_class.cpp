// The firmware loader: drivers ask for an image by file name and get it
// from the images already held, from a file in the search directories, or
// from a user-space helper that writes it into a device of the "firmware"
// class.  Concurrent requests for one name share one buffer.
#include <drelm/capability.h>
#include <drelm/completion.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/file.h>
#include <drelm/firmware.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kmod.h>
#include <drelm/kobject.h>
#include <drelm/kstrtox.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/mm.h>
#include <drelm/mutex.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/sprintf.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>
#include <drelm/vmalloc.h>
#include <drelm/workqueue.h>
#include <asm/pgtable.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "firmware_class."

extern "C" {

// The shared image of one name.
struct firmware_buf {
    kref ref;
    list_head list;
    completion completion;
    struct fw_cache* fwc;
    unsigned long status;
    void* data;
    size_t size;
    bool is_paged_buf;
    page** pages;
    int nr_pages;
    int page_array_size;
    char fw_id[];
};

struct fw_cache {
    spinlock_t lock;
    list_head head;
    int state;
};

int loading_timeout = 60;

}  // extern "C"

namespace {

constexpr int FW_STATUS_LOADING = 0, FW_STATUS_DONE = 1, FW_STATUS_ABORT = 2;
constexpr int PATH_MAX_FW = 4096;

char fw_path_para[256];
fw_cache fw_cache_set;
DEFINE_MUTEX(fw_lock);

const char* const fw_path[] = {fw_path_para, "/lib/firmware/updates/3.9.6", "/lib/firmware/updates",
                               "/lib/firmware/3.9.6", "/lib/firmware"};

// The fallback device of one request.
struct firmware_priv {
    delayed_work timeout_work;
    bool nowait;
    device dev;
    firmware_buf* buf;
    firmware* fw;
};

// A request run in the background.
struct firmware_work {
    work_struct work;
    module* mod;
    const char* name;
    device* dev;
    void* context;
    void (*cont)(const firmware* fw, void* context);
    bool uevent;
};

bool fw_status(const firmware_buf* buf, int bit) { return test_bit(bit, &buf->status); }

firmware_priv* to_firmware_priv(device* dev) { return container_of(dev, firmware_priv, dev); }

long firmware_loading_timeout(void) { return loading_timeout > 0 ? loading_timeout * HZ : MAX_SCHEDULE_TIMEOUT; }

firmware_buf* __allocate_fw_buf(const char* fw_name, fw_cache* fwc)
{
    auto* buf = static_cast<firmware_buf*>(kzalloc(sizeof(firmware_buf) + strlen(fw_name) + 1, GFP_ATOMIC));
    if (!buf)
        return nullptr;
    kref_init(&buf->ref);
    strcpy(buf->fw_id, fw_name);
    buf->fwc = fwc;
    init_completion(&buf->completion);
    return buf;
}

firmware_buf* __fw_lookup_buf(const char* fw_name)
{
    for (firmware_buf* tmp : list_entries(&fw_cache_set.head, &firmware_buf::list))
        if (!strcmp(tmp->fw_id, fw_name))
            return tmp;
    return nullptr;
}

// The buffer of a name, shared (1) or new (0); a negative error.
int fw_lookup_and_allocate_buf(const char* fw_name, fw_cache* fwc, firmware_buf** buf)
{
    spin_lock(&fwc->lock);
    firmware_buf* tmp = __fw_lookup_buf(fw_name);
    if (tmp) {
        kref_get(&tmp->ref);
        spin_unlock(&fwc->lock);
        *buf = tmp;
        return 1;
    }
    tmp = __allocate_fw_buf(fw_name, fwc);
    if (tmp)
        list_add(&tmp->list, &fwc->head);
    spin_unlock(&fwc->lock);
    *buf = tmp;
    return tmp ? 0 : -ENOMEM;
}

void __fw_free_buf(kref* ref)
{
    firmware_buf* buf = container_of(ref, firmware_buf, ref);
    fw_cache* fwc = buf->fwc;

    list_del(&buf->list);
    spin_unlock(&fwc->lock);
    if (buf->is_paged_buf) {
        vunmap(buf->data);
        for (int i = 0; i < buf->nr_pages; i++)
            __free_page(buf->pages[i]);
        kfree(buf->pages);
    } else {
        vfree(buf->data);
    }
    kfree(buf);
}

void fw_free_buf(firmware_buf* buf)
{
    fw_cache* fwc = buf->fwc;
    spin_lock(&fwc->lock);
    // The last put takes the buffer off the set with the lock held.
    if (!kref_put(&buf->ref, __fw_free_buf))
        spin_unlock(&fwc->lock);
}

void fw_set_page_data(firmware_buf* buf, firmware* fw)
{
    fw->priv = buf;
    fw->pages = buf->pages;
    fw->size = buf->size;
    fw->data = (const u8*)buf->data;
}

// Waits for a shared buffer filled by another request.
int sync_cached_firmware_buf(firmware_buf* buf)
{
    int ret = 0;
    mutex_lock(&fw_lock);
    while (!fw_status(buf, FW_STATUS_DONE)) {
        if (fw_status(buf, FW_STATUS_ABORT)) {
            ret = -ENOENT;
            break;
        }
        mutex_unlock(&fw_lock);
        wait_for_completion(&buf->completion);
        mutex_lock(&fw_lock);
    }
    mutex_unlock(&fw_lock);
    return ret;
}

// Whether the file is usable: a regular file of a size from 1 to 2 GB.
bool fw_read_file_contents(file* f, firmware_buf* fw_buf)
{
    stat_result st;
    if (vfs_getattr(&f->f_path, &st) || !S_ISREG(st.sr_mode) || st.sr_size <= 0 || st.sr_size > 0x7fffffff)
        return false;
    long size = st.sr_size;
    char* buf = (char*)vmalloc(size);
    if (!buf)
        return false;
    if (kernel_read(f, 0, buf, size) != size) {
        vfree(buf);
        return false;
    }
    fw_buf->data = buf;
    fw_buf->size = size;
    return true;
}

bool fw_get_filesystem_firmware(device*, firmware_buf* buf)
{
    char* path = (char*)kmalloc(PATH_MAX_FW, GFP_KERNEL);
    if (!path)
        return false;
    bool success = false;
    for (const char* dir : fw_path) {
        if (!dir[0])
            continue;
        snprintf(path, PATH_MAX_FW, "%s/%s", dir, buf->fw_id);
        file* f = filp_open(path, O_RDONLY, 0);
        if (IS_ERR(f))
            continue;
        success = fw_read_file_contents(f, buf);
        fput(f);
        if (success)
            break;
    }
    kfree(path);
    if (success) {
        mutex_lock(&fw_lock);
        set_bit(FW_STATUS_DONE, &buf->status);
        complete_all(&buf->completion);
        mutex_unlock(&fw_lock);
    }
    return success;
}

void fw_load_abort(firmware_priv* fw_priv)
{
    firmware_buf* buf = fw_priv->buf;
    set_bit(FW_STATUS_ABORT, &buf->status);
    complete_all(&buf->completion);
}

void fw_free_pages(firmware_buf* buf)
{
    for (int i = 0; i < buf->nr_pages; i++)
        __free_page(buf->pages[i]);
    kfree(buf->pages);
    buf->pages = nullptr;
    buf->page_array_size = 0;
    buf->nr_pages = 0;
}

int fw_map_pages_buf(firmware_buf* buf)
{
    if (buf->data)
        vunmap(buf->data);
    buf->data = vmap(buf->pages, buf->nr_pages, 0, PAGE_KERNEL);
    return buf->data ? 0 : -ENOMEM;
}

ssize_t firmware_loading_show(device* dev, device_attribute*, char* buf)
{
    firmware_priv* fw_priv = to_firmware_priv(dev);
    int loading = 0;
    mutex_lock(&fw_lock);
    if (fw_priv->buf)
        loading = fw_status(fw_priv->buf, FW_STATUS_LOADING);
    mutex_unlock(&fw_lock);
    return sprintf(buf, "%d\n", loading);
}

ssize_t firmware_loading_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    firmware_priv* fw_priv = to_firmware_priv(dev);
    int loading = simple_strtol(buf, nullptr, 10);

    mutex_lock(&fw_lock);
    firmware_buf* fw_buf = fw_priv->buf;
    if (!fw_buf)
        goto out;

    switch (loading) {
    case 1:
        // A new load discards what an earlier one wrote, its length too.
        if (!fw_status(fw_buf, FW_STATUS_DONE)) {
            fw_free_pages(fw_buf);
            fw_buf->size = 0;
            set_bit(FW_STATUS_LOADING, &fw_buf->status);
        }
        break;
    case 0:
        if (fw_status(fw_buf, FW_STATUS_LOADING)) {
            clear_bit(FW_STATUS_LOADING, &fw_buf->status);
            // An image that cannot be mapped is no image: requests sharing
            // the buffer must see the abort, never done without bytes.
            if (fw_map_pages_buf(fw_buf)) {
                fw_load_abort(fw_priv);
            } else {
                set_bit(FW_STATUS_DONE, &fw_buf->status);
                complete_all(&fw_buf->completion);
            }
            break;
        }
        [[fallthrough]];
    default:
        dev_err(dev, "%s: unexpected value (%d)\n", __func__, loading);
        [[fallthrough]];
    case -1:
        fw_load_abort(fw_priv);
        break;
    }
out:
    mutex_unlock(&fw_lock);
    return count;
}

const device_attribute dev_attr_loading = {{"loading", 0644}, firmware_loading_show, firmware_loading_store};

ssize_t firmware_data_read(file*, kobject* kobj, bin_attribute*, char* buffer, loff_t offset, size_t count)
{
    device* dev = container_of(kobj, device, kobj);
    firmware_priv* fw_priv = to_firmware_priv(dev);
    ssize_t ret_count;

    mutex_lock(&fw_lock);
    firmware_buf* buf = fw_priv->buf;
    if (!buf || fw_status(buf, FW_STATUS_DONE)) {
        ret_count = -ENODEV;
        goto out;
    }
    if (offset > (loff_t)buf->size) {
        ret_count = 0;
        goto out;
    }
    if (count > buf->size - offset)
        count = buf->size - offset;
    ret_count = count;
    while (count) {
        int page_nr = offset >> PAGE_SHIFT;
        int page_ofs = offset & (PAGE_SIZE - 1);
        int page_cnt = min_t(size_t, PAGE_SIZE - page_ofs, count);
        memcpy(buffer, (char*)page_address(buf->pages[page_nr]) + page_ofs, page_cnt);
        buffer += page_cnt;
        offset += page_cnt;
        count -= page_cnt;
    }
out:
    mutex_unlock(&fw_lock);
    return ret_count;
}

int fw_realloc_buffer(firmware_priv* fw_priv, int min_size)
{
    firmware_buf* buf = fw_priv->buf;
    int pages_needed = ALIGN(min_size, PAGE_SIZE) >> PAGE_SHIFT;

    if (buf->page_array_size < pages_needed) {
        int new_array_size = max(pages_needed, buf->page_array_size * 2);
        auto** new_pages = static_cast<page**>(kmalloc(new_array_size * sizeof(void*), GFP_KERNEL));
        if (!new_pages) {
            fw_load_abort(fw_priv);
            return -ENOMEM;
        }
        memcpy(new_pages, buf->pages, buf->page_array_size * sizeof(void*));
        memset(&new_pages[buf->page_array_size], 0, sizeof(void*) * (new_array_size - buf->page_array_size));
        kfree(buf->pages);
        buf->pages = new_pages;
        buf->page_array_size = new_array_size;
    }
    while (buf->nr_pages < pages_needed) {
        buf->pages[buf->nr_pages] = alloc_page(GFP_KERNEL);
        if (!buf->pages[buf->nr_pages]) {
            fw_load_abort(fw_priv);
            return -ENOMEM;
        }
        buf->nr_pages++;
    }
    return 0;
}

ssize_t firmware_data_write(file*, kobject* kobj, bin_attribute*, char* buffer, loff_t offset, size_t count)
{
    device* dev = container_of(kobj, device, kobj);
    firmware_priv* fw_priv = to_firmware_priv(dev);
    ssize_t retval;

    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;

    mutex_lock(&fw_lock);
    firmware_buf* buf = fw_priv->buf;
    if (!buf || fw_status(buf, FW_STATUS_DONE)) {
        retval = -ENODEV;
        goto out;
    }
    // Images are held below 2 GB; a write beyond cannot be one.
    if (offset < 0 || offset > 0x7fffffff || count > 0x7fffffff - (size_t)offset) {
        retval = -EFBIG;
        goto out;
    }
    retval = fw_realloc_buffer(fw_priv, offset + count);
    if (retval)
        goto out;
    retval = count;
    while (count) {
        int page_nr = offset >> PAGE_SHIFT;
        int page_ofs = offset & (PAGE_SIZE - 1);
        int page_cnt = min_t(size_t, PAGE_SIZE - page_ofs, count);
        memcpy((char*)page_address(buf->pages[page_nr]) + page_ofs, buffer, page_cnt);
        buffer += page_cnt;
        offset += page_cnt;
        count -= page_cnt;
    }
    buf->size = max_t(size_t, offset, buf->size);
out:
    mutex_unlock(&fw_lock);
    return retval;
}

bin_attribute firmware_attr_data = {{"data", 0644}, 0, nullptr, firmware_data_read, firmware_data_write, nullptr};

ssize_t firmware_timeout_show(device_class*, class_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", loading_timeout);
}

ssize_t firmware_timeout_store(device_class*, class_attribute*, const char* buf, size_t count)
{
    loading_timeout = simple_strtol(buf, nullptr, 10);
    if (loading_timeout < 0)
        loading_timeout = 0;
    return count;
}

class_attribute firmware_class_attrs[] = {
    {{"timeout", 0644}, firmware_timeout_show, firmware_timeout_store, nullptr},
    {},
};

void fw_dev_release(device* dev) { kfree(to_firmware_priv(dev)); }

int firmware_uevent(device* dev, kobj_uevent_env* env)
{
    firmware_priv* fw_priv = to_firmware_priv(dev);
    if (add_uevent_var(env, "FIRMWARE=%s", fw_priv->buf->fw_id))
        return -ENOMEM;
    if (add_uevent_var(env, "TIMEOUT=%i", loading_timeout))
        return -ENOMEM;
    if (add_uevent_var(env, "ASYNC=%d", fw_priv->nowait))
        return -ENOMEM;
    return 0;
}

device_class firmware_class = {
    .name = "firmware",
    .owner = nullptr,
    .class_attrs = firmware_class_attrs,
    .dev_attrs = nullptr,
    .dev_bin_attrs = nullptr,
    .dev_kobj = nullptr,
    .dev_uevent = firmware_uevent,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = fw_dev_release,
    .suspend = nullptr,
    .resume = nullptr,
    .ns_type = nullptr,
    .namespace_ = nullptr,
    .pm = nullptr,
    .p = nullptr,
};

void firmware_class_timeout_work(work_struct* work)
{
    firmware_priv* fw_priv = container_of(to_delayed_work(work), firmware_priv, timeout_work);
    mutex_lock(&fw_lock);
    if (fw_priv->buf && !fw_status(fw_priv->buf, FW_STATUS_DONE))
        fw_load_abort(fw_priv);
    mutex_unlock(&fw_lock);
}

firmware_priv* fw_create_instance(firmware* fw, const char* fw_name, device* device_, bool uevent, bool nowait)
{
    (void)uevent;
    auto* fw_priv = static_cast<firmware_priv*>(kzalloc(sizeof(firmware_priv), GFP_KERNEL));
    if (!fw_priv) {
        dev_err(device_, "%s: kmalloc failed\n", __func__);
        return (firmware_priv*)ERR_PTR(-ENOMEM);
    }
    fw_priv->nowait = nowait;
    fw_priv->fw = fw;
    INIT_DELAYED_WORK(&fw_priv->timeout_work, firmware_class_timeout_work);

    device* f_dev = &fw_priv->dev;
    device_initialize(f_dev);
    dev_set_name(f_dev, "%s", fw_name);
    f_dev->parent = device_;
    f_dev->dev_class = &firmware_class;
    return fw_priv;
}

int _request_firmware_load(firmware_priv* fw_priv, bool uevent, long timeout)
{
    int retval;
    device* f_dev = &fw_priv->dev;
    firmware_buf* buf = fw_priv->buf;

    buf->is_paged_buf = true;
    dev_set_uevent_suppress(f_dev, true);

    retval = device_add(f_dev);
    if (retval) {
        dev_err(f_dev, "%s: device_register failed\n", __func__);
        goto err_put_dev;
    }
    retval = device_create_bin_file(f_dev, &firmware_attr_data);
    if (retval) {
        dev_err(f_dev, "%s: sysfs_create_bin_file failed\n", __func__);
        goto err_del_dev;
    }
    retval = device_create_file(f_dev, &dev_attr_loading);
    if (retval) {
        dev_err(f_dev, "%s: device_create_file failed\n", __func__);
        goto err_del_bin_attr;
    }

    if (uevent) {
        dev_set_uevent_suppress(f_dev, false);
        if (timeout != MAX_SCHEDULE_TIMEOUT)
            schedule_delayed_work(&fw_priv->timeout_work, timeout);
        kobject_uevent(&fw_priv->dev.kobj, KOBJ_ADD);
    }

    wait_for_completion(&buf->completion);
    cancel_delayed_work_sync(&fw_priv->timeout_work);
    mutex_lock(&fw_lock);
    fw_priv->buf = nullptr;
    mutex_unlock(&fw_lock);

    device_remove_file(f_dev, &dev_attr_loading);
err_del_bin_attr:
    device_remove_bin_file(f_dev, &firmware_attr_data);
err_del_dev:
    device_del(f_dev);
err_put_dev:
    put_device(f_dev);
    return retval;
}

// The record and its buffer: 1 when a shared buffer answered already, 0
// when this request must fill the buffer, or a negative error.
int _request_firmware_prepare(firmware** firmware_p, const char* name, device* device_)
{
    auto* fw = static_cast<firmware*>(kzalloc(sizeof(firmware), GFP_KERNEL));
    *firmware_p = fw;
    if (!fw) {
        dev_err(device_, "%s: kmalloc(struct firmware) failed\n", __func__);
        return -ENOMEM;
    }
    firmware_buf* buf;
    int ret = fw_lookup_and_allocate_buf(name, &fw_cache_set, &buf);
    fw->priv = buf;
    if (ret > 0) {
        ret = sync_cached_firmware_buf(buf);
        // A load that wrote nothing failed its own request; it fails the
        // requests sharing it alike.
        if (!ret && !buf->size)
            ret = -ENOENT;
        if (!ret) {
            fw_set_page_data(buf, fw);
            return 1;
        }
    }
    return ret;
}

int assign_firmware_buf(firmware* fw, device*)
{
    firmware_buf* buf = (firmware_buf*)fw->priv;
    mutex_lock(&fw_lock);
    if (!buf->size || fw_status(buf, FW_STATUS_ABORT)) {
        mutex_unlock(&fw_lock);
        return -ENOENT;
    }
    fw_set_page_data(buf, fw);
    mutex_unlock(&fw_lock);
    return 0;
}

void release_firmware_record(const firmware* fw)
{
    if (fw->priv)
        fw_free_buf((firmware_buf*)fw->priv);
    kfree(fw);
}

int _request_firmware(const firmware** firmware_p, const char* name, device* device_, bool uevent, bool nowait)
{
    firmware* fw = nullptr;
    long timeout;
    int ret;

    if (!firmware_p)
        return -EINVAL;

    ret = _request_firmware_prepare(&fw, name, device_);
    if (ret <= 0)
        goto out;
    // Answered by a shared buffer.
    ret = 0;
    goto out_done;

out:
    if (ret < 0)
        goto fail;

    timeout = firmware_loading_timeout();
    if (nowait) {
        timeout = usermodehelper_read_lock_wait(timeout);
        if (!timeout) {
            ret = -EBUSY;
            goto fail;
        }
    } else {
        ret = usermodehelper_read_trylock();
        if (ret) {
            WARN_ON(1);
            dev_err(device_, "firmware: %s will not be loaded\n", name);
            goto fail;
        }
    }

    if (!fw_get_filesystem_firmware(device_, (firmware_buf*)fw->priv)) {
        firmware_priv* fw_priv = fw_create_instance(fw, name, device_, uevent, nowait);
        if (IS_ERR(fw_priv)) {
            ret = PTR_ERR(fw_priv);
        } else {
            fw_priv->buf = (firmware_buf*)fw->priv;
            ret = _request_firmware_load(fw_priv, uevent, timeout);
        }
    }
    if (!ret)
        ret = assign_firmware_buf(fw, device_);
    usermodehelper_read_unlock();

    if (ret)
        goto fail;
out_done:
    *firmware_p = fw;
    return 0;
fail:
    if (fw)
        release_firmware_record(fw);
    *firmware_p = nullptr;
    return ret;
}

void request_firmware_work_func(work_struct* work)
{
    auto* fw_work = container_of(work, firmware_work, work);
    const firmware* fw;
    _request_firmware(&fw, fw_work->name, fw_work->dev, fw_work->uevent, true);
    fw_work->cont(fw, fw_work->context);
    put_device(fw_work->dev);
    module_put(fw_work->mod);
    kfree(fw_work);
}

}  // namespace

extern "C" {

int request_firmware(const firmware** firmware_p, const char* name, device* device_)
{
    return _request_firmware(firmware_p, name, device_, true, false);
}

void release_firmware(const firmware* fw)
{
    if (fw)
        release_firmware_record(fw);
}

int request_firmware_nowait(module* mod, bool uevent, const char* name, device* device_, gfp_t gfp,
                            void* context, void (*cont)(const firmware* fw, void* context))
{
    auto* fw_work = static_cast<firmware_work*>(kzalloc(sizeof(firmware_work), gfp));
    if (!fw_work)
        return -ENOMEM;
    fw_work->mod = mod;
    fw_work->name = name;
    fw_work->dev = device_;
    fw_work->context = context;
    fw_work->cont = cont;
    fw_work->uevent = uevent;
    if (!try_module_get(mod)) {
        kfree(fw_work);
        return -EFAULT;
    }
    get_device(fw_work->dev);
    INIT_WORK(&fw_work->work, request_firmware_work_func);
    schedule_work(&fw_work->work);
    return 0;
}

int cache_firmware(const char* fw_name)
{
    const firmware* fw;
    int ret = _request_firmware(&fw, fw_name, nullptr, true, false);
    // The buffer reference stays with the set.
    if (!ret)
        kfree(fw);
    return ret;
}

int uncache_firmware(const char* fw_name)
{
    spin_lock(&fw_cache_set.lock);
    firmware_buf* buf = __fw_lookup_buf(fw_name);
    spin_unlock(&fw_cache_set.lock);
    if (buf) {
        fw_free_buf(buf);
        return 0;
    }
    return -EINVAL;
}

}  // extern "C"

module_param_string(path, fw_path_para, sizeof(fw_path_para), 0644);

static int __init firmware_class_init(void)
{
    spin_lock_init(&fw_cache_set.lock);
    INIT_LIST_HEAD(&fw_cache_set.head);
    fw_cache_set.state = 0;
    return class_register(&firmware_class);
}
fs_initcall(firmware_class_init);

// The loader is built in and never leaves; this is its counterpart of
// firmware_class_init all the same.
[[maybe_unused]] static void firmware_class_exit(void) { class_unregister(&firmware_class); }

EXPORT_SYMBOL(request_firmware);
EXPORT_SYMBOL(request_firmware_nowait);
EXPORT_SYMBOL(release_firmware);
EXPORT_SYMBOL(cache_firmware);
EXPORT_SYMBOL(uncache_firmware);
