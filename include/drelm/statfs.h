// Filesystem usage: the record statfs operations fill and the o32 records
// of statfs, statfs64 and ustat.
#pragma once

#include <drelm/types.h>

extern "C" {

struct statfs_result {
    u32 sf_type;
    s32 sf_bsize;
    u64 sf_blocks;
    u64 sf_bfree;
    u64 sf_bavail;
    u64 sf_files;
    u64 sf_ffree;
    s32 sf_fsid[2];
    u32 sf_namelen;
    s32 sf_frsize;
    u32 sf_flags;
    u32 sf_spare[4];
};

// Mount flags as statfs reports them.
#define ST_RDONLY 0x0001
#define ST_NOSUID 0x0002
#define ST_NODEV 0x0004
#define ST_NOEXEC 0x0008
#define ST_SYNCHRONOUS 0x0010
#define ST_VALID 0x0020
#define ST_MANDLOCK 0x0040
#define ST_NOATIME 0x0400
#define ST_NODIRATIME 0x0800
#define ST_RELATIME 0x1000

// The native record: note that the available blocks come after the file
// counts.
struct statfs_o32 {
    u32 f_type;
    u32 f_bsize;
    u32 f_frsize;
    u32 f_blocks;
    u32 f_bfree;
    u32 f_files;
    u32 f_ffree;
    u32 f_bavail;
    u32 f_fsid[2];
    u32 f_namelen;
    u32 f_flags;
    u32 f_spare[5];
};
static_assert(sizeof(statfs_o32) == 68 && offsetof(statfs_o32, f_bavail) == 28);

struct statfs64_o32 {
    u32 f_type;
    u32 f_bsize;
    u32 f_frsize;
    u32 f_pad;
    u32 f_blocks[2];
    u32 f_bfree[2];
    u32 f_files[2];
    u32 f_ffree[2];
    u32 f_bavail[2];
    u32 f_fsid[2];
    u32 f_namelen;
    u32 f_flags;
    u32 f_spare[5];
    u32 f_pad_end;  // the record is padded to a multiple of 8 bytes
};
static_assert(sizeof(statfs64_o32) == 96 && offsetof(statfs64_o32, f_blocks) == 16 &&
              offsetof(statfs64_o32, f_fsid) == 56 && offsetof(statfs64_o32, f_namelen) == 64);

struct ustat_o32 {
    u32 f_tfree;
    u32 f_tinode;
    char f_fname[6];
    char f_fpack[6];
};
static_assert(sizeof(ustat_o32) == 20);

struct dentry;
struct path;

int statfs_by_dentry(dentry* d, statfs_result* buf);
int vfs_statfs(const path* p, statfs_result* buf);
int user_statfs(const char* pathname, statfs_result* st);
int fd_statfs(int fd, statfs_result* st);
int vfs_ustat(dev_t dev, statfs_result* sbuf);

long sys_statfs(const char* pathname, statfs_o32* buf);
long sys_fstatfs(unsigned int fd, statfs_o32* buf);
long sys_statfs64(const char* pathname, size_t sz, statfs64_o32* buf);
long sys_fstatfs64(unsigned int fd, size_t sz, statfs64_o32* buf);
long sys_ustat(unsigned dev, ustat_o32* ubuf);
}
