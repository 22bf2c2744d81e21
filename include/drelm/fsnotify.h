// File-event hooks: the VFS reports what happened to an object and to its
// parent directory; listeners (inotify, dnotify) register marks to hear it.
#pragma once

#include <drelm/types.h>
#include <drelm/dcache.h>
#include <drelm/path.h>

#define FS_ACCESS 0x1
#define FS_MODIFY 0x2
#define FS_ATTRIB 0x4
#define FS_CLOSE_WRITE 0x8
#define FS_CLOSE_NOWRITE 0x10
#define FS_OPEN 0x20
#define FS_MOVED_FROM 0x40
#define FS_MOVED_TO 0x80
#define FS_CREATE 0x100
#define FS_DELETE 0x200
#define FS_DELETE_SELF 0x400
#define FS_MOVE_SELF 0x800
#define FS_UNMOUNT 0x2000
#define FS_Q_OVERFLOW 0x4000
#define FS_IN_IGNORED 0x8000
#define FS_OPEN_PERM 0x10000
#define FS_ACCESS_PERM 0x20000
#define FS_EXCL_UNLINK 0x04000000
#define FS_EVENT_ON_CHILD 0x08000000
#define FS_DN_RENAME 0x10000000
#define FS_DN_MULTISHOT 0x20000000
#define FS_ISDIR 0x40000000
#define FS_IN_ONESHOT 0x80000000
#define FS_EVENTS_POSS_ON_CHILD 0x303ff

// What the data argument of an event is.
#define FSNOTIFY_EVENT_NONE 0
#define FSNOTIFY_EVENT_PATH 1
#define FSNOTIFY_EVENT_INODE 2

extern "C" {
struct inode;
struct vfsmount;
struct list_head;

int fsnotify(inode* to_tell, u32 mask, void* data, int data_is, const unsigned char* name,
             u32 cookie);
int __fsnotify_parent(path* p, dentry* d, u32 mask);
void __fsnotify_inode_delete(inode* i);
void __fsnotify_vfsmount_delete(vfsmount* mnt);
void fsnotify_unmount_inodes(list_head* list);
void __fsnotify_update_child_dentry_flags(inode* i);
u32 fsnotify_get_cookie(void);
struct file;
// A file's open, access, modification or close (mask), reported to the
// parent's watchers and then to the file's own.
void fsnotify_file_event(file* f, u32 mask);
// Tells watchers of d about an attribute change (the ATTR_* bits done).
void fsnotify_change(dentry* d, unsigned int ia_valid);
}

// Most dentries have no watching parent: the flag is tested before the call.
static inline int fsnotify_parent(path* p, dentry* d, u32 mask)
{
    if (!((d ? d : p->dentry)->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED))
        return 0;
    return __fsnotify_parent(p, d, mask);
}
static inline void fsnotify_inode_delete(inode* i) { __fsnotify_inode_delete(i); }
static inline void fsnotify_vfsmount_delete(vfsmount* mnt) { __fsnotify_vfsmount_delete(mnt); }

// The reports the VFS sends at fixed places: first to the parent's
// watchers, then to the object's own.
#include <drelm/fs.h>

static inline u32 fsnotify_isdir_mask(const inode* i, u32 mask)
{
    return S_ISDIR(i->i_mode) ? (mask | FS_ISDIR) : mask;
}

static inline void fsnotify_open(file* f)
{
    fsnotify_file_event(f, FS_OPEN);
}

static inline void fsnotify_access(file* f)
{
    if (!(f->f_mode & FMODE_NONOTIFY))
        fsnotify_file_event(f, FS_ACCESS);
}

static inline void fsnotify_modify(file* f)
{
    if (!(f->f_mode & FMODE_NONOTIFY))
        fsnotify_file_event(f, FS_MODIFY);
}

static inline void fsnotify_close(file* f)
{
    if (!(f->f_mode & FMODE_NONOTIFY))
        fsnotify_file_event(f, (f->f_mode & FMODE_WRITE) ? FS_CLOSE_WRITE : FS_CLOSE_NOWRITE);
}

// A change of a dentry's inode reported to its parent and to the inode.
static inline void fsnotify_dentry_event(dentry* d, u32 mask)
{
    inode* i = d->d_inode;
    mask = fsnotify_isdir_mask(i, mask);
    fsnotify_parent(nullptr, d, mask);
    fsnotify(i, mask, i, FSNOTIFY_EVENT_INODE, nullptr, 0);
}

// A name created in a directory.
static inline void fsnotify_create(inode* dir, dentry* d, u32 extra)
{
    fsnotify(dir, FS_CREATE | extra, d->d_inode, FSNOTIFY_EVENT_INODE, d->d_name.name, 0);
}

// The link count of an inode changed.
static inline void fsnotify_link_count(inode* i)
{
    fsnotify(i, FS_ATTRIB, i, FSNOTIFY_EVENT_INODE, nullptr, 0);
}
