// File types and permission bits of a mode, the attribute record that
// getattr operations fill, and the stat records of the o32 interface.
#pragma once

#include <drelm/types.h>
#include <drelm/time.h>

#define S_IFMT 0170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISUID 0004000
#define S_ISGID 0002000
#define S_ISVTX 0001000

#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

#define S_IRWXU 00700
#define S_IRUSR 00400
#define S_IWUSR 00200
#define S_IXUSR 00100
#define S_IRWXG 00070
#define S_IRGRP 00040
#define S_IWGRP 00020
#define S_IXGRP 00010
#define S_IRWXO 00007
#define S_IROTH 00004
#define S_IWOTH 00002
#define S_IXOTH 00001
#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)
#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO (S_IWUSR | S_IWGRP | S_IWOTH)
#define S_IXUGO (S_IXUSR | S_IXGRP | S_IXOTH)

extern "C" {

// The attributes of one inode as getattr reports them.
struct stat_result {
    u64 sr_ino;
    dev_t sr_dev;
    umode_t sr_mode;
    unsigned int sr_nlink;
    uid_t sr_uid;
    gid_t sr_gid;
    dev_t sr_rdev;
    loff_t sr_size;
    timespec sr_atime;
    timespec sr_mtime;
    timespec sr_ctime;
    unsigned long sr_blksize;
    unsigned long long sr_blocks;
};

// The native record of stat, lstat and fstat.
struct stat_o32 {
    u32 st_dev;
    u32 st_pad1[3];
    u32 st_ino;
    u32 st_mode;
    u32 st_nlink;
    u32 st_uid;
    u32 st_gid;
    u32 st_rdev;
    u32 st_pad2[2];
    u32 st_size;
    u32 st_pad3;
    u32 st_atime_sec;
    u32 st_atime_nsec;
    u32 st_mtime_sec;
    u32 st_mtime_nsec;
    u32 st_ctime_sec;
    u32 st_ctime_nsec;
    u32 st_blksize;
    u32 st_blocks;
    u32 st_pad4[14];
};
static_assert(sizeof(stat_o32) == 144 && offsetof(stat_o32, st_ino) == 16 &&
              offsetof(stat_o32, st_rdev) == 36 && offsetof(stat_o32, st_size) == 48 &&
              offsetof(stat_o32, st_atime_sec) == 56 && offsetof(stat_o32, st_blksize) == 80 &&
              offsetof(stat_o32, st_blocks) == 84);

// The record of the 64-bit stat calls; the 64-bit fields sit on 8-byte
// offsets without the record itself needing 8-byte alignment.
struct stat64_o32 {
    u32 st_dev;
    u32 st_pad0[3];
    u32 st_ino[2];
    u32 st_mode;
    u32 st_nlink;
    u32 st_uid;
    u32 st_gid;
    u32 st_rdev;
    u32 st_pad1[3];
    u32 st_size[2];
    u32 st_atime_sec;
    u32 st_atime_nsec;
    u32 st_mtime_sec;
    u32 st_mtime_nsec;
    u32 st_ctime_sec;
    u32 st_ctime_nsec;
    u32 st_blksize;
    u32 st_pad2;
    u32 st_blocks[2];
};
static_assert(sizeof(stat64_o32) == 104 && offsetof(stat64_o32, st_ino) == 16 &&
              offsetof(stat64_o32, st_mode) == 24 && offsetof(stat64_o32, st_rdev) == 40 &&
              offsetof(stat64_o32, st_size) == 56 && offsetof(stat64_o32, st_atime_sec) == 64 &&
              offsetof(stat64_o32, st_blksize) == 88 && offsetof(stat64_o32, st_blocks) == 96);

struct path;
struct inode;
struct file;

extern int overflowuid;
extern int overflowgid;
// The ids a filesystem stores when it cannot store the real one.
extern int fs_overflowuid;
extern int fs_overflowgid;

void generic_fillattr(inode* i, stat_result* st);
int vfs_getattr(path* p, stat_result* st);
int vfs_fstatat(int dfd, const char* filename, stat_result* st, int flag);
int vfs_stat(const char* name, stat_result* st);
int vfs_lstat(const char* name, stat_result* st);
int vfs_fstat(unsigned int fd, stat_result* st);

long sys_newstat(const char* filename, stat_o32* statbuf);
long sys_newlstat(const char* filename, stat_o32* statbuf);
long sys_newfstat(unsigned int fd, stat_o32* statbuf);
long sys_stat64(const char* filename, stat64_o32* statbuf);
long sys_lstat64(const char* filename, stat64_o32* statbuf);
long sys_fstat64(unsigned long fd, stat64_o32* statbuf);
long sys_fstatat64(int dfd, const char* filename, stat64_o32* statbuf, int flag);
long sys_readlinkat(int dfd, const char* pathname, char* buf, int bufsiz);
long sys_readlink(const char* path, char* buf, int bufsiz);

// Byte accounting of i_blocks and i_bytes.
void __inode_add_bytes(inode* i, loff_t bytes);
void inode_add_bytes(inode* i, loff_t bytes);
void inode_sub_bytes(inode* i, loff_t bytes);
loff_t inode_get_bytes(inode* i);
void inode_set_bytes(inode* i, loff_t bytes);
}

// The ids reported for an id of all-ones in a user record.
static inline uid_t high_uid_to_uid(uid_t uid) { return uid == (uid_t)-1 ? (uid_t)overflowuid : uid; }
static inline gid_t high_gid_to_gid(gid_t gid) { return gid == (gid_t)-1 ? (gid_t)overflowgid : gid; }
