// Inode flags: the on-flash flag bits mirrored into the generic inode.
#include "ubifs.h"

void ubifs_set_inode_flags(inode* i)
{
    unsigned int flags = ubifs_inode(i)->flags;

    i->i_flags &= ~(S_SYNC | S_APPEND | S_IMMUTABLE | S_DIRSYNC);
    if (flags & UBIFS_SYNC_FL)
        i->i_flags |= S_SYNC;
    if (flags & UBIFS_APPEND_FL)
        i->i_flags |= S_APPEND;
    if (flags & UBIFS_IMMUTABLE_FL)
        i->i_flags |= S_IMMUTABLE;
    if (flags & UBIFS_DIRSYNC_FL)
        i->i_flags |= S_DIRSYNC;
}

// The inode-flags requests belong to the extended-attribute and flags
// work, which this filesystem does not carry yet.
long ubifs_ioctl(file*, unsigned int, unsigned long) { return -ENOTTY; }
