// tmpfs: the per-inode and per-instance records, the page lookup with its
// modes, and the files it gives shared memory and shared anonymous maps.
#pragma once

#include <drelm/fs.h>
#include <drelm/percpu_counter.h>
#include <drelm/swap.h>

struct user_struct;
struct vm_area_struct;
struct vm_fault;

// The tmpfs inode: accounting around the embedded VFS inode.
struct shmem_inode_info {
    spinlock_t info_lock;
    unsigned long acct_flags;
    unsigned long alloced_pages;
    union {
        unsigned long swapped_pages;
        char* short_symlink;
    };
    list_head swap_link;
    list_head xattr_list;
    spinlock_t xattr_lock;
    inode embedded_inode;
};

// One tmpfs instance.
struct shmem_sb_info {
    unsigned long block_limit;
    percpu_counter blocks_used;
    unsigned long inode_limit;
    unsigned long inodes_free;
    spinlock_t sb_lock;
    uid_t root_uid;
    gid_t root_gid;
    umode_t root_mode;
    void* mem_policy;
};

// Lookup modes of shmem_getpage_gfp.
enum sgp_type {
    SGP_READ = 0,
    SGP_CACHE = 1,
    SGP_DIRTY = 2,
    SGP_WRITE = 3,
    SGP_FALLOC = 4,
};

static inline shmem_inode_info* SHMEM_I(inode* ino) { return container_of(ino, shmem_inode_info, embedded_inode); }
static inline shmem_sb_info* SHMEM_SB(super_block* sb) { return static_cast<shmem_sb_info*>(sb->s_fs_info); }

constexpr unsigned long TMPFS_MAGIC = 0x01021994;
// The largest file.
constexpr loff_t SHMEM_MAX_BYTES = (1LL << 43) - 1;

extern "C" {
extern struct vfsmount* shm_mnt;
int shmem_init(void);
int shmem_getpage_gfp(inode* ino, pgoff_t index, page** pagep, sgp_type sgp, gfp_t gfp, int* fault_type);
int shmem_add_to_page_cache(page* pg, address_space* mapping, pgoff_t index, gfp_t gfp, void* expected);
int shmem_free_swap(address_space* mapping, pgoff_t index, void* radswap);
void shmem_recalc_inode(inode* ino);
int shmem_writepage(page* pg, writeback_control* wbc);
int shmem_unuse(swp_entry_t entry, page* pg);
int shmem_lock(file* f, int lock, user_struct* user);
void shmem_unlock_mapping(address_space* mapping);
void shmem_evict_inode(inode* ino);
unsigned shmem_find_get_pages_and_swap(address_space* mapping, pgoff_t start, unsigned nr_pages, page** pages,
                                       pgoff_t* indices);
file* shmem_file_setup(const char* name, loff_t size, unsigned long flags);
int shmem_zero_setup(vm_area_struct* vma);
void shmem_truncate_range(inode* ino, loff_t lstart, loff_t lend);
page* shmem_read_mapping_page_gfp(address_space* mapping, pgoff_t index, gfp_t gfp);
int shmem_fault(vm_area_struct* vma, vm_fault* vmf);
int shmem_fill_super(super_block* sb, void* data, int silent);
}

static inline page* shmem_read_mapping_page(address_space* mapping, pgoff_t index)
{
    return shmem_read_mapping_page_gfp(mapping, index, mapping_gfp_mask(mapping));
}
