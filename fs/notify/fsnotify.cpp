// File-event delivery.  Marks are attached only by the listeners (inotify
// and dnotify), which are not part of the system yet, so no inode or mount
// watches anything: every hook takes the path for unwatched objects, and
// there are no marks to drop when objects go away.
#include <drelm/fs.h>
#include <drelm/fsnotify.h>
#include <drelm/mount.h>
#include <asm/atomic.h>

static atomic_t fsnotify_sync_cookie = ATOMIC_INIT(0);

extern "C" {

u32 fsnotify_get_cookie(void)
{
    return (u32)atomic_inc_return(&fsnotify_sync_cookie);
}

int fsnotify(inode* to_tell, u32 mask, void* data, int data_is, const unsigned char* name,
             u32 cookie)
{
    (void)to_tell, (void)mask, (void)data, (void)data_is, (void)name, (void)cookie;
    return 0;
}

int __fsnotify_parent(path* p, dentry* d, u32 mask)
{
    (void)p, (void)d, (void)mask;
    return 0;
}

void __fsnotify_update_child_dentry_flags(inode* i)
{
    (void)i;
}

void __fsnotify_inode_delete(inode* i)
{
    (void)i;
}

void __fsnotify_vfsmount_delete(vfsmount* mnt)
{
    (void)mnt;
}

void fsnotify_unmount_inodes(list_head* list)
{
    (void)list;
}

}
