// Multiple-mount protection: a volume on shared storage carries one block
// in which the system that has it mounted keeps writing a changing
// sequence number.  A mount watches the block before it claims it; while
// mounted, the kmmpd thread rewrites it and checks that nobody else does.
#include <drelm/buffer_head.h>
#include <drelm/genhd.h>
#include <drelm/jiffies.h>
#include <drelm/kthread.h>
#include <drelm/random.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/timekeeping.h>
#include <drelm/utsname.h>

#include "ext4.h"

namespace {

constexpr u32 EXT4_MMP_MAGIC = 0x004D4D50U;
constexpr u32 EXT4_MMP_SEQ_CLEAN = 0xFF4D4D50U;
constexpr u32 EXT4_MMP_SEQ_FSCK = 0xE24D4D50U;
constexpr u32 EXT4_MMP_SEQ_MAX = 0xE24D4D4FU;
constexpr unsigned EXT4_MMP_MIN_CHECK_INTERVAL = 5;
constexpr unsigned EXT4_MMP_MAX_CHECK_INTERVAL = 300;
constexpr unsigned EXT4_MMP_CHECK_MULT = 2;

struct mmp_struct {
    __le32 mmp_magic;
    __le32 mmp_seq;
    __le64 mmp_time;
    u8 mmp_nodename[64];
    u8 mmp_bdevname[32];
    __le16 mmp_check_interval;
    __le16 mmp_pad1;
    __le32 mmp_pad2[226];
    __le32 mmp_checksum;
};
static_assert(sizeof(mmp_struct) == 1024 && offsetof(mmp_struct, mmp_check_interval) == 112 &&
              offsetof(mmp_struct, mmp_checksum) == 1020);

struct mmpd_data {
    buffer_head* bh;
    super_block* sb;
};

// The thread pointer is cleared by the thread itself when it gives up; the
// lock keeps an unmount from stopping a task that is already gone.
DEFINE_SPINLOCK(mmp_task_lock);

mmp_struct* mmp_of(buffer_head* bh) { return (mmp_struct*)bh->b_data; }

u32 ext4_mmp_csum(super_block* sb, const mmp_struct* mmp)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    return ext4_chksum(sbi, sbi->s_csum_seed, mmp, offsetof(mmp_struct, mmp_checksum));
}

// A random in-use sequence number (1 to the last in-use value).
u32 mmp_new_seq()
{
    u32 seq;
    do {
        get_random_bytes(&seq, sizeof(seq));
    } while (seq > EXT4_MMP_SEQ_MAX || seq == 0);
    return seq;
}

// Sleeps for the given seconds; false when a signal cut the sleep short.
bool mmp_wait(unsigned seconds)
{
    schedule_timeout_interruptible(msecs_to_jiffies(seconds * 1000));
    return !signal_pending(current);
}

// Clears the volume's thread pointer if it still names this thread.
void mmp_forget_thread(super_block* sb)
{
    spin_lock_guard guard(&mmp_task_lock);
    if (EXT4_SB(sb)->s_mmp_tsk == current)
        EXT4_SB(sb)->s_mmp_tsk = nullptr;
}

// The watch of a mount: sleeps for wait seconds (none for 0), reads the
// block again and checks that nobody changed its sequence meanwhile.
bool mmp_unchanged_after(super_block* sb, buffer_head** bh, ext4_fsblk_t mmp_block, unsigned wait, u32 seq,
                         const char* function = __builtin_FUNCTION(), unsigned line = __builtin_LINE())
{
    if (wait && !mmp_wait(wait)) {
        __ext4_warning(sb, function, line, "MMP startup interrupted, failing mount\n");
        return false;
    }
    if (read_mmp_block(sb, bh, mmp_block))
        return false;
    mmp_struct* mmp = mmp_of(*bh);
    if (seq != le32_to_cpu(mmp->mmp_seq)) {
        __dump_mmp_msg(sb, mmp, function, line, "Device is already active on another node.");
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

void ext4_mmp_csum_set(super_block* sb, void* mmp)
{
    if (ext4_has_metadata_csum(sb))
        ((mmp_struct*)mmp)->mmp_checksum = cpu_to_le32(ext4_mmp_csum(sb, (mmp_struct*)mmp));
}

int ext4_mmp_csum_verify(super_block* sb, const void* mmp)
{
    if (!ext4_has_metadata_csum(sb))
        return 1;
    return le32_to_cpu(((const mmp_struct*)mmp)->mmp_checksum) == ext4_mmp_csum(sb, (const mmp_struct*)mmp);
}

// One synchronous write of the block, inside the volume's write section;
// 1 when the buffer is not up to date afterwards.
int write_mmp_block(super_block* sb, buffer_head* bh)
{
    sb_start_write(sb);
    ext4_mmp_csum_set(sb, bh->b_data);
    mark_buffer_dirty(bh);
    lock_buffer(bh);
    bh->b_end_io = end_buffer_write_sync;
    get_bh(bh);
    submit_bh(WRITE_SYNC | REQ_PRIO, bh);
    wait_on_buffer(bh);
    sb_end_write(sb);
    return buffer_uptodate(bh) ? 0 : 1;
}

// Reads the block from the device, never from the cache.  On -EIO the
// buffer is released and *bh cleared; on -EINVAL (no magic, bad checksum)
// the caller still owns it.
int read_mmp_block(super_block* sb, buffer_head** bh, ext4_fsblk_t mmp_block)
{
    if (*bh)
        clear_buffer_uptodate(*bh);
    else if (!(*bh = sb_getblk(sb, mmp_block)))
        return -ENOMEM;

    get_bh(*bh);
    lock_buffer(*bh);
    (*bh)->b_end_io = end_buffer_read_sync;
    submit_bh(READ_SYNC | REQ_PRIO, *bh);
    wait_on_buffer(*bh);
    if (!buffer_uptodate(*bh)) {
        brelse(*bh);
        *bh = nullptr;
        ext4_warning(sb, "Error while reading MMP block %llu", (unsigned long long)mmp_block);
        return -EIO;
    }
    mmp_struct* mmp = mmp_of(*bh);
    if (le32_to_cpu(mmp->mmp_magic) != EXT4_MMP_MAGIC || !ext4_mmp_csum_verify(sb, mmp))
        return -EINVAL;
    return 0;
}

void __dump_mmp_msg(super_block* sb, const void* block, const char* function, unsigned int line, const char* msg)
{
    const mmp_struct* mmp = (const mmp_struct*)block;
    char node[sizeof(mmp->mmp_nodename) + 1], dev[sizeof(mmp->mmp_bdevname) + 1];
    memcpy(node, mmp->mmp_nodename, sizeof(mmp->mmp_nodename));
    node[sizeof(node) - 1] = '\0';
    memcpy(dev, mmp->mmp_bdevname, sizeof(mmp->mmp_bdevname));
    dev[sizeof(dev) - 1] = '\0';
    __ext4_warning(sb, function, line, "%s", msg);
    __ext4_warning(sb, function, line, "MMP failure info: last update time: %llu, last update node: %s, last update device: %s\n",
                   (unsigned long long)le64_to_cpu(mmp->mmp_time), node, dev);
}

int kmmpd(void* data)
{
    mmpd_data* md = (mmpd_data*)data;
    super_block* sb = md->sb;
    buffer_head* bh = md->bh;
    buffer_head* bh_check = nullptr;
    ext4_disk_super* es = EXT4_SB(sb)->s_es;
    mmp_struct* mmp = mmp_of(bh);
    ext4_fsblk_t mmp_block = le64_to_cpu(es->s_mmp_block);
    u32 seq = 0;
    unsigned long failed_writes = 0;
    int retval = 0;

    unsigned mmp_update_interval = le16_to_cpu(es->s_mmp_update_interval);
    unsigned mmp_check_interval = EXT4_MMP_CHECK_MULT * mmp_update_interval;
    if (mmp_check_interval < EXT4_MMP_MIN_CHECK_INTERVAL)
        mmp_check_interval = EXT4_MMP_MIN_CHECK_INTERVAL;
    mmp->mmp_check_interval = cpu_to_le16(mmp_check_interval);
    mmp->mmp_time = cpu_to_le64(get_seconds());
    char bdev[BDEVNAME_SIZE];
    bdevname(bh->b_bdev, bdev);
    memset(mmp->mmp_bdevname, 0, sizeof(mmp->mmp_bdevname));
    strlcpy((char*)mmp->mmp_bdevname, bdev, sizeof(mmp->mmp_bdevname));
    memcpy(mmp->mmp_nodename, init_utsname()->nodename, sizeof(mmp->mmp_nodename));

    bool stopped = false;
    while (!kthread_should_stop()) {
        if (++seq > EXT4_MMP_SEQ_MAX)
            seq = 1;
        mmp->mmp_seq = cpu_to_le32(seq);
        mmp->mmp_time = cpu_to_le64(get_seconds());
        unsigned long last_update_time = jiffies;

        retval = write_mmp_block(sb, bh);
        // Reported on the first failure and on every 60th after it.
        if (retval) {
            if ((failed_writes % 60) == 0)
                ext4_error(sb, "Error writing to MMP block");
            failed_writes++;
        }

        if (!EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_MMP)) {
            ext4_warning(sb, "%s being stopped since MMP feature has been disabled.", __func__);
            mmp_forget_thread(sb);
            stopped = true;
            break;
        }
        if (sb->s_flags & MS_RDONLY) {
            ext4_warning(sb, "%s being stopped since filesystem has been remounted as readonly.", __func__);
            mmp_forget_thread(sb);
            stopped = true;
            break;
        }

        unsigned long diff = jiffies - last_update_time;
        unsigned long interval = msecs_to_jiffies(mmp_update_interval * 1000);
        if (diff < interval)
            schedule_timeout_interruptible(interval - diff);

        // Someone else writing the block means a second mount somewhere.
        diff = jiffies - last_update_time;
        if (diff > msecs_to_jiffies(mmp_check_interval * 1000)) {
            retval = read_mmp_block(sb, &bh_check, mmp_block);
            if (retval) {
                ext4_error(sb, "error reading MMP data: %d", retval);
                brelse(bh_check);
                mmp_forget_thread(sb);
                stopped = true;
                break;
            }
            mmp_struct* mmp_check = mmp_of(bh_check);
            if (mmp->mmp_seq != mmp_check->mmp_seq ||
                memcmp(mmp->mmp_nodename, mmp_check->mmp_nodename, sizeof(mmp->mmp_nodename))) {
                dump_mmp_msg(sb, mmp_check, "Error while updating MMP info. The filesystem seems to have been multiply mounted.");
                ext4_error(sb, "abort");
                brelse(bh_check);
                bh_check = nullptr;
                mmp_forget_thread(sb);
                retval = -EBUSY;
                stopped = true;
                break;
            }
            brelse(bh_check);
            bh_check = nullptr;
        }

        // The next check follows the pace the writes actually keep.
        mmp_check_interval = (unsigned)(EXT4_MMP_CHECK_MULT * jiffies_to_msecs(diff) / 1000);
        if (mmp_check_interval < EXT4_MMP_MIN_CHECK_INTERVAL)
            mmp_check_interval = EXT4_MMP_MIN_CHECK_INTERVAL;
        if (mmp_check_interval > EXT4_MMP_MAX_CHECK_INTERVAL)
            mmp_check_interval = EXT4_MMP_MAX_CHECK_INTERVAL;
        mmp->mmp_check_interval = cpu_to_le16(mmp_check_interval);
    }

    // Asked to stop: the volume is left clean for the next mount.
    if (!stopped) {
        mmp->mmp_seq = cpu_to_le32(EXT4_MMP_SEQ_CLEAN);
        mmp->mmp_time = cpu_to_le64(get_seconds());
        retval = write_mmp_block(sb, bh);
    }

    kfree(md);
    brelse(bh);
    return retval;
}

void ext4_stop_mmpd(super_block* sb)
{
    task_struct* tsk;
    {
        spin_lock_guard guard(&mmp_task_lock);
        tsk = EXT4_SB(sb)->s_mmp_tsk;
        EXT4_SB(sb)->s_mmp_tsk = nullptr;
        if (tsk)
            get_task_struct(tsk);
    }
    if (tsk) {
        kthread_stop(tsk);
        put_task_struct(tsk);
    }
}

int ext4_multi_mount_protect(super_block* sb, ext4_fsblk_t mmp_block)
{
    ext4_disk_super* es = EXT4_SB(sb)->s_es;
    buffer_head* bh = nullptr;

    if (mmp_block < le32_to_cpu(es->s_first_data_block) || mmp_block >= ext4_blocks_count(es)) {
        ext4_warning(sb, "Invalid MMP block in superblock");
        return 1;
    }

    // A thread left from before a read-only remount has not ended yet:
    // one updater per volume, so it goes first.
    ext4_stop_mmpd(sb);

    // Everything below fails the same way: the buffer goes and the mount
    // is refused.
    auto fail = [&bh]() {
        brelse(bh);
        return 1;
    };

    if (read_mmp_block(sb, &bh, mmp_block))
        return fail();

    mmp_struct* mmp = mmp_of(bh);
    unsigned mmp_check_interval = le16_to_cpu(es->s_mmp_update_interval);
    if (mmp_check_interval < EXT4_MMP_MIN_CHECK_INTERVAL)
        mmp_check_interval = EXT4_MMP_MIN_CHECK_INTERVAL;
    if (le16_to_cpu(mmp->mmp_check_interval) > mmp_check_interval)
        mmp_check_interval = le16_to_cpu(mmp->mmp_check_interval);

    u32 seq = le32_to_cpu(mmp->mmp_seq);
    unsigned wait_time = 0;
    if (seq != EXT4_MMP_SEQ_CLEAN) {
        if (seq == EXT4_MMP_SEQ_FSCK) {
            dump_mmp_msg(sb, mmp, "fsck is running on the filesystem");
            return fail();
        }
        wait_time = min(mmp_check_interval * 2 + 1, mmp_check_interval + 60);
        if (wait_time > EXT4_MMP_MIN_CHECK_INTERVAL * 4)
            ext4_warning(sb, "MMP interval %u higher than expected, please wait.\n", wait_time * 2);
        if (!mmp_unchanged_after(sb, &bh, mmp_block, wait_time, seq))
            return fail();
    }

    seq = mmp_new_seq();
    mmp = mmp_of(bh);
    mmp->mmp_seq = cpu_to_le32(seq);
    if (write_mmp_block(sb, bh))
        return fail();
    if (!mmp_unchanged_after(sb, &bh, mmp_block, wait_time, seq))
        return fail();
    mmp = mmp_of(bh);

    mmpd_data* md = (mmpd_data*)kmalloc(sizeof(*md), GFP_KERNEL);
    if (!md) {
        ext4_warning(sb, "not enough memory for mmpd_data");
        return fail();
    }
    md->bh = bh;
    md->sb = sb;

    char bdev[BDEVNAME_SIZE];
    bdevname(bh->b_bdev, bdev);
    memset(mmp->mmp_bdevname, 0, sizeof(mmp->mmp_bdevname));
    strlcpy((char*)mmp->mmp_bdevname, bdev, sizeof(mmp->mmp_bdevname));

    // The pointer is set before the thread runs, so that a thread that
    // ends at once clears it and an unmount never stops a stale task.
    task_struct* tsk = kthread_create(kmmpd, md, "kmmpd-%s", bdev);
    if (IS_ERR(tsk)) {
        kfree(md);
        ext4_warning(sb, "Unable to create kmmpd thread for %s.", sb->s_id);
        return fail();
    }
    {
        spin_lock_guard guard(&mmp_task_lock);
        EXT4_SB(sb)->s_mmp_tsk = tsk;
    }
    wake_up_process(tsk);
    return 0;
}

}  // extern "C"
