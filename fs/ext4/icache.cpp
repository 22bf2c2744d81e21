// ext4's in-memory inodes: allocation from "ext4_inode_cache", their
// one-time construction, destruction after an RCU grace period, the drop
// decision and the final clearing.
#include <drelm/hexdump.h>
#include <drelm/printk.h>
#include <drelm/rcupdate.h>
#include <drelm/slab.h>
#include <asm/traps.h>

#include "ext4.h"
#include "ext4_extents.h"
#include "ext4_jbd2.h"
#include "extents_status.h"
#include "indirect.h"
#include "mballoc.h"
#include "super.h"

inode* ext4_alloc_inode(super_block*)
{
    ext4_incore_inode* ei = (ext4_incore_inode*)kmem_cache_alloc(ext4_inode_cachep, GFP_NOFS);
    if (!ei)
        return nullptr;

    ei->vfs_inode.i_version = 1;
    INIT_LIST_HEAD(&ei->i_prealloc_list);
    spin_lock_init(&ei->i_prealloc_lock);
    spin_lock_init(&ei->i_raw_lock);
    ext4_es_init_tree(&ei->i_es_tree);
    rwlock_init(&ei->i_es_lock);
    INIT_LIST_HEAD(&ei->i_es_lru);
    ei->i_es_lru_nr = 0;
    ei->i_reserved_data_blocks = 0;
    ei->i_reserved_meta_blocks = 0;
    ei->i_allocated_meta_blocks = 0;
    ei->i_da_metadata_calc_len = 0;
    ei->i_da_metadata_calc_last_lblock = 0;
    spin_lock_init(&ei->i_block_reservation_lock);
    ei->jinode = nullptr;
    INIT_LIST_HEAD(&ei->i_completed_io_list);
    spin_lock_init(&ei->i_completed_io_lock);
    ei->i_sync_tid = 0;
    ei->i_datasync_tid = 0;
    atomic_set(&ei->i_room_keeps, 0);
    atomic_set(&ei->i_ioend_count, 0);
    atomic_set(&ei->i_unwritten, 0);
    INIT_WORK(&ei->i_unwritten_work, ext4_end_io_work);
    ei->cur_aio_dio = nullptr;
    return &ei->vfs_inode;
}

static void ext4_i_callback(rcu_head* head)
{
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(ext4_inode_cachep, EXT4_I(i));
}

void ext4_destroy_inode(inode* i)
{
    if (!list_empty(&EXT4_I(i)->i_orphan)) {
        ext4_msg(i->i_sb, KERN_ERR, "Inode %lu (%p): orphan list check failed!", i->i_ino, EXT4_I(i));
        print_hex_dump(KERN_INFO, "", DUMP_PREFIX_ADDRESS, 16, 4, EXT4_I(i), sizeof(ext4_incore_inode), true);
        dump_stack();
    }
    // Lock-free path walks may still look at the inode.
    call_rcu(&i->i_rcu, ext4_i_callback);
}

void ext4_inode_init_once(void* obj)
{
    ext4_incore_inode* ei = (ext4_incore_inode*)obj;

    INIT_LIST_HEAD(&ei->i_orphan);
    init_rwsem(&ei->xattr_sem);
    init_rwsem(&ei->i_data_sem);
    inode_init_once(&ei->vfs_inode);
}

int ext4_drop_inode(inode* i) { return !i->i_nlink || hlist_unhashed(&i->i_hash); }

void ext4_clear_inode(inode* i)
{
    invalidate_inode_buffers(i);
    clear_inode(i);
    ext4_discard_preallocations(i);
    ext4_es_remove_extent(i, 0, EXT_MAX_BLOCKS);
    ext4_es_lru_del(i);
    if (EXT4_I(i)->jinode) {
        jbd2_journal_release_jbd_inode(EXT4_SB(i->i_sb)->s_journal, EXT4_I(i)->jinode);
        jbd2_free_inode(EXT4_I(i)->jinode);
        EXT4_I(i)->jinode = nullptr;
    }
}
