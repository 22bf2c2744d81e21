// Control elements of a card: creation from templates, numeric ids, lookup,
// removal, replacement, renaming, activation, change notification and the
// registry of further control-node request handlers.
#include <sound/control.h>
#include <sound/core.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/printk.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// Keeps a card's control elements in a linked list and gives them numids, which may also serve as
// lookup keys. A driver builds a control from a template and adds it; adding looks for a duplicate
// id, claims a run of numids, links the control and queues add events for subscribed files. The
// list and its counters are guarded by card->controls_rwsem. snd_ctl_find_id, snd_ctl_find_numid
// and snd_ctl_remove do not take that lock, so callers must hold it. A separate global list holds
// extra request handlers, tried in order of registration under a semaphore of its own.
struct snd_kctl_ioctl {
    list_head list;
    snd_kctl_ioctl_func_t fioctl;
};

LIST_HEAD(snd_control_ioctls);
DECLARE_RWSEM(snd_ioctl_rwsem);

// One control covers count consecutive indexes, so the index is tested as a range while the other
// fields must be equal. With index 4 and count 3, the requested indexes 4, 5 and 6 match and 7
// does not.
bool elem_id_matches(snd_kcontrol* kctl, const snd_ctl_elem_id* id)
{
    return kctl->id.iface == id->iface && kctl->id.device == id->device &&
           kctl->id.subdevice == id->subdevice &&
           !strncmp((const char*)kctl->id.name, (const char*)id->name, sizeof(kctl->id.name)) &&
           kctl->id.index <= id->index && kctl->id.index + kctl->count > id->index;
}

// Moves card->last_numid forward until the count numids after it are unused, and leaves the claim
// itself to add_locked.
int snd_ctl_find_hole(snd_card* card, unsigned int count)
{
    unsigned int iter = 100000;
    for (;;) {
        bool overlap = false;
        for (snd_kcontrol* kctl : list_entries(&card->controls, &snd_kcontrol::list)) {
            // Two ranges overlap when each starts before the other ends. With last_numid 4 and
            // count 2 the wanted ids are 5 and 6; a control holding 6 to 8 collides (6 < 7 and 9 >
            // 5), so last_numid becomes 8 and the next try is 9 and 10.
            if (kctl->id.numid < card->last_numid + 1 + count &&
                kctl->id.numid + kctl->count > card->last_numid + 1) {
                card->last_numid = kctl->id.numid + kctl->count - 1;
                overlap = true;
                // The new candidate range may collide with controls already passed in this walk,
                // so the scan restarts from the head of the list.
                break;
            }
        }
        if (!overlap)
            return 0;
        if (--iter == 0) {
            printk(KERN_ERR "unable to allocate new control numid\n");
            return -ENOMEM;
        }
    }
}

// Appends a control whose id is known to be free; the caller holds the
// controls lock for writing.  Returns the id of its first element.
int add_locked(snd_card* card, snd_kcontrol* kcontrol, snd_ctl_elem_id* id)
{
    if (snd_ctl_find_hole(card, kcontrol->count) < 0)
        return -ENOMEM;
    list_add_tail(&kcontrol->list, &card->controls);
    card->controls_count += kcontrol->count;
    // The hole search leaves last_numid just below the free range. With last_numid 10 and count 3
    // the control gets 11, its elements use 11 to 13, and last_numid ends at 13.
    kcontrol->id.numid = card->last_numid + 1;
    card->last_numid += kcontrol->count;
    *id = kcontrol->id;
    return 0;
}

// Takes the id by value because the loop advances it, one event per element. It needs no pointer
// to the control, which another thread may have removed once the controls lock is released.
void notify_added(snd_card* card, snd_ctl_elem_id id, unsigned int count)
{
    for (unsigned int idx = 0; idx < count; idx++, id.index++, id.numid++)
        snd_ctl_notify(card, SNDRV_CTL_EVENT_MASK_ADD, &id);
}

void snd_ctl_remove_all(snd_card* card)
{
    down_write(&card->controls_rwsem);
    // Removal unlinks and frees the entry, so the head is read afresh each time instead of
    // stepping from a freed node.
    while (!list_empty(&card->controls))
        snd_ctl_remove(card, list_first_entry(&card->controls, snd_kcontrol, list));
    up_write(&card->controls_rwsem);
}

int snd_ctl_dev_free(snd_device* device)
{
    snd_ctl_remove_all((snd_card*)device->device_data);
    return 0;
}

int snd_ctl_dev_register(snd_device* device) { return snd_ctl_dev_register_node((snd_card*)device->device_data); }

int snd_ctl_dev_disconnect(snd_device* device)
{
    return snd_ctl_dev_disconnect_node((snd_card*)device->device_data);
}

// Callbacks for the card's control device. device_data is the card itself, as passed by
// snd_ctl_create, and freeing the device removes the controls still on the list.
snd_device_ops snd_ctl_component_ops = {
    .dev_free = snd_ctl_dev_free,
    .dev_register = snd_ctl_dev_register,
    .dev_disconnect = snd_ctl_dev_disconnect,
};

}  // namespace

extern "C" {

// Allocates the control with its count access records in one block behind it, so a single kfree
// releases both. The structure assignment copies the fixed part, and the loop then gives each
// record the same access. Returns null for a null or oversized control or when memory runs out.
snd_kcontrol* snd_ctl_new(snd_kcontrol* control, unsigned int access)
{
    if (!control || control->count > SND_CTL_MAX_COUNT)
        return nullptr;
    snd_kcontrol* kctl = (snd_kcontrol*)kzalloc(sizeof(*kctl) + sizeof(snd_kcontrol_volatile) * control->count,
                                                GFP_KERNEL);
    if (!kctl) {
        printk(KERN_ERR "Cannot allocate control instance\n");
        return nullptr;
    }
    *kctl = *control;
    for (unsigned int idx = 0; idx < kctl->count; idx++)
        kctl->vd[idx].access = access;
    return kctl;
}

// Fills a temporary control from the driver's template and lets snd_ctl_new make the heap copy.
// The numid stays 0 until the control is added, so the duplicate check in snd_ctl_add compares
// names and indexes.
snd_kcontrol* snd_ctl_new1(const snd_kcontrol_new* ncontrol, void* private_data)
{
    if (!ncontrol || !ncontrol->info)
        return nullptr;
    snd_kcontrol kctl;
    memset(&kctl, 0, sizeof(kctl));
    kctl.id.iface = ncontrol->iface;
    kctl.id.device = ncontrol->device;
    kctl.id.subdevice = ncontrol->subdevice;
    if (ncontrol->name) {
        strlcpy((char*)kctl.id.name, ncontrol->name, sizeof(kctl.id.name));
        // A copy that differs from the source means that the name did not fit; the control is
        // still created with the shortened name.
        if (strcmp(ncontrol->name, (char*)kctl.id.name))
            printk(KERN_WARNING "Control name '%s' truncated to '%s'\n", ncontrol->name, kctl.id.name);
    }
    kctl.id.index = ncontrol->index;
    kctl.count = ncontrol->count ? ncontrol->count : 1;
    // An access of 0 stands for plain read and write. Otherwise the mask drops bits a template may
    // not set, such as the lock, owner and user flags.
    unsigned int access = ncontrol->access == 0 ? SNDRV_CTL_ELEM_ACCESS_READWRITE
                                                : (ncontrol->access & (SNDRV_CTL_ELEM_ACCESS_READWRITE |
                                                                       SNDRV_CTL_ELEM_ACCESS_VOLATILE |
                                                                       SNDRV_CTL_ELEM_ACCESS_INACTIVE |
                                                                       SNDRV_CTL_ELEM_ACCESS_TLV_READWRITE |
                                                                       SNDRV_CTL_ELEM_ACCESS_TLV_COMMAND |
                                                                       SNDRV_CTL_ELEM_ACCESS_TLV_CALLBACK));
    kctl.info = ncontrol->info;
    kctl.get = ncontrol->get;
    kctl.put = ncontrol->put;
    kctl.tlv.p = ncontrol->tlv.p;
    kctl.private_value = ncontrol->private_value;
    kctl.private_data = private_data;
    return snd_ctl_new(&kctl, access);
}

void snd_ctl_free_one(snd_kcontrol* kcontrol)
{
    if (!kcontrol)
        return;
    // private_free runs first because it still needs the control, for example to reach
    // private_data.
    if (kcontrol->private_free)
        kcontrol->private_free(kcontrol);
    kfree(kcontrol);
}

// Takes over ownership of kcontrol: on failure a non-null control is freed here, so the caller
// must not touch or free it afterwards. Returns -EBUSY if the id is already present.
int snd_ctl_add(snd_card* card, snd_kcontrol* kcontrol)
{
    if (!kcontrol)
        return -EINVAL;
    if (!card || !kcontrol->info) {
        snd_ctl_free_one(kcontrol);
        return -EINVAL;
    }
    snd_ctl_elem_id id = kcontrol->id;
    // The write lock spans both the lookup and the insertion, so two threads cannot add the same
    // id between these steps.
    down_write(&card->controls_rwsem);
    if (snd_ctl_find_id(card, &id)) {
        up_write(&card->controls_rwsem);
        snd_ctl_free_one(kcontrol);
        return -EBUSY;
    }
    // Saved now because the control may be removed and freed by another thread as soon as the lock
    // is dropped.
    unsigned int count = kcontrol->count;
    if (add_locked(card, kcontrol, &id) < 0) {
        up_write(&card->controls_rwsem);
        snd_ctl_free_one(kcontrol);
        return -ENOMEM;
    }
    up_write(&card->controls_rwsem);
    notify_added(card, id, count);
    return 0;
}

// Swaps the control with the same id for the new one under a single hold of the write lock.
// Without an old control it adds the new one if add_on_replace is set, and otherwise fails with
// -EINVAL. Ownership of kcontrol passes in as with snd_ctl_add, and the replacement gets new
// numids.
int snd_ctl_replace(snd_card* card, snd_kcontrol* kcontrol, bool add_on_replace)
{
    if (!kcontrol)
        return -EINVAL;
    if (!card || !kcontrol->info) {
        snd_ctl_free_one(kcontrol);
        return -EINVAL;
    }
    snd_ctl_elem_id id = kcontrol->id;
    down_write(&card->controls_rwsem);
    snd_kcontrol* old = snd_ctl_find_id(card, &id);
    if (!old) {
        if (!add_on_replace) {
            up_write(&card->controls_rwsem);
            snd_ctl_free_one(kcontrol);
            return -EINVAL;
        }
    } else {
        snd_ctl_remove(card, old);
    }
    unsigned int count = kcontrol->count;
    if (add_locked(card, kcontrol, &id) < 0) {
        up_write(&card->controls_rwsem);
        snd_ctl_free_one(kcontrol);
        return -ENOMEM;
    }
    up_write(&card->controls_rwsem);
    notify_added(card, id, count);
    return 0;
}

// The caller must hold controls_rwsem for writing and kcontrol must be on this card's list. The
// control is freed before the return, so pointers to it are dead afterwards.
int snd_ctl_remove(snd_card* card, snd_kcontrol* kcontrol)
{
    if (!card || !kcontrol)
        return -EINVAL;
    list_del(&kcontrol->list);
    card->controls_count -= kcontrol->count;
    snd_ctl_elem_id id = kcontrol->id;
    for (unsigned int idx = 0; idx < kcontrol->count; idx++, id.index++, id.numid++)
        snd_ctl_notify(card, SNDRV_CTL_EVENT_MASK_REMOVE, &id);
    snd_ctl_free_one(kcontrol);
    return 0;
}

int snd_ctl_remove_id(snd_card* card, snd_ctl_elem_id* id)
{
    down_write(&card->controls_rwsem);
    snd_kcontrol* kctl = snd_ctl_find_id(card, id);
    if (!kctl) {
        up_write(&card->controls_rwsem);
        return -ENOENT;
    }
    int ret = snd_ctl_remove(card, kctl);
    up_write(&card->controls_rwsem);
    return ret;
}

// Returns 1 if the inactive flag changed, 0 if the element was already in the wanted state, or
// -ENOENT. The flag belongs to one element, so the others of the same control keep theirs.
int snd_ctl_activate_id(snd_card* card, snd_ctl_elem_id* id, int active)
{
    down_write(&card->controls_rwsem);
    snd_kcontrol* kctl = snd_ctl_find_id(card, id);
    if (!kctl) {
        up_write(&card->controls_rwsem);
        return -ENOENT;
    }
    unsigned int index_offset = snd_ctl_get_ioff(kctl, id);
    snd_kcontrol_volatile* vd = &kctl->vd[index_offset];
    int ret = 0;
    if (active) {
        if (vd->access & SNDRV_CTL_ELEM_ACCESS_INACTIVE) {
            vd->access &= ~SNDRV_CTL_ELEM_ACCESS_INACTIVE;
            ret = 1;
        }
    } else if (!(vd->access & SNDRV_CTL_ELEM_ACCESS_INACTIVE)) {
        vd->access |= SNDRV_CTL_ELEM_ACCESS_INACTIVE;
        ret = 1;
    }
    up_write(&card->controls_rwsem);
    if (ret)
        snd_ctl_notify(card, SNDRV_CTL_EVENT_MASK_INFO, id);
    return ret;
}

int snd_ctl_rename_id(snd_card* card, snd_ctl_elem_id* src_id, snd_ctl_elem_id* dst_id)
{
    down_write(&card->controls_rwsem);
    snd_kcontrol* kctl = snd_ctl_find_id(card, src_id);
    if (!kctl) {
        up_write(&card->controls_rwsem);
        return -ENOENT;
    }
    kctl->id = *dst_id;
    // The numid in dst_id is overwritten with a new one. With last_numid 20 and count 2 the
    // renamed control holds 21 and 22, and last_numid becomes 22.
    kctl->id.numid = card->last_numid + 1;
    card->last_numid += kctl->count;
    up_write(&card->controls_rwsem);
    return 0;
}

// Matches any numid inside a control's range, not just its first. The result stays valid only
// while the caller holds controls_rwsem.
snd_kcontrol* snd_ctl_find_numid(snd_card* card, unsigned int numid)
{
    if (!card || !numid)
        return nullptr;
    for (snd_kcontrol* kctl : list_entries(&card->controls, &snd_kcontrol::list))
        if (kctl->id.numid <= numid && kctl->id.numid + kctl->count > numid)
            return kctl;
    return nullptr;
}

snd_kcontrol* snd_ctl_find_id(snd_card* card, snd_ctl_elem_id* id)
{
    if (!card || !id)
        return nullptr;
    // A nonzero numid decides alone; name, index and the other fields are then ignored, even if
    // they disagree.
    if (id->numid != 0)
        return snd_ctl_find_numid(card, id->numid);
    for (snd_kcontrol* kctl : list_entries(&card->controls, &snd_kcontrol::list))
        if (elem_id_matches(kctl, id))
            return kctl;
    return nullptr;
}

// Queues an event for each subscribed file and wakes its readers. It runs with interrupts off and
// must not sleep, hence GFP_ATOMIC.
void snd_ctl_notify(snd_card* card, unsigned int mask, snd_ctl_elem_id* id)
{
    if (!card || !id)
        return;
    unsigned long flags;
    read_lock_irqsave(&card->ctl_files_rwlock, flags);
    card->mixer_oss_change_count++;
    for (snd_ctl_file* ctl : list_entries(&card->ctl_files, &snd_ctl_file::list)) {
        if (!ctl->subscribed)
            continue;
        spin_lock(&ctl->read_lock);
        bool merged = false;
        for (snd_kctl_event* ev : list_entries(&ctl->events, &snd_kctl_event::list)) {
            // An unread event for the same numid absorbs the new mask, so a value change following
            // an unread add leaves one event with both bits, at the older event's place in the
            // queue.
            if (ev->id.numid == id->numid) {
                ev->mask |= mask;
                merged = true;
                break;
            }
        }
        if (!merged) {
            snd_kctl_event* ev = (snd_kctl_event*)kzalloc(sizeof(*ev), GFP_ATOMIC);
            if (ev) {
                ev->id = *id;
                ev->mask = mask;
                list_add_tail(&ev->list, &ctl->events);
            } else {
                printk(KERN_ERR "No memory available to allocate event\n");
            }
        }
        // Sent while read_lock is held. snd_ctl_read joins the wait queue under that lock, so a
        // wake-up cannot slip between its empty check and its sleep.
        wake_up(&ctl->change_sleep);
        spin_unlock(&ctl->read_lock);
        kill_fasync(&ctl->fasync, SIGIO, POLL_IN);
    }
    read_unlock_irqrestore(&card->ctl_files_rwlock, flags);
}

int snd_ctl_create(snd_card* card)
{
    if (!card)
        return -ENXIO;
    return snd_device_new(card, SNDRV_DEV_CONTROL, card, &snd_ctl_component_ops);
}

int snd_ctl_boolean_mono_info(snd_kcontrol*, struct snd_ctl_elem_info* uinfo)
{
    uinfo->type = SNDRV_CTL_ELEM_TYPE_BOOLEAN;
    uinfo->count = 1;
    uinfo->value.integer.min = 0;
    uinfo->value.integer.max = 1;
    return 0;
}

int snd_ctl_boolean_stereo_info(snd_kcontrol*, struct snd_ctl_elem_info* uinfo)
{
    uinfo->type = SNDRV_CTL_ELEM_TYPE_BOOLEAN;
    uinfo->count = 2;
    uinfo->value.integer.min = 0;
    uinfo->value.integer.max = 1;
    return 0;
}

// The caller sets the item it asks about, and items must be at least 1. An item past the end is
// clamped: with 3 items, a request for 7 returns the name of item 2.
int snd_ctl_enum_info(struct snd_ctl_elem_info* info, unsigned int channels, unsigned int items,
                      const char* const names[])
{
    info->type = SNDRV_CTL_ELEM_TYPE_ENUMERATED;
    info->count = channels;
    info->value.enumerated.items = items;
    if (info->value.enumerated.item >= items)
        info->value.enumerated.item = items - 1;
    strlcpy(info->value.enumerated.name, names[info->value.enumerated.item], 64);
    return 0;
}

// Does not look for duplicates: a function registered twice has two entries and needs two
// unregister calls.
int snd_ctl_register_ioctl(snd_kctl_ioctl_func_t fcn)
{
    snd_kctl_ioctl* pn = (snd_kctl_ioctl*)kzalloc(sizeof(*pn), GFP_KERNEL);
    if (!pn)
        return -ENOMEM;
    pn->fioctl = fcn;
    down_write(&snd_ioctl_rwsem);
    list_add_tail(&pn->list, &snd_control_ioctls);
    up_write(&snd_ioctl_rwsem);
    return 0;
}

int snd_ctl_unregister_ioctl(snd_kctl_ioctl_func_t fcn)
{
    // Handlers run under the read lock, so taking the write lock waits for running calls to
    // finish. For the same reason a handler must not register or unregister from within its own
    // call.
    down_write(&snd_ioctl_rwsem);
    for (snd_kctl_ioctl* p : list_entries(&snd_control_ioctls, &snd_kctl_ioctl::list)) {
        if (p->fioctl == fcn) {
            list_del(&p->list);
            up_write(&snd_ioctl_rwsem);
            kfree(p);
            return 0;
        }
    }
    up_write(&snd_ioctl_rwsem);
    return -EINVAL;
}

long snd_ctl_ioctl_handlers(snd_card* card, snd_ctl_file* ctl, unsigned int cmd, unsigned long arg)
{
    down_read(&snd_ioctl_rwsem);
    for (snd_kctl_ioctl* p : list_entries(&snd_control_ioctls, &snd_kctl_ioctl::list)) {
        int err = p->fioctl(card, ctl, cmd, arg);
        // -ENOIOCTLCMD means that the handler does not know the request. Any other result,
        // including an error, ends the search.
        if (err != -ENOIOCTLCMD) {
            up_read(&snd_ioctl_rwsem);
            return err;
        }
    }
    up_read(&snd_ioctl_rwsem);
    return -ENOTTY;
}

// Lets code that cannot name the semaphore, which is local to this namespace, hold off changes to
// the handler list.
void snd_ctl_handlers_read_lock(void) { down_read(&snd_ioctl_rwsem); }
void snd_ctl_handlers_read_unlock(void) { up_read(&snd_ioctl_rwsem); }

}  // extern "C"
