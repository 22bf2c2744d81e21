// The sound information tree under /proc/asound: text entries generated at
// open and parsed at close, data entries passed to their owner, card
// directories with the links named by card ids.
#include <sound/core.h>
#include <sound/info.h>
#include <asm/page.h>
#include <sound/oss.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/module.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <drelm/utsname.h>

extern "C" {
proc_dir_entry* snd_proc_root;
snd_info_entry* snd_seq_root;
snd_info_entry* snd_oss_root;
}

namespace {

DEFINE_MUTEX(info_mutex);
snd_info_entry* snd_info_version_entry;

struct snd_info_private_data {
    snd_info_buffer* rbuffer;
    snd_info_buffer* wbuffer;
    snd_info_entry* entry;
    void* file_private_data;
};

constexpr const char* reserved_words[] = {
    "version", "meminfo", "memdebug", "detect", "devices", "oss", "cards", "timers", "synth", "pcm", "seq",
};

bool valid_pos(loff_t pos, ssize_t count)
{
    return pos >= 0 && pos <= 0x7fffffffLL && count >= 0;
}

snd_info_buffer* alloc_info_buffer()
{
    snd_info_buffer* b = (snd_info_buffer*)kzalloc(sizeof(*b), GFP_KERNEL);
    if (!b)
        return nullptr;
    b->len = PAGE_SIZE;
    b->buffer = (char*)kmalloc(b->len, GFP_KERNEL);
    if (!b->buffer) {
        kfree(b);
        return nullptr;
    }
    return b;
}

void free_info_buffer(snd_info_buffer* b)
{
    if (b) {
        kfree(b->buffer);
        kfree(b);
    }
}

loff_t snd_info_entry_llseek(file* f, loff_t offset, int orig)
{
    snd_info_private_data* data = (snd_info_private_data*)f->f_private;
    snd_info_entry* entry = data->entry;
    mutex_lock(&entry->access);
    loff_t ret;
    if (entry->content == SNDRV_INFO_CONTENT_DATA && entry->c.ops->llseek) {
        ret = entry->c.ops->llseek(entry, data->file_private_data, f, offset, orig);
        mutex_unlock(&entry->access);
        return ret;
    }
    loff_t size = entry->content == SNDRV_INFO_CONTENT_DATA ? entry->size : 0;
    switch (orig) {
    case 0: ret = offset; break;
    case 1: ret = f->f_pos + offset; break;
    case 2:
        if (!size) {
            mutex_unlock(&entry->access);
            return -EINVAL;
        }
        ret = size + offset;
        break;
    default:
        mutex_unlock(&entry->access);
        return -EINVAL;
    }
    if (ret < 0) {
        mutex_unlock(&entry->access);
        return -EINVAL;
    }
    if (size && ret > size)
        ret = size;
    f->f_pos = ret;
    mutex_unlock(&entry->access);
    return ret;
}

ssize_t snd_info_entry_read(file* f, char* buffer, size_t count, loff_t* offset)
{
    snd_info_private_data* data = (snd_info_private_data*)f->f_private;
    snd_info_entry* entry = data->entry;
    loff_t pos = *offset;
    if (!valid_pos(pos, count))
        return -EIO;
    ssize_t size = 0;
    switch (entry->content) {
    case SNDRV_INFO_CONTENT_TEXT: {
        snd_info_buffer* buf = data->rbuffer;
        if (!buf)
            return -EIO;
        if (pos >= buf->size)
            return 0;
        size = buf->size - pos;
        if ((size_t)size > count)
            size = count;
        if (copy_to_user(buffer, buf->buffer + pos, size))
            return -EFAULT;
        break;
    }
    case SNDRV_INFO_CONTENT_DATA:
        if (pos >= entry->size)
            return 0;
        if (entry->c.ops->read) {
            size = entry->size - pos;
            if ((size_t)size > count)
                size = count;
            size = entry->c.ops->read(entry, data->file_private_data, f, buffer, size, pos);
        }
        break;
    }
    if (size > 0)
        *offset = pos + size;
    return size;
}

ssize_t snd_info_entry_write(file* f, const char* buffer, size_t count, loff_t* offset)
{
    snd_info_private_data* data = (snd_info_private_data*)f->f_private;
    snd_info_entry* entry = data->entry;
    loff_t pos = *offset;
    if (!valid_pos(pos, count))
        return -EIO;
    ssize_t size = 0;
    switch (entry->content) {
    case SNDRV_INFO_CONTENT_TEXT: {
        snd_info_buffer* buf = data->wbuffer;
        if (!buf)
            return -EIO;
        mutex_lock(&entry->access);
        if (pos + count >= buf->len) {
            size_t len = (pos + count + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
            char* nb = (char*)krealloc(buf->buffer, len, GFP_KERNEL);
            if (!nb) {
                mutex_unlock(&entry->access);
                return -ENOMEM;
            }
            buf->buffer = nb;
            buf->len = len;
        }
        if (copy_from_user(buf->buffer + pos, buffer, count)) {
            mutex_unlock(&entry->access);
            return -EFAULT;
        }
        buf->size = pos + count;
        mutex_unlock(&entry->access);
        size = count;
        break;
    }
    case SNDRV_INFO_CONTENT_DATA:
        if (entry->c.ops->write && count > 0) {
            size_t maxsize = entry->size - pos;
            count = count < maxsize ? count : maxsize;
            size = entry->c.ops->write(entry, data->file_private_data, f, buffer, count, pos);
        }
        break;
    }
    if (size > 0)
        *offset = pos + size;
    return size;
}

int snd_info_entry_open(inode* ino, file* f)
{
    mutex_lock(&info_mutex);
    proc_dir_entry* p = PDE(ino);
    snd_info_entry* entry = p ? (snd_info_entry*)p->data : nullptr;
    if (!entry || !entry->p) {
        mutex_unlock(&info_mutex);
        return -ENODEV;
    }
    if (!try_module_get(entry->owner)) {
        mutex_unlock(&info_mutex);
        return -EFAULT;
    }
    unsigned short mode = f->f_flags & O_ACCMODE;
    int err = -ENODEV;
    snd_info_private_data* data = nullptr;
    if ((mode == O_RDONLY || mode == O_RDWR) && entry->content == SNDRV_INFO_CONTENT_DATA &&
        !entry->c.ops->read)
        goto fail;
    if ((mode == O_WRONLY || mode == O_RDWR) && entry->content == SNDRV_INFO_CONTENT_DATA &&
        !entry->c.ops->write)
        goto fail;
    err = -ENOMEM;
    data = (snd_info_private_data*)kzalloc(sizeof(*data), GFP_KERNEL);
    if (!data)
        goto fail;
    data->entry = entry;
    if (entry->content == SNDRV_INFO_CONTENT_TEXT) {
        if (mode == O_RDONLY || mode == O_RDWR) {
            data->rbuffer = alloc_info_buffer();
            if (!data->rbuffer)
                goto fail_free;
        }
        if (mode == O_WRONLY || mode == O_RDWR) {
            data->wbuffer = alloc_info_buffer();
            if (!data->wbuffer)
                goto fail_free;
        }
    } else if (entry->c.ops->open) {
        err = entry->c.ops->open(entry, mode, &data->file_private_data);
        if (err < 0)
            goto fail_free;
    }
    f->f_private = data;
    mutex_unlock(&info_mutex);
    if (entry->content == SNDRV_INFO_CONTENT_TEXT && (mode == O_RDONLY || mode == O_RDWR) &&
        entry->c.text.read) {
        mutex_lock(&entry->access);
        entry->c.text.read(entry, data->rbuffer);
        mutex_unlock(&entry->access);
    }
    return 0;

fail_free:
    free_info_buffer(data->rbuffer);
    free_info_buffer(data->wbuffer);
    kfree(data);
fail:
    module_put(entry->owner);
    mutex_unlock(&info_mutex);
    return err;
}

int snd_info_entry_release(inode*, file* f)
{
    unsigned short mode = f->f_flags & O_ACCMODE;
    snd_info_private_data* data = (snd_info_private_data*)f->f_private;
    snd_info_entry* entry = data->entry;
    if (entry->content == SNDRV_INFO_CONTENT_TEXT) {
        free_info_buffer(data->rbuffer);
        if (data->wbuffer) {
            if (entry->c.text.write) {
                entry->c.text.write(entry, data->wbuffer);
                if (data->wbuffer->error)
                    printk(KERN_WARNING "data write error to %s (%i)\n", entry->name, data->wbuffer->error);
            }
            free_info_buffer(data->wbuffer);
        }
    } else if (entry->c.ops->release) {
        entry->c.ops->release(entry, mode, data->file_private_data);
    }
    module_put(entry->owner);
    kfree(data);
    return 0;
}

unsigned int snd_info_entry_poll(file* f, poll_table* wait)
{
    snd_info_private_data* data = (snd_info_private_data*)f->f_private;
    snd_info_entry* entry = data->entry;
    if (entry->content != SNDRV_INFO_CONTENT_DATA)
        return 0;
    if (entry->c.ops->poll)
        return entry->c.ops->poll(entry, data->file_private_data, f, wait);
    unsigned int mask = 0;
    if (entry->c.ops->read)
        mask |= POLLIN | POLLRDNORM;
    if (entry->c.ops->write)
        mask |= POLLOUT;
    return mask;
}

long snd_info_entry_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    snd_info_private_data* data = (snd_info_private_data*)f->f_private;
    snd_info_entry* entry = data->entry;
    if (entry->content == SNDRV_INFO_CONTENT_DATA && entry->c.ops->ioctl)
        return entry->c.ops->ioctl(entry, data->file_private_data, f, cmd, arg);
    return -ENOTTY;
}

int snd_info_entry_mmap(file* f, vm_area_struct* vma)
{
    snd_info_private_data* data = (snd_info_private_data*)f->f_private;
    snd_info_entry* entry = data->entry;
    if (entry->content == SNDRV_INFO_CONTENT_DATA && entry->c.ops->mmap)
        return entry->c.ops->mmap(entry, data->file_private_data, file_inode(f), f, vma);
    return -ENXIO;
}

const file_operations snd_info_entry_operations = {
    .owner = THIS_MODULE,
    .llseek = snd_info_entry_llseek,
    .read = snd_info_entry_read,
    .write = snd_info_entry_write,
    .poll = snd_info_entry_poll,
    .unlocked_ioctl = snd_info_entry_ioctl,
    .mmap = snd_info_entry_mmap,
    .open = snd_info_entry_open,
    .release = snd_info_entry_release,
};

snd_info_entry* snd_info_create_entry(const char* name)
{
    snd_info_entry* entry = (snd_info_entry*)kzalloc(sizeof(*entry), GFP_KERNEL);
    if (!entry)
        return nullptr;
    entry->name = kstrdup(name, GFP_KERNEL);
    if (!entry->name) {
        kfree(entry);
        return nullptr;
    }
    entry->mode = S_IFREG | 0444;
    entry->content = SNDRV_INFO_CONTENT_TEXT;
    mutex_init(&entry->access);
    INIT_LIST_HEAD(&entry->children);
    INIT_LIST_HEAD(&entry->list);
    return entry;
}

proc_dir_entry* parent_node(snd_info_entry* entry)
{
    return entry->parent ? entry->parent->p : snd_proc_root;
}

// Removes the /proc nodes of the entry's subtree; the entries stay.
void snd_info_disconnect(snd_info_entry* entry)
{
    for (snd_info_entry* p : list_entries(&entry->children, &snd_info_entry::list))
        snd_info_disconnect(p);
    if (!entry->p)
        return;
    list_del_init(&entry->list);
    remove_proc_entry(entry->name, parent_node(entry));
    entry->p = nullptr;
}

int snd_info_dev_free_entry(snd_device* device)
{
    snd_info_free_entry((snd_info_entry*)device->device_data);
    return 0;
}

int snd_info_dev_register_entry(snd_device* device)
{
    return snd_info_register((snd_info_entry*)device->device_data);
}

snd_device_ops info_entry_ops = {
    .dev_free = snd_info_dev_free_entry,
    .dev_register = snd_info_dev_register_entry,
};

void snd_info_version_read(snd_info_entry*, snd_info_buffer* buffer)
{
    snd_iprintf(buffer, "Advanced Drelm Sound Architecture Driver Version k%s.\n", init_utsname()->release);
}

snd_info_entry* create_subdir(module* mod, const char* name)
{
    snd_info_entry* entry = snd_info_create_module_entry(mod, name, nullptr);
    if (!entry)
        return nullptr;
    entry->mode = S_IFDIR | 0555;
    if (snd_info_register(entry) < 0) {
        snd_info_free_entry(entry);
        return nullptr;
    }
    return entry;
}

}  // namespace

extern "C" {

int snd_iprintf(snd_info_buffer* buffer, const char* fmt, ...)
{
    if (buffer->stop || buffer->error)
        return 0;
    for (;;) {
        unsigned int len = buffer->len - buffer->size;
        va_list args;
        va_start(args, fmt);
        int res = vsnprintf(buffer->buffer + buffer->curr, len, fmt, args);
        va_end(args);
        if (res < (int)len) {
            buffer->curr += res;
            buffer->size += res;
            return res;
        }
        unsigned int nlen = (buffer->len + PAGE_SIZE) & ~(unsigned int)(PAGE_SIZE - 1);
        char* nb = (char*)krealloc(buffer->buffer, nlen, GFP_KERNEL);
        if (!nb)
            return -ENOMEM;
        buffer->buffer = nb;
        buffer->len = nlen;
    }
}

int snd_info_get_line(snd_info_buffer* buffer, char* line, int len)
{
    if (len <= 0 || buffer->stop || buffer->error)
        return 1;
    // An empty write has no line at all; without this a reader loop never ends.
    if (buffer->curr >= buffer->size) {
        buffer->stop = 1;
        return 1;
    }
    while (buffer->curr < buffer->size) {
        int c = buffer->buffer[buffer->curr++];
        if (c == '\n') {
            if (buffer->curr >= buffer->size)
                buffer->stop = 1;
            break;
        }
        if (len > 1) {
            len--;
            *line++ = c;
        }
        if (buffer->curr >= buffer->size)
            buffer->stop = 1;
    }
    *line = '\0';
    return 0;
}

const char* snd_info_get_str(char* dest, const char* src, int len)
{
    while (*src == ' ' || *src == '\t')
        src++;
    if (*src == '"' || *src == '\'') {
        int c = *src++;
        while (--len > 0 && *src && *src != c)
            *dest++ = *src++;
        if (*src == c)
            src++;
    } else {
        while (--len > 0 && *src && *src != ' ' && *src != '\t')
            *dest++ = *src++;
    }
    *dest = 0;
    while (*src == ' ' || *src == '\t')
        src++;
    return src;
}

int snd_info_check_reserved_words(const char* str)
{
    for (const char* w : reserved_words)
        if (!strcmp(w, str))
            return 0;
    if (!strncmp(str, "card", 4))
        return 0;
    return 1;
}

snd_info_entry* snd_info_create_module_entry(module* mod, const char* name, snd_info_entry* parent)
{
    snd_info_entry* entry = snd_info_create_entry(name);
    if (entry) {
        entry->owner = mod;
        entry->parent = parent;
    }
    return entry;
}

snd_info_entry* snd_info_create_card_entry(snd_card* card, const char* name, snd_info_entry* parent)
{
    snd_info_entry* entry = snd_info_create_entry(name);
    if (entry) {
        entry->owner = card->owner;
        entry->card = card;
        entry->parent = parent;
    }
    return entry;
}

int snd_info_register(snd_info_entry* entry)
{
    if (!entry)
        return -ENXIO;
    proc_dir_entry* root = parent_node(entry);
    mutex_lock(&info_mutex);
    proc_dir_entry* p;
    if (S_ISDIR(entry->mode))
        p = proc_mkdir_mode(entry->name, entry->mode, root);
    else
        p = proc_create_data(entry->name, entry->mode, root, &snd_info_entry_operations, entry);
    if (!p) {
        mutex_unlock(&info_mutex);
        return -ENOMEM;
    }
    p->data = entry;
    p->size = entry->size;
    entry->p = p;
    if (entry->parent)
        list_add_tail(&entry->list, &entry->parent->children);
    mutex_unlock(&info_mutex);
    return 0;
}

void snd_info_free_entry(snd_info_entry* entry)
{
    if (!entry)
        return;
    if (entry->p) {
        mutex_lock(&info_mutex);
        snd_info_disconnect(entry);
        mutex_unlock(&info_mutex);
    }
    kfree(entry->name);
    if (entry->private_free)
        entry->private_free(entry);
    kfree(entry);
}

int snd_card_proc_new(snd_card* card, const char* name, snd_info_entry** entryp)
{
    snd_info_entry* entry = snd_info_create_card_entry(card, name, card->proc_root);
    if (!entry)
        return -ENOMEM;
    int err = snd_device_new(card, SNDRV_DEV_INFO, entry, &info_entry_ops);
    if (err < 0) {
        snd_info_free_entry(entry);
        return err;
    }
    if (entryp)
        *entryp = entry;
    return 0;
}

int snd_info_card_create(snd_card* card)
{
    char str[8];
    snprintf(str, sizeof(str), "card%i", card->number);
    snd_info_entry* entry = snd_info_create_module_entry(card->owner, str, nullptr);
    if (!entry)
        return -ENOMEM;
    entry->mode = S_IFDIR | 0555;
    if (snd_info_register(entry) < 0) {
        snd_info_free_entry(entry);
        return -ENOMEM;
    }
    card->proc_root = entry;
    return 0;
}

int snd_info_card_register(snd_card* card)
{
    if (!strcmp(card->id, card->proc_root->name))
        return 0;
    proc_dir_entry* p = proc_symlink(card->id, snd_proc_root, card->proc_root->name);
    if (!p)
        return -ENOMEM;
    card->proc_root_link = p;
    return 0;
}

void snd_info_card_id_change(snd_card* card)
{
    mutex_lock(&info_mutex);
    if (card->proc_root_link) {
        remove_proc_entry(card->proc_root_link->name, snd_proc_root);
        card->proc_root_link = nullptr;
    }
    if (strcmp(card->id, card->proc_root->name))
        card->proc_root_link = proc_symlink(card->id, snd_proc_root, card->proc_root->name);
    mutex_unlock(&info_mutex);
}

void snd_info_card_disconnect(snd_card* card)
{
    if (!card)
        return;
    mutex_lock(&info_mutex);
    if (card->proc_root_link) {
        remove_proc_entry(card->proc_root_link->name, snd_proc_root);
        card->proc_root_link = nullptr;
    }
    if (card->proc_root)
        snd_info_disconnect(card->proc_root);
    mutex_unlock(&info_mutex);
}

int snd_info_card_free(snd_card* card)
{
    if (!card)
        return 0;
    snd_info_free_entry(card->proc_root);
    card->proc_root = nullptr;
    return 0;
}

int snd_info_init(void)
{
    snd_proc_root = proc_mkdir("asound", nullptr);
    if (!snd_proc_root)
        return -ENOMEM;
    snd_oss_root = create_subdir(THIS_MODULE, "oss");
    if (!snd_oss_root)
        goto error;
    snd_seq_root = create_subdir(THIS_MODULE, "seq");
    if (!snd_seq_root)
        goto error;
    {
        snd_info_entry* entry = snd_info_create_module_entry(THIS_MODULE, "version", nullptr);
        if (entry) {
            entry->c.text.read = snd_info_version_read;
            if (snd_info_register(entry) < 0) {
                snd_info_free_entry(entry);
                entry = nullptr;
            }
        }
        snd_info_version_entry = entry;
    }
    snd_minor_info_init();
    snd_minor_info_oss_init();
    snd_card_info_init();
    return 0;

error:
    snd_info_free_entry(snd_oss_root);
    snd_oss_root = nullptr;
    remove_proc_entry("asound", nullptr);
    snd_proc_root = nullptr;
    return -ENOMEM;
}

int snd_info_done(void)
{
    snd_card_info_done();
    snd_minor_info_oss_done();
    snd_minor_info_done();
    snd_info_free_entry(snd_info_version_entry);
    if (snd_proc_root) {
        snd_info_free_entry(snd_seq_root);
        snd_info_free_entry(snd_oss_root);
        remove_proc_entry("asound", nullptr);
        snd_proc_root = nullptr;
    }
    return 0;
}

}  // extern "C"
