// The control node of a card ("controlC%i"): element list, information,
// reads and writes, locks, user-defined elements, TLV data and change
// events.
#include <sound/control.h>
#include <sound/core.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/module.h>
#include <drelm/pid.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/rwsem.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>

namespace {

// Serves the control node, turning open, read, poll and ioctl calls into work on the card's
// controls. Open creates a snd_ctl_file, which holds the event queue and also marks who owns a
// locked element; release undoes both. Most requests copy their argument from user space, find the
// control under card->controls_rwsem, run its callback and copy the result back, and unknown
// requests go to the registered handlers. Events queued by snd_ctl_notify reach user space through
// read. User-defined elements are ordinary controls whose callbacks work on a user_element in
// private_data.
constexpr int MAX_USER_CONTROLS = 32;

// Acquires the card's file entry, the module reference and the snd_ctl_file in that order; a
// failing step releases what came before it in reverse.
int snd_ctl_open(inode* ino, file* f)
{
    int err = nonseekable_open(ino, f);
    if (err < 0)
        return err;
    snd_card* card = (snd_card*)snd_lookup_minor_data(iminor(ino), SNDRV_DEVICE_TYPE_CONTROL);
    if (!card)
        return -ENODEV;
    err = snd_card_file_add(card, f);
    if (err < 0) {
        snd_card_unref(card);
        return -ENODEV;
    }
    if (!try_module_get(card->owner)) {
        snd_card_file_remove(card, f);
        snd_card_unref(card);
        return -EFAULT;
    }
    snd_ctl_file* ctl = (snd_ctl_file*)kzalloc(sizeof(*ctl), GFP_KERNEL);
    if (!ctl) {
        module_put(card->owner);
        snd_card_file_remove(card, f);
        snd_card_unref(card);
        return -ENOMEM;
    }
    INIT_LIST_HEAD(&ctl->events);
    init_waitqueue_head(&ctl->change_sleep);
    spin_lock_init(&ctl->read_lock);
    ctl->card = card;
    // Set to -1 because the zero left by kzalloc would read as a choice of subdevice 0.
    ctl->prefer_pcm_subdevice = -1;
    ctl->prefer_rawmidi_subdevice = -1;
    ctl->owner_pid = get_pid(task_pid(current));
    f->f_private = ctl;
    unsigned long flags;
    // The file joins the list last, once its queue, lock and wait queue are ready, because
    // snd_ctl_notify may use them as soon as it can see the entry.
    write_lock_irqsave(&card->ctl_files_rwlock, flags);
    list_add_tail(&ctl->list, &card->ctl_files);
    write_unlock_irqrestore(&card->ctl_files_rwlock, flags);
    // Drops the reference that came with the minor lookup; from here the file entry added above
    // stands for this open.
    snd_card_unref(card);
    return 0;
}

void snd_ctl_empty_read_queue(snd_ctl_file* ctl)
{
    unsigned long flags;
    spin_lock_irqsave(&ctl->read_lock, flags);
    while (!list_empty(&ctl->events)) {
        snd_kctl_event* cread = list_first_entry(&ctl->events, snd_kctl_event, list);
        list_del(&cread->list);
        kfree(cread);
    }
    spin_unlock_irqrestore(&ctl->read_lock, flags);
}

int snd_ctl_release(inode*, file* f)
{
    snd_ctl_file* ctl = (snd_ctl_file*)f->f_private;
    f->f_private = nullptr;
    snd_card* card = ctl->card;
    unsigned long flags;
    // Unlinking comes first, so that snd_ctl_notify can no longer reach the file while its queue
    // is emptied and freed. The lock is released before controls_rwsem is taken, as that may sleep
    // and interrupts are off here.
    write_lock_irqsave(&card->ctl_files_rwlock, flags);
    list_del(&ctl->list);
    write_unlock_irqrestore(&card->ctl_files_rwlock, flags);
    down_write(&card->controls_rwsem);
    // Element locks end with the file that took them. An owner left behind would point to freed
    // memory and keep other files from writing.
    for (snd_kcontrol* control : list_entries(&card->controls, &snd_kcontrol::list))
        for (unsigned int idx = 0; idx < control->count; idx++)
            if (control->vd[idx].owner == ctl)
                control->vd[idx].owner = nullptr;
    up_write(&card->controls_rwsem);
    snd_ctl_empty_read_queue(ctl);
    put_pid(ctl->owner_pid);
    kfree(ctl);
    module_put(card->owner);
    // Comes last because card is still used up to this point.
    snd_card_file_remove(card, f);
    return 0;
}

int snd_ctl_card_info(snd_card* card, snd_ctl_file*, unsigned int, void* arg)
{
    // Zeroed memory keeps stale kernel bytes in padding and behind the short strings from reaching
    // user space.
    struct snd_ctl_card_info* info = (struct snd_ctl_card_info*)kzalloc(sizeof(*info), GFP_KERNEL);
    if (!info)
        return -ENOMEM;
    kmalloc_ptr<struct snd_ctl_card_info> g(info);
    snd_ctl_handlers_read_lock();
    info->card = card->number;
    strlcpy((char*)info->id, card->id, sizeof(info->id));
    strlcpy((char*)info->driver, card->driver, sizeof(info->driver));
    strlcpy((char*)info->name, card->shortname, sizeof(info->name));
    strlcpy((char*)info->longname, card->longname, sizeof(info->longname));
    strlcpy((char*)info->mixername, card->mixername, sizeof(info->mixername));
    strlcpy((char*)info->components, card->components, sizeof(info->components));
    snd_ctl_handlers_read_unlock();
    if (copy_to_user(arg, info, sizeof(*info)))
        return -EFAULT;
    return 0;
}

// Copies element ids starting at a given offset and reports the total in count. A caller can ask
// with space 0 to learn the total, then ask again with a buffer of that size.
int snd_ctl_elem_list(snd_card* card, struct snd_ctl_elem_list* _list)
{
    struct snd_ctl_elem_list list;
    if (copy_from_user(&list, _list, sizeof(list)))
        return -EFAULT;
    unsigned int offset = list.offset, space = list.space;
    // Bounds the kernel allocation that a caller can request.
    if (space > 16384)
        return -ENOMEM;
    if (space > 0) {
        // The caller's own "used" must not size the copy below.
        list.used = 0;
        snd_ctl_elem_id* dst = (snd_ctl_elem_id*)kmalloc(space * sizeof(snd_ctl_elem_id), GFP_KERNEL);
        if (!dst)
            return -ENOMEM;
        kmalloc_ptr<snd_ctl_elem_id> g(dst);
        down_read(&card->controls_rwsem);
        list.count = card->controls_count;
        list_head* plist = card->controls.next;
        while (plist != &card->controls) {
            if (offset == 0)
                break;
            snd_kcontrol* kctl = container_of(plist, snd_kcontrol, list);
            // Skips whole controls until the offset falls inside one. With controls of 2 and 4
            // elements and offset 5, the first is skipped, 3 remains, and the listing starts at
            // element 3 of the second.
            if (offset < kctl->count)
                break;
            offset -= kctl->count;
            plist = plist->next;
        }
        unsigned int jidx = 0;
        snd_ctl_elem_id* id = dst;
        while (space > 0 && plist != &card->controls) {
            snd_kcontrol* kctl = container_of(plist, snd_kcontrol, list);
            for (jidx = offset; space > 0 && jidx < kctl->count; jidx++) {
                snd_ctl_build_ioff(id, kctl, jidx);
                id++;
                space--;
                list.used++;
            }
            plist = plist->next;
            // The offset applies to the first listed control; later ones are listed from element
            // 0.
            offset = 0;
        }
        up_read(&card->controls_rwsem);
        if (list.used > 0 && copy_to_user(list.pids, dst, list.used * sizeof(snd_ctl_elem_id)))
            return -EFAULT;
    } else {
        down_read(&card->controls_rwsem);
        list.count = card->controls_count;
        up_read(&card->controls_rwsem);
    }
    if (copy_to_user(_list, &list, sizeof(list)))
        return -EFAULT;
    return 0;
}

int snd_ctl_elem_info(snd_ctl_file* ctl, struct snd_ctl_elem_info* info)
{
    snd_card* card = ctl->card;
    rwsem_read_guard g(&card->controls_rwsem);
    snd_kcontrol* kctl = snd_ctl_find_id(card, &info->id);
    if (!kctl)
        return -ENOENT;
    // The callback describes type and range; access flags and ownership are added below from the
    // element's own record.
    int result = kctl->info(kctl, info);
    if (result >= 0) {
        unsigned int index_offset = snd_ctl_get_ioff(kctl, &info->id);
        snd_kcontrol_volatile* vd = &kctl->vd[index_offset];
        snd_ctl_build_ioff(&info->id, kctl, index_offset);
        info->access = vd->access;
        if (vd->owner) {
            // Lock and owner are not stored in vd->access but derived for the asking file: LOCK if
            // anyone holds the element, OWNER as well if that is the caller.
            info->access |= SNDRV_CTL_ELEM_ACCESS_LOCK;
            if (vd->owner == ctl)
                info->access |= SNDRV_CTL_ELEM_ACCESS_OWNER;
            info->owner = pid_vnr(vd->owner->owner_pid);
        } else {
            info->owner = -1;
        }
    }
    return result;
}

int snd_ctl_elem_info_user(snd_ctl_file* ctl, struct snd_ctl_elem_info* _info)
{
    struct snd_ctl_elem_info info;
    if (copy_from_user(&info, _info, sizeof(info)))
        return -EFAULT;
    int result = snd_ctl_elem_info(ctl, &info);
    if (result >= 0 && copy_to_user(_info, &info, sizeof(info)))
        return -EFAULT;
    return result;
}

int snd_ctl_elem_read(snd_card* card, snd_ctl_elem_value* control)
{
    rwsem_read_guard g(&card->controls_rwsem);
    snd_kcontrol* kctl = snd_ctl_find_id(card, &control->id);
    if (!kctl)
        return -ENOENT;
    unsigned int index_offset = snd_ctl_get_ioff(kctl, &control->id);
    snd_kcontrol_volatile* vd = &kctl->vd[index_offset];
    // Both tests are needed: the access bit belongs to the element, while get belongs to the
    // control and may be null.
    if (!(vd->access & SNDRV_CTL_ELEM_ACCESS_READ) || !kctl->get)
        return -EPERM;
    snd_ctl_build_ioff(&control->id, kctl, index_offset);
    return kctl->get(kctl, control);
}

// Follows the put convention: a positive result means that the value changed and causes an event,
// 0 means no change, and a negative result is an error. The positive case is turned into 0 for the
// caller.
int snd_ctl_elem_write(snd_card* card, snd_ctl_file* file, snd_ctl_elem_value* control)
{
    down_read(&card->controls_rwsem);
    snd_kcontrol* kctl = snd_ctl_find_id(card, &control->id);
    if (!kctl) {
        up_read(&card->controls_rwsem);
        return -ENOENT;
    }
    unsigned int index_offset = snd_ctl_get_ioff(kctl, &control->id);
    snd_kcontrol_volatile* vd = &kctl->vd[index_offset];
    int result;
    // A lock held by another file blocks the write, whereas an unlocked element is open to any
    // file. A null file skips the ownership test.
    if (!(vd->access & SNDRV_CTL_ELEM_ACCESS_WRITE) || !kctl->put ||
        (file && vd->owner && vd->owner != file)) {
        result = -EPERM;
    } else {
        snd_ctl_build_ioff(&control->id, kctl, index_offset);
        result = kctl->put(kctl, control);
    }
    // Copied before unlocking so that the event uses the id completed under the lock.
    snd_ctl_elem_id id = control->id;
    up_read(&card->controls_rwsem);
    if (result > 0) {
        snd_ctl_notify(card, SNDRV_CTL_EVENT_MASK_VALUE, &id);
        return 0;
    }
    return result;
}

int snd_ctl_elem_rw_user(snd_ctl_file* file, snd_ctl_elem_value* _control, bool write)
{
    snd_ctl_elem_value* control = (snd_ctl_elem_value*)kmalloc(sizeof(*control), GFP_KERNEL);
    if (!control)
        return -ENOMEM;
    kmalloc_ptr<snd_ctl_elem_value> g(control);
    if (copy_from_user(control, _control, sizeof(*control)))
        return -EFAULT;
    int result = write ? snd_ctl_elem_write(file->card, file, control) : snd_ctl_elem_read(file->card, control);
    // The block also goes back after a successful write, so the caller sees the completed id and
    // whatever put left in it.
    if (result >= 0 && copy_to_user(_control, control, sizeof(*control)))
        return -EFAULT;
    return result;
}

// Locking is not recursive: a second lock gives -EBUSY even to the file that already holds it. The
// lock covers a single element and lasts until unlock or release.
int snd_ctl_elem_lock(snd_ctl_file* file, snd_ctl_elem_id* _id)
{
    snd_ctl_elem_id id;
    if (copy_from_user(&id, _id, sizeof(id)))
        return -EFAULT;
    snd_card* card = file->card;
    rwsem_write_guard g(&card->controls_rwsem);
    snd_kcontrol* kctl = snd_ctl_find_id(card, &id);
    if (!kctl)
        return -ENOENT;
    snd_kcontrol_volatile* vd = &kctl->vd[snd_ctl_get_ioff(kctl, &id)];
    if (vd->owner)
        return -EBUSY;
    vd->owner = file;
    return 0;
}

int snd_ctl_elem_unlock(snd_ctl_file* file, snd_ctl_elem_id* _id)
{
    snd_ctl_elem_id id;
    if (copy_from_user(&id, _id, sizeof(id)))
        return -EFAULT;
    snd_card* card = file->card;
    rwsem_write_guard g(&card->controls_rwsem);
    snd_kcontrol* kctl = snd_ctl_find_id(card, &id);
    if (!kctl)
        return -ENOENT;
    snd_kcontrol_volatile* vd = &kctl->vd[snd_ctl_get_ioff(kctl, &id)];
    // An unlocked element gives -EINVAL, while one locked by another file gives -EPERM.
    if (!vd->owner)
        return -EINVAL;
    if (vd->owner != file)
        return -EPERM;
    vd->owner = nullptr;
    return 0;
}

// ---- User-defined elements ----

struct user_element {
    struct snd_ctl_elem_info info;
    // Points just behind this structure in the same allocation, so it must not be freed on its
    // own.
    void* elem_data;
    unsigned long elem_data_size;
    // Separate allocation, null until the first TLV write.
    void* tlv_data;
    unsigned long tlv_data_size;
    // Item names of an enumerated element, packed one after another with their terminators; null
    // for other types.
    void* priv_data;
};

int snd_ctl_elem_user_info(snd_kcontrol* kcontrol, struct snd_ctl_elem_info* uinfo)
{
    user_element* ue = (user_element*)kcontrol->private_data;
    *uinfo = ue->info;
    return 0;
}

int snd_ctl_elem_user_enum_info(snd_kcontrol* kcontrol, struct snd_ctl_elem_info* uinfo)
{
    user_element* ue = (user_element*)kcontrol->private_data;
    // Read before the assignment below, which overwrites the whole structure, including the item
    // the caller asked for.
    unsigned int item = uinfo->value.enumerated.item;
    *uinfo = ue->info;
    if (item >= ue->info.value.enumerated.items)
        item = ue->info.value.enumerated.items - 1;
    uinfo->value.enumerated.item = item;
    const char* names = (const char*)ue->priv_data;
    // Walks the packed names. For "On" followed by "Off", item 1 skips 3 bytes, two letters and
    // the terminator, and lands on "Off".
    for (; item > 0; --item)
        names += strlen(names) + 1;
    // The length was checked on creation: snd_ctl_elem_init_enum_names accepts names of at most 63
    // characters plus the terminator.
    strcpy(uinfo->value.enumerated.name, names);
    return 0;
}

int snd_ctl_elem_user_get(snd_kcontrol* kcontrol, snd_ctl_elem_value* ucontrol)
{
    user_element* ue = (user_element*)kcontrol->private_data;
    memcpy(&ucontrol->value, ue->elem_data, ue->elem_data_size);
    return 0;
}

// Returns 1 if the stored bytes differ and were replaced, otherwise 0, so writing the same value
// again raises no event.
int snd_ctl_elem_user_put(snd_kcontrol* kcontrol, snd_ctl_elem_value* ucontrol)
{
    user_element* ue = (user_element*)kcontrol->private_data;
    int change = memcmp(&ucontrol->value, ue->elem_data, ue->elem_data_size) != 0;
    if (change)
        memcpy(ue->elem_data, &ucontrol->value, ue->elem_data_size);
    return change;
}

int snd_ctl_elem_user_tlv(snd_kcontrol* kcontrol, int op_flag, unsigned int size, unsigned int* tlv)
{
    user_element* ue = (user_element*)kcontrol->private_data;
    // A positive op_flag stores new data and other values read it back. A store returns 1 on a
    // change, which makes snd_ctl_tlv_ioctl send a TLV event.
    if (op_flag > 0) {
        if (size > 1024 * 128)
            return -EINVAL;
        void* new_data = kmalloc(size, GFP_KERNEL);
        if (!new_data)
            return -ENOMEM;
        if (copy_from_user(new_data, tlv, size)) {
            kfree(new_data);
            return -EFAULT;
        }
        int change = ue->tlv_data_size != size;
        // The contents are compared only when the sizes match. A new element has size 0 and a null
        // tlv_data, and the ioctl passes at least two unsigned ints, so the null pointer is not
        // read.
        if (!change)
            change = memcmp(ue->tlv_data, new_data, size) != 0;
        // The old buffer goes only after the new one is fully copied, so a failed copy leaves the
        // stored data as it was.
        kfree(ue->tlv_data);
        ue->tlv_data = new_data;
        ue->tlv_data_size = size;
        return change;
    }
    if (!ue->tlv_data_size || !ue->tlv_data)
        return -ENXIO;
    // The caller's buffer must hold the whole stored block; nothing is truncated.
    if (size < ue->tlv_data_size)
        return -ENOSPC;
    if (copy_to_user(tlv, ue->tlv_data, ue->tlv_data_size))
        return -EFAULT;
    return 0;
}

// Copies the caller's packed name list into the kernel and checks it, so that
// snd_ctl_elem_user_enum_info can walk it without bounds checks. On failure nothing is kept and
// the caller still owns ue.
int snd_ctl_elem_init_enum_names(user_element* ue)
{
    unsigned int buf_len = ue->info.value.enumerated.names_length;
    if (buf_len > 64 * 1024)
        return -EINVAL;
    char* names = (char*)kmalloc(buf_len ? buf_len : 1, GFP_KERNEL);
    if (!names)
        return -ENOMEM;
    if (copy_from_user(names, (const void*)(unsigned long)ue->info.value.enumerated.names_ptr, buf_len)) {
        kfree(names);
        return -EFAULT;
    }
    // Every item needs a name of 1-63 characters ending inside the list.
    const char* p = names;
    for (unsigned int i = 0; i < ue->info.value.enumerated.items; ++i) {
        unsigned int left = buf_len - (p - names);
        size_t name_len = strnlen(p, left);
        // A length equal to left means that no terminator was found. For "On" and "Off" in 7
        // bytes, left is 7 and then 4, and both names pass; a third item would find left 0 and
        // fail.
        if (name_len == 0 || name_len >= 64 || name_len == left) {
            kfree(names);
            return -EINVAL;
        }
        p += name_len + 1;
    }
    ue->priv_data = names;
    // The names now live in priv_data, and ue->info is later copied out to callers, so the
    // creator's user-space address is dropped.
    ue->info.value.enumerated.names_ptr = 0;
    return 0;
}

// Runs as private_free when the control is freed. elem_data needs no kfree of its own because it
// lies inside the ue block.
void snd_ctl_elem_user_free(snd_kcontrol* kcontrol)
{
    user_element* ue = (user_element*)kcontrol->private_data;
    kfree(ue->tlv_data);
    kfree(ue->priv_data);
    kfree(ue);
}

// Checks the request, prepares a user_element for the value and wraps it in a control that
// snd_ctl_add puts on the card. In the request, count is the number of values per element, while
// owner carries the number of elements.
int snd_ctl_elem_add(snd_ctl_file* file, struct snd_ctl_elem_info* info, bool replace)
{
    snd_card* card = file->card;
    if (!replace && card->user_ctl_count >= MAX_USER_CONTROLS)
        return -ENOMEM;
    if (info->count < 1)
        return -EINVAL;
    unsigned int access = info->access == 0 ? SNDRV_CTL_ELEM_ACCESS_READWRITE
                                            : (info->access & (SNDRV_CTL_ELEM_ACCESS_READWRITE |
                                                               SNDRV_CTL_ELEM_ACCESS_INACTIVE |
                                                               SNDRV_CTL_ELEM_ACCESS_TLV_READWRITE));
    // Clearing the numid makes the lookup below go by name, index and the other fields, since a
    // nonzero numid would override them.
    info->id.numid = 0;
    snd_kcontrol kctl;
    memset(&kctl, 0, sizeof(kctl));
    {
        // The guard has its own scope because snd_ctl_add takes the same lock for writing later
        // and would deadlock if it were still held.
        rwsem_write_guard g(&card->controls_rwsem);
        snd_kcontrol* old = snd_ctl_find_id(card, &info->id);
        if (old) {
            if (!replace)
                return -EBUSY;
            snd_ctl_remove(card, old);
        } else if (replace) {
            return -ENOENT;
        }
    }
    memcpy(&kctl.id, &info->id, sizeof(info->id));
    // An owner of 0 means one element. A number above SND_CTL_MAX_COUNT makes snd_ctl_new return
    // null, which is reported as -ENOMEM.
    kctl.count = info->owner ? info->owner : 1;
    access |= SNDRV_CTL_ELEM_ACCESS_USER;
    kctl.info = info->type == SNDRV_CTL_ELEM_TYPE_ENUMERATED ? snd_ctl_elem_user_enum_info : snd_ctl_elem_user_info;
    // get and put stay null without the matching access bit; snd_ctl_elem_read and
    // snd_ctl_elem_write answer -EPERM in that case.
    if (access & SNDRV_CTL_ELEM_ACCESS_READ)
        kctl.get = snd_ctl_elem_user_get;
    if (access & SNDRV_CTL_ELEM_ACCESS_WRITE)
        kctl.put = snd_ctl_elem_user_put;
    if (access & SNDRV_CTL_ELEM_ACCESS_TLV_READWRITE) {
        kctl.tlv.c = snd_ctl_elem_user_tlv;
        access |= SNDRV_CTL_ELEM_ACCESS_TLV_CALLBACK;
    }
    long private_size;
    // Picks the size of one value and limits how many an element may hold. The limits matter
    // because the get callback copies the whole data block into the value structure: 64 long long
    // values, for instance, take 512 bytes.
    switch (info->type) {
    case SNDRV_CTL_ELEM_TYPE_BOOLEAN:
    case SNDRV_CTL_ELEM_TYPE_INTEGER:
        private_size = sizeof(long);
        if (info->count > 128)
            return -EINVAL;
        break;
    case SNDRV_CTL_ELEM_TYPE_INTEGER64:
        private_size = sizeof(long long);
        if (info->count > 64)
            return -EINVAL;
        break;
    case SNDRV_CTL_ELEM_TYPE_ENUMERATED:
        private_size = sizeof(unsigned int);
        // At least one item is required, since the info callback uses items - 1 as the last valid
        // item.
        if (info->count > 128 || info->value.enumerated.items == 0)
            return -EINVAL;
        break;
    case SNDRV_CTL_ELEM_TYPE_BYTES:
        private_size = sizeof(unsigned char);
        if (info->count > 512)
            return -EINVAL;
        break;
    case SNDRV_CTL_ELEM_TYPE_IEC958:
        private_size = sizeof(snd_aes_iec958);
        if (info->count != 1)
            return -EINVAL;
        break;
    default: return -EINVAL;
    }
    private_size *= info->count;
    // One zeroed block holds the structure and the values behind it, so a new element reads as 0
    // until it is first written.
    user_element* ue = (user_element*)kzalloc(sizeof(user_element) + private_size, GFP_KERNEL);
    if (!ue)
        return -ENOMEM;
    ue->info = *info;
    // Access is kept per element in vd, and snd_ctl_elem_info fills it in from there.
    ue->info.access = 0;
    ue->elem_data = (char*)ue + sizeof(*ue);
    ue->elem_data_size = private_size;
    if (ue->info.type == SNDRV_CTL_ELEM_TYPE_ENUMERATED) {
        int err = snd_ctl_elem_init_enum_names(ue);
        if (err < 0) {
            kfree(ue);
            return err;
        }
    }
    snd_kcontrol* kctl_new = snd_ctl_new(&kctl, access);
    if (!kctl_new) {
        // private_free is not set up yet, so the names and ue must be freed by hand. kfree accepts
        // the null priv_data of types without names.
        kfree(ue->priv_data);
        kfree(ue);
        return -ENOMEM;
    }
    kctl_new->private_data = ue;
    kctl_new->private_free = snd_ctl_elem_user_free;
    // New elements start out locked by the file that created them. Other files cannot write to
    // them until it unlocks them or is closed.
    for (unsigned int idx = 0; idx < kctl_new->count; idx++)
        kctl_new->vd[idx].owner = file;
    int err = snd_ctl_add(card, kctl_new);
    // Nothing is freed here: snd_ctl_add has already released the control on failure, and
    // private_free released ue and its buffers with it.
    if (err < 0)
        return err;
    down_write(&card->controls_rwsem);
    card->user_ctl_count++;
    up_write(&card->controls_rwsem);
    return 0;
}

int snd_ctl_elem_add_user(snd_ctl_file* file, struct snd_ctl_elem_info* _info, bool replace)
{
    struct snd_ctl_elem_info info;
    if (copy_from_user(&info, _info, sizeof(info)))
        return -EFAULT;
    return snd_ctl_elem_add(file, &info, replace);
}

int snd_ctl_elem_remove(snd_ctl_file* file, snd_ctl_elem_id* _id)
{
    snd_ctl_elem_id id;
    if (copy_from_user(&id, _id, sizeof(id)))
        return -EFAULT;
    snd_card* card = file->card;
    rwsem_write_guard g(&card->controls_rwsem);
    snd_kcontrol* kctl = snd_ctl_find_id(card, &id);
    if (!kctl)
        return -ENOENT;
    // Testing the first element is enough, because snd_ctl_new gives all elements the same access
    // and the user flag is set at creation. Controls made by drivers cannot be removed this way.
    if (!(kctl->vd[0].access & SNDRV_CTL_ELEM_ACCESS_USER))
        return -EINVAL;
    // All elements are checked before anything is removed, so a lock by another file on any one of
    // them keeps the whole control in place.
    for (unsigned int idx = 0; idx < kctl->count; idx++)
        if (kctl->vd[idx].owner && kctl->vd[idx].owner != file)
            return -EBUSY;
    int ret = snd_ctl_remove(card, kctl);
    if (ret < 0)
        return ret;
    card->user_ctl_count--;
    return 0;
}

// A negative value asks for the current state, which is written back through ptr; zero
// unsubscribes and any other value subscribes. Unsubscribing also throws away unread events.
int snd_ctl_subscribe_events(snd_ctl_file* file, int* ptr)
{
    int subscribe;
    if (get_user(subscribe, ptr))
        return -EFAULT;
    if (subscribe < 0) {
        subscribe = file->subscribed;
        if (put_user(subscribe, ptr))
            return -EFAULT;
        return 0;
    }
    if (subscribe) {
        file->subscribed = 1;
        return 0;
    }
    if (file->subscribed) {
        snd_ctl_empty_read_queue(file);
        file->subscribed = 0;
    }
    return 0;
}

int snd_ctl_tlv_ioctl(snd_ctl_file* file, snd_ctl_tlv* _tlv, int op_flag)
{
    snd_card* card = file->card;
    snd_ctl_tlv tlv;
    if (copy_from_user(&tlv, _tlv, sizeof(tlv)))
        return -EFAULT;
    // A TLV block starts with two unsigned ints, type and length, so a smaller buffer cannot hold
    // even the header.
    if (tlv.length < sizeof(unsigned int) * 2)
        return -EINVAL;
    snd_ctl_elem_id id;
    bool notify = false;
    int err = 0;
    {
        rwsem_read_guard g(&card->controls_rwsem);
        snd_kcontrol* kctl = snd_ctl_find_numid(card, tlv.numid);
        if (!kctl)
            return -ENOENT;
        // snd_ctl_elem_add sets tlv.c alone, so this test covers callbacks too by relying on p and
        // c sharing their storage.
        if (!kctl->tlv.p)
            return -ENXIO;
        // The numid lies within the control's range, so the difference is the element's position:
        // numid 13 in a control starting at 11 selects vd[2].
        snd_kcontrol_volatile* vd = &kctl->vd[tlv.numid - kctl->id.numid];
        if ((op_flag == SNDRV_CTL_TLV_OP_READ && !(vd->access & SNDRV_CTL_ELEM_ACCESS_TLV_READ)) ||
            (op_flag == SNDRV_CTL_TLV_OP_WRITE && !(vd->access & SNDRV_CTL_ELEM_ACCESS_TLV_WRITE)) ||
            (op_flag == SNDRV_CTL_TLV_OP_CMD && !(vd->access & SNDRV_CTL_ELEM_ACCESS_TLV_COMMAND)))
            return -ENXIO;
        if (vd->access & SNDRV_CTL_ELEM_ACCESS_TLV_CALLBACK) {
            if (vd->owner && vd->owner != file)
                return -EPERM;
            err = kctl->tlv.c(kctl, op_flag, tlv.length, _tlv->tlv);
            if (err > 0) {
                id = kctl->id;
                notify = true;
                err = 0;
            }
        } else {
            // Without a callback the data is a fixed table from the driver, which can be read but
            // not written or commanded.
            if (op_flag != SNDRV_CTL_TLV_OP_READ)
                return -ENXIO;
            // The second word gives the payload length in bytes and the header adds two more
            // words. With p[1] equal to 8, that makes 16 bytes to copy.
            unsigned int len = kctl->tlv.p[1] + 2 * sizeof(unsigned int);
            if (tlv.length < len)
                return -ENOMEM;
            if (copy_to_user(_tlv->tlv, kctl->tlv.p, len))
                return -EFAULT;
        }
    }
    // Sent after the read lock is released, from the copied id, because the control itself may be
    // gone by then.
    if (notify)
        snd_ctl_notify(card, SNDRV_CTL_EVENT_MASK_TLV, &id);
    return err;
}

long snd_ctl_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    snd_ctl_file* ctl = (snd_ctl_file*)f->f_private;
    snd_card* card = ctl->card;
    if (!card)
        return -ENXIO;
    void* argp = (void*)arg;
    int* ip = (int*)argp;
    switch (cmd) {
    case SNDRV_CTL_IOCTL_PVERSION: return put_user((int)SNDRV_CTL_VERSION, ip) ? -EFAULT : 0;
    case SNDRV_CTL_IOCTL_CARD_INFO: return snd_ctl_card_info(card, ctl, cmd, argp);
    case SNDRV_CTL_IOCTL_ELEM_LIST: return snd_ctl_elem_list(card, (struct snd_ctl_elem_list*)argp);
    case SNDRV_CTL_IOCTL_ELEM_INFO: return snd_ctl_elem_info_user(ctl, (struct snd_ctl_elem_info*)argp);
    case SNDRV_CTL_IOCTL_ELEM_READ: return snd_ctl_elem_rw_user(ctl, (snd_ctl_elem_value*)argp, false);
    case SNDRV_CTL_IOCTL_ELEM_WRITE: return snd_ctl_elem_rw_user(ctl, (snd_ctl_elem_value*)argp, true);
    case SNDRV_CTL_IOCTL_ELEM_LOCK: return snd_ctl_elem_lock(ctl, (snd_ctl_elem_id*)argp);
    case SNDRV_CTL_IOCTL_ELEM_UNLOCK: return snd_ctl_elem_unlock(ctl, (snd_ctl_elem_id*)argp);
    case SNDRV_CTL_IOCTL_ELEM_ADD: return snd_ctl_elem_add_user(ctl, (struct snd_ctl_elem_info*)argp, false);
    case SNDRV_CTL_IOCTL_ELEM_REPLACE: return snd_ctl_elem_add_user(ctl, (struct snd_ctl_elem_info*)argp, true);
    case SNDRV_CTL_IOCTL_ELEM_REMOVE: return snd_ctl_elem_remove(ctl, (snd_ctl_elem_id*)argp);
    case SNDRV_CTL_IOCTL_SUBSCRIBE_EVENTS: return snd_ctl_subscribe_events(ctl, ip);
    case SNDRV_CTL_IOCTL_TLV_READ: return snd_ctl_tlv_ioctl(ctl, (snd_ctl_tlv*)argp, SNDRV_CTL_TLV_OP_READ);
    case SNDRV_CTL_IOCTL_TLV_WRITE: return snd_ctl_tlv_ioctl(ctl, (snd_ctl_tlv*)argp, SNDRV_CTL_TLV_OP_WRITE);
    case SNDRV_CTL_IOCTL_TLV_COMMAND: return snd_ctl_tlv_ioctl(ctl, (snd_ctl_tlv*)argp, SNDRV_CTL_TLV_OP_CMD);
    case SNDRV_CTL_IOCTL_POWER: return -ENOPROTOOPT;
    case SNDRV_CTL_IOCTL_POWER_STATE: return put_user(0, ip) ? -EFAULT : 0;
    }
    // Requests without a case above go to the registered handlers, and -ENOTTY comes back if none
    // of them knows the number.
    return snd_ctl_ioctl_handlers(card, ctl, cmd, arg);
}

// Returns whole events only: a buffer with room for two and a half yields at most two. It sleeps
// only while nothing has been read yet; once it has an event, an empty queue ends the call.
ssize_t snd_ctl_read(file* f, char* buffer, size_t count, loff_t*)
{
    snd_ctl_file* ctl = (snd_ctl_file*)f->f_private;
    if (!ctl || !ctl->card)
        return -ENXIO;
    if (!ctl->subscribed)
        return -EBADFD;
    if (count < sizeof(snd_ctl_event))
        return -EINVAL;
    ssize_t result = 0;
    int err = 0;
    spin_lock_irq(&ctl->read_lock);
    while (count >= sizeof(snd_ctl_event)) {
        while (list_empty(&ctl->events)) {
            if (result > 0 || (f->f_flags & O_NONBLOCK)) {
                err = result > 0 ? 0 : -EAGAIN;
                goto out;
            }
            wait_queue wait;
            init_waitqueue_entry(&wait, current);
            // Joining the queue and setting the state happen before the lock is dropped. An event
            // arriving right after the unlock then makes the task runnable again, and schedule
            // does not sleep through it.
            add_wait_queue(&ctl->change_sleep, &wait);
            set_current_state(TASK_INTERRUPTIBLE);
            spin_unlock_irq(&ctl->read_lock);
            schedule();
            remove_wait_queue(&ctl->change_sleep, &wait);
            // The lock is not held here, so these returns bypass the unlock at out. No data is
            // lost either, since sleeping implies that result is still 0. A disconnect wakes the
            // reader, which then sees the shutdown flag.
            if (ctl->card->shutdown)
                return -ENODEV;
            if (signal_pending(current))
                return -ERESTARTSYS;
            spin_lock_irq(&ctl->read_lock);
        }
        snd_kctl_event* kev = list_first_entry(&ctl->events, snd_kctl_event, list);
        snd_ctl_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.type = 0;
        ev.data.elem.mask = kev->mask;
        ev.data.elem.id = kev->id;
        list_del(&kev->list);
        // The event is already unlinked and copied to the stack, so the lock can be dropped for
        // copy_to_user, which may fault and sleep.
        spin_unlock_irq(&ctl->read_lock);
        kfree(kev);
        if (copy_to_user(buffer, &ev, sizeof(ev))) {
            err = -EFAULT;
            // The code at out releases the lock, so it must be taken again before jumping there.
            spin_lock_irq(&ctl->read_lock);
            goto out;
        }
        spin_lock_irq(&ctl->read_lock);
        buffer += sizeof(ev);
        count -= sizeof(ev);
        result += sizeof(ev);
    }
out:
    spin_unlock_irq(&ctl->read_lock);
    // Events already delivered take precedence over a later error, so the caller gets their byte
    // count.
    return result > 0 ? result : err;
}

unsigned int snd_ctl_poll(file* f, poll_table* wait)
{
    snd_ctl_file* ctl = (snd_ctl_file*)f->f_private;
    // An unsubscribed file receives no events, so it reports nothing ready and is not put on the
    // wait queue.
    if (!ctl->subscribed)
        return 0;
    poll_wait(f, &ctl->change_sleep, wait);
    unsigned int mask = 0;
    if (!list_empty(&ctl->events))
        mask |= POLLIN | POLLRDNORM;
    return mask;
}

int snd_ctl_fasync(int fd, file* f, int on)
{
    snd_ctl_file* ctl = (snd_ctl_file*)f->f_private;
    return fasync_helper(fd, f, on, &ctl->fasync);
}

// File operations of the control node. The owner field ties an open file to this module, apart
// from the reference that open takes on card->owner.
const file_operations snd_ctl_f_ops = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .read = snd_ctl_read,
    .poll = snd_ctl_poll,
    .unlocked_ioctl = snd_ctl_ioctl,
    .open = snd_ctl_open,
    .release = snd_ctl_release,
    .fasync = snd_ctl_fasync,
};

}  // namespace

extern "C" {

// Registers the node with the card as its private data, which snd_ctl_open gets back from the
// minor lookup. Card 0 becomes "controlC0".
int snd_ctl_dev_register_node(snd_card* card)
{
    char name[16];
    snprintf(name, sizeof(name), "controlC%i", card->number);
    return snd_register_device(SNDRV_DEVICE_TYPE_CONTROL, card, -1, &snd_ctl_f_ops, card, name);
}

// Wakes sleeping readers and signals asynchronous listeners before the node is unregistered.
// Readers that find card->shutdown set return -ENODEV; otherwise they go back to waiting.
int snd_ctl_dev_disconnect_node(snd_card* card)
{
    unsigned long flags;
    read_lock_irqsave(&card->ctl_files_rwlock, flags);
    for (snd_ctl_file* ctl : list_entries(&card->ctl_files, &snd_ctl_file::list)) {
        wake_up(&ctl->change_sleep);
        kill_fasync(&ctl->fasync, SIGIO, POLL_ERR);
    }
    read_unlock_irqrestore(&card->ctl_files_rwlock, flags);
    return snd_unregister_device(SNDRV_DEVICE_TYPE_CONTROL, card, -1);
}

}  // extern "C"
