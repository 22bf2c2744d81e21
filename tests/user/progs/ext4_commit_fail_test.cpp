// A journal commit that fails on the disk (commitfailcheck.py): once the
// console says "ext4-commit-fail: the next write fails", the host's script
// fails the disk's second write command from then on (the first is the
// journal's superblock) and its retries, and the periodic commit of a
// file's creation meets it.  Nothing waits for that commit and nothing on
// the volume starts a handle before the file's fsync and fdatasync: a
// call that returns 0 obliges the file to be there, at its size, after
// the next mount.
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
    close(fd);
    printf("    fsync %d, fdatasync %d; umount %d\n", synced, datasynced, umount("/mnt"));
    CHECK(mount("/dev/sda", "/mnt", "ext4", 0, "nodelalloc") == 0);
    stat64 st;
    int found = stat("/mnt/created", &st);
    long long size = found == 0 ? st.st_size : -1;
    printf("    after a remount: stat %d, size %lld\n", found, size);
    if ((synced == 0 || datasynced == 0) && size != SIZE) {
        printf("    fsync succeeded, yet the file is not there as it was\n");
        return 1;
    }
    return 0;
}

constexpr test_case cases[] = {
    {"creation_in_a_failed_commit", creation_in_a_failed_commit},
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
