// A journal commit that fails on the disk (commitfailcheck.py): once the
// console says "ext4-commit-fail: the next write fails", the host's script
// fails the disk's second write command from then on (the first is the
// journal's superblock) and its retries, and the periodic commit of a
// file's creation meets it.  Nothing waits for that commit and nothing on
// the volume starts a handle before the file's fsync, fdatasync and
// syncfs: a call that returns 0 obliges the file to be there, at its size,
// after the next mount.  Then syncfs on a volume an abort made read-only
// must fail too (also on the second disk, which has no journal), and on
// one mounted read-only must succeed.
#include "ext4_campaign.h"

namespace {

using namespace campaign;

constexpr int SIZE = 8192;

int sleep_seconds(int seconds)
{
    long ts[2] = {seconds, 0};
    return sys(nr::nanosleep, (long)ts, 0);
}

int creation_in_a_failed_commit()
{
    // What the sync leaves to the journal thread (its superblock's new
    // tail) is written before the fault is armed.
    sys(NR_SYNC);
    sleep_seconds(2);
    int fd = open("/mnt/created", O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(fd >= 0 && sys(NR_FTRUNCATE, fd, SIZE) == 0);
    printf("ext4-commit-fail: the next write fails\n");
    // commit=1: the journal thread commits the creation meanwhile.
    sleep_seconds(3);
    int synced = fsync(fd);
    int datasynced = sys(NR_FDATASYNC, fd);
    int fs_synced = sys(NR_SYNCFS, fd);
    close(fd);
    printf("    fsync %d, fdatasync %d, syncfs %d; umount %d\n", synced, datasynced, fs_synced, umount("/mnt"));
    CHECK(mount("/dev/sda", "/mnt", "ext4", 0, "nodelalloc") == 0);
    stat64 st;
    int found = stat("/mnt/created", &st);
    long long size = found == 0 ? st.st_size : -1;
    printf("    after a remount: stat %d, size %lld\n", found, size);
    CHECK(umount("/mnt") == 0);
    if ((synced == 0 || datasynced == 0) && size != SIZE) {
        printf("    fsync succeeded, yet the file is not there as it was\n");
        return 1;
    }
    if (fs_synced == 0 && size != SIZE) {
        printf("    syncfs succeeded, yet the file is not there as it was\n");
        return 1;
    }
    return 0;
}

constexpr long MS_RDONLY = 1, MS_REMOUNT = 0x20;
constexpr int EROFS = 30;

// What a syncfs on the volume mounted at /mnt returns.
int syncfs_of_mnt()
{
    int fd = open("/mnt", O_RDONLY);
    CHECK(fd >= 0);
    int ret = sys(NR_SYNCFS, fd);
    close(fd);
    return ret;
}

// The abort turns the volume read-only with a file's data still in memory,
// on the journalled volume and on one without a journal.
int read_only_after_an_abort()
{
    struct volume {
        const char* device;
        const char* options;
    };
    constexpr volume volumes[] = {{"/dev/sda", "nodelalloc"}, {"/dev/sdb", "errors=remount-ro"}};
    int failures = 0;
    for (const volume& v : volumes) {
        CHECK(mount(v.device, "/mnt", "ext4", 0, v.options) == 0);
        int fd = open("/mnt/unsaved", O_RDWR | O_CREAT | O_TRUNC, 0600);
        CHECK(fd >= 0 && sys(NR_FTRUNCATE, fd, SIZE) == 0);
        close(fd);
        int remounted = mount(v.device, "/mnt", "ext4", MS_REMOUNT, "abort");
        int fs_synced = syncfs_of_mnt();
        int unmounted = umount("/mnt");
        printf("    %s: remount with abort %d, syncfs %d, umount %d\n", v.device, remounted, fs_synced, unmounted);
        CHECK(unmounted == 0);
        if (fs_synced != -EROFS) {
            printf("    %s: syncfs on the aborted volume returned %d, not %d\n", v.device, fs_synced, -EROFS);
            failures++;
        }
    }
    return failures != 0;
}

int mounted_read_only()
{
    CHECK(mount("/dev/sda", "/mnt", "ext4", MS_RDONLY, "") == 0);
    int fs_synced = syncfs_of_mnt();
    printf("    syncfs %d\n", fs_synced);
    CHECK(fs_synced == 0);
    return 0;
}

constexpr test_case cases[] = {
    {"creation_in_a_failed_commit", creation_in_a_failed_commit},
    {"read_only_after_an_abort", read_only_after_an_abort},
    {"mounted_read_only", mounted_read_only},
};

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt") ||
        mount("/dev/sda", "/mnt", "ext4", 0, "nodelalloc,commit=1")) {
        printf("ext4-commit-fail: set-up failed\n");
        return 1;
    }
    run_cases("ext4-commit-fail", cases);
    printf("ext4-commit-fail: umount %d\n", umount("/mnt"));
    return 0;
}
