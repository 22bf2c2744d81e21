// What every FAT file calls: the error report that applies the volume's
// errors= reaction, the message printer, FSINFO write-back, appending
// clusters to a chain, DOS date and time words, writing a batch of
// buffers or one directory block synchronously, and keeping the blocks
// whose writes failed.
#include <drelm/kernel.h>
#include <drelm/pagemap.h>
#include <drelm/pagevec.h>
#include <drelm/printk.h>
#include <drelm/sprintf.h>
#include <drelm/time.h>

#include "fat.h"

// Logs an inconsistency (when report is set) and reacts as the volume was
// told: go on, stop the system, or make the volume read-only.  A
// rate-limited caller passes the limit's verdict as report, so that the
// reaction happens even when the line is suppressed.
extern "C" void __fat_fs_error(super_block* sb, int report, const char* fmt, ...)
{
    fat_options* opts = &MSDOS_SB(sb)->options;
    if (report) {
        va_list args;
        va_start(args, fmt);
        va_format vaf = {fmt, &args};
        printk(KERN_ERR "FAT-fs (%s): error, %pV\n", sb->s_id, &vaf);
        va_end(args);
    }
    if (opts->errors == FAT_ERRORS_PANIC) {
        panic("FAT-fs (%s): fs panic from previous error\n", sb->s_id);
    } else if (opts->errors == FAT_ERRORS_RO && !(sb->s_flags & MS_RDONLY)) {
        sb->s_flags |= MS_RDONLY;
        printk(KERN_ERR "FAT-fs (%s): Filesystem has been set read-only\n", sb->s_id);
    }
}

bool fat_fault_reported(inode* i, fat_fault kind, const char* func)
{
    return !test_and_set_bit(kind, &MSDOS_I(i)->faults_said) || ___ratelimit(&MSDOS_SB(i->i_sb)->ratelimit, func);
}

extern "C" void fat_msg(super_block* sb, const char* level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    printk("%sFAT-fs (%s): %pV\n", level, sb->s_id, &vaf);
    va_end(args);
}

// Stores the free count and the allocation hint in FSINFO (FAT32 only).
extern "C" int fat_clusters_flush(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    if (!is_fat32(sbi) || !sbi->fsinfo_sector)
        return 0;
    bh_ref bh(sb_bread(sb, sbi->fsinfo_sector));
    if (!bh.get()) {
        fat_msg(sb, KERN_ERR, "bread failed in fat_clusters_flush");
        return -EIO;
    }
    auto* fsinfo = reinterpret_cast<fat_fsinfo*>(bh.get()->b_data);
    if (le32_to_cpu(fsinfo->signature1) != FAT_FSINFO_SIG1 || le32_to_cpu(fsinfo->signature2) != FAT_FSINFO_SIG2) {
        fat_msg(sb, KERN_ERR, "Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)",
                le32_to_cpu(fsinfo->signature1), le32_to_cpu(fsinfo->signature2), (unsigned long)sbi->fsinfo_sector);
        return 0;
    }
    if (sbi->free_clusters != 0xFFFFFFFFu)
        fsinfo->free_clusters = cpu_to_le32(sbi->free_clusters);
    if (sbi->alloc_hint != 0xFFFFFFFFu)
        fsinfo->next_cluster = cpu_to_le32(sbi->alloc_hint);
    mark_buffer_dirty(bh.get());
    return 0;
}

// Appends an allocated chain of nr_cluster clusters starting at new_dclus
// to the end of the inode's chain.
extern "C" int fat_chain_add(inode* i, int new_dclus, int nr_cluster)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    int new_fclus = 0, last = 0;

    if (MSDOS_I(i)->start_cluster) {
        int fclus, dclus;
        int ret = fat_get_cluster(i, FAT_ENT_EOF, &fclus, &dclus);
        if (ret < 0)
            return ret;
        new_fclus = fclus + 1;
        last = dclus;
    }

    if (last) {
        fat_entry_scope fatent;
        fatent_set_entry(&fatent, last);
        int ret = fat_ent_read(i, &fatent, last);
        if (ret >= 0) {
            int wait = inode_needs_sync(i);
            ret = fat_ent_write(i, &fatent, new_dclus, wait);
        }
        if (ret < 0)
            return ret;
        // The cluster cache needs no change: the new clusters follow on.
    } else {
        {
            // Until write_inode puts it in the entry, no directory's block
            // shows the cluster taken.
            spin_lock_guard guard(&sbi->pos_hash_lock);
            MSDOS_I(i)->start_cluster = new_dclus;
            MSDOS_I(i)->logical_start = new_dclus;
            if (list_empty(&MSDOS_I(i)->unwritten_head))
                list_add(&MSDOS_I(i)->unwritten_head, &sbi->unwritten_heads);
        }
        MSDOS_I(i)->start_taken_here = true;
        if (S_ISDIR(i->i_mode) && fat_dir_sync(i)) {
            int ret = fat_sync_inode(i);
            if (ret)
                return ret;
        } else {
            mark_inode_dirty(i);
        }
    }
    if ((u64)new_fclus != (u64)(i->i_blocks >> (sbi->cluster_bits - 9))) {
        fat_fs_error(sb, "clusters badly computed (%d != %llu)", new_fclus,
                     (unsigned long long)(i->i_blocks >> (sbi->cluster_bits - 9)));
        fat_cache_inval_inode(i);
    }
    i->i_blocks += (blkcnt_t)nr_cluster << (sbi->cluster_bits - 9);
    return 0;
}

namespace {

// Days before the first of each month (index 1..12) in a common year;
// months 0 and 13-15 of a damaged date count as nothing.
constexpr int days_in_year[16] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 0, 0, 0};

constexpr long SECS_PER_MIN = 60, SECS_PER_HOUR = 3600, SECS_PER_DAY = 86400;
constexpr long DAYS_DELTA = 365 * 10 + 2;   // 1970-01-01 to 1980-01-01
constexpr int YEAR_2100 = 120;               // 2100 counted from 1980
constexpr bool IS_LEAP_YEAR(int y) { return !(y & 3) && y != YEAR_2100; }
constexpr long long UNIX_SECS_1980 = 315532800LL;
// 2108-01-01: from here on the last moment a DOS date and time can hold.
constexpr long long UNIX_SECS_2108 = 4354819200LL;

}  // namespace

// DOS date and time words to the seconds clock.
extern "C" void fat_time_fat2unix(fat_sb_info* sbi, timespec* ts, __le16 __time, __le16 __date, u8 time_cs)
{
    u16 time = le16_to_cpu(__time), date = le16_to_cpu(__date);
    int year = date >> 9;
    int month = max(1, (date >> 5) & 0xf);
    int day = max(1, date & 0x1f) - 1;

    long leap_day = (year + 3) / 4;
    if (year > YEAR_2100)
        leap_day--;
    if (IS_LEAP_YEAR(year) && month > 2)
        leap_day++;

    long long second = (time & 0x1f) << 1;
    second += ((time >> 5) & 0x3f) * SECS_PER_MIN;
    second += (long long)(time >> 11) * SECS_PER_HOUR;
    second += (365LL * year + leap_day + days_in_year[month] + day + DAYS_DELTA) * SECS_PER_DAY;

    if (!sbi->options.tz_fixed)
        second += (long long)sys_tz.tz_minuteswest * SECS_PER_MIN;
    else
        second -= (long long)sbi->options.time_offset * SECS_PER_MIN;

    if (time_cs) {
        ts->tv_sec = (long)(second + time_cs / 100);
        ts->tv_nsec = (time_cs % 100) * 10000000;
    } else {
        ts->tv_sec = (long)second;
        ts->tv_nsec = 0;
    }
}

// The seconds clock to DOS date and time words (and hundredths).
extern "C" void fat_time_unix2fat(fat_sb_info* sbi, const timespec* ts, __le16* time, __le16* date, u8* time_cs)
{
    long long offset = sbi->options.tz_fixed ? (long long)sbi->options.time_offset * SECS_PER_MIN
                                             : -(long long)sys_tz.tz_minuteswest * SECS_PER_MIN;
    long long secs = (long long)ts->tv_sec + offset;
    if (secs < UNIX_SECS_1980) {
        *time = 0;
        *date = cpu_to_le16((0 << 9) | (1 << 5) | 1);
        if (time_cs)
            *time_cs = 0;
        return;
    }
    if (secs >= UNIX_SECS_2108) {
        *time = cpu_to_le16((23 << 11) | (59 << 5) | 29);
        *date = cpu_to_le16((127 << 9) | (12 << 5) | 31);
        if (time_cs)
            *time_cs = 199;
        return;
    }
    // The civil date of a day count since 1970 (Gregorian, by 400-year eras).
    long long days = secs / SECS_PER_DAY, rem = secs % SECS_PER_DAY;
    long long z = days + 719468, era = z / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    int mday = (int)(doy - (153 * mp + 2) / 5 + 1);
    int mon = (int)(mp < 10 ? mp + 3 : mp - 9);
    int year = (int)(yoe + era * 400 + (mon <= 2)) - 1980;
    int hour = (int)(rem / SECS_PER_HOUR), min = (int)(rem % SECS_PER_HOUR / SECS_PER_MIN), sec = (int)(rem % 60);
    *time = cpu_to_le16((hour << 11) | (min << 5) | (sec >> 1));
    *date = cpu_to_le16((year << 9) | (mon << 5) | mday);
    if (time_cs)
        *time_cs = (u8)((ts->tv_sec & 1) * 100 + ts->tv_nsec / 10000000);
}
// Starts a write of every dirty buffer, then waits for each; -EIO when
// one did not make it.
extern "C" int fat_sync_bhs(buffer_head** bhs, int nr_bhs)
{
    int err = 0;
    for (int k = 0; k < nr_bhs; k++)
        write_dirty_buffer(bhs[k], WRITE);
    for (int k = 0; k < nr_bhs; k++) {
        wait_on_buffer(bhs[k]);
        if (!err && !buffer_uptodate(bhs[k]))
            err = -EIO;
    }
    return err;
}

namespace {

// A write whose failure leaves the block as memory holds it: still up to
// date, so that no read takes the disk's older copy in its place.
void end_write_kept(buffer_head* bh, int uptodate)
{
    if (!uptodate)
        set_buffer_write_io_error(bh);
    unlock_buffer(bh);
    put_bh(bh);
}

// Hands a failed write of a block on a list that no caller was told of
// to the next fsync of the list's owner: a directory, or the FAT inode
// (any fsync).
void failed_unreported(buffer_head* bh)
{
    address_space* mapping = bh->b_assoc_map;
    if (!mapping)
        return;
    if (S_ISDIR(mapping->a_host->i_mode))
        set_bit(FAT_DIR_EIO, &MSDOS_I(mapping->a_host)->write_error);
    else
        set_bit(FAT_TABLE_EIO, &MSDOS_SB(mapping->a_host->i_sb)->table_error);
}

// A block whose write failed, up to date as memory holds it: the
// failure is handed on unless `reported`, and the block is dirty again,
// on owner's list (with no owner, on the list it is on, if any).
void redirty_failed(buffer_head* bh, inode* owner, bool reported)
{
    {
        spin_lock_guard guard(&bh->b_page->mapping->a_private_lock);
        if (!reported)
            failed_unreported(bh);
        clear_buffer_write_io_error(bh);
    }
    if (owner)
        mark_buffer_dirty_inode(bh, owner);
    else
        mark_buffer_dirty(bh);
}

// fat_keep_failed_block with the block locked.
bool keep_locked(buffer_head* bh, inode* owner, bool reported)
{
    if (buffer_uptodate(bh) || !buffer_write_io_error(bh))
        return false;
    set_buffer_uptodate(bh);
    redirty_failed(bh, owner, reported);
    return true;
}

// Whether a block is on the list of a directory still linked.  One on
// none may be a stale alias of a removed directory's cluster that a file's
// data holds now; so may one in the data area on the FAT inode's list, a
// new directory's cluster, which may have been freed since, and one on a
// removed directory's list, whose eviction frees its clusters before its
// blocks leave the list.
bool on_dir_list(buffer_head* bh)
{
    spin_lock_guard guard(&bh->b_page->mapping->a_private_lock);
    const inode* owner = bh->b_assoc_map ? bh->b_assoc_map->a_host : nullptr;
    return owner && S_ISDIR(owner->i_mode) && owner->i_nlink;
}

}  // namespace

extern "C" int fat_write_block(inode* dir, buffer_head* bh, bool reported)
{
    lock_buffer(bh);
    // An earlier write that failed the common way (write-back, perhaps
    // still in flight when this began) left the block not up to date:
    // memory still holds what the disk must get.
    bool stale = keep_locked(bh, dir, false) || !buffer_uptodate(bh);
    if (!test_clear_buffer_dirty(bh) && !stale) {
        unlock_buffer(bh);
        return 0;
    }
    set_buffer_uptodate(bh);
    get_bh(bh);
    bh->b_end_io = end_write_kept;
    int err = submit_bh(WRITE_SYNC, bh);
    wait_on_buffer(bh);
    if (!err && !buffer_write_io_error(bh))
        return 0;
    // The retry starts clean and reports its own result.
    redirty_failed(bh, dir, reported);
    return err ? err : -EIO;
}

// The common end of a failed write (write-back, sync(2), an fsync's write
// of a list, sync_dirty_buffer) leaves a block clean and not up to date,
// though memory still holds what the disk must get; a read would take the
// disk's older copy in its place, undoing what entries and the table
// already rely on.
extern "C" bool fat_keep_failed_block(buffer_head* bh, inode* owner, bool reported)
{
    bh_lock_guard lock(bh);
    return keep_locked(bh, owner, reported);
}

namespace {

// Whether a block not up to date holds in memory what a failed write was to
// put on the disk, to be read as it is: kept, dirty again for a later
// write, unless the volume is read-only, which gets no writes, or the
// reader only looks (`keep` false).  There the block stays a failed one,
// for a writable mount, or its directory's fsync or read, to keep.
bool failed_kept_for_read(super_block* sb, buffer_head* bh, inode* owner, bool keep)
{
    if (keep && !(sb->s_flags & MS_RDONLY))
        return fat_keep_failed_block(bh, owner, false);
    bh_lock_guard lock(bh);
    return !buffer_uptodate(bh) && buffer_write_io_error(bh);
}

buffer_head* read_block(super_block* sb, sector_t blocknr, inode* owner, bool keep)
{
    bh_ref bh(sb_getblk(sb, blocknr));
    if (!bh || buffer_uptodate(bh.get()) || failed_kept_for_read(sb, bh.get(), owner, keep))
        return bh.release();
    lock_buffer(bh.get());
    return bh_submit_read(bh.get()) ? nullptr : bh.release();
}

void read_block_ahead(super_block* sb, sector_t blocknr, inode* owner, bool keep)
{
    bh_ref bh(sb_getblk(sb, blocknr));
    buffer_head* b = bh.get();
    if (b && !buffer_uptodate(b) && !failed_kept_for_read(sb, b, owner, keep))
        ll_rw_block(REQ_RAHEAD, 1, &b);
}

}  // namespace

extern "C" buffer_head* fat_bread(super_block* sb, sector_t blocknr, inode* owner)
{
    return read_block(sb, blocknr, owner, true);
}

extern "C" buffer_head* fat_bread_look(super_block* sb, sector_t blocknr)
{
    return read_block(sb, blocknr, nullptr, false);
}

extern "C" buffer_head* fat_bread_start(super_block* sb, sector_t blocknr, inode* owner)
{
    buffer_head* bh = sb_getblk(sb, blocknr);
    if (bh && !buffer_uptodate(bh) && !failed_kept_for_read(sb, bh, owner, true))
        ll_rw_block(READ, 1, &bh);
    return bh;
}

extern "C" void fat_breadahead(super_block* sb, sector_t blocknr, inode* owner)
{
    read_block_ahead(sb, blocknr, owner, true);
}

extern "C" void fat_breadahead_look(super_block* sb, sector_t blocknr)
{
    read_block_ahead(sb, blocknr, nullptr, false);
}

namespace {

// Calls fn on each cached block of the volume in [first, end) whose last
// write failed and was not done again, its page locked.
template <typename Fn> void for_each_failed_block(super_block* sb, sector_t first, sector_t end, Fn fn)
{
    address_space* mapping = sb->s_bdev->bd_inode->i_mapping;
    const int shift = PAGE_SHIFT - sb->s_blocksize_bits;
    const pgoff_t last = (pgoff_t)((end - 1) >> shift);
    pagevec pvec;
    pagevec_init(&pvec, 0);
    pgoff_t index = (pgoff_t)(first >> shift);
    while (first < end && index <= last && pagevec_lookup(&pvec, mapping, index, PAGEVEC_SIZE)) {
        for (unsigned k = 0; k < pagevec_count(&pvec); k++) {
            page* pg = pvec.pages[k];
            index = pg->index + 1;
            if (pg->index > last)
                break;
            page_lock_guard lock(pg);
            if (pg->mapping != mapping || !page_has_buffers(pg))
                continue;
            buffer_head* head = page_buffers(pg);
            buffer_head* bh = head;
            do {
                if (buffer_mapped(bh) && bh->b_blocknr >= first && bh->b_blocknr < end && !buffer_uptodate(bh) &&
                    buffer_write_io_error(bh))
                    fn(bh);
                bh = bh->b_this_page;
            } while (bh != head);
        }
        pagevec_release(&pvec);
    }
}

}  // namespace

extern "C" void fat_keep_failed_range(super_block* sb, sector_t first, sector_t end, inode* owner)
{
    for_each_failed_block(sb, first, end, [owner](buffer_head* bh) {
        if (owner || on_dir_list(bh))
            fat_keep_failed_block(bh, owner, false);
    });
}

extern "C" bool fat_failed_writes(super_block* sb, sector_t first, sector_t end)
{
    bool failed = false;
    for_each_failed_block(sb, first, end, [&failed](buffer_head*) { failed = true; });
    return failed;
}
