// A small disk-like filesystem for the tests of cache dropping, bad inodes
// and writeback.  Its files are a table of names with synthetic contents
// (page p of inode n holds bytes n + p); inodes are found by number in the
// inode hash and read on lookup as a disk filesystem's would be, dentries
// are not pinned, and written pages are counted instead of stored.
#pragma once

#include <drelm/backing-dev.h>
#include <drelm/fs.h>

namespace ktestfs {

constexpr int MAX_FILES = 16;

struct entry {
    char name[16];
    unsigned long ino;
    loff_t size;
    bool fail_read;  // reading the inode fails: lookups get -EIO
};

struct info {
    entry files[MAX_FILES];
    int nr_files;
    // What the filesystem has been asked to write.
    atomic_t pages_written;
    atomic_t inodes_written;
    // Called with a new inode before it is read; may sleep.
    void (*read_hook)(inode* i);
};

// The device the next mount puts under its files (null: the default one).
extern backing_dev_info* next_bdi;

int register_type(void);
info* sb_info(super_block* sb);
// Adds a file to the table of a mounted instance.
entry* add_file(super_block* sb, const char* name, loff_t size, bool fail_read = false);
// The inode of a table entry, read from the "disk" when not cached; an
// error pointer when its read fails.
inode* iget(super_block* sb, unsigned long ino);
// The superblock mounted on a directory (held by the mount only).
super_block* sb_of(const char* dir);

// Mounts an instance on a new directory for the guard's lifetime.
struct [[nodiscard]] mount_guard {
    const char* dir;
    long err;
    super_block* sb;
    explicit mount_guard(const char* d, backing_dev_info* bdi = nullptr);
    ~mount_guard();
};

}  // namespace ktestfs
