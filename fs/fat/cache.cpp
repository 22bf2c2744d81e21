// Cluster chains of files: a walk to the n-th cluster that starts from
// the nearest run of contiguous clusters remembered for the inode (at
// most eight runs, most recently used first), the mapping of file blocks
// to device blocks, and the block callback that grows a file by one
// cluster at a time.
#include <drelm/kernel.h>
#include <drelm/list.h>
#include <drelm/printk.h>
#include <drelm/rwsem.h>
#include <drelm/slab.h>

#include "fat.h"

namespace {

constexpr int FAT_MAX_CACHE = 8;

struct fat_cache_entry {
    list_head cache_list;
    int contig_count;   // further clusters that follow contiguously
    int file_cluster;   // index of the cluster within the file
    int disk_cluster;   // its number on disk
};

// What a walk learns, built on the stack and added when the walk ends.
struct fat_cache_probe {
    unsigned int id;    // the generation the run started from, 0 for none
    int contig_count;
    int file_cluster;
    int disk_cluster;
};

constexpr int FAT_CACHE_VALID = 0;   // id of a run that did not start from the cache

constinit kmem_cache* fat_cache_cachep = nullptr;

void init_once(void* foo)
{
    auto* cache = static_cast<fat_cache_entry*>(foo);
    INIT_LIST_HEAD(&cache->cache_list);
}

fat_cache_entry* fat_cache_alloc() { return static_cast<fat_cache_entry*>(kmem_cache_alloc(fat_cache_cachep, GFP_NOFS)); }
void fat_cache_free(fat_cache_entry* cache)
{
    BUG_ON(!list_empty(&cache->cache_list));
    kmem_cache_free(fat_cache_cachep, cache);
}

void fat_cache_update_lru(inode* i, fat_cache_entry* cache)
{
    if (MSDOS_I(i)->cluster_cache_list.next != &cache->cache_list)
        list_move(&cache->cache_list, &MSDOS_I(i)->cluster_cache_list);
}

// The cached run nearest below fclus; 0 for a miss.  A hit fills cid and
// the walk's start (cached_fclus, cached_dclus).
int fat_cache_lookup(inode* i, int fclus, fat_cache_probe* cid, int* cached_fclus, int* cached_dclus)
{
    constexpr fat_cache_entry nohit = {{}, 0, 0, 0};
    const fat_cache_entry* hit = &nohit;
    int offset = -1;

    spin_lock_guard guard(&MSDOS_I(i)->cluster_cache_lock);
    for (fat_cache_entry* p : list_entries(&MSDOS_I(i)->cluster_cache_list, &fat_cache_entry::cache_list)) {
        // The run starting at file cluster 0 is never kept (see fat_cache_add).
        if (p->file_cluster <= fclus && hit->file_cluster < p->file_cluster) {
            hit = p;
            if ((hit->file_cluster + hit->contig_count) < fclus) {
                offset = hit->contig_count;
            } else {
                offset = fclus - hit->file_cluster;
                break;
            }
        }
    }
    if (hit != &nohit) {
        fat_cache_update_lru(i, const_cast<fat_cache_entry*>(hit));
        cid->id = MSDOS_I(i)->cache_generation;
        cid->file_cluster = hit->file_cluster;
        cid->disk_cluster = hit->disk_cluster;
        cid->contig_count = hit->contig_count;
        *cached_fclus = hit->file_cluster + offset;
        *cached_dclus = hit->disk_cluster + offset;
    }
    return offset;
}

fat_cache_entry* fat_cache_merge(inode* i, fat_cache_probe* nw)
{
    for (fat_cache_entry* p : list_entries(&MSDOS_I(i)->cluster_cache_list, &fat_cache_entry::cache_list)) {
        if (p->file_cluster == nw->file_cluster) {
            // Files that share clusters on a damaged volume can change each
            // other's chains: the newer walk is the truth.
            if (p->disk_cluster != nw->disk_cluster) {
                p->disk_cluster = nw->disk_cluster;
                p->contig_count = nw->contig_count;
            } else if (nw->contig_count > p->contig_count) {
                p->contig_count = nw->contig_count;
            }
            return p;
        }
    }
    return nullptr;
}

void fat_cache_add(inode* i, fat_cache_probe* nw)
{
    if (nw->file_cluster == -1)   // a dummy: nothing learnt
        return;
    fat_inode_info* fi = MSDOS_I(i);
    spin_lock(&fi->cluster_cache_lock);
    if (nw->id != FAT_CACHE_VALID && nw->id != fi->cache_generation)
        goto out;   // the cache was invalidated during the walk
    {
        fat_cache_entry* cache = fat_cache_merge(i, nw);
        if (cache == nullptr) {
            if (fi->cache_count < FAT_MAX_CACHE) {
                fi->cache_count++;
                spin_unlock(&fi->cluster_cache_lock);
                fat_cache_entry* tmp = fat_cache_alloc();
                if (!tmp) {
                    spin_lock(&fi->cluster_cache_lock);
                    fi->cache_count--;
                    spin_unlock(&fi->cluster_cache_lock);
                    return;
                }
                spin_lock(&fi->cluster_cache_lock);
                cache = fat_cache_merge(i, nw);
                if (cache != nullptr) {
                    fi->cache_count--;
                    fat_cache_free(tmp);
                    goto out_update_lru;
                }
                cache = tmp;
            } else {
                list_head* p = fi->cluster_cache_list.prev;
                cache = list_entry(p, fat_cache_entry, cache_list);
            }
            cache->file_cluster = nw->file_cluster;
            cache->disk_cluster = nw->disk_cluster;
            cache->contig_count = nw->contig_count;
        }
    out_update_lru:
        fat_cache_update_lru(i, cache);
    }
out:
    spin_unlock(&fi->cluster_cache_lock);
}

void cache_init(fat_cache_probe* nw, int fclus, int dclus)
{
    nw->id = FAT_CACHE_VALID;
    nw->contig_count = 0;
    nw->file_cluster = fclus;
    nw->disk_cluster = dclus;
}

// Counts one more cluster into the run; whether dclus continues it.
bool cache_contiguous(fat_cache_probe* nw, int dclus)
{
    nw->contig_count++;
    return nw->disk_cluster + nw->contig_count == dclus;
}

// The disk cluster of file cluster `cluster`, which lies within the file's
// size.  A chain that ends before it, or no chain at all (an entry with a
// size but no first cluster), is damage: an error, not a hole of zeros.
int fat_bmap_cluster(inode* i, int cluster)
{
    int fclus, dclus;
    int ret = MSDOS_I(i)->start_cluster ? fat_get_cluster(i, cluster, &fclus, &dclus) : FAT_ENT_EOF;
    if (ret < 0)
        return ret;
    if (ret == FAT_ENT_EOF) {
        fat_fs_error_inode(i, FAT_FAULT_BEYOND_EOF, "%s: request beyond EOF (i_pos %lld)", __func__, MSDOS_I(i)->i_pos);
        return -EIO;
    }
    return dclus;
}

}  // namespace

extern "C" int fat_cache_init(void)
{
    fat_cache_cachep = kmem_cache_create("fat_cache", sizeof(fat_cache_entry), 0,
                                         SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD, init_once);
    return fat_cache_cachep ? 0 : -ENOMEM;
}

extern "C" void fat_cache_destroy(void)
{
    kmem_cache_destroy(fat_cache_cachep);
    fat_cache_cachep = nullptr;
}

extern "C" void fat_cache_inval_inode(inode* i)
{
    fat_inode_info* fi = MSDOS_I(i);
    spin_lock_guard guard(&fi->cluster_cache_lock);
    while (!list_empty(&fi->cluster_cache_list)) {
        fat_cache_entry* cache = list_entry(fi->cluster_cache_list.next, fat_cache_entry, cache_list);
        list_del_init(&cache->cache_list);
        fi->cache_count--;
        fat_cache_free(cache);
    }
    // A changed chain has faults of its own to report.  The bits are set
    // atomically by fat_fault_reported, which may run meanwhile.
    (void)xchg(&fi->faults_said, 0UL);
    // Generation 0 marks runs that did not start from the cache.
    fi->cache_generation++;
    if (fi->cache_generation == 0)
        fi->cache_generation++;
}

extern "C" int fat_get_cluster(inode* i, int cluster, int* fclus, int* dclus)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    // No chain holds more clusters than the volume, nor more than a file of
    // 4 GiB needs.
    const int limit = (int)min(0xFFFFFFFFu >> sbi->cluster_bits, sbi->max_cluster - FAT_START_ENT);
    fat_cache_probe cid;

    BUG_ON(MSDOS_I(i)->start_cluster == 0);
    *fclus = 0;
    *dclus = MSDOS_I(i)->start_cluster;
    // A cluster outside the volume would map blocks beyond it.
    if (!fat_valid_cluster(sbi, *dclus)) {
        fat_fs_error_inode(i, FAT_FAULT_CHAIN, "%s: invalid cluster chain (i_pos %lld)", __func__, MSDOS_I(i)->i_pos);
        return -EIO;
    }
    if (cluster == 0)
        return 0;

    if (fat_cache_lookup(i, cluster, &cid, fclus, dclus) < 0) {
        // A run that did not start from the cache, never added.
        cache_init(&cid, -1, -1);
    }

    fat_entry_scope fatent;
    while (*fclus < cluster) {
        // A chain longer than the volume can hold has a loop.
        if (*fclus > limit) {
            fat_fs_error_inode(i, FAT_FAULT_LOOP, "%s: detected the cluster chain loop (i_pos %lld)", __func__,
                               MSDOS_I(i)->i_pos);
            return -EIO;
        }
        int nr = fat_ent_read(i, &fatent, *dclus);
        if (nr < 0)
            return nr;
        if (nr == FAT_ENT_EOF) {
            fat_cache_add(i, &cid);
            return FAT_ENT_EOF;
        }
        if (!fat_valid_cluster(sbi, nr)) {
            fat_fs_error_inode(i, FAT_FAULT_CHAIN, "%s: invalid cluster chain (i_pos %lld)", __func__,
                               MSDOS_I(i)->i_pos);
            return -EIO;
        }
        (*fclus)++;
        *dclus = nr;
        if (!cache_contiguous(&cid, *dclus))
            cache_init(&cid, *fclus, *dclus);
    }
    fat_cache_add(i, &cid);
    return 0;
}

extern "C" int fat_bmap(inode* i, sector_t sector, sector_t* phys, unsigned long* mapped_blocks, int create)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);

    *phys = 0;
    *mapped_blocks = 0;
    if (!is_fat32(sbi) && i->i_ino == MSDOS_ROOT_INO) {
        if (sector < (sector_t)(sbi->root_dir_entries >> sbi->dir_per_block_bits)) {
            *phys = sector + sbi->root_dir_start;
            *mapped_blocks = 1;
        }
        return 0;
    }

    const unsigned long blocksize = sb->s_blocksize;
    const unsigned char blocksize_bits = sb->s_blocksize_bits;
    sector_t last_block = (sector_t)((i_size_read(i) + (blocksize - 1)) >> blocksize_bits);
    if (sector >= last_block) {
        if (!create)
            return 0;
        // Allocated but not yet written blocks of the last cluster.
        last_block = (sector_t)((MSDOS_I(i)->alloc_size + (blocksize - 1)) >> blocksize_bits);
        if (sector >= last_block)
            return 0;
    }

    int cluster = (int)(sector >> (sbi->cluster_bits - sb->s_blocksize_bits));
    sector_t offset = sector & (sbi->sectors_per_cluster - 1);
    cluster = fat_bmap_cluster(i, cluster);
    if (cluster < 0)
        return cluster;
    if (cluster) {
        *phys = fat_clus_to_blknr(sbi, cluster) + offset;
        *mapped_blocks = sbi->sectors_per_cluster - offset;
        if (*mapped_blocks > last_block - sector)
            *mapped_blocks = last_block - sector;
    }
    return 0;
}

// Allocates the next cluster of a file and appends it.
extern "C" int fat_add_cluster(inode* i)
{
    int cluster;
    int err = fat_alloc_clusters(i, &cluster, 1);
    if (err)
        return err;
    // The new cluster joins the chain; a failure frees it again.
    err = fat_chain_add(i, cluster, 1);
    if (err)
        fat_free_clusters(i, cluster);
    return err;
}

namespace {

int __fat_get_block(inode* i, sector_t iblock, unsigned long* max_blocks, buffer_head* bh_result, int create)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    sector_t phys;
    unsigned long mapped_blocks;

    int err = fat_bmap(i, iblock, &phys, &mapped_blocks, create);
    if (err)
        return err;
    if (phys) {
        map_bh(bh_result, sb, phys);
        *max_blocks = min(mapped_blocks, *max_blocks);
        return 0;
    }
    if (!create)
        return 0;

    if (iblock != (sector_t)(MSDOS_I(i)->alloc_size >> sb->s_blocksize_bits)) {
        fat_fs_error_inode(i, FAT_FAULT_SIZE, "corrupted file size (i_pos %lld, %lld)", MSDOS_I(i)->i_pos,
                           MSDOS_I(i)->alloc_size);
        return -EIO;
    }

    unsigned long offset = (unsigned long)iblock & (sbi->sectors_per_cluster - 1);
    if (!offset) {
        // The block starts a new cluster.
        err = fat_add_cluster(i);
        if (err)
            return err;
    }
    // The rest of this cluster is available.
    *max_blocks = min((unsigned long)(sbi->sectors_per_cluster - offset), *max_blocks);
    MSDOS_I(i)->alloc_size += (loff_t)*max_blocks << sb->s_blocksize_bits;

    err = fat_bmap(i, iblock, &phys, &mapped_blocks, create);
    if (err)
        return err;
    if (!phys || mapped_blocks != *max_blocks) {
        fat_fs_error_inode(i, FAT_FAULT_SIZE, "corrupted file size (i_pos %lld, %lld)", MSDOS_I(i)->i_pos,
                           MSDOS_I(i)->alloc_size);
        return -EIO;
    }
    set_buffer_new(bh_result);
    map_bh(bh_result, sb, phys);
    return 0;
}

}  // namespace

extern "C" int fat_get_block(inode* i, sector_t iblock, buffer_head* bh_result, int create)
{
    super_block* sb = i->i_sb;
    unsigned long max_blocks = bh_result->b_size >> i->i_blkbits;
    int err = __fat_get_block(i, iblock, &max_blocks, bh_result, create);
    if (err)
        return err;
    bh_result->b_size = max_blocks << sb->s_blocksize_bits;
    return 0;
}
