// The timer node ("timer"): enumerates and describes timers, opens an
// instance for the file, and queues its expiries and notifications for
// read, poll and SIGIO.
#include <sound/timer.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/module.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/uaccess.h>

namespace {

constexpr int SNDRV_TIMER_VERSION = 0x20006;

// Record returned by read in the default mode. Consecutive expiries at the same resolution share
// one record, so ticks can cover several expiries.
struct snd_timer_read {
    u32 resolution;
    u32 ticks;
};
// These structures are copied to and from user space byte for byte, so the asserted sizes are part
// of the interface. A field added to one with a reserved array has to take its space from that
// array.
static_assert(sizeof(snd_timer_read) == 8);

// Record returned by read once TREAD mode is on. val holds a tick count for a TICK event and the
// resolution for the others, except the EARLY record, where it stays 0.
struct snd_timer_tread {
    int event;
    s32 sec, nsec;
    u32 val;
};
static_assert(sizeof(snd_timer_tread) == 16);

struct snd_timer_ginfo {
    snd_timer_id tid;
    u32 flags;
    int card;
    char id[64];
    char name[80];
    u32 reserved0;
    u32 resolution, resolution_min, resolution_max;
    u32 clients;
    u8 reserved[32];
};
static_assert(sizeof(snd_timer_ginfo) == 224);

struct snd_timer_gparams {
    snd_timer_id tid;
    u32 period_num, period_den;
    u8 reserved[32];
};
static_assert(sizeof(snd_timer_gparams) == 60);

struct snd_timer_gstatus {
    snd_timer_id tid;
    u32 resolution, resolution_num, resolution_den;
    u8 reserved[32];
};
static_assert(sizeof(snd_timer_gstatus) == 64);

struct snd_timer_select {
    snd_timer_id id;
    u8 reserved[32];
};
static_assert(sizeof(snd_timer_select) == 52);

struct snd_timer_info {
    u32 flags;
    int card;
    char id[64];
    char name[80];
    u32 reserved0;
    u32 resolution;
    u8 reserved[64];
};
static_assert(sizeof(snd_timer_info) == 224);

// Carries settings in both directions: the handler copies the structure back to the caller even
// when it rejects the values.
struct snd_timer_params {
    u32 flags, ticks, queue_size, reserved0, filter;
    u8 reserved[60];
};
static_assert(sizeof(snd_timer_params) == 80);

struct snd_timer_status {
    s32 sec, nsec;
    u32 resolution, lost, overrun, queue;
    u8 reserved[64];
};
static_assert(sizeof(snd_timer_status) == 88);

// For commands that carry a structure, the second byte from the top equals its size: 0xc0e05403
// contains 0xe0, or 224, the size of snd_timer_ginfo. Resizing a structure would therefore also
// change its command number.
constexpr unsigned SNDRV_TIMER_IOCTL_PVERSION = 0x40045400, SNDRV_TIMER_IOCTL_NEXT_DEVICE = 0xc0145401,
                   SNDRV_TIMER_IOCTL_TREAD = 0x80045402, SNDRV_TIMER_IOCTL_GINFO = 0xc0e05403,
                   SNDRV_TIMER_IOCTL_GPARAMS = 0x803c5404, SNDRV_TIMER_IOCTL_GSTATUS = 0xc0405405,
                   SNDRV_TIMER_IOCTL_SELECT = 0x80345410, SNDRV_TIMER_IOCTL_INFO = 0x40e05411,
                   SNDRV_TIMER_IOCTL_PARAMS = 0x80505412, SNDRV_TIMER_IOCTL_STATUS = 0x40585414,
                   SNDRV_TIMER_IOCTL_START = 0x200054a0, SNDRV_TIMER_IOCTL_STOP = 0x200054a1,
                   SNDRV_TIMER_IOCTL_CONTINUE = 0x200054a2, SNDRV_TIMER_IOCTL_PAUSE = 0x200054a3,
                   SNDRV_TIMER_IOCTL_START_OLD = 0x20005420, SNDRV_TIMER_IOCTL_STOP_OLD = 0x20005421,
                   SNDRV_TIMER_IOCTL_CONTINUE_OLD = 0x20005422, SNDRV_TIMER_IOCTL_PAUSE_OLD = 0x20005423;

constexpr u32 SNDRV_TIMER_PSFLG_AUTO = 1, SNDRV_TIMER_PSFLG_EXCLUSIVE = 2, SNDRV_TIMER_PSFLG_EARLY_EVENT = 4;
constexpr u32 SNDRV_TIMER_FLG_SLAVE = 1;

// Events 0-5, 7, 8, 12-15, 17 and 18.
constexpr u32 filter_allowed = 0x3f | (1u << 7) | (1u << 8) | (0xfu << 12) | (1u << 17) | (1u << 18);

// State of one open file. SELECT attaches a timer instance and installs callbacks, PARAMS sets
// ticks, filter and queue size, and START runs the instance. The callbacks then fill a ring that
// read empties and poll inspects.
struct snd_timer_user {
    // Null until SELECT succeeds. The calls that act on a timer instance return -EBADFD while it
    // is null.
    snd_timer_instance* timeri;
    // Selects the record type, and with it which of the two queue pointers is used. It can change
    // only while no instance is attached.
    int tread;
    unsigned long ticks;
    // Counts records dropped because the ring was full. It starts at zero on open and is never
    // reset, not even by START or PARAMS.
    unsigned long overrun;
    // qhead is the next slot to read, qtail the next to write, and qused the number filled. Head
    // and tail are equal both when the ring is empty and when it is full, so only qused tells the
    // two apart.
    int qhead, qtail, qused;
    int queue_size;
    snd_timer_read* queue;
    snd_timer_tread* tqueue;
    // Protects the ring against the timer callbacks. Paths in file calls take it with interrupts
    // disabled, so a callback running from an interrupt on the same CPU cannot spin on a lock its
    // own CPU holds.
    spinlock_t qlock;
    // Resolution last reported to a TREAD reader. START sets it to 0 so that the next expiry with
    // a nonzero resolution reports it again.
    unsigned long last_resolution;
    unsigned int filter;
    // Time of the latest event in the START to PAUSE range, recorded in either mode and returned
    // by STATUS.
    timespec tstamp;
    wait_queue_head qchange_sleep;
    fasync_struct* fasync;
    // Serializes ioctl, read and release. Where both locks are needed it is taken before qlock,
    // since a mutex may sleep and must not be acquired under a spinlock.
    mutex ioctl_lock;
};

// Expiry callback for the default mode. It adds to the newest record when the resolution is
// unchanged and otherwise writes a new one, then signals and wakes readers in either case.
void snd_timer_user_interrupt(snd_timer_instance* timeri, unsigned long resolution, unsigned long ticks)
{
    auto* tu = (snd_timer_user*)timeri->callback_data;
    spin_lock(&tu->qlock);
    if (tu->qused > 0) {
        // qtail points one past the newest record, so the newest is the slot before it, with
        // wraparound: in a ring of 128, a qtail of 0 gives slot 127.
        int prev = tu->qtail == 0 ? tu->queue_size - 1 : tu->qtail - 1;
        snd_timer_read* r = &tu->queue[prev];
        // This test comes before the full check, so a steady resolution keeps accumulating in the
        // last record even when the ring is full and nothing is counted as overrun. Two expiries
        // of 1 tick at the same resolution leave one record with ticks 2.
        if (r->resolution == resolution) {
            r->ticks += ticks;
            goto wake;
        }
    }
    if (tu->qused >= tu->queue_size) {
        tu->overrun++;
    } else {
        snd_timer_read* r = &tu->queue[tu->qtail++];
        tu->qtail %= tu->queue_size;
        r->resolution = resolution;
        r->ticks = ticks;
        tu->qused++;
    }
// The signal and the wakeup come after the unlock, so a woken reader does not immediately contend
// for qlock.
wake:
    spin_unlock(&tu->qlock);
    kill_fasync(&tu->fasync, SIGIO, POLL_IN);
    wake_up(&tu->qchange_sleep);
}

// Queue lock held.
void snd_timer_user_append_to_tqueue(snd_timer_user* tu, const snd_timer_tread* tread)
{
    if (tu->qused >= tu->queue_size) {
        tu->overrun++;
    } else {
        memcpy(&tu->tqueue[tu->qtail++], tread, sizeof(*tread));
        tu->qtail %= tu->queue_size;
        tu->qused++;
    }
}

// Receives timer notifications such as start, stop and pause. The timestamp for STATUS is saved
// first, before the mode and filter checks can end the call, so it is kept even when no record is
// queued.
void snd_timer_user_ccallback(snd_timer_instance* timeri, int event, timespec* tstamp, unsigned long resolution)
{
    auto* tu = (snd_timer_user*)timeri->callback_data;
    if (event >= SNDRV_TIMER_EVENT_START && event <= SNDRV_TIMER_EVENT_PAUSE)
        tu->tstamp = *tstamp;
    // The modulo keeps the shift within 32 bits, so event 33 is tested against the same filter bit
    // as event 1.
    if (!tu->tread || !(tu->filter & (1u << (event % 32))))
        return;
    snd_timer_tread r1;
    memset(&r1, 0, sizeof(r1));
    r1.event = event;
    r1.sec = tstamp->tv_sec;
    r1.nsec = tstamp->tv_nsec;
    r1.val = resolution;
    unsigned long flags;
    spin_lock_irqsave(&tu->qlock, flags);
    snd_timer_user_append_to_tqueue(tu, &r1);
    spin_unlock_irqrestore(&tu->qlock, flags);
    kill_fasync(&tu->fasync, SIGIO, POLL_IN);
    wake_up(&tu->qchange_sleep);
}

// Expiry callback for TREAD mode. One expiry can produce a RESOLUTION record, a TICK record, both
// or neither, depending on the filter and on what changed.
void snd_timer_user_tinterrupt(snd_timer_instance* timeri, unsigned long resolution, unsigned long ticks)
{
    auto* tu = (snd_timer_user*)timeri->callback_data;
    constexpr u32 wanted = (1u << SNDRV_TIMER_EVENT_RESOLUTION) | (1u << SNDRV_TIMER_EVENT_TICK);
    // The filter is zero from open until PARAMS sets it, so an instance that was only selected and
    // started queues nothing in this mode.
    if (!(tu->filter & wanted))
        return;
    timespec tstamp = {0, 0};
    // The clock is read only if a record may need it, and before the lock is taken to keep the
    // locked section short.
    if (tu->last_resolution != resolution || ticks > 0)
        snd_timer_tstamp(&tstamp);
    bool append = false;
    // Not zeroed, unlike in the notification callback, but each use below sets all four fields.
    // They fill the 16 bytes with no padding, so no stale stack data can reach the reader.
    snd_timer_tread r1;
    spin_lock(&tu->qlock);
    // Handled before the ticks so that a reader sees the new resolution ahead of the ticks counted
    // at it. The record also becomes the newest one, which keeps those ticks from merging into an
    // earlier TICK record.
    if ((tu->filter & (1u << SNDRV_TIMER_EVENT_RESOLUTION)) && tu->last_resolution != resolution) {
        r1.event = SNDRV_TIMER_EVENT_RESOLUTION;
        r1.sec = tstamp.tv_sec;
        r1.nsec = tstamp.tv_nsec;
        r1.val = resolution;
        snd_timer_user_append_to_tqueue(tu, &r1);
        tu->last_resolution = resolution;
        append = true;
    }
    if ((tu->filter & (1u << SNDRV_TIMER_EVENT_TICK)) && ticks) {
        if (tu->qused > 0) {
            int prev = tu->qtail == 0 ? tu->queue_size - 1 : tu->qtail - 1;
            snd_timer_tread* r = &tu->tqueue[prev];
            // Only the newest record can absorb ticks. A TICK record with val 3 that receives 2
            // more becomes 5 and takes the later timestamp; if any other event was queued in
            // between, a new record is written instead.
            if (r->event == SNDRV_TIMER_EVENT_TICK) {
                r->sec = tstamp.tv_sec;
                r->nsec = tstamp.tv_nsec;
                r->val += ticks;
                append = true;
                goto unlock;
            }
        }
        r1.event = SNDRV_TIMER_EVENT_TICK;
        r1.sec = tstamp.tv_sec;
        r1.nsec = tstamp.tv_nsec;
        r1.val = ticks;
        snd_timer_user_append_to_tqueue(tu, &r1);
        append = true;
    }
unlock:
    spin_unlock(&tu->qlock);
    if (!append)
        return;
    kill_fasync(&tu->fasync, SIGIO, POLL_IN);
    wake_up(&tu->qchange_sleep);
}

// Clearing both pointers lets SELECT detect a failed allocation by checking that both are still
// null, and makes a second call harmless because kfree accepts null.
void free_queues(snd_timer_user* tu)
{
    kfree(tu->queue);
    kfree(tu->tqueue);
    tu->queue = nullptr;
    tu->tqueue = nullptr;
}

// Prepares a file in the default mode with 128 records and 1 tick, but with no timer attached.
// kzalloc supplies the zero values that the remaining fields rely on.
int snd_timer_user_open(inode* ino, file* f)
{
    int err = nonseekable_open(ino, f);
    if (err < 0)
        return err;
    auto* tu = (snd_timer_user*)kzalloc(sizeof(snd_timer_user), GFP_KERNEL);
    if (!tu)
        return -ENOMEM;
    spin_lock_init(&tu->qlock);
    init_waitqueue_head(&tu->qchange_sleep);
    mutex_init(&tu->ioctl_lock);
    tu->ticks = 1;
    tu->queue_size = 128;
    tu->queue = (snd_timer_read*)kmalloc(tu->queue_size * sizeof(snd_timer_read), GFP_KERNEL);
    if (!tu->queue) {
        kfree(tu);
        return -ENOMEM;
    }
    f->f_private = tu;
    return 0;
}

int snd_timer_user_release(inode*, file* f)
{
    auto* tu = (snd_timer_user*)f->f_private;
    if (!tu)
        return 0;
    f->f_private = nullptr;
    mutex_lock(&tu->ioctl_lock);
    // The instance is closed before the queues and tu are freed because its callbacks reach both
    // through callback_data.
    if (tu->timeri)
        snd_timer_close(tu->timeri);
    mutex_unlock(&tu->ioctl_lock);
    free_queues(tu);
    kfree(tu);
    return 0;
}

// Writes the "no timer" id. NEXT_DEVICE returns it when the enumeration has no further entry.
void snd_timer_user_zero_id(snd_timer_id* id)
{
    id->dev_class = SNDRV_TIMER_CLASS_NONE;
    id->dev_sclass = SNDRV_TIMER_SCLASS_NONE;
    id->card = -1;
    id->device = -1;
    id->subdevice = -1;
}

// Builds the user-visible id of a registered timer. A timer without a card is reported as card -1,
// the same convention used when comparing positions.
void snd_timer_user_copy_id(snd_timer_id* id, const snd_timer* timer)
{
    id->dev_class = timer->tmr_class;
    id->dev_sclass = SNDRV_TIMER_SCLASS_NONE;
    id->card = timer->card ? timer->card->number : -1;
    id->device = timer->tmr_device;
    id->subdevice = timer->tmr_subdevice;
}

// Whether a listed timer sorts at or after a (class, card, device, subdevice) position.
bool at_or_after(const snd_timer* t, const snd_timer_id& id)
{
    if (t->tmr_class != id.dev_class)
        return t->tmr_class > id.dev_class;
    int card = t->card ? t->card->number : -1;
    if (card != id.card)
        return card > id.card;
    if (t->tmr_device != id.device)
        return t->tmr_device > id.device;
    return t->tmr_subdevice >= id.subdevice;
}

// Replaces the caller's id with that of the following timer. It advances the position and then
// takes the first list entry at or beyond it, which relies on the list being sorted. No exact
// match is needed, so enumeration continues even if the previous timer has gone.
int snd_timer_user_next_device(snd_timer_id* _tid)
{
    snd_timer_id id;
    if (copy_from_user(&id, _tid, sizeof(id)))
        return -EFAULT;
    snd_timer* found = nullptr;
    mutex_lock(&snd_timer_register_mutex);
    // A negative class starts the enumeration from the head of the list.
    if (id.dev_class < 0) {
        if (!list_empty(&snd_timer_list))
            found = list_first_entry(&snd_timer_list, snd_timer, device_list);
    } else if (id.dev_class == SNDRV_TIMER_CLASS_GLOBAL) {
        // Global timers are stepped by device number alone. After global device 2 the search looks
        // for device 3 or higher, or for the first timer of a higher class, which moves the
        // enumeration on to the card timers.
        id.device = id.device < 0 ? 0 : id.device + 1;
        for (snd_timer* t : list_entries(&snd_timer_list, &snd_timer::device_list)) {
            if (t->tmr_class > SNDRV_TIMER_CLASS_GLOBAL ||
                (t->tmr_class == SNDRV_TIMER_CLASS_GLOBAL && t->tmr_device >= id.device)) {
                found = t;
                break;
            }
        }
    } else if (id.dev_class == SNDRV_TIMER_CLASS_CARD || id.dev_class == SNDRV_TIMER_CLASS_PCM) {
        // Only the first negative field is raised to 0; later ones stay negative and so sort
        // before real entries. Card -1, device -1 becomes card 0, device -1, which finds the first
        // timer on card 0. A complete id is advanced by one subdevice, so 0,0,0 searches from
        // 0,0,1.
        if (id.card < 0)
            id.card = 0;
        else if (id.device < 0)
            id.device = 0;
        else if (id.subdevice < 0)
            id.subdevice = 0;
        else
            id.subdevice++;
        for (snd_timer* t : list_entries(&snd_timer_list, &snd_timer::device_list)) {
            if (at_or_after(t, id)) {
                found = t;
                break;
            }
        }
    }
    if (found)
        snd_timer_user_copy_id(&id, found);
    else
        snd_timer_user_zero_id(&id);
    mutex_unlock(&snd_timer_register_mutex);
    return copy_to_user(_tid, &id, sizeof(id)) ? -EFAULT : 0;
}

// The limits 64 and 80 are the sizes of the id and name arrays in both snd_timer_ginfo and
// snd_timer_info. strlcpy truncates longer strings and still terminates them.
void fill_names(char* id, char* name, const snd_timer* t)
{
    strlcpy(id, t->id, 64);
    strlcpy(name, t->name, 80);
}

int snd_timer_user_ginfo(snd_timer_ginfo* _ginfo)
{
    // Zeroed because the whole structure is copied out, including reserved fields and string tails
    // that are not written here.
    auto* ginfo = (snd_timer_ginfo*)kzalloc(sizeof(snd_timer_ginfo), GFP_KERNEL);
    if (!ginfo)
        return -ENOMEM;
    snd_timer_id tid;
    // Only the id is taken from the caller; the other fields are output.
    if (copy_from_user(&tid, &_ginfo->tid, sizeof(tid))) {
        kfree(ginfo);
        return -EFAULT;
    }
    ginfo->tid = tid;
    int err = 0;
    mutex_lock(&snd_timer_register_mutex);
    snd_timer* t = snd_timer_find(&tid);
    if (t) {
        ginfo->card = t->card ? t->card->number : -1;
        if (t->hw.flags & SNDRV_TIMER_HW_SLAVE)
            ginfo->flags |= SNDRV_TIMER_FLG_SLAVE;
        fill_names(ginfo->id, ginfo->name, t);
        ginfo->resolution = t->hw.resolution;
        // Without a positive minimum, both range fields stay 0.
        if (t->hw.resolution_min > 0) {
            ginfo->resolution_min = t->hw.resolution_min;
            ginfo->resolution_max = t->hw.resolution_max;
        }
        // Counts open instances by walking the timer's list while the register mutex is held.
        for (list_head* p = t->open_list_head.next; p != &t->open_list_head; p = p->next)
            ginfo->clients++;
    } else {
        err = -ENODEV;
    }
    mutex_unlock(&snd_timer_register_mutex);
    if (err >= 0 && copy_to_user(_ginfo, ginfo, sizeof(*ginfo)))
        err = -EFAULT;
    kfree(ginfo);
    return err;
}

// Sets the period of a timer that nobody has open. The guard releases the register mutex on every
// return path, and holding it from the lookup through set_period keeps the timer registered while
// it is used.
int snd_timer_user_gparams(snd_timer_gparams* _gparams)
{
    snd_timer_gparams gparams;
    if (copy_from_user(&gparams, _gparams, sizeof(gparams)))
        return -EFAULT;
    mutex_guard g(&snd_timer_register_mutex);
    snd_timer* t = snd_timer_find(&gparams.tid);
    if (!t)
        return -ENODEV;
    // Changing the period would alter the timing of instances already open, so the request is
    // refused while there are any.
    if (!list_empty(&t->open_list_head))
        return -EBUSY;
    if (!t->hw.set_period)
        return -ENOSYS;
    return t->hw.set_period(t, gparams.period_num, gparams.period_den);
}

int snd_timer_user_gstatus(snd_timer_gstatus* _gstatus)
{
    snd_timer_gstatus gstatus;
    snd_timer_id tid;
    if (copy_from_user(&tid, &_gstatus->tid, sizeof(tid)))
        return -EFAULT;
    memset(&gstatus, 0, sizeof(gstatus));
    gstatus.tid = tid;
    int err = 0;
    mutex_lock(&snd_timer_register_mutex);
    snd_timer* t = snd_timer_find(&tid);
    if (t) {
        // A driver callback gives the current resolution when there is one; otherwise the fixed
        // value is used.
        gstatus.resolution = t->hw.c_resolution ? t->hw.c_resolution(t) : t->hw.resolution;
        if (t->hw.precise_resolution) {
            unsigned long num = 0, den = 0;
            t->hw.precise_resolution(t, &num, &den);
            gstatus.resolution_num = num;
            gstatus.resolution_den = den;
        } else {
            // Without an exact fraction from the driver, the resolution is placed over 1000000000:
            // 1000000 becomes 1000000/1000000000, or one thousandth.
            gstatus.resolution_num = gstatus.resolution;
            gstatus.resolution_den = 1000000000uL;
        }
    } else {
        err = -ENODEV;
    }
    mutex_unlock(&snd_timer_register_mutex);
    if (err >= 0 && copy_to_user(_gstatus, &gstatus, sizeof(gstatus)))
        err = -EFAULT;
    return err;
}

// Attaches a timer to the file, replacing any earlier one. The ring is allocated for the current
// mode and the callbacks are installed last, so they never run without a queue.
int snd_timer_user_tselect(file* f, snd_timer_select* _tselect)
{
    auto* tu = (snd_timer_user*)f->f_private;
    if (tu->timeri) {
        snd_timer_close(tu->timeri);
        tu->timeri = nullptr;
    }
    snd_timer_select tselect;
    if (copy_from_user(&tselect, _tselect, sizeof(tselect)))
        return -EFAULT;
    char str[32];
    int pid = task_tgid_nr(current);
    snprintf(str, sizeof(str), "application %i", pid);
    // Forces the application subclass for every class but SLAVE, where the caller's dev_sclass is
    // kept.
    if (tselect.id.dev_class != SNDRV_TIMER_CLASS_SLAVE)
        tselect.id.dev_sclass = SNDRV_TIMER_SCLASS_APPLICATION;
    int err = snd_timer_open(&tu->timeri, str, &tselect.id, pid);
    if (err < 0)
        return err;
    // Both queues are released because the mode may have changed since the last allocation, as
    // when TREAD is set after open. The new ring keeps the current queue_size.
    free_queues(tu);
    if (tu->tread)
        tu->tqueue = (snd_timer_tread*)kmalloc(tu->queue_size * sizeof(snd_timer_tread), GFP_KERNEL);
    else
        tu->queue = (snd_timer_read*)kmalloc(tu->queue_size * sizeof(snd_timer_read), GFP_KERNEL);
    if (!tu->queue && !tu->tqueue) {
        snd_timer_close(tu->timeri);
        tu->timeri = nullptr;
        return -ENOMEM;
    }
    unsigned long flags;
    spin_lock_irqsave(&tu->qlock, flags);
    // Unread records of the earlier selection are discarded, since the new ring has no contents to
    // match the old indices.
    tu->qhead = tu->qtail = tu->qused = 0;
    spin_unlock_irqrestore(&tu->qlock, flags);
    tu->timeri->flags |= SNDRV_TIMER_IFLG_FAST;
    // The callback must match the ring allocated above. TREAD is refused while an instance is
    // attached, so the two cannot drift apart.
    tu->timeri->callback = tu->tread ? snd_timer_user_tinterrupt : snd_timer_user_interrupt;
    tu->timeri->ccallback = snd_timer_user_ccallback;
    tu->timeri->callback_data = tu;
    return 0;
}

int snd_timer_user_info(file* f, snd_timer_info* _info)
{
    auto* tu = (snd_timer_user*)f->f_private;
    if (!tu->timeri)
        return -EBADFD;
    snd_timer* t = tu->timeri->timer;
    if (!t)
        return -EBADFD;
    auto* info = (snd_timer_info*)kzalloc(sizeof(snd_timer_info), GFP_KERNEL);
    if (!info)
        return -ENOMEM;
    info->card = t->card ? t->card->number : -1;
    if (t->hw.flags & SNDRV_TIMER_HW_SLAVE)
        info->flags |= SNDRV_TIMER_FLG_SLAVE;
    fill_names(info->id, info->name, t);
    info->resolution = t->hw.resolution;
    int err = copy_to_user(_info, info, sizeof(*info)) ? -EFAULT : 0;
    kfree(info);
    return err;
}

// Applies new settings and leaves the timer stopped, so the caller has to issue START afterwards.
// All checks come before the stop, so rejected values leave a running timer and its queue
// untouched.
int snd_timer_user_params(file* f, snd_timer_params* _params)
{
    auto* tu = (snd_timer_user*)f->f_private;
    if (!tu->timeri)
        return -EBADFD;
    snd_timer* t = tu->timeri->timer;
    if (!t)
        return -EBADFD;
    snd_timer_params params;
    if (copy_from_user(&params, _params, sizeof(params)))
        return -EFAULT;
    int err = 0;
    // A tick count of 0 is accepted only for slave timers.
    if (!(t->hw.flags & SNDRV_TIMER_HW_SLAVE) && params.ticks < 1) {
        err = -EINVAL;
        goto _end;
    }
    // A size of 0 keeps the current ring; otherwise the size must be between 32 and 1024 records.
    if (params.queue_size > 0 && (params.queue_size < 32 || params.queue_size > 1024)) {
        err = -EINVAL;
        goto _end;
    }
    if (params.filter & ~filter_allowed) {
        err = -EINVAL;
        goto _end;
    }
    snd_timer_stop(tu->timeri);
    {
        unsigned long flags;
        // The instance flags are changed under the timer's own lock, not qlock. The three optional
        // flags are cleared first, so omitting one from the request turns it off.
        spin_lock_irqsave(&t->lock, flags);
        tu->timeri->flags &= ~(SNDRV_TIMER_IFLG_AUTO | SNDRV_TIMER_IFLG_EXCLUSIVE | SNDRV_TIMER_IFLG_EARLY_EVENT);
        if (params.flags & SNDRV_TIMER_PSFLG_AUTO)
            tu->timeri->flags |= SNDRV_TIMER_IFLG_AUTO;
        if (params.flags & SNDRV_TIMER_PSFLG_EXCLUSIVE)
            tu->timeri->flags |= SNDRV_TIMER_IFLG_EXCLUSIVE;
        if (params.flags & SNDRV_TIMER_PSFLG_EARLY_EVENT)
            tu->timeri->flags |= SNDRV_TIMER_IFLG_EARLY_EVENT;
        spin_unlock_irqrestore(&t->lock, flags);
    }
    if (params.queue_size > 0 && (unsigned)tu->queue_size != params.queue_size) {
        // Allocated before qlock is taken because GFP_KERNEL may sleep. The old ring is freed
        // after the unlock, once no callback can find it through tu.
        void* nq = tu->tread ? kmalloc(params.queue_size * sizeof(snd_timer_tread), GFP_KERNEL)
                             : kmalloc(params.queue_size * sizeof(snd_timer_read), GFP_KERNEL);
        if (nq) {
            void* old;
            unsigned long flags;
            spin_lock_irqsave(&tu->qlock, flags);
            if (tu->tread) {
                old = tu->tqueue;
                tu->tqueue = (snd_timer_tread*)nq;
            } else {
                old = tu->queue;
                tu->queue = (snd_timer_read*)nq;
            }
            tu->queue_size = params.queue_size;
            tu->qhead = tu->qtail = tu->qused = 0;
            spin_unlock_irqrestore(&tu->qlock, flags);
            kfree(old);
        }
    }
    {
        unsigned long flags;
        spin_lock_irqsave(&tu->qlock, flags);
        // Every successful PARAMS call empties the ring, even when its size does not change.
        tu->qhead = tu->qtail = tu->qused = 0;
        // An early event puts one zeroed record in the ring, so read and poll find data before the
        // first expiry. It is queued whatever the filter says.
        if (tu->timeri->flags & SNDRV_TIMER_IFLG_EARLY_EVENT) {
            if (tu->tread) {
                snd_timer_tread tread;
                memset(&tread, 0, sizeof(tread));
                tread.event = SNDRV_TIMER_EVENT_EARLY;
                snd_timer_user_append_to_tqueue(tu, &tread);
            } else {
                memset(&tu->queue[0], 0, sizeof(tu->queue[0]));
                // Slot 0 has just been filled, so the next write goes to slot 1. The ring holds at
                // least 32 records, so no wraparound is needed.
                tu->qtail = tu->qused = 1;
            }
        }
        tu->filter = params.filter;
        tu->ticks = params.ticks;
        spin_unlock_irqrestore(&tu->qlock, flags);
    }
// Reached on success and on rejected values alike. A failed copy back replaces the earlier result
// with -EFAULT.
_end:
    if (copy_to_user(_params, &params, sizeof(params)))
        return -EFAULT;
    return err;
}

int snd_timer_user_status(file* f, snd_timer_status* _status)
{
    auto* tu = (snd_timer_user*)f->f_private;
    if (!tu->timeri)
        return -EBADFD;
    snd_timer_status status;
    memset(&status, 0, sizeof(status));
    status.sec = tu->tstamp.tv_sec;
    status.nsec = tu->tstamp.tv_nsec;
    status.resolution = snd_timer_resolution(tu->timeri);
    status.lost = tu->timeri->lost;
    status.overrun = tu->overrun;
    spin_lock_irq(&tu->qlock);
    status.queue = tu->qused;
    spin_unlock_irq(&tu->qlock);
    return copy_to_user(_status, &status, sizeof(status)) ? -EFAULT : 0;
}

// Stops first so that a running timer restarts with the full tick count from PARAMS, or 1 if that
// was never set. The lost count is cleared, but unread records stay queued.
int snd_timer_user_start(file* f)
{
    auto* tu = (snd_timer_user*)f->f_private;
    if (!tu->timeri)
        return -EBADFD;
    snd_timer_stop(tu->timeri);
    tu->timeri->lost = 0;
    tu->last_resolution = 0;
    int err = snd_timer_start(tu->timeri, tu->ticks);
    return err < 0 ? err : 0;
}

int snd_timer_user_stop(file* f)
{
    auto* tu = (snd_timer_user*)f->f_private;
    if (!tu->timeri)
        return -EBADFD;
    int err = snd_timer_stop(tu->timeri);
    return err < 0 ? err : 0;
}

// Resumes without passing tu->ticks and without resetting last_resolution, so an unchanged
// resolution is not reported again as it is after START.
int snd_timer_user_continue(file* f)
{
    auto* tu = (snd_timer_user*)f->f_private;
    if (!tu->timeri)
        return -EBADFD;
    tu->timeri->lost = 0;
    int err = snd_timer_continue(tu->timeri);
    return err < 0 ? err : 0;
}

int snd_timer_user_pause(file* f)
{
    auto* tu = (snd_timer_user*)f->f_private;
    if (!tu->timeri)
        return -EBADFD;
    int err = snd_timer_pause(tu->timeri);
    return err < 0 ? err : 0;
}

// Dispatches one command and must be called with ioctl_lock held, because the handlers read and
// replace the timer instance without locking it themselves.
long __snd_timer_user_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    auto* tu = (snd_timer_user*)f->f_private;
    void* argp = (void*)arg;
    int* p = (int*)argp;
    switch (cmd) {
    case SNDRV_TIMER_IOCTL_PVERSION: return put_user(SNDRV_TIMER_VERSION, p) ? -EFAULT : 0;
    case SNDRV_TIMER_IOCTL_NEXT_DEVICE: return snd_timer_user_next_device((snd_timer_id*)argp);
    case SNDRV_TIMER_IOCTL_TREAD: {
        int xarg;
        // Refused while a timer is selected because SELECT has already chosen the callback and
        // ring type from this mode.
        if (tu->timeri)
            return -EBUSY;
        if (get_user(xarg, p))
            return -EFAULT;
        tu->tread = xarg ? 1 : 0;
        return 0;
    }
    case SNDRV_TIMER_IOCTL_GINFO: return snd_timer_user_ginfo((snd_timer_ginfo*)argp);
    case SNDRV_TIMER_IOCTL_GPARAMS: return snd_timer_user_gparams((snd_timer_gparams*)argp);
    case SNDRV_TIMER_IOCTL_GSTATUS: return snd_timer_user_gstatus((snd_timer_gstatus*)argp);
    case SNDRV_TIMER_IOCTL_SELECT: return snd_timer_user_tselect(f, (snd_timer_select*)argp);
    case SNDRV_TIMER_IOCTL_INFO: return snd_timer_user_info(f, (snd_timer_info*)argp);
    case SNDRV_TIMER_IOCTL_PARAMS: return snd_timer_user_params(f, (snd_timer_params*)argp);
    case SNDRV_TIMER_IOCTL_STATUS: return snd_timer_user_status(f, (snd_timer_status*)argp);
    case SNDRV_TIMER_IOCTL_START:
    case SNDRV_TIMER_IOCTL_START_OLD: return snd_timer_user_start(f);
    case SNDRV_TIMER_IOCTL_STOP:
    case SNDRV_TIMER_IOCTL_STOP_OLD: return snd_timer_user_stop(f);
    case SNDRV_TIMER_IOCTL_CONTINUE:
    case SNDRV_TIMER_IOCTL_CONTINUE_OLD: return snd_timer_user_continue(f);
    case SNDRV_TIMER_IOCTL_PAUSE:
    case SNDRV_TIMER_IOCTL_PAUSE_OLD: return snd_timer_user_pause(f);
    }
    return -ENOTTY;
}

long snd_timer_user_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    auto* tu = (snd_timer_user*)f->f_private;
    mutex_lock(&tu->ioctl_lock);
    long ret = __snd_timer_user_ioctl(f, cmd, arg);
    mutex_unlock(&tu->ioctl_lock);
    return ret;
}

int snd_timer_user_fasync(int fd, file* f, int on)
{
    auto* tu = (snd_timer_user*)f->f_private;
    return fasync_helper(fd, f, on, &tu->fasync);
}

// Returns as many whole records as fit in the buffer. It sleeps only while it has nothing to
// return; once some records are copied, an empty ring ends the call with what it has.
ssize_t snd_timer_user_read(file* f, char* buffer, size_t count, loff_t*)
{
    auto* tu = (snd_timer_user*)f->f_private;
    ssize_t result = 0;
    int err = 0;
    mutex_lock(&tu->ioctl_lock);
    size_t unit = tu->tread ? sizeof(snd_timer_tread) : sizeof(snd_timer_read);
    spin_lock_irq(&tu->qlock);
    // With 16-byte records and a count of 40, two records are copied and the last 8 bytes stay
    // unused. A count smaller than one record returns 0 without waiting.
    while (count - (size_t)result >= unit) {
        // The check is repeated after every wakeup because another reader may have emptied the
        // ring first.
        while (!tu->qused) {
            if ((f->f_flags & O_NONBLOCK) || result > 0) {
                err = -EAGAIN;
                goto _error;
            }
            wait_queue wait;
            init_waitqueue_entry(&wait, current);
            // The task is marked as sleeping and put on the wait queue before qlock is dropped. A
            // record queued between the unlock and schedule then makes the task runnable again, so
            // the wakeup is not lost.
            set_current_state(TASK_INTERRUPTIBLE);
            add_wait_queue(&tu->qchange_sleep, &wait);
            spin_unlock_irq(&tu->qlock);
            // ioctl_lock is also released for the sleep; otherwise another thread could not issue
            // START on this file while a reader waits.
            mutex_unlock(&tu->ioctl_lock);
            schedule();
            mutex_lock(&tu->ioctl_lock);
            spin_lock_irq(&tu->qlock);
            // The entry lives on this stack frame, so it has to leave the queue before any exit
            // from the loop body, including the signal path below.
            remove_wait_queue(&tu->qchange_sleep, &wait);
            if (signal_pending(current)) {
                err = -ERESTARTSYS;
                goto _error;
            }
            // The mode may have changed while the lock was dropped.
            unit = tu->tread ? sizeof(snd_timer_tread) : sizeof(snd_timer_read);
            if (count - (size_t)result < unit)
                goto _error;
        }
        // The slot is claimed under the lock before the copy, so a record whose copy to user space
        // fails is already consumed.
        int qhead = tu->qhead++;
        tu->qhead %= tu->queue_size;
        tu->qused--;
        // Copy out of a snapshot: the expiry handler may reuse the slot once the lock drops.
        union {
            snd_timer_tread t;
            snd_timer_read r;
        } rec;
        if (tu->tread)
            rec.t = tu->tqueue[qhead];
        else
            rec.r = tu->queue[qhead];
        // copy_to_user may fault and sleep, so it cannot run under the spinlock.
        spin_unlock_irq(&tu->qlock);
        if (copy_to_user(buffer, &rec, unit)) {
            err = -EFAULT;
            // The exit path releases qlock, so it is retaken before the jump.
            spin_lock_irq(&tu->qlock);
            goto _error;
        }
        spin_lock_irq(&tu->qlock);
        result += unit;
        buffer += unit;
    }
_error:
    spin_unlock_irq(&tu->qlock);
    mutex_unlock(&tu->ioctl_lock);
    // Records already delivered take precedence over an error, so a signal or fault after the
    // first record yields the byte count.
    return result > 0 ? result : err;
}

unsigned int snd_timer_user_poll(file* f, poll_table* wait)
{
    auto* tu = (snd_timer_user*)f->f_private;
    // Registers on the wait queue before testing qused, so a record that arrives between the two
    // steps still wakes the poller. ioctl_lock is not taken, so polling does not wait behind a
    // running ioctl.
    poll_wait(f, &tu->qchange_sleep, wait);
    unsigned int mask = 0;
    spin_lock_irq(&tu->qlock);
    if (tu->qused)
        mask |= POLLIN | POLLRDNORM;
    spin_unlock_irq(&tu->qlock);
    return mask;
}

const file_operations snd_timer_f_ops = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .read = snd_timer_user_read,
    .poll = snd_timer_user_poll,
    .unlocked_ioctl = snd_timer_user_ioctl,
    .open = snd_timer_user_open,
    .release = snd_timer_user_release,
    .fasync = snd_timer_user_fasync,
};

}  // namespace

extern "C" {

// Registers a single node with no card and device number 0; unregistering must pass the same type,
// card and number.
int snd_timer_node_register(void)
{
    return snd_register_device(SNDRV_DEVICE_TYPE_TIMER, nullptr, 0, &snd_timer_f_ops, nullptr, "timer");
}

int snd_timer_node_unregister(void) { return snd_unregister_device(SNDRV_DEVICE_TYPE_TIMER, nullptr, 0); }

}  // extern "C"
