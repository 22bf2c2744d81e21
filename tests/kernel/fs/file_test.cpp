// Open files on rootfs: reads, writes and seeks, the descriptor table
// (lowest free slot, dup2/dup3, close-on-exec, growth), attributes as stat
// reports them in both o32 records, truncation and time stamps.
#include <drelm/fdtable.h>
#include <drelm/file.h>
#include <drelm/kdev_t.h>
#include <drelm/ktest.h>
#include <drelm/sched.h>
#include <drelm/statfs.h>
#include <drelm/uio.h>
#include "fs_test_util.h"

KTEST_STAGE(KTEST_LATE, file, read_write_seek)
{
    kernel_ds_guard ds;
    char buf[64];
    KASSERT_EQ(sys_mkdir("/kt-rw", 0755), 0L);
    long fd = sys_open("/kt-rw/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
    KASSERT_TRUE(fd >= 0);

    KEXPECT_EQ(sys_write(fd, "hello world", 11), 11L);
    KEXPECT_EQ(sys_lseek(fd, 0, SEEK_CUR), 11L);
    KEXPECT_EQ(sys_lseek(fd, 6, SEEK_SET), 6L);
    KEXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 5L);
    KEXPECT_MEMEQ(buf, "world", 5);
    KEXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 0L);  // end of file
    KEXPECT_EQ(sys_lseek(fd, -5, SEEK_END), 6L);
    KEXPECT_EQ(sys_lseek(fd, -100, SEEK_CUR), -EINVAL);
    KEXPECT_EQ(sys_lseek(fd, 0, 7), -EINVAL);

    // A write past the end leaves a hole of zeros.
    KEXPECT_EQ(sys_lseek(fd, 20, SEEK_SET), 20L);
    KEXPECT_EQ(sys_write(fd, "!", 1), 1L);
    KEXPECT_EQ(sys_lseek(fd, 0, SEEK_SET), 0L);
    KEXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 21L);
    static const char zeros[9] = {};
    KEXPECT_MEMEQ(buf + 11, zeros, 9);
    KEXPECT_EQ(buf[20], '!');

    // Positional reads and writes leave the file position alone.
    KEXPECT_EQ(sys_pwrite64(fd, "HE", 2, 0, 0, 0), 2L);
    KEXPECT_EQ(sys_pread64(fd, buf, 5, 0, 0, 0), 5L);
    KEXPECT_MEMEQ(buf, "HEllo", 5);
    KEXPECT_EQ(sys_lseek(fd, 0, SEEK_CUR), 21L);

    // Vectored I/O gathers and scatters in order.
    iovec iov[2] = {{const_cast<char*>("ab"), 2}, {const_cast<char*>("cde"), 3}};
    KEXPECT_EQ(sys_lseek(fd, 0, SEEK_SET), 0L);
    KEXPECT_EQ(sys_writev(fd, iov, 2), 5L);
    char x[2], y[3];
    iovec riov[2] = {{x, 2}, {y, 3}};
    KEXPECT_EQ(sys_lseek(fd, 0, SEEK_SET), 0L);
    KEXPECT_EQ(sys_readv(fd, riov, 2), 5L);
    KEXPECT_MEMEQ(x, "ab", 2);
    KEXPECT_MEMEQ(y, "cde", 3);

    // Access modes are enforced per descriptor.
    long ro = sys_open("/kt-rw/f", O_RDONLY, 0);
    KEXPECT_GE(ro, 0L);
    KEXPECT_EQ(sys_write(ro, "z", 1), -EBADF);
    long wo = sys_open("/kt-rw/f", O_WRONLY | O_APPEND, 0);
    KEXPECT_GE(wo, 0L);
    KEXPECT_EQ(sys_read(wo, buf, 1), -EBADF);
    // Appending writes go to the end whatever the position.
    KEXPECT_EQ(sys_lseek(wo, 0, SEEK_SET), 0L);
    KEXPECT_EQ(sys_write(wo, "Z", 1), 1L);
    KEXPECT_EQ(sys_pread64(ro, buf, 1, 0, 21, 0), 1L);
    KEXPECT_EQ(buf[0], 'Z');
    sys_close(ro);
    sys_close(wo);

    KEXPECT_EQ(sys_close(fd), 0L);
    KEXPECT_EQ(sys_close(fd), -EBADF);
    KEXPECT_EQ(sys_read(fd, buf, 1), -EBADF);
    KEXPECT_EQ(sys_unlink("/kt-rw/f"), 0L);
    KEXPECT_EQ(sys_rmdir("/kt-rw"), 0L);
}

KTEST_STAGE(KTEST_LATE, file, descriptor_table)
{
    kernel_ds_guard ds;
    KASSERT_EQ(fs_make_file("/kt-fd", "x"), 0L);

    long a = sys_open("/kt-fd", O_RDONLY, 0);
    long b = sys_open("/kt-fd", O_RDONLY, 0);
    KASSERT_TRUE(a >= 0);
    KEXPECT_EQ(b, a + 1);
    // The lowest free descriptor is taken.
    KEXPECT_EQ(sys_close(a), 0L);
    long c = sys_open("/kt-fd", O_RDONLY, 0);
    KEXPECT_EQ(c, a);

    // dup2 onto itself checks the descriptor; dup3 refuses it.
    KEXPECT_EQ(sys_dup2(b, b), b);
    KEXPECT_EQ(sys_dup3(b, b, 0), -EINVAL);
    KEXPECT_EQ(sys_dup3(b, b + 10, 0x1), -EINVAL);  // only O_CLOEXEC is a flag
    KEXPECT_EQ(sys_dup2(1000, 5), -EBADF);

    // dup3 with O_CLOEXEC marks the copy close-on-exec.
    long d = sys_dup3(b, 40, O_CLOEXEC);
    KEXPECT_EQ(d, 40L);
    KEXPECT_TRUE(get_close_on_exec(40));
    KEXPECT_FALSE(get_close_on_exec(b));
    long e = sys_dup(b);
    KEXPECT_FALSE(get_close_on_exec(e));

    // A slot far beyond the first table makes the table grow; the files
    // already open stay where they are.
    long far = sys_dup2(b, 300);
    KEXPECT_EQ(far, 300L);
    KEXPECT_GE(current->file_table->ff_table->fdt_max_fds, 301u);
    char ch;
    KEXPECT_EQ(sys_pread64(a, &ch, 1, 0, 0, 0), 1L);
    KEXPECT_EQ(ch, 'x');

    // Closing on exec closes exactly the marked descriptors.
    do_close_on_exec(current->file_table);
    KEXPECT_EQ(sys_close(40), -EBADF);
    KEXPECT_EQ(sys_close(300), 0L);

    KEXPECT_EQ(sys_close(e), 0L);
    KEXPECT_EQ(sys_close(b), 0L);
    KEXPECT_EQ(sys_close(c), 0L);
    KEXPECT_EQ(sys_unlink("/kt-fd"), 0L);
}

KTEST_STAGE(KTEST_LATE, file, stat_records)
{
    kernel_ds_guard ds;
    stat_o32 st;
    stat64_o32 st64;
    KASSERT_EQ(sys_mkdir("/kt-stat", 0755), 0L);
    KASSERT_EQ(fs_make_file("/kt-stat/f", "abc", 0640), 0L);

    KEXPECT_EQ(sys_newstat("/kt-stat/f", &st), 0L);
    KEXPECT_EQ(st.st_mode, (u32)(S_IFREG | 0640));
    KEXPECT_EQ(st.st_size, 3u);
    KEXPECT_EQ(st.st_nlink, 1u);
    KEXPECT_EQ(st.st_blksize, 4096u);
    KEXPECT_EQ(st.st_pad4[13], 0u);

    // Ownership and mode changes show in both records.
    KEXPECT_EQ(sys_chown("/kt-stat/f", 100, 200), 0L);
    KEXPECT_EQ(sys_chmod("/kt-stat/f", 04751), 0L);
    KEXPECT_EQ(sys_stat64("/kt-stat/f", &st64), 0L);
    KEXPECT_EQ(st64.st_uid, 100u);
    KEXPECT_EQ(st64.st_gid, 200u);
    KEXPECT_EQ(st64.st_mode, (u32)(S_IFREG | 04751));
    // An id of all-ones leaves that id as it is.
    KEXPECT_EQ(sys_chown("/kt-stat/f", (uid_t)-1, 7), 0L);
    KEXPECT_EQ(sys_newstat("/kt-stat/f", &st), 0L);
    KEXPECT_EQ(st.st_uid, 100u);
    KEXPECT_EQ(st.st_gid, 7u);

    // Sizes beyond 2 GB need the 64-bit record.
    long fd = sys_open("/kt-stat/f", O_WRONLY | O_LARGEFILE, 0);
    KASSERT_TRUE(fd >= 0);
    KEXPECT_EQ(sys_ftruncate64(fd, 0, 0x7fffffff, 0), 0L);
    KEXPECT_EQ(sys_newfstat(fd, &st), 0L);
    KEXPECT_EQ(st.st_size, 0x7fffffffu);
    KEXPECT_EQ(sys_ftruncate64(fd, 0, 0x80000000u, 0), 0L);
    KEXPECT_EQ(sys_newfstat(fd, &st), -EOVERFLOW);
    KEXPECT_EQ(sys_fstat64(fd, &st64), 0L);
    KEXPECT_EQ(st64.st_size[0], 0x80000000u);
    KEXPECT_EQ(st64.st_size[1], 0u);
    KEXPECT_EQ(sys_ftruncate(fd, 2), 0L);
    sys_close(fd);
    KEXPECT_EQ(sys_newstat("/kt-stat/f", &st), 0L);
    KEXPECT_EQ(st.st_size, 2u);

    // Device numbers: the old encoding holds majors below 256 only.
    KEXPECT_EQ(sys_mknod("/kt-stat/c", S_IFCHR | 0600, new_encode_dev(MKDEV(4, 7))), 0L);
    KEXPECT_EQ(sys_newlstat("/kt-stat/c", &st), 0L);
    KEXPECT_EQ(st.st_rdev, (u32)((4 << 8) | 7));
    KEXPECT_EQ(sys_mknod("/kt-stat/big", S_IFCHR | 0600, new_encode_dev(MKDEV(256, 0x1234))), 0L);
    KEXPECT_EQ(sys_newlstat("/kt-stat/big", &st), -EOVERFLOW);
    KEXPECT_EQ(sys_lstat64("/kt-stat/big", &st64), 0L);
    KEXPECT_EQ(st64.st_rdev, (u32)(0x34 | (256 << 8) | (0x1200 << 12)));

    // fstatat: unknown flags, and the empty name with AT_EMPTY_PATH.
    KEXPECT_EQ(sys_fstatat64(AT_FDCWD, "/kt-stat/f", &st64, 0x2), -EINVAL);
    KEXPECT_EQ(sys_fstatat64(AT_FDCWD, "/kt-stat/f", &st64, AT_NO_AUTOMOUNT), 0L);
    long dfd = sys_open("/kt-stat", O_RDONLY | O_DIRECTORY, 0);
    KASSERT_TRUE(dfd >= 0);
    KEXPECT_EQ(sys_fstatat64(dfd, "", &st64, AT_EMPTY_PATH), 0L);
    KEXPECT_TRUE(S_ISDIR(st64.st_mode));
    KEXPECT_EQ(sys_fstatat64(dfd, "", &st64, 0), -ENOENT);
    KEXPECT_EQ(sys_fstatat64(dfd, "f", &st64, 0), 0L);
    KEXPECT_TRUE(S_ISREG(st64.st_mode));
    char lb[8];
    KEXPECT_EQ(sys_readlinkat(dfd, "", lb, sizeof(lb)), -ENOENT);
    sys_close(dfd);

    sys_unlink("/kt-stat/big");
    sys_unlink("/kt-stat/c");
    sys_unlink("/kt-stat/f");
    KEXPECT_EQ(sys_rmdir("/kt-stat"), 0L);
}

KTEST_STAGE(KTEST_LATE, file, times_and_access)
{
    kernel_ds_guard ds;
    stat_result st = {};
    KASSERT_EQ(fs_make_file("/kt-times", "t"), 0L);

    timeval tv[2] = {{1000, 5}, {2000, 7}};
    KEXPECT_EQ(sys_utimes("/kt-times", tv), 0L);
    KEXPECT_EQ(vfs_stat("/kt-times", &st), 0);
    KEXPECT_EQ(st.sr_atime.tv_sec, 1000L);
    KEXPECT_EQ(st.sr_mtime.tv_sec, 2000L);
    KEXPECT_EQ(st.sr_mtime.tv_nsec, 7000L);

    // Access checks by the real ids: root passes read and write checks, and
    // execute only when some execute bit is set.
    KEXPECT_EQ(sys_chmod("/kt-times", 0600), 0L);
    KEXPECT_EQ(sys_access("/kt-times", 4 | 2), 0L);
    KEXPECT_EQ(sys_access("/kt-times", 1), -EACCES);
    KEXPECT_EQ(sys_access("/kt-times", 8), -EINVAL);
    KEXPECT_EQ(sys_chmod("/kt-times", 0610), 0L);
    KEXPECT_EQ(sys_access("/kt-times", 1), 0L);
    KEXPECT_EQ(sys_access("/kt-none", 0), -ENOENT);

    // truncate by name, with the permission checks of a write.
    KEXPECT_EQ(sys_truncate("/kt-times", 100), 0L);
    KEXPECT_EQ(vfs_stat("/kt-times", &st), 0);
    KEXPECT_EQ(st.sr_size, 100LL);
    KEXPECT_EQ(sys_truncate("/kt-times", -1), -EINVAL);
    KEXPECT_EQ(sys_truncate("/", 0), -EISDIR);

    KEXPECT_EQ(sys_unlink("/kt-times"), 0L);
}

KTEST_STAGE(KTEST_LATE, file, statfs_of_rootfs)
{
    kernel_ds_guard ds;
    statfs_o32 sf;
    statfs64_o32 sf64;
    KEXPECT_EQ(sys_statfs("/", &sf), 0L);
    KEXPECT_EQ(sf.f_type, 0x858458f6u);
    KEXPECT_EQ(sf.f_bsize, 4096u);
    // A filesystem without a fragment size reports the block size.
    KEXPECT_EQ(sf.f_frsize, 4096u);
    KEXPECT_EQ(sf.f_flags & 0x20, 0x20u);  // ST_VALID
    KEXPECT_EQ(sys_statfs64("/", 88, &sf64), -EINVAL);
    KEXPECT_EQ(sys_statfs64("/", sizeof(sf64), &sf64), 0L);
    KEXPECT_EQ(sf64.f_type, 0x858458f6u);
    KEXPECT_EQ(sys_statfs("/kt-none", &sf), -ENOENT);
    KEXPECT_EQ(sys_fstatfs(1000, &sf), -EBADF);
}
