// Inodes of the block groups: inode bitmaps (read, validated, built for
// groups never initialised), choosing the group of a new inode, allocating
// and freeing inodes, the free-inode and directory counts, and zeroing the
// inode tables that were never zeroed.
#include <drelm/blkdev.h>
#include <drelm/cred.h>
#include <drelm/random.h>
#include <drelm/sched.h>
#include <drelm/string.h>

#include "ext4.h"
#include "ext4_extents.h"
#include "ext4_jbd2.h"
#include "mballoc.h"
#include "xattr.h"

void ext4_mark_bitmap_end(int start_bit, int end_bit, char* bitmap)
{
    int i;

    if (start_bit >= end_bit)
        return;

    for (i = start_bit; i < (int)((start_bit + 7) & ~7UL); i++)
        ext4_set_bit(i, bitmap);
    if (i < end_bit)
        memset(bitmap + (i >> 3), 0xff, (end_bit - i) >> 3);
}

// Builds the bitmap of a group whose inode table was never used; 1 when
// the descriptor's checksum is bad (the group is then made unusable and
// the caller reports it once the group lock is released).
static int ext4_init_inode_bitmap(super_block* sb, buffer_head* bh, ext4_group_t block_group, ext4_group_desc* gdp)
{
    BUG_ON(!buffer_locked(bh));

    if (!ext4_group_desc_csum_verify(sb, block_group, gdp)) {
        ext4_free_group_clusters_set(sb, gdp, 0);
        ext4_free_inodes_set(sb, gdp, 0);
        ext4_itable_unused_set(sb, gdp, 0);
        memset(bh->b_data, 0xff, sb->s_blocksize);
        ext4_inode_bitmap_csum_set(sb, block_group, gdp, bh, EXT4_INODES_PER_GROUP(sb) / 8);
        return 1;
    }

    memset(bh->b_data, 0, (EXT4_INODES_PER_GROUP(sb) + 7) / 8);
    ext4_mark_bitmap_end(EXT4_INODES_PER_GROUP(sb), sb->s_blocksize * 8, bh->b_data);
    ext4_inode_bitmap_csum_set(sb, block_group, gdp, bh, EXT4_INODES_PER_GROUP(sb) / 8);
    ext4_group_desc_csum_set(sb, block_group, gdp);
    return 0;
}

void ext4_end_bitmap_read(buffer_head* bh, int uptodate)
{
    if (uptodate) {
        set_buffer_uptodate(bh);
        set_bitmap_uptodate(bh);
    }
    unlock_buffer(bh);
    put_bh(bh);
}

buffer_head* ext4_read_inode_bitmap(super_block* sb, ext4_group_t block_group)
{
    ext4_group_desc* desc;
    buffer_head* bh;
    ext4_fsblk_t bitmap_blk;
    bool report_used = false;

    desc = ext4_get_group_desc(sb, block_group, nullptr);
    if (!desc)
        return nullptr;

    bitmap_blk = ext4_inode_bitmap(sb, desc);
    bh = sb_getblk(sb, bitmap_blk);
    if (unlikely(!bh)) {
        ext4_error(sb, "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu", block_group,
                   (unsigned long long)bitmap_blk);
        return nullptr;
    }
    if (bitmap_uptodate(bh))
        goto verify;

    lock_buffer(bh);
    if (bitmap_uptodate(bh)) {
        unlock_buffer(bh);
        goto verify;
    }

    ext4_lock_group(sb, block_group);
    // A descriptor whose own checksum fails gets a bitmap that gives
    // nothing away.
    if (ext4_inode_bitmap_unused(sb, block_group, desc) ||
        (ext4_bg_flag_trusted(sb, desc, EXT4_BG_INODE_UNINIT) && !ext4_group_desc_csum_verify(sb, block_group, desc))) {
        int bad = ext4_init_inode_bitmap(sb, bh, block_group, desc);
        set_bitmap_uptodate(bh);
        set_buffer_uptodate(bh);
        ext4_set_buffer_verified(bh);
        ext4_unlock_group(sb, block_group);
        unlock_buffer(bh);
        if (bad)
            __ext4_error(sb, "ext4_init_inode_bitmap", __LINE__, "Checksum bad for group %u", block_group);
        return bh;
    }
    // Flag and counts disagree: the inodes in use are on the disk's bitmap,
    // not in a fresh one.
    report_used = ext4_bg_flag_trusted(sb, desc, EXT4_BG_INODE_UNINIT);
    ext4_unlock_group(sb, block_group);

    if (buffer_uptodate(bh)) {
        // Read earlier as a plain block: the bitmap is valid too.
        set_bitmap_uptodate(bh);
        unlock_buffer(bh);
        goto verify;
    }

    bh->b_end_io = ext4_end_bitmap_read;
    get_bh(bh);
    submit_bh(READ | REQ_PRIO, bh);
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) {
        put_bh(bh);
        ext4_error(sb, "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu", block_group,
                   (unsigned long long)bitmap_blk);
        return nullptr;
    }

verify:
    // Reported only now: the report sleeps.
    if (report_used)
        ext4_report_used_uninit_group(sb, block_group, desc);
    ext4_lock_group(sb, block_group);
    if (!ext4_buffer_verified(bh) &&
        !ext4_inode_bitmap_csum_verify(sb, block_group, desc, bh, EXT4_INODES_PER_GROUP(sb) / 8)) {
        ext4_unlock_group(sb, block_group);
        put_bh(bh);
        ext4_error(sb, "Corrupt inode bitmap - block_group = %u, inode_bitmap = %llu", block_group,
                   (unsigned long long)bitmap_blk);
        return nullptr;
    }
    ext4_unlock_group(sb, block_group);
    ext4_set_buffer_verified(bh);
    return bh;
}

// A group whose inodes were never used, by its flag and by every count
// that would show one used: all free, the whole table unused, no
// directory, and not group 0, which holds the reserved inodes.  Only
// such a group's bitmap is built empty: where one count disagrees, an
// empty bitmap would hand out live inodes.
bool ext4_inode_bitmap_unused(super_block* sb, ext4_group_t group, ext4_group_desc* gdp)
{
    const u32 per_group = EXT4_INODES_PER_GROUP(sb);
    return ext4_bg_flag_trusted(sb, gdp, EXT4_BG_INODE_UNINIT) && group != 0 &&
           ext4_free_inodes_count(sb, gdp) == per_group && ext4_itable_unused_count(sb, gdp) == per_group &&
           ext4_used_dirs_count(sb, gdp) == 0;
}

// A group called never used by its flag and its free count, whose other
// counts say it was used: which of them is wrong is not known, so none of
// its inodes is handed out (its bitmap is the disk's, for the inodes that
// go).
bool ext4_inode_group_refused(super_block* sb, ext4_group_t group, ext4_group_desc* gdp)
{
    return ext4_bg_flag_trusted(sb, gdp, EXT4_BG_INODE_UNINIT) &&
           ext4_free_inodes_count(sb, gdp) == EXT4_INODES_PER_GROUP(sb) && !ext4_inode_bitmap_unused(sb, group, gdp);
}

// Names the count that contradicts the flag of a group called never used.
void ext4_report_used_uninit_group(super_block* sb, ext4_group_t group, ext4_group_desc* gdp, const char* func,
                                   unsigned int line)
{
    const u32 per_group = EXT4_INODES_PER_GROUP(sb), unused = ext4_itable_unused_count(sb, gdp);
    if (ext4_free_inodes_count(sb, gdp) != per_group)
        __ext4_error(sb, func, line, "bg %u: inode bitmap uninitialised, but %u of %u inodes free in gd", group,
                     ext4_free_inodes_count(sb, gdp), per_group);
    else if (unused != per_group)
        __ext4_error(sb, func, line, "bg %u: called never used, but %u of its %u inodes were", group,
                     per_group - min(unused, per_group), per_group);
    else if (u32 dirs = ext4_used_dirs_count(sb, gdp))
        __ext4_error(sb, func, line, "bg %u: called never used, but it holds %u directories", group, dirs);
    else
        __ext4_error(sb, func, line, "bg %u: called never used, but it holds the reserved inodes", group);
}

// ---------------------------------------------------------------------------
// Freeing.

void ext4_free_inode(handle_t* handle, inode* i)
{
    super_block* sb = i->i_sb;
    int is_directory;
    unsigned long ino;
    buffer_head* bitmap_bh = nullptr;
    buffer_head* bh2;
    ext4_group_t block_group;
    unsigned long bit;
    ext4_group_desc* gdp;
    ext4_disk_super* es;
    ext4_incore_super* sbi;
    int fatal = 0, err, count, cleared;

    if (!sb) {
        printk(KERN_ERR "EXT4-fs: %s:%d: inode on nonexistent device\n", __func__, __LINE__);
        return;
    }
    if (atomic_read(&i->i_count) > 1) {
        ext4_msg(sb, KERN_ERR, "%s:%d: inode #%lu: count=%d", __func__, __LINE__, i->i_ino,
                 atomic_read(&i->i_count));
        return;
    }
    if (i->i_nlink) {
        ext4_msg(sb, KERN_ERR, "%s:%d: inode #%lu: nlink=%d", __func__, __LINE__, i->i_ino, i->i_nlink);
        return;
    }
    sbi = EXT4_SB(sb);

    ino = i->i_ino;
    ext4_xattr_delete_inode(handle, i);
    is_directory = S_ISDIR(i->i_mode);

    // Before the number can be found free again.
    ext4_clear_inode(i);

    es = EXT4_SB(sb)->s_es;
    if (ino < (unsigned long)EXT4_FIRST_INO(sb) || ino > le32_to_cpu(es->s_inodes_count)) {
        ext4_error(sb, "reserved or nonexistent inode %lu", ino);
        goto error_return;
    }
    block_group = (ino - 1) / EXT4_INODES_PER_GROUP(sb);
    bit = (ino - 1) % EXT4_INODES_PER_GROUP(sb);
    bitmap_bh = ext4_read_inode_bitmap(sb, block_group);
    if (!bitmap_bh)
        goto error_return;

    fatal = ext4_journal_get_write_access(handle, bitmap_bh);
    if (fatal)
        goto error_return;

    fatal = -ESRCH;
    gdp = ext4_get_group_desc(sb, block_group, &bh2);
    if (gdp)
        fatal = ext4_journal_get_write_access(handle, bh2);

    ext4_lock_group(sb, block_group);
    cleared = ext4_test_and_clear_bit(bit, bitmap_bh->b_data);
    if (fatal || !cleared) {
        ext4_unlock_group(sb, block_group);
        goto out;
    }

    count = ext4_free_inodes_count(sb, gdp) + 1;
    ext4_free_inodes_set(sb, gdp, count);
    if (is_directory) {
        count = ext4_used_dirs_count(sb, gdp) - 1;
        ext4_used_dirs_set(sb, gdp, count);
        percpu_counter_dec(&sbi->s_dirs_counter);
    }
    ext4_inode_bitmap_csum_set(sb, block_group, gdp, bitmap_bh, EXT4_INODES_PER_GROUP(sb) / 8);
    ext4_group_desc_csum_set(sb, block_group, gdp);
    ext4_unlock_group(sb, block_group);

    percpu_counter_inc(&sbi->s_freeinodes_counter);
    if (sbi->s_log_groups_per_flex) {
        rcu_read_guard rcu;
        struct ext4_flex_group* fg = ext4_flex_counters(sbi, ext4_flex_group(sbi, block_group));
        atomic_inc(&fg->free_inodes);
        if (is_directory)
            atomic_dec(&fg->used_dirs);
    }
    fatal = ext4_handle_dirty_metadata(handle, nullptr, bh2);
out:
    if (cleared) {
        err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
        if (!fatal)
            fatal = err;
    } else {
        ext4_error(sb, "bit already cleared for inode %lu", ino);
    }

error_return:
    brelse(bitmap_bh);
    ext4_std_error(sb, fatal);
}

// ---------------------------------------------------------------------------
// Choosing a group.

struct orlov_stats {
    u64 free_clusters;
    u32 free_inodes;
    u32 used_dirs;
};

// The counters of a group, or of a flex group when there are flex groups.
static void get_orlov_stats(super_block* sb, ext4_group_t g, int flex_size, orlov_stats* stats)
{
    ext4_group_desc* desc;

    if (flex_size > 1) {
        rcu_read_guard rcu;
        struct ext4_flex_group* fg = ext4_flex_counters(EXT4_SB(sb), g);
        stats->free_inodes = atomic_read(&fg->free_inodes);
        stats->free_clusters = atomic64_read(&fg->free_clusters);
        stats->used_dirs = atomic_read(&fg->used_dirs);
        return;
    }

    desc = ext4_get_group_desc(sb, g, nullptr);
    if (desc) {
        stats->free_inodes = ext4_free_inodes_count(sb, desc);
        stats->free_clusters = ext4_free_group_clusters(sb, desc);
        stats->used_dirs = ext4_used_dirs_count(sb, desc);
    } else {
        stats->free_inodes = 0;
        stats->free_clusters = 0;
        stats->used_dirs = 0;
    }
}

// The Orlov rule: top-level directories are spread over the volume,
// starting at a hash of their name; other directories stay near their
// parent unless its group is crowded.
static int find_group_orlov(super_block* sb, inode* parent, ext4_group_t* group, umode_t mode, const qstr* qstr)
{
    ext4_group_t parent_group = EXT4_I(parent)->i_block_group;
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_group_t real_ngroups = sbi->s_groups_count;
    int inodes_per_group = EXT4_INODES_PER_GROUP(sb);
    unsigned int freei, avefreei, grp_free;
    ext4_fsblk_t freeb, avefreec;
    unsigned int ndirs;
    int max_dirs, min_inodes;
    s64 min_clusters;
    ext4_group_t i, grp = 0, g, ngroups;
    ext4_group_desc* desc;
    orlov_stats stats;
    int flex_size = ext4_flex_bg_size(sbi);
    dx_hash_info hinfo;
    unsigned int best_ndir;
    int ret;

    ngroups = real_ngroups;
    if (flex_size > 1) {
        ngroups = (real_ngroups + flex_size - 1) >> sbi->s_log_groups_per_flex;
        parent_group >>= sbi->s_log_groups_per_flex;
    }

    freei = percpu_counter_read_positive(&sbi->s_freeinodes_counter);
    avefreei = freei / ngroups;
    freeb = EXT4_C2B(sbi, percpu_counter_read_positive(&sbi->s_freeclusters_counter));
    avefreec = freeb / ngroups;
    ndirs = percpu_counter_read_positive(&sbi->s_dirs_counter);

    if (S_ISDIR(mode) &&
        ((parent == sb->s_root->d_inode) || ext4_test_inode_flag(parent, EXT4_INODE_TOPDIR))) {
        best_ndir = inodes_per_group;
        ret = -1;

        if (qstr) {
            hinfo.hash_version = DX_HASH_HALF_MD4;
            hinfo.seed = sbi->s_hash_seed;
            ext4fs_dirhash((const char*)qstr->name, qstr->len, &hinfo);
            grp = hinfo.hash;
        } else {
            get_random_bytes(&grp, sizeof(grp));
        }
        parent_group = (unsigned)grp % ngroups;
        for (i = 0; i < ngroups; i++) {
            g = (parent_group + i) % ngroups;
            get_orlov_stats(sb, g, flex_size, &stats);
            if (!stats.free_inodes)
                continue;
            if (stats.used_dirs >= best_ndir)
                continue;
            if (stats.free_inodes < avefreei)
                continue;
            if (stats.free_clusters < avefreec)
                continue;
            grp = g;
            ret = 0;
            best_ndir = stats.used_dirs;
        }
        if (ret)
            goto fallback;
    found_flex_bg:
        if (flex_size == 1) {
            *group = grp;
            return 0;
        }

        // Inodes are packed at the start of the flex group's tables.
        grp *= flex_size;
        for (i = 0; i < (ext4_group_t)flex_size; i++) {
            if (grp + i >= real_ngroups)
                break;
            desc = ext4_get_group_desc(sb, grp + i, nullptr);
            if (desc && ext4_free_inodes_count(sb, desc)) {
                *group = grp + i;
                return 0;
            }
        }
        goto fallback;
    }

    max_dirs = ndirs / ngroups + inodes_per_group / 16;
    min_inodes = avefreei - inodes_per_group * flex_size / 4;
    if (min_inodes < 1)
        min_inodes = 1;
    min_clusters = (s32)(avefreec - EXT4_CLUSTERS_PER_GROUP(sb) * flex_size / 4);

    // Start where this parent's last child went.
    if (EXT4_I(parent)->i_last_alloc_group != ~0U) {
        parent_group = EXT4_I(parent)->i_last_alloc_group;
        if (flex_size > 1)
            parent_group >>= sbi->s_log_groups_per_flex;
    }

    for (i = 0; i < ngroups; i++) {
        grp = (parent_group + i) % ngroups;
        get_orlov_stats(sb, grp, flex_size, &stats);
        if (stats.used_dirs >= (unsigned)max_dirs)
            continue;
        if (stats.free_inodes < (unsigned)min_inodes)
            continue;
        if ((s64)stats.free_clusters < min_clusters)
            continue;
        goto found_flex_bg;
    }

fallback:
    ngroups = real_ngroups;
    avefreei = freei / ngroups;
fallback_retry:
    parent_group = EXT4_I(parent)->i_block_group;
    for (i = 0; i < ngroups; i++) {
        grp = (parent_group + i) % ngroups;
        desc = ext4_get_group_desc(sb, grp, nullptr);
        if (desc) {
            grp_free = ext4_free_inodes_count(sb, desc);
            if (grp_free && grp_free >= avefreei) {
                *group = grp;
                return 0;
            }
        }
    }

    if (avefreei) {
        // The counters are approximate: on a small volume no group may
        // reach the average.
        avefreei = 0;
        goto fallback_retry;
    }
    return -1;
}

static int find_group_other(super_block* sb, inode* parent, ext4_group_t* group, umode_t mode)
{
    ext4_group_t parent_group = EXT4_I(parent)->i_block_group;
    ext4_group_t i, last, ngroups = EXT4_SB(sb)->s_groups_count;
    ext4_group_desc* desc;
    int flex_size = ext4_flex_bg_size(EXT4_SB(sb));

    // With flex groups: the parent's flex group, then the one of its last
    // child, then the Orlov rule for a new flex group.
    if (flex_size > 1) {
        int retry = 0;

    try_again:
        parent_group &= ~(flex_size - 1);
        last = parent_group + flex_size;
        if (last > ngroups)
            last = ngroups;
        for (i = parent_group; i < last; i++) {
            desc = ext4_get_group_desc(sb, i, nullptr);
            if (desc && ext4_free_inodes_count(sb, desc)) {
                *group = i;
                return 0;
            }
        }
        if (!retry && EXT4_I(parent)->i_last_alloc_group != ~0U) {
            retry = 1;
            parent_group = EXT4_I(parent)->i_last_alloc_group;
            goto try_again;
        }
        *group = parent_group + flex_size;
        if (*group > ngroups)
            *group = 0;
        return find_group_orlov(sb, parent, group, mode, nullptr);
    }

    // The parent's group, if it has room.
    *group = parent_group;
    desc = ext4_get_group_desc(sb, *group, nullptr);
    if (desc && ext4_free_inodes_count(sb, desc) && ext4_free_group_clusters(sb, desc))
        return 0;

    // Files of one directory should share a group, files of different
    // directories sharing the parent's group should not: start from a
    // hash of the directory.
    *group = (*group + parent->i_ino) % ngroups;

    for (i = 1; i < ngroups; i <<= 1) {
        *group += i;
        if (*group >= ngroups)
            *group -= ngroups;
        desc = ext4_get_group_desc(sb, *group, nullptr);
        if (desc && ext4_free_inodes_count(sb, desc) && ext4_free_group_clusters(sb, desc))
            return 0;
    }

    // Any group with a free inode, even without free blocks.
    *group = parent_group;
    for (i = 0; i < ngroups; i++) {
        if (++*group >= ngroups)
            *group = 0;
        desc = ext4_get_group_desc(sb, *group, nullptr);
        if (desc && ext4_free_inodes_count(sb, desc))
            return 0;
    }
    return -1;
}

static u32 ext4_mask_flags(umode_t mode, u32 flags)
{
    if (S_ISDIR(mode))
        return flags & EXT4_FL_INHERITED_DIR;
    if (S_ISREG(mode))
        return flags & EXT4_FL_INHERITED_REG;
    return flags & EXT4_FL_INHERITED_OTHER;
}

// ---------------------------------------------------------------------------
// Allocation.

inode* __ext4_new_inode(handle_t* handle, inode* dir, umode_t mode, const qstr* qstr, u32 goal, uid_t* owner,
                        int handle_type, unsigned int line_no, int nblocks)
{
    super_block* sb;
    buffer_head* inode_bitmap_bh = nullptr;
    buffer_head* group_desc_bh;
    ext4_group_t ngroups, group = 0;
    unsigned long ino = 0;
    inode* i;
    ext4_group_desc* gdp = nullptr;
    ext4_incore_inode* ei;
    ext4_incore_super* sbi;
    int ret2, err = 0;
    ext4_group_t n;

    // No new names in a deleted directory.
    if (!dir || !dir->i_nlink)
        return ERR_PTR(-EPERM);

    sb = dir->i_sb;
    ngroups = EXT4_SB(sb)->s_groups_count;
    i = new_inode(sb);
    if (!i)
        return ERR_PTR(-ENOMEM);
    ei = EXT4_I(i);
    sbi = EXT4_SB(sb);

    if (!goal)
        goal = sbi->s_inode_goal;

    if (goal && goal <= le32_to_cpu(sbi->s_es->s_inodes_count)) {
        group = (goal - 1) / EXT4_INODES_PER_GROUP(sb);
        ino = (goal - 1) % EXT4_INODES_PER_GROUP(sb);
        ret2 = 0;
        goto got_group;
    }

    if (S_ISDIR(mode))
        ret2 = find_group_orlov(sb, dir, &group, mode, qstr);
    else
        ret2 = find_group_other(sb, dir, &group, mode);

got_group:
    EXT4_I(dir)->i_last_alloc_group = group;
    err = -ENOSPC;
    if (ret2 == -1)
        goto out;

    // Usually one round: a group whose last inode someone else took
    // meanwhile sends the search on.
    for (n = 0; n < ngroups; n++, ino = 0) {
        err = -EIO;

        gdp = ext4_get_group_desc(sb, group, &group_desc_bh);
        if (!gdp)
            goto out;

        // Full groups cost no bitmap read.
        if (ext4_free_inodes_count(sb, gdp) == 0) {
            if (++group == ngroups)
                group = 0;
            continue;
        }

        brelse(inode_bitmap_bh);
        inode_bitmap_bh = ext4_read_inode_bitmap(sb, group);
        if (!inode_bitmap_bh)
            goto out;
        // Reported by the read; nothing is taken from it.
        if (ext4_inode_group_refused(sb, group, gdp)) {
            if (++group == ngroups)
                group = 0;
            continue;
        }

    repeat_in_this_group:
        ino = ext4_find_next_zero_bit(inode_bitmap_bh->b_data, EXT4_INODES_PER_GROUP(sb), ino);
        if (ino >= EXT4_INODES_PER_GROUP(sb)) {
            if (++group == ngroups)
                group = 0;
            continue;
        }
        if (group == 0 && (ino + 1) < (unsigned long)EXT4_FIRST_INO(sb)) {
            ext4_error(sb, "reserved inode found cleared - inode=%lu", ino + 1);
            if (++group == ngroups)
                group = 0;
            continue;
        }
        if (!handle) {
            BUG_ON(nblocks <= 0);
            handle = __ext4_journal_start_sb(dir->i_sb, line_no, handle_type, nblocks);
            if (IS_ERR(handle)) {
                err = PTR_ERR(handle);
                ext4_std_error(sb, err);
                goto out;
            }
        }
        err = ext4_journal_get_write_access(handle, inode_bitmap_bh);
        if (err) {
            ext4_std_error(sb, err);
            goto out;
        }
        ext4_lock_group(sb, group);
        ret2 = ext4_test_and_set_bit(ino, inode_bitmap_bh->b_data);
        ext4_unlock_group(sb, group);
        ino++;  // the bitmap counts from 0, inode numbers from 1
        if (!ret2)
            goto got;
        if (ino < EXT4_INODES_PER_GROUP(sb))
            goto repeat_in_this_group;
    }
    err = -ENOSPC;
    goto out;

got:
    err = ext4_handle_dirty_metadata(handle, nullptr, inode_bitmap_bh);
    if (err) {
        ext4_std_error(sb, err);
        goto out;
    }

    // A group that gets its first inode may need its block bitmap too (one
    // whose count says it was used is left for the allocator to refuse).
    if (ext4_block_bitmap_unused(sb, group, gdp)) {
        buffer_head* block_bitmap_bh;

        block_bitmap_bh = ext4_read_block_bitmap(sb, group);
        if (!block_bitmap_bh) {
            err = -EIO;
            goto out;
        }
        err = ext4_journal_get_write_access(handle, block_bitmap_bh);
        if (err) {
            brelse(block_bitmap_bh);
            ext4_std_error(sb, err);
            goto out;
        }
        err = ext4_handle_dirty_metadata(handle, nullptr, block_bitmap_bh);

        ext4_lock_group(sb, group);
        if (gdp->bg_flags & cpu_to_le16(EXT4_BG_BLOCK_UNINIT)) {
            gdp->bg_flags &= cpu_to_le16(~EXT4_BG_BLOCK_UNINIT);
            ext4_free_group_clusters_set(sb, gdp, ext4_free_clusters_after_init(sb, group, gdp));
            ext4_block_bitmap_csum_set(sb, group, gdp, block_bitmap_bh);
            ext4_group_desc_csum_set(sb, group, gdp);
        }
        ext4_unlock_group(sb, group);
        brelse(block_bitmap_bh);

        if (err) {
            ext4_std_error(sb, err);
            goto out;
        }
    }

    err = ext4_journal_get_write_access(handle, group_desc_bh);
    if (err) {
        ext4_std_error(sb, err);
        goto out;
    }

    if (ext4_has_group_desc_csum(sb)) {
        int free;
        ext4_groupinfo* grp = ext4_get_group_info(sb, group);

        // The unused count must not move under the table zeroing.
        down_read(&grp->alloc_sem);
        ext4_lock_group(sb, group);
        free = EXT4_INODES_PER_GROUP(sb) - ext4_itable_unused_count(sb, gdp);
        if (gdp->bg_flags & cpu_to_le16(EXT4_BG_INODE_UNINIT)) {
            // A group that was used, whatever the flag said, keeps its
            // high-water mark.
            if (ext4_inode_bitmap_unused(sb, group, gdp))
                free = 0;
            gdp->bg_flags &= cpu_to_le16(~EXT4_BG_INODE_UNINIT);
        }
        // The unused inodes at the end of the table start after ours.
        if (ino > (unsigned long)free)
            ext4_itable_unused_set(sb, gdp, (EXT4_INODES_PER_GROUP(sb) - ino));
        up_read(&grp->alloc_sem);
    } else {
        ext4_lock_group(sb, group);
    }

    ext4_free_inodes_set(sb, gdp, ext4_free_inodes_count(sb, gdp) - 1);
    if (S_ISDIR(mode)) {
        ext4_used_dirs_set(sb, gdp, ext4_used_dirs_count(sb, gdp) + 1);
        if (sbi->s_log_groups_per_flex) {
            rcu_read_guard rcu;
            ext4_group_t f = ext4_flex_group(sbi, group);
            atomic_inc(&ext4_flex_counters(sbi, f)->used_dirs);
        }
    }
    if (ext4_has_group_desc_csum(sb)) {
        ext4_inode_bitmap_csum_set(sb, group, gdp, inode_bitmap_bh, EXT4_INODES_PER_GROUP(sb) / 8);
        ext4_group_desc_csum_set(sb, group, gdp);
    }
    ext4_unlock_group(sb, group);

    err = ext4_handle_dirty_metadata(handle, nullptr, group_desc_bh);
    if (err) {
        ext4_std_error(sb, err);
        goto out;
    }

    percpu_counter_dec(&sbi->s_freeinodes_counter);
    if (S_ISDIR(mode))
        percpu_counter_inc(&sbi->s_dirs_counter);

    if (sbi->s_log_groups_per_flex) {
        rcu_read_guard rcu;
        ext4_group_t flex_group = ext4_flex_group(sbi, group);
        atomic_dec(&ext4_flex_counters(sbi, flex_group)->free_inodes);
    }
    if (owner) {
        i->i_mode = mode;
        i->i_uid = owner[0];
        i->i_gid = owner[1];
    } else if (test_opt(sb, GRPID)) {
        i->i_uid = current_fsuid();
        i->i_gid = dir->i_gid;
        i->i_mode = inode_sgid_mode(dir, mode, i->i_gid);
    } else {
        inode_init_owner(i, dir, mode);
    }

    i->i_ino = ino + group * EXT4_INODES_PER_GROUP(sb);
    i->i_blocks = 0;
    i->i_mtime = i->i_atime = i->i_ctime = ei->i_crtime = ext4_current_time(i);

    memset(ei->i_data, 0, sizeof(ei->i_data));
    ei->i_dir_start_lookup = 0;
    ei->i_disksize = 0;

    ei->i_flags = ext4_mask_flags(mode, EXT4_I(dir)->i_flags);
    ei->i_file_acl = 0;
    ei->i_dtime = 0;
    ei->i_block_group = group;
    ei->i_last_alloc_group = ~0U;

    ext4_set_inode_flags(i);
    if (ext4_is_dirsync(i))
        ext4_handle_sync(handle);
    if (insert_inode_locked(i) < 0) {
        // Most likely a damaged bitmap handed out a number in use.  This
        // inode was never hashed nor locked: it is only dropped, with its
        // link, since deleting it would free and wipe the live inode's
        // number on disk.
        err = -EIO;
        ext4_std_error(sb, err);
        goto out;
    }
    spin_lock(&sbi->s_next_gen_lock);
    i->i_generation = sbi->s_next_generation++;
    spin_unlock(&sbi->s_next_gen_lock);

    if (ext4_has_metadata_csum(sb)) {
        u32 csum;
        __le32 inum = cpu_to_le32(i->i_ino);
        __le32 gen = cpu_to_le32(i->i_generation);
        csum = ext4_chksum(sbi, sbi->s_csum_seed, &inum, sizeof(inum));
        ei->i_csum_seed = ext4_chksum(sbi, csum, &gen, sizeof(gen));
    }

    ei->i_state_flags = 0;
    ext4_set_inode_state(i, EXT4_STATE_NEW);

    ei->i_extra_isize = EXT4_SB(sb)->s_want_extra_isize;
    ei->i_inline_off = 0;
    if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_INLINE_DATA))
        ext4_set_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);

    if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_EXTENTS)) {
        if (S_ISDIR(mode) || S_ISREG(mode) || S_ISLNK(mode)) {
            ext4_set_inode_flag(i, EXT4_INODE_EXTENTS);
            ext4_ext_tree_init(handle, i);
        }
    }

    if (ext4_handle_valid(handle)) {
        ei->i_sync_tid = handle->h_transaction->t_tid;
        ei->i_datasync_tid = handle->h_transaction->t_tid;
    }

    err = ext4_mark_inode_dirty(handle, i);
    if (err) {
        ext4_std_error(sb, err);
        goto fail_drop;
    }

    brelse(inode_bitmap_bh);
    return i;

fail_drop:
    clear_nlink(i);
    unlock_new_inode(i);
out:
    iput(i);
    brelse(inode_bitmap_bh);
    return ERR_PTR(err);
}

// ---------------------------------------------------------------------------
// Counts.

unsigned long ext4_count_free_inodes(super_block* sb)
{
    unsigned long desc_count = 0;
    ext4_group_t ngroups = EXT4_SB(sb)->s_groups_count;

    for (ext4_group_t i = 0; i < ngroups; i++) {
        ext4_group_desc* gdp = ext4_get_group_desc(sb, i, nullptr);
        if (!gdp)
            continue;
        desc_count += ext4_free_inodes_count(sb, gdp);
        cond_resched();
    }
    return desc_count;
}

unsigned long ext4_count_dirs(super_block* sb)
{
    unsigned long count = 0;
    ext4_group_t ngroups = EXT4_SB(sb)->s_groups_count;

    for (ext4_group_t i = 0; i < ngroups; i++) {
        ext4_group_desc* gdp = ext4_get_group_desc(sb, i, nullptr);
        if (!gdp)
            continue;
        count += ext4_used_dirs_count(sb, gdp);
    }
    return count;
}

// ---------------------------------------------------------------------------
// Zeroing inode tables.

// The blocks at the start of a group's inode table that hold inodes ever
// used, by the descriptor's unused count; -1 when the descriptor itself
// contradicts that count (reported): never-used inodes are free ones, and
// a group called never used has used none.
static int ext4_itable_used_blocks(super_block* sb, ext4_group_t group, ext4_group_desc* gdp)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    u32 per_group = EXT4_INODES_PER_GROUP(sb);

    // Without group checksums nothing vouches for the unused count: the
    // whole table is taken as used.
    if (!ext4_has_group_desc_csum(sb))
        return sbi->s_itb_per_group;
    u32 unused = ext4_itable_unused_count(sb, gdp);
    u32 free = ext4_free_inodes_count(sb, gdp);
    if (unused > free || unused > per_group) {
        ext4_error(sb, "group %u: %u unused inodes but only %u free: its inode table is left as it is", group,
                   unused, free);
        return -1;
    }
    // A group of directories, or group 0, which holds the reserved inodes
    // (the root's among them), has used inodes whatever its counts say:
    // with INODE_UNINIT its bitmap is built empty and shows none of them.
    u32 dirs = ext4_used_dirs_count(sb, gdp);
    if (dirs && unused == per_group) {
        ext4_error(sb, "group %u: %u directories but all %u inodes unused: its inode table is left as it is", group,
                   dirs, per_group);
        return -1;
    }
    u32 reserved = min<u32>(per_group, EXT4_FIRST_INO(sb) - 1);
    if (group == 0 && unused > per_group - reserved) {
        ext4_error(sb, "group 0: %u unused inodes but %u are reserved: its inode table is left as it is", unused,
                   reserved);
        return -1;
    }
    if (ext4_bg_flag_trusted(sb, gdp, EXT4_BG_INODE_UNINIT) && unused != per_group) {
        ext4_error(sb, "group %u: called never used but %u of its %u inodes were: its inode table is left as it is",
                   group, per_group - unused, per_group);
        return -1;
    }
    return DIV_ROUND_UP(per_group - unused, sbi->s_inodes_per_block);
}

// Whether the group's inode bitmap shows every inode of the table blocks
// from `first` on clear.  An allocation may have taken a bit there and
// still wait to move the unused count past it.
static bool ext4_itable_tail_clear(super_block* sb, ext4_group_t group, int first)
{
    bh_ref bitmap(ext4_read_inode_bitmap(sb, group));
    if (!bitmap)
        return false;
    unsigned long per_group = EXT4_INODES_PER_GROUP(sb);
    unsigned long from = (unsigned long)first * EXT4_SB(sb)->s_inodes_per_block;
    ext4_lock_group(sb, group);
    bool clear = from >= per_group || ext4_find_next_bit(bitmap->b_data, per_group, from) >= per_group;
    ext4_unlock_group(sb, group);
    return clear;
}

// Zeroes the never-used part of a group's inode table and marks the group
// zeroed: 0 also when the group is left for a later mount (its counts
// contradict each other, or its bitmap shows inodes there), an error when
// the volume cannot be written.
int ext4_init_inode_table(super_block* sb, ext4_group_t group, int barrier)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    buffer_head* group_desc_bh;

    if (sb->s_flags & MS_RDONLY)
        return -EROFS;

    ext4_group_desc* gdp = ext4_get_group_desc(sb, group, &group_desc_bh);
    if (!gdp)
        return 0;

    // Only the lazy-init thread sets this flag; no lock is needed to read it.
    if (gdp->bg_flags & cpu_to_le16(EXT4_BG_INODE_ZEROED))
        return 0;

    ext4_handle handle(ext4_journal_start_sb(sb, EXT4_HT_MISC, 1));
    if (int err = handle.error())
        return err;

    // The unused count does not move meanwhile: allocations take the lock
    // shared to move it.
    rwsem_write_guard alloc(&ext4_get_group_info(sb, group)->alloc_sem);
    int used_blks = ext4_itable_used_blocks(sb, group, gdp);
    if (used_blks < 0 || !ext4_itable_tail_clear(sb, group, used_blks))
        return 0;

    int ret = ext4_journal_get_write_access(handle.get(), group_desc_bh);
    if (ret)
        return ret;

    // A full table needs no zeroing, but is zeroed as far as it matters.
    ext4_fsblk_t blk = ext4_inode_table(sb, gdp) + used_blks;
    int num = sbi->s_itb_per_group - used_blks;
    if (num) {
        ret = blkdev_issue_zeroout(sb->s_bdev, blk << (sb->s_blocksize_bits - 9),
                                   (sector_t)num << (sb->s_blocksize_bits - 9), GFP_NOFS);
        if (ret < 0)
            return ret;
        // The group is marked zeroed only once the zeroes are durable: a
        // disk that refused leaves it, and the rest, for the next mount.
        if (barrier) {
            ret = blkdev_issue_flush(sb->s_bdev, GFP_NOFS, nullptr);
            if (ret)
                return ret;
        }
    }

    ext4_lock_group(sb, group);
    gdp->bg_flags |= cpu_to_le16(EXT4_BG_INODE_ZEROED);
    ext4_group_desc_csum_set(sb, group, gdp);
    ext4_unlock_group(sb, group);

    return ext4_handle_dirty_metadata(handle.get(), nullptr, group_desc_bh);
}
