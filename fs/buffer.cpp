// Buffers associated with an inode.  Buffer heads are not part of the
// system yet, so nothing is ever put on a mapping's private list; these
// are the empty-list paths that inode eviction and fsync take.
#include <drelm/bug.h>
#include <drelm/fs.h>

extern "C" {

int inode_has_buffers(inode* i)
{
    return !list_empty(&i->i_data.a_private_list);
}

int sync_mapping_buffers(address_space* mapping)
{
    address_space* buffer_mapping = mapping->a_assoc_mapping;
    if (!buffer_mapping || list_empty(&mapping->a_private_list))
        return 0;
    WARN_ON_ONCE(1);
    return 0;
}

void invalidate_inode_buffers(inode* i)
{
    WARN_ON_ONCE(inode_has_buffers(i));
}

int remove_inode_buffers(inode* i)
{
    return !inode_has_buffers(i);
}

}
