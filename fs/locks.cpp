// File locks.  No call that creates a lock or a lease exists yet, so no
// inode ever carries one; these entries are the paths taken when the
// inode's lock list is empty, which is all the open, read, write and close
// paths need today.
#include <drelm/fs.h>

extern "C" {

void locks_remove_posix(file* filp, void* owner)
{
    (void)filp, (void)owner;
}

void locks_remove_flock(file* filp)
{
    (void)filp;
}

int locks_mandatory_locked(inode* i)
{
    (void)i;
    return 0;
}

int locks_mandatory_area(int read_write, inode* i, file* filp, loff_t offset, size_t count)
{
    (void)read_write, (void)i, (void)filp, (void)offset, (void)count;
    return 0;
}

int __break_lease(inode* i, unsigned int mode)
{
    (void)i, (void)mode;
    return 0;
}

}
