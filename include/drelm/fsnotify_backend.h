// The listener side of file events: groups that hear events, the marks
// they hang on inodes and mounts, and the events queued for their readers.
#pragma once

#include <drelm/fsnotify.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/idr.h>
#include <drelm/spinlock.h>
#include <drelm/wait.h>
#include <asm/atomic.h>

// Bits 0 to 21. This covers the event bits from FS_ACCESS up to FS_ACCESS_PERM (0x20000) and
// leaves out the modifiers from FS_EXCL_UNLINK (0x04000000) upwards, so ANDing a mask with it
// drops FS_ISDIR or FS_EVENT_ON_CHILD.
#define ALL_FSNOTIFY_EVENTS 0x3fffff
// Events whose listener decides whether the operation may go ahead; 0x10000 | 0x20000 gives
// 0x30000.
#define FS_EVENTS_PERM (FS_OPEN_PERM | FS_ACCESS_PERM)

// Mark flags.
#define FSNOTIFY_MARK_FLAG_INODE 0x01
// With FSNOTIFY_MARK_FLAG_INODE, tells what the untyped fm_object points to, so it must be tested
// before that pointer is cast.
#define FSNOTIFY_MARK_FLAG_VFSMOUNT 0x02
#define FSNOTIFY_MARK_FLAG_OBJECT_PINNED 0x04
// Keeps fm_ignored_mask in force after the object is modified; without it a modification ends the
// ignoring.
#define FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY 0x08
#define FSNOTIFY_MARK_FLAG_ALIVE 0x10

extern "C" {
struct fasync_struct;
struct fsnotify_group;
struct fsnotify_event;
struct fsnotify_mark;
struct fsnotify_event_private_data;
struct user_struct;
struct pid;

struct fsnotify_ops {
    // Asked before an event is delivered, so a refusal costs no queue entry. The two marks are
    // passed separately because a group may watch the inode, its mount or both.
    bool (*should_send_event)(fsnotify_group* group, inode* i, fsnotify_mark* inode_mark,
                              fsnotify_mark* vfsmount_mark, u32 mask, void* data, int data_type);
    int (*handle_event)(fsnotify_group* group, fsnotify_mark* inode_mark, fsnotify_mark* vfsmount_mark,
                        fsnotify_event* event);
    void (*free_group_priv)(fsnotify_group* group);
    void (*freeing_mark)(fsnotify_mark* mark, fsnotify_group* group);
    void (*free_event_priv)(fsnotify_event_private_data* priv);
};

struct inotify_group_private_data {
    spinlock_t wd_lock;
    idr wd_idr;
    int last_wd;
    user_struct* owner_user;
};

// The queue and the marks have a mutex each, so a reader emptying notification_list does not hold
// up a change to marks_list.
struct fsnotify_group {
    atomic_t refcnt;
    const fsnotify_ops* ops;
    mutex notification_mutex;
    list_head notification_list;
    wait_queue_head notification_waitq;
    // Length of notification_list, to be kept in step with it under notification_mutex; max_events
    // is its bound, and FS_Q_OVERFLOW is the event that reports a full queue.
    unsigned int queue_len;
    unsigned int max_events;
    unsigned int priority;
    mutex mark_mutex;
    atomic_t num_marks;
    list_head marks_list;
    fasync_struct* fasync_list;
    // Nothing in the group tags the live member, so it may be read only by the listener that set
    // up the group; inotify uses inotify_data.
    union {
        void* private_;
        inotify_group_private_data inotify_data;
    };
};

// Where an event sits in a queue; every event carries one of its own.
struct fsnotify_event_holder {
    fsnotify_event* eh_event;
    list_head eh_link;
};

// Each listener's record attached to a queued event starts like this.
struct fsnotify_event_private_data {
    // The key by which fsnotify_remove_priv_from_event picks out one group's record, since
    // ev_private_list can hold records of several groups.
    fsnotify_group* group;
    list_head event_list;
};

// One event can wait in several groups' queues at once, hence the reference count. The embedded
// holder serves a single queue, because a list node can be on one list at a time; a further queue
// needs a holder from fsnotify_alloc_event_holder.
struct fsnotify_event {
    fsnotify_event_holder holder;
    spinlock_t ev_lock;
    inode* ev_to_tell;
    // ev_data_type selects the member: FSNOTIFY_EVENT_PATH for ev_path, FSNOTIFY_EVENT_INODE for
    // ev_inode; with FSNOTIFY_EVENT_NONE neither holds a value.
    union {
        path ev_path;
        inode* ev_inode;
    };
    int ev_data_type;
    atomic_t ev_refcnt;
    u32 ev_mask;
    u32 ev_cookie;
    unsigned char* ev_name;
    size_t ev_name_len;
    struct pid* ev_tgid;
    list_head ev_private_list;
};

// Ties one group to one object and is linked into a list on both sides, through fm_group_link and
// fm_object_link. The memory goes back through fm_free_mark, so a listener can embed the mark in a
// larger record of its own.
struct fsnotify_mark {
    u32 fm_mask;
    atomic_t fm_refcnt;
    fsnotify_group* fm_group;
    list_head fm_group_link;
    spinlock_t fm_lock;
    void* fm_object;  // the inode, or the mount's public part
    hlist_node fm_object_link;
    list_head fm_free_link;
    u32 fm_ignored_mask;
    unsigned int fm_flags;
    list_head fm_destroy_link;
    void (*fm_free_mark)(fsnotify_mark* mark);
};

fsnotify_group* fsnotify_alloc_group(const fsnotify_ops* ops);
void fsnotify_get_group(fsnotify_group* group);
void fsnotify_put_group(fsnotify_group* group);
void fsnotify_destroy_group(fsnotify_group* group);
int fsnotify_fasync(int fd, file* f, int on);

void fsnotify_init_mark(fsnotify_mark* mark, void (*free_mark)(fsnotify_mark* mark));
int fsnotify_add_mark(fsnotify_mark* mark, fsnotify_group* group, inode* i, vfsmount* mnt, int allow_dups);
// For callers already holding the group's mark_mutex; taking that mutex twice in one thread would
// deadlock.
int fsnotify_add_mark_locked(fsnotify_mark* mark, fsnotify_group* group, inode* i, vfsmount* mnt,
                             int allow_dups);
void fsnotify_destroy_mark(fsnotify_mark* mark, fsnotify_group* group);
void fsnotify_destroy_mark_locked(fsnotify_mark* mark, fsnotify_group* group);
void fsnotify_get_mark(fsnotify_mark* mark);
void fsnotify_put_mark(fsnotify_mark* mark);
fsnotify_mark* fsnotify_find_inode_mark(fsnotify_group* group, inode* i);
fsnotify_mark* fsnotify_find_vfsmount_mark(fsnotify_group* group, vfsmount* mnt);
// Here the lock meant is the mark's own fm_lock, not the group's mutex.
void fsnotify_set_mark_mask_locked(fsnotify_mark* mark, u32 mask);
void fsnotify_set_mark_ignored_mask_locked(fsnotify_mark* mark, u32 mask);
void fsnotify_duplicate_mark(fsnotify_mark* nw, fsnotify_mark* old);
void fsnotify_recalc_inode_mask(inode* i);
void fsnotify_recalc_vfsmount_mask(vfsmount* mnt);
void fsnotify_clear_marks_by_group(fsnotify_group* group);
void fsnotify_clear_marks_by_group_flags(fsnotify_group* group, unsigned int flags);
void fsnotify_clear_inode_marks_by_group(fsnotify_group* group);
void fsnotify_clear_vfsmount_marks_by_group(fsnotify_group* group);

fsnotify_event* fsnotify_create_event(inode* to_tell, u32 mask, void* data, int data_is, const unsigned char* name,
                                      u32 cookie, gfp_t gfp);
fsnotify_event* fsnotify_clone_event(fsnotify_event* old_event);
void fsnotify_get_event(fsnotify_event* event);
void fsnotify_put_event(fsnotify_event* event);
// The merge callback gets the queue and the new event, so a listener can fold a repeat into an
// event already waiting instead of lengthening the queue.
fsnotify_event* fsnotify_add_notify_event(fsnotify_group* group, fsnotify_event* event,
                                          fsnotify_event_private_data* priv,
                                          fsnotify_event* (*merge)(list_head*, fsnotify_event*));
bool fsnotify_notify_queue_is_empty(fsnotify_group* group);
// Leaves the event queued, so a reader can check that it fits the user's buffer before taking it
// off with fsnotify_remove_notify_event. Both calls belong under one hold of notification_mutex,
// or another reader could take the event in between.
fsnotify_event* fsnotify_peek_notify_event(fsnotify_group* group);
fsnotify_event* fsnotify_remove_notify_event(fsnotify_group* group);
void fsnotify_flush_notify(fsnotify_group* group);
int fsnotify_replace_event(fsnotify_event_holder* old_holder, fsnotify_event* new_event);
fsnotify_event_private_data* fsnotify_remove_priv_from_event(fsnotify_group* group, fsnotify_event* event);
fsnotify_event_holder* fsnotify_alloc_event_holder(void);
void fsnotify_destroy_event_holder(fsnotify_event_holder* holder);
}
