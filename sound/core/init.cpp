// Sound cards: indexes and ids, registration, disconnection with the switch
// of open files to failing operations, reference-counted freeing, the
// "cards" text and the card attributes.
#include <sound/control.h>
#include <sound/core.h>
#include <sound/info.h>
#include <asm/page.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/module.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

extern "C" {
snd_card* snd_cards[SNDRV_CARDS];
DEFINE_MUTEX(snd_card_mutex);
int (*snd_mixer_oss_notify_callback)(snd_card* card, int cmd);
}

namespace {

unsigned int snd_cards_lock;
DEFINE_SPINLOCK(shutdown_lock);
LIST_HEAD(shutdown_files);

bool ascii_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void snd_card_id_read(snd_info_entry* entry, snd_info_buffer* buffer)
{
    snd_iprintf(buffer, "%s\n", ((snd_card*)entry->private_data)->id);
}

// Whether another registered card (or any, with self) already uses the id.
bool card_id_taken(snd_card* card, const char* id, bool include_self)
{
    for (int i = 0; i < snd_ecards_limit && i < SNDRV_CARDS; i++)
        if (snd_cards[i] && (include_self || snd_cards[i] != card) && !strcmp(snd_cards[i]->id, id))
            return true;
    return false;
}

bool card_id_ok(snd_card* card, const char* id)
{
    return snd_info_check_reserved_words(id) && !card_id_taken(card, id, false);
}

void copy_valid_id_string(snd_card* card, const char* src, const char* nid)
{
    char* id = card->id;
    while (*nid && !ascii_alnum(*nid))
        nid++;
    if (ascii_digit(*nid))
        *id++ = ascii_alpha(*src) ? *src : 'D';
    while (*nid && (size_t)(id - card->id) < sizeof(card->id) - 1) {
        if (ascii_alnum(*nid))
            *id++ = *nid;
        nid++;
    }
    *id = 0;
}

void snd_card_set_id_no_lock(snd_card* card, const char* src, const char* nid)
{
    copy_valid_id_string(card, src, nid);
    char* id = card->id;
    bool is_default = false;
    for (;;) {
        if (!*id || !strncmp(id, "card", 4))
            strcpy(id, "Default");
        is_default = is_default || !strcmp(id, "Default");
        int len = strlen(id);
        for (int loops = 0; loops < SNDRV_CARDS; loops++) {
            if (card_id_ok(card, id))
                return;
            if (loops == 0) {
                // Append "_1", written over the tail when the id is long.
                char* spos = id + len;
                if (len > (int)sizeof(card->id) - 3)
                    spos = id + sizeof(card->id) - 3;
                strcpy(spos, "_1");
            } else {
                char* spos = id + strlen(id) - 1;
                if (*spos == '9')
                    *spos = 'A';
                else
                    (*spos)++;
            }
        }
        if (is_default)
            break;
        *id = 0;
    }
    printk(KERN_ERR "unable to set card id (%s)\n", id);
    snprintf(card->id, sizeof(card->id), "card%i", card->number);
}

// ---- Operations of files whose card is gone ----

loff_t snd_disconnect_llseek(file*, loff_t, int) { return -ENODEV; }
ssize_t snd_disconnect_read(file*, char*, size_t, loff_t*) { return -ENODEV; }
ssize_t snd_disconnect_write(file*, const char*, size_t, loff_t*) { return -ENODEV; }
unsigned int snd_disconnect_poll(file*, poll_table*) { return POLLERR | POLLNVAL; }
long snd_disconnect_ioctl(file*, unsigned int, unsigned long) { return -ENODEV; }
int snd_disconnect_mmap(file*, vm_area_struct*) { return -ENODEV; }
int snd_disconnect_fasync(int, file*, int) { return -ENODEV; }

int snd_disconnect_release(inode* ino, file* f)
{
    snd_monitor_file* mfile = nullptr;
    spin_lock(&shutdown_lock);
    for (snd_monitor_file* df : list_entries(&shutdown_files, &snd_monitor_file::shutdown_list)) {
        if (df->f == f) {
            mfile = df;
            list_del_init(&df->shutdown_list);
            break;
        }
    }
    spin_unlock(&shutdown_lock);
    if (!mfile)
        panic("%s(%p, %p) failed!", __func__, ino, f);
    if (likely(mfile->disconnected_f_op)) {
        if ((f->f_flags & FASYNC) && mfile->disconnected_f_op->fasync)
            mfile->disconnected_f_op->fasync(-1, f, 0);
        if (mfile->disconnected_f_op->release)
            return mfile->disconnected_f_op->release(ino, f);
    }
    return 0;
}

const file_operations snd_shutdown_f_ops = {
    .owner = THIS_MODULE,
    .llseek = snd_disconnect_llseek,
    .read = snd_disconnect_read,
    .write = snd_disconnect_write,
    .poll = snd_disconnect_poll,
    .unlocked_ioctl = snd_disconnect_ioctl,
    .mmap = snd_disconnect_mmap,
    .release = snd_disconnect_release,
    .fasync = snd_disconnect_fasync,
};

void snd_card_do_free(snd_card* card)
{
    if (snd_mixer_oss_notify_callback)
        snd_mixer_oss_notify_callback(card, SND_MIXER_OSS_NOTIFY_FREE);
    if (snd_device_free_all(card, 0) < 0)
        printk(KERN_ERR "unable to free all devices (pre)\n");
    if (snd_device_free_all(card, 1) < 0)
        printk(KERN_ERR "unable to free all devices (normal)\n");
    if (snd_device_free_all(card, 2) < 0)
        printk(KERN_ERR "unable to free all devices (post)\n");
    if (card->private_free)
        card->private_free(card);
    snd_info_free_entry(card->proc_id);
    if (snd_info_card_free(card) < 0)
        printk(KERN_WARNING "unable to free card info\n");
    kfree(card);
}

// ---- Attributes of the card device ----

ssize_t card_id_show_attr(device* dev, device_attribute*, char* buf)
{
    snd_card* card = (snd_card*)dev_get_drvdata(dev);
    return snprintf(buf, PAGE_SIZE, "%s\n", card ? card->id : "(null)");
}

ssize_t card_id_store_attr(device* dev, device_attribute*, const char* buf, size_t count)
{
    snd_card* card = (snd_card*)dev_get_drvdata(dev);
    char buf1[sizeof(card->id)];
    size_t copy = count > sizeof(card->id) - 1 ? sizeof(card->id) - 1 : count;
    for (size_t idx = 0; idx < copy; idx++) {
        char c = buf[idx];
        if (!ascii_alnum(c) && c != '_' && c != '-')
            return -EINVAL;
    }
    memcpy(buf1, buf, copy);
    buf1[copy] = 0;
    mutex_lock(&snd_card_mutex);
    if (!snd_info_check_reserved_words(buf1) || card_id_taken(card, buf1, true)) {
        mutex_unlock(&snd_card_mutex);
        return -EEXIST;
    }
    strcpy(card->id, buf1);
    snd_info_card_id_change(card);
    mutex_unlock(&snd_card_mutex);
    return count;
}

ssize_t card_number_show_attr(device* dev, device_attribute*, char* buf)
{
    snd_card* card = (snd_card*)dev_get_drvdata(dev);
    return snprintf(buf, PAGE_SIZE, "%i\n", card ? card->number : -1);
}

const device_attribute card_id_attrs = {{"id", 0644}, card_id_show_attr, card_id_store_attr};
const device_attribute card_number_attrs = {{"number", 0444}, card_number_show_attr, nullptr};

// ---- Texts ----

void snd_card_info_read(snd_info_entry*, snd_info_buffer* buffer)
{
    int count = 0;
    for (int idx = 0; idx < SNDRV_CARDS; idx++) {
        mutex_lock(&snd_card_mutex);
        snd_card* card = snd_cards[idx];
        if (card) {
            count++;
            snd_iprintf(buffer, "%2i [%-15s]: %s - %s\n", idx, card->id, card->driver, card->shortname);
            snd_iprintf(buffer, "                      %s\n", card->longname);
        }
        mutex_unlock(&snd_card_mutex);
    }
    if (!count)
        snd_iprintf(buffer, "--- no soundcards ---\n");
}

snd_info_entry* snd_card_info_entry;

int adsa_sound_last_init(void)
{
    int ok = 0;
    printk(KERN_INFO "ADSA device list:\n");
    for (int idx = 0; idx < SNDRV_CARDS; idx++) {
        if (snd_cards[idx]) {
            printk(KERN_INFO "  #%i: %s\n", idx, snd_cards[idx]->longname);
            ok++;
        }
    }
    if (!ok)
        printk(KERN_INFO "  No soundcards found.\n");
    return 0;
}
late_initcall_sync(adsa_sound_last_init);

}  // namespace

extern "C" {

int snd_card_create(int idx, const char* xid, module* owner, int extra_size, snd_card** card_ret)
{
    if (!card_ret)
        return -EINVAL;
    *card_ret = nullptr;
    if (extra_size < 0)
        extra_size = 0;
    snd_card* card = (snd_card*)kzalloc(sizeof(*card) + extra_size, GFP_KERNEL);
    if (!card)
        return -ENOMEM;
    if (xid)
        strlcpy(card->id, xid, sizeof(card->id));
    int err = 0;
    mutex_lock(&snd_card_mutex);
    if (idx < 0) {
        for (int idx2 = 0; idx2 < SNDRV_CARDS; idx2++) {
            if (!(idx & (1u << idx2)))
                continue;
            if (!(snd_cards_lock & (1u << idx2))) {
                idx = idx2;
                break;
            }
        }
    }
    if (idx < 0)
        err = -ENODEV;
    else if (idx < snd_ecards_limit) {
        if (snd_cards_lock & (1u << idx))
            err = -EBUSY;
    } else if (idx >= SNDRV_CARDS)
        err = -ENODEV;
    if (err < 0) {
        mutex_unlock(&snd_card_mutex);
        printk(KERN_ERR "cannot find the slot for index %d (range 0-%i), error: %d\n", idx,
               snd_ecards_limit - 1, err);
        kfree(card);
        return err;
    }
    snd_cards_lock |= 1u << idx;
    if (idx >= snd_ecards_limit)
        snd_ecards_limit = idx + 1;
    mutex_unlock(&snd_card_mutex);
    card->number = idx;
    card->owner = owner;
    INIT_LIST_HEAD(&card->devices);
    init_rwsem(&card->controls_rwsem);
    rwlock_init(&card->ctl_files_rwlock);
    INIT_LIST_HEAD(&card->controls);
    INIT_LIST_HEAD(&card->ctl_files);
    spin_lock_init(&card->files_lock);
    INIT_LIST_HEAD(&card->files_list);
    init_waitqueue_head(&card->shutdown_sleep);
    atomic_set(&card->refcount, 0);
    err = snd_ctl_create(card);
    if (err < 0) {
        printk(KERN_ERR "unable to register control minors\n");
        kfree(card);
        return err;
    }
    err = snd_info_card_create(card);
    if (err < 0) {
        printk(KERN_ERR "unable to create card info\n");
        snd_device_free_all(card, 0);
        kfree(card);
        return err;
    }
    if (extra_size > 0)
        card->private_data = (char*)card + sizeof(snd_card);
    *card_ret = card;
    return 0;
}

int snd_card_locked(int card)
{
    mutex_lock(&snd_card_mutex);
    int locked = card >= 0 && card < 32 && (snd_cards_lock & (1u << card));
    mutex_unlock(&snd_card_mutex);
    return locked;
}

int snd_card_disconnect(snd_card* card)
{
    if (!card)
        return -EINVAL;
    spin_lock(&card->files_lock);
    if (card->shutdown) {
        spin_unlock(&card->files_lock);
        return 0;
    }
    card->shutdown = 1;
    spin_unlock(&card->files_lock);

    mutex_lock(&snd_card_mutex);
    snd_cards[card->number] = nullptr;
    snd_cards_lock &= ~(1u << card->number);
    mutex_unlock(&snd_card_mutex);

    spin_lock(&card->files_lock);
    for (snd_monitor_file* mfile : list_entries(&card->files_list, &snd_monitor_file::list)) {
        mfile->disconnected_f_op = mfile->f->f_op;
        spin_lock(&shutdown_lock);
        list_add(&mfile->shutdown_list, &shutdown_files);
        spin_unlock(&shutdown_lock);
        try_module_get(snd_shutdown_f_ops.owner);
        mfile->f->f_op = &snd_shutdown_f_ops;
    }
    spin_unlock(&card->files_lock);

    if (snd_mixer_oss_notify_callback)
        snd_mixer_oss_notify_callback(card, SND_MIXER_OSS_NOTIFY_DISCONNECT);
    if (snd_device_disconnect_all(card) < 0)
        printk(KERN_ERR "not all devices for card %i can be disconnected\n", card->number);
    snd_info_card_disconnect(card);
    if (card->card_dev) {
        device_unregister(card->card_dev);
        card->card_dev = nullptr;
    }
    return 0;
}

int snd_card_free_when_closed(snd_card* card)
{
    atomic_inc(&card->refcount);
    int ret = snd_card_disconnect(card);
    if (ret) {
        atomic_dec(&card->refcount);
        return ret;
    }
    card->free_on_last_close = 1;
    if (atomic_dec_and_test(&card->refcount))
        snd_card_do_free(card);
    return 0;
}

int snd_card_free(snd_card* card)
{
    int ret = snd_card_disconnect(card);
    if (ret)
        return ret;
    wait_event(card->shutdown_sleep, !atomic_read(&card->refcount));
    snd_card_do_free(card);
    return 0;
}

void snd_card_unref(snd_card* card)
{
    if (atomic_dec_and_test(&card->refcount)) {
        wake_up(&card->shutdown_sleep);
        if (card->free_on_last_close)
            snd_card_do_free(card);
    }
}

void snd_card_set_id(snd_card* card, const char* nid)
{
    if (card->id[0] != '\0')
        return;
    mutex_lock(&snd_card_mutex);
    snd_card_set_id_no_lock(card, nid, nid);
    mutex_unlock(&snd_card_mutex);
}

int snd_card_register(snd_card* card)
{
    if (!card)
        return -EINVAL;
    if (!card->card_dev) {
        device* d = device_create(sound_class, card->dev, MKDEV(0, 0), card, "card%i", card->number);
        if (!IS_ERR(d))
            card->card_dev = d;
    }
    int err = snd_device_register_all(card);
    if (err < 0)
        return err;
    mutex_lock(&snd_card_mutex);
    if (snd_cards[card->number]) {
        mutex_unlock(&snd_card_mutex);
        return 0;
    }
    if (*card->id) {
        char tmpid[sizeof(card->id)];
        memcpy(tmpid, card->id, sizeof(card->id));
        snd_card_set_id_no_lock(card, tmpid, tmpid);
    } else {
        const char* src = *card->shortname ? card->shortname : card->longname;
        // The name is the last word that starts after a space.
        const char* retval = src;
        for (const char* s = src; *s; s++)
            if (*s == ' ' && ascii_alnum(s[1]))
                retval = s + 1;
        snd_card_set_id_no_lock(card, src, retval);
    }
    snd_cards[card->number] = card;
    mutex_unlock(&snd_card_mutex);
    if (snd_info_card_register(card) >= 0) {
        snd_info_entry* entry = snd_info_create_card_entry(card, "id", card->proc_root);
        if (entry) {
            entry->c.text.read = snd_card_id_read;
            entry->private_data = card;
            if (snd_info_register(entry) < 0) {
                snd_info_free_entry(entry);
                entry = nullptr;
            }
        }
        card->proc_id = entry;
    }
    if (snd_mixer_oss_notify_callback)
        snd_mixer_oss_notify_callback(card, SND_MIXER_OSS_NOTIFY_REGISTER);
    if (card->card_dev) {
        err = device_create_file(card->card_dev, &card_id_attrs);
        if (err < 0)
            return err;
        err = device_create_file(card->card_dev, &card_number_attrs);
        if (err < 0)
            return err;
    }
    return 0;
}

void snd_card_info_read_oss(snd_info_buffer* buffer)
{
    int count = 0;
    for (int idx = 0; idx < SNDRV_CARDS; idx++) {
        mutex_lock(&snd_card_mutex);
        snd_card* card = snd_cards[idx];
        if (card) {
            count++;
            snd_iprintf(buffer, "%s\n", card->longname);
        }
        mutex_unlock(&snd_card_mutex);
    }
    if (!count)
        snd_iprintf(buffer, "--- no soundcards ---\n");
}

int snd_card_info_init(void)
{
    snd_info_entry* entry = snd_info_create_module_entry(THIS_MODULE, "cards", nullptr);
    if (!entry)
        return -ENOMEM;
    entry->c.text.read = snd_card_info_read;
    if (snd_info_register(entry) < 0) {
        snd_info_free_entry(entry);
        return -ENOMEM;
    }
    snd_card_info_entry = entry;
    return 0;
}

int snd_card_info_done(void)
{
    snd_info_free_entry(snd_card_info_entry);
    return 0;
}

int snd_component_add(snd_card* card, const char* component)
{
    int len = strlen(component);
    const char* ptr = strstr(card->components, component);
    if (ptr != nullptr) {
        if (ptr[len] == '\0' || ptr[len] == ' ')
            return 1;
    }
    if (strlen(card->components) + 1 + len + 1 > sizeof(card->components))
        return -ENOMEM;
    if (card->components[0] != '\0')
        strcat(card->components, " ");
    strcat(card->components, component);
    return 0;
}

int snd_card_file_add(snd_card* card, file* f)
{
    snd_monitor_file* mfile = (snd_monitor_file*)kmalloc(sizeof(*mfile), GFP_KERNEL);
    if (!mfile)
        return -ENOMEM;
    mfile->f = f;
    mfile->disconnected_f_op = nullptr;
    INIT_LIST_HEAD(&mfile->shutdown_list);
    spin_lock(&card->files_lock);
    if (card->shutdown) {
        spin_unlock(&card->files_lock);
        kfree(mfile);
        return -ENODEV;
    }
    list_add(&mfile->list, &card->files_list);
    atomic_inc(&card->refcount);
    spin_unlock(&card->files_lock);
    return 0;
}

int snd_card_file_remove(snd_card* card, file* f)
{
    snd_monitor_file* found = nullptr;
    spin_lock(&card->files_lock);
    for (snd_monitor_file* mfile : list_entries(&card->files_list, &snd_monitor_file::list)) {
        if (mfile->f == f) {
            list_del(&mfile->list);
            spin_lock(&shutdown_lock);
            list_del(&mfile->shutdown_list);
            spin_unlock(&shutdown_lock);
            if (mfile->disconnected_f_op)
                module_put(mfile->disconnected_f_op->owner);
            found = mfile;
            break;
        }
    }
    spin_unlock(&card->files_lock);
    if (!found) {
        printk(KERN_ERR "ADSA card file remove problem (%p)\n", f);
        return -ENOENT;
    }
    kfree(found);
    snd_card_unref(card);
    return 0;
}

}  // extern "C"
