// Dropping caches on the administrator's demand through vm.drop_caches:
// 1 drops the clean page cache, 2 the reclaimable objects (unused dentries
// and inodes among them), 3 both.
#include <drelm/fs.h>
#include <drelm/gfp.h>
#include <drelm/mm.h>
#include <drelm/pagemap.h>
#include <drelm/shrinker.h>
#include <drelm/spinlock.h>
#include <drelm/sysctl.h>

extern "C" {
extern spinlock_t inode_sb_list_lock;

int sysctl_drop_caches;

// Dirty, locked and mapped pages stay.  The current inode's reference
// keeps its place in the list valid while the list lock is dropped; the
// walk goes on from it, as the inode after it may be freed meanwhile.
void drop_pagecache_sb(super_block* sb, void*)
{
    inode* i;
    inode* toput_inode = nullptr;

    spin_lock(&inode_sb_list_lock);
    list_for_each_entry(i, &sb->s_inodes, i_sb_list) {
        spin_lock(&i->i_lock);
        if ((i->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || i->i_mapping->a_nrpages == 0) {
            spin_unlock(&i->i_lock);
            continue;
        }
        __iget(i);
        spin_unlock(&i->i_lock);
        spin_unlock(&inode_sb_list_lock);
        invalidate_mapping_pages(i->i_mapping, 0, -1);
        iput(toput_inode);
        toput_inode = i;
        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
    iput(toput_inode);
}

}  // extern "C"

static void drop_slab(void)
{
    shrink_args args = {.gfp_mask = GFP_KERNEL, .scan_count = 0};
    unsigned long nr_objects;
    do {
        nr_objects = shrink_slab(&args, 1000, 1000);
    } while (nr_objects > 10);
}

extern "C" int drop_caches_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* length,
                                          loff_t* ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
    if (ret)
        return ret;
    if (write) {
        if (sysctl_drop_caches & 1)
            iterate_supers(drop_pagecache_sb, nullptr);
        if (sysctl_drop_caches & 2)
            drop_slab();
    }
    return 0;
}
