// One inode's record written back on both CPUs at once, as a fault's time
// update and write-out's disk-size update write it outside the inode's
// mutex: each CPU changes its own field and marks the inode dirty in a
// handle of its own, the two starting a different distance apart every
// round, and every other round CPU 0 is interrupted for a while part way
// through its update.  Once both have returned, the record in the table
// block must carry the sum of its bytes; the first round whose record does
// not ends the race, and the volume, unmounted and mounted again, must
// read the inode back with the size and times of the last round.  The
// volume is one mke2fs made with metadata checksums and 256-byte records
// (csum.img), on a RAM disk.
#include "ram_volume.h"
#include "../fs/fs_test_util.h"
#include <drelm/buffer_head.h>
#include <drelm/genhd.h>
#include <drelm/kdev_t.h>
#include <drelm/moduleparam.h>
#include <drelm/mount.h>
#include <drelm/syscalls.h>
#include <asm/delay.h>

#include "../../../fs/ext4/ext4.h"
#include "../../../fs/ext4/ext4_jbd2.h"
#include "../other_cpu.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ktext4csum."

static int rounds = 2000;
module_param(rounds, int, 0);

namespace {

constexpr sector_t kSectors = 8192;  // the image: 4 MiB of 1 KiB blocks
constexpr const char* kDev = "/kt_e4csum_dev";
constexpr const char* kDir = "/kt_e4csum";
constexpr const char* kFile = "/kt_e4csum/f";

// The record's stored sum against the sum of its bytes.
bool record_sum_holds(inode* i)
{
    ext4_iloc iloc;
    if (ext4_get_inode_loc(i, &iloc))
        return false;
    ext4_disk_inode* raw = ext4_raw_inode(&iloc);
    u32 stored = le16_to_cpu(raw->i_checksum_lo) | (u32)le16_to_cpu(raw->i_checksum_hi) << 16;
    bool holds = stored == ext4_inode_csum(i, raw, EXT4_I(i));
    brelse(iloc.bh);
    return holds;
}

// Spins for a number of short steps: the two sides start their updates
// this far apart, a different distance every round.
void stagger(unsigned steps)
{
    for (unsigned k = 0; k < steps; k++)
        barrier();
}

// An interrupt on CPU 0 that holds it up for a while, as a device's does:
// sent from CPU 1 at a different moment of CPU 0's update every round it
// is sent, it lasts long enough for CPU 1 to make a whole update meanwhile.
void hold_up(void*) { udelay(100); }

loff_t size_of_round(int r) { return 4096 + (loff_t)(r % 97) * 1031; }

// One update of the record through a handle of its own; false if the
// handle or the update failed.
template <typename Change>
bool update(inode* i, Change change)
{
    handle_t* handle = ext4_journal_start(i, EXT4_HT_INODE, 2);
    if (IS_ERR(handle))
        return false;
    change();
    int err = ext4_mark_inode_dirty(handle, i);
    int stop = ext4_journal_stop(handle);
    return !err && !stop;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, ext4_record_csum, concurrent_updates_keep_the_sum)
{
    KASSERT_TRUE(cpu_online(1));
    ext4_ram_volume vol;
    KASSERT_EQ(vol.make("/images/csum.img", kSectors, "kte4csum", kDev, kDir), 0);
    kernel_ds_guard ds;
    KASSERT_EQ(sys_mount(kDev, kDir, "ext4", 0, (void*)""), 0);
    file* f = filp_open(kFile, O_RDWR | O_CREAT, 0644);
    KASSERT_FALSE(IS_ERR(f));
    inode* i = file_inode(f);
    ext4_incore_inode* ei = EXT4_I(i);
    KEXPECT_TRUE(ext4_has_metadata_csum(i->i_sb));
    KEXPECT_GT(EXT4_INODE_SIZE(i->i_sb), EXT4_GOOD_OLD_INODE_SIZE);

    constexpr long kBase = 1700000000;
    // Rounds this CPU has started, and rounds the other has finished.
    int started = 0, finished = 0;
    bool sized = true, timed = true;
    // The first round whose record fails its sum ends the race: the volume
    // is then unmounted with that record, as a remount would find it.
    int bad_round = -1, last = -1;
    {
        other_cpu sizer(
            [&](const bool& stop) {
                for (int r = 0; r < rounds; r++) {
                    while (READ_ONCE(started) <= r) {
                        if (READ_ONCE(stop))
                            return;
                        cond_resched();
                    }
                    smp_mb();
                    stagger((r * 7) % 61);
                    // Every other round, CPU 0 is interrupted some
                    // microseconds into its update.
                    if (r & 1) {
                        udelay((r >> 1) % 23);
                        smp_call_function_single(0, hold_up, nullptr, 0);
                    }
                    sized &= update(i, [&] {
                        loff_t size = size_of_round(r);
                        down_write(&ei->i_data_sem);
                        i_size_write(i, size);
                        ei->i_disksize = size;
                        up_write(&ei->i_data_sem);
                    });
                    smp_mb();
                    WRITE_ONCE(finished, r + 1);
                }
            },
            "csum-sizer");
        KEXPECT_TRUE(sizer.started());
        for (int r = 0; r < rounds && sizer.started() && bad_round < 0; r++) {
            smp_mb();
            WRITE_ONCE(started, r + 1);
            stagger((r * 13) % 53);
            timed &= update(i, [&] {
                timespec t = {kBase + r, (long)((r * 7919L) % 1000000000L)};
                i->i_mtime = t;
                i->i_ctime = t;
            });
            // The other side may have ended early (a failed update).
            while (READ_ONCE(finished) <= r && !sizer.finished())
                cond_resched();
            if (READ_ONCE(finished) <= r) {
                KEXPECT_TRUE(false);
                break;
            }
            smp_mb();
            last = r;
            if (!record_sum_holds(i))
                bad_round = r;
        }
    }
    KEXPECT_TRUE(sized);
    KEXPECT_TRUE(timed);
    KEXPECT_EQ(bad_round, -1);
    KEXPECT_EQ(last, rounds - 1);
    filp_close(f, nullptr);
    fs_settle();
    if (sys_umount(kDir, 0) != 0) {
        // Still mounted: the RAM disk is left, not freed under the volume.
        KEXPECT_TRUE(false);
        vol.made = false;
        return;
    }

    // The record the disk holds is read back, its sum checked on the way.
    KASSERT_EQ(sys_mount(kDev, kDir, "ext4", MS_RDONLY, (void*)""), 0);
    long err = 0;
    stat_result st = fs_lstat(kFile, &err);
    KEXPECT_EQ(err, 0L);
    if (!err) {
        KEXPECT_EQ(st.sr_size, size_of_round(last));
        KEXPECT_EQ(st.sr_mtime.tv_sec, kBase + last);
    }
    fs_settle();
    if (sys_umount(kDir, 0) != 0) {
        KEXPECT_TRUE(false);
        vol.made = false;
    }
}
