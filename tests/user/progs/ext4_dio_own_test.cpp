// Direct reads of a file into its own shared mapping on ext4 without
// delayed allocation (diowncheck.py), whose pin faults the file's pages
// writable and whose write-back of them comes before the blocks are
// mapped:
// - a hole read into a page that write-back cleaned must still leave its
//   zeroes in the file, after a remount too;
// - when that write-back fails (the host's script fails the disk's next
//   write command and its retries once the console says "ext4-dio-own:
//   the next write fails"), the failure must not vanish: a read and an
//   fsync that both succeed leave no byte of a deleted file in the file.
#include "ext4_campaign.h"

namespace {

using namespace campaign;

constexpr long NR_READV = 4145;
constexpr int PAGE = 4096, HALF = 256 * 1024;

struct user_iovec {
    void* base;
    unsigned long len;
};

int remount()
{
    CHECK(umount("/mnt") == 0);
    CHECK(mount("/dev/sda", "/mnt", "ext4", 0, "nodelalloc") == 0);
    return 0;
}

unsigned char* map_shared(int fd, int len)
{
    void* p = mmap(nullptr, len, 3 /* read, write */, 1 /* shared */, fd, 0);
    return mmap_failed(p) ? nullptr : static_cast<unsigned char*>(p);
}

// Page 0 a hole, pages 1 and 2 data; the file's first two pages are read
// into pages 1 and 2 of its mapping, so the hole lands in page 1.
int hole_into_a_page_its_write_back_cleaned()
{
    static unsigned char page[PAGE];
    memset(page, 0x44, sizeof page);
    int fd = open("/mnt/hole", O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(fd >= 0 && sys(NR_FTRUNCATE, fd, 3 * PAGE) == 0);
    CHECK(pwrite(fd, page, PAGE, PAGE) == PAGE && pwrite(fd, page, PAGE, 2 * PAGE) == PAGE && fsync(fd) == 0);
    unsigned char* map = map_shared(fd, 3 * PAGE);
    int dfd = open("/mnt/hole", O_RDWR | O_DIRECT);
    CHECK(map && dfd >= 0);
    CHECK(pread(dfd, map + PAGE, 2 * PAGE, 0) == 2 * PAGE);
    for (int k = PAGE; k < 3 * PAGE; k++)
        CHECK(map[k] == (k < 2 * PAGE ? 0 : 0x44));
    CHECK(fsync(fd) == 0);
    CHECK(munmap(map, 3 * PAGE) == 0);
    close(dfd);
    close(fd);
    CHECK(remount() == 0);
    fd = open("/mnt/hole", O_RDONLY);
    CHECK(fd >= 0);
    for (int at = 0; at < 3 * PAGE; at += PAGE) {
        CHECK(pread(fd, page, PAGE, at) == PAGE);
        for (int k = 0; k < PAGE; k++)
            if (page[k] != (at == 2 * PAGE ? 0x44 : 0)) {
                printf("    after a remount byte %d reads %02x\n", at + k, page[k]);
                return 1;
            }
    }
    close(fd);
    CHECK(sys(NR_UNLINK, (long)"/mnt/hole") == 0);
    return 0;
}

// The free blocks hold a deleted file's bytes; a file of holes is read
// into a plain buffer (its first half) and into the second half of its own
// mapping at the same offsets, whose pin gives those holes blocks.
int write_back_failure_reaches_fsync()
{
    static unsigned char chunk[65536];
    memset(chunk, 0xc3, sizeof chunk);
    int sfd = open("/mnt/stale", O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(sfd >= 0);
    for (int at = 0; at < 4 * HALF; at += sizeof chunk)
        CHECK(pwrite(sfd, chunk, sizeof chunk, at) == (int)sizeof chunk);
    CHECK(fsync(sfd) == 0);
    close(sfd);
    CHECK(sys(NR_UNLINK, (long)"/mnt/stale") == 0);

    int fd = open("/mnt/holes", O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(fd >= 0 && sys(NR_FTRUNCATE, fd, 2 * HALF) == 0);
    unsigned char* map = map_shared(fd, 2 * HALF);
    void* plain = mmap(nullptr, HALF, 3, 0x802 /* private, anonymous */, -1, 0);
    int dfd = open("/mnt/holes", O_RDWR | O_DIRECT);
    CHECK(map && !mmap_failed(plain) && dfd >= 0);
    sys(NR_SYNC);
    user_iovec iov[2] = {{plain, HALF}, {map + HALF, HALF}};
    printf("ext4-dio-own: the next write fails\n");
    long got = sys(NR_READV, dfd, (long)iov, 2);
    int synced = fsync(fd);
    printf("    readv gave %ld, fsync %d\n", got, synced);
    CHECK(munmap(map, 2 * HALF) == 0);
    close(dfd);
    close(fd);
    CHECK(remount() == 0);
    fd = open("/mnt/holes", O_RDONLY);
    CHECK(fd >= 0);
    int stale = 0;
    for (int at = 0; at < 2 * HALF; at += sizeof chunk) {
        CHECK(pread(fd, chunk, sizeof chunk, at) == (int)sizeof chunk);
        for (unsigned k = 0; k < sizeof chunk; k++)
            stale += chunk[k] != 0;
    }
    close(fd);
    if (got >= 0 && synced == 0 && stale) {
        printf("    both succeeded, yet %d bytes of the file hold the deleted file's\n", stale);
        return 1;
    }
    CHECK(sys(NR_UNLINK, (long)"/mnt/holes") == 0);
    return 0;
}

// The failing write comes last: the volume is left as it stands.
constexpr test_case cases[] = {
    {"hole_into_a_page_its_write_back_cleaned", hole_into_a_page_its_write_back_cleaned},
    {"write_back_failure_reaches_fsync", write_back_failure_reaches_fsync},
};

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt") ||
        mount("/dev/sda", "/mnt", "ext4", 0, "nodelalloc")) {
        printf("ext4-dio-own: set-up failed\n");
        return 1;
    }
    run_cases("ext4-dio-own", cases);
    printf("ext4-dio-own: umount %d\n", umount("/mnt"));
    return 0;
}
