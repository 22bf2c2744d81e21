#ifndef DRELM_KEPT_ERRORS_H
#define DRELM_KEPT_ERRORS_H
// Write errors that outlive their inodes (fs/kept_errors.cpp).  A linked
// inode that leaves memory with a write error of its pages that no
// descriptor heard leaves the error on its superblock, under a key that
// names the file while it is out, and the next inode read in for the file
// takes it back, so that a descriptor opened then still hears it.  The
// key is the inode number where the filesystem says so
// (super_operations.error_key); FAT keys by the entry's place itself.
// A superblock keeps KEPT_ERRORS of them: with its table full, an inode
// leaving memory keeps nothing, and its error reaches syncfs alone,
// through the superblock's own errors.
#include <drelm/spinlock.h>
#include <drelm/types.h>

constexpr unsigned KEPT_ERRORS = 16;

struct kept_error {
    u64 key;
    int err;
};

struct kept_errors {
    spinlock_t lock;
    unsigned nr;
    kept_error kept[KEPT_ERRORS];
};

struct inode;
struct super_block;

extern "C" {

void kept_errors_init(kept_errors* k);
// Keeps err under key for the inode numbered ino (named in the report of
// a full table).  Any context but interrupts.
void keep_error(super_block* sb, u64 key, int err, unsigned long ino);
// The error kept under key, no longer kept, or 0.
int take_kept_error(super_block* sb, u64 key);

// Whether an inode about to leave memory keeps an error nobody heard, and
// under which key: asked before its filesystem lets it go (which may
// forget the key).  An inode without links gives its number to the next
// file, and an unmount drops the table.
bool inode_error_key(inode* i, u64* key);
// Keeps the error no descriptor heard of the inode's pages, once its
// filesystem let the inode go (whatever that last write-out met counts).
void inode_keep_error(inode* i, u64 key);
// An inode its filesystem read in and filled takes back its kept error.
void inode_take_kept_error(inode* i);
// The key of a filesystem whose inode numbers last: the number.
bool generic_error_key(inode* i, u64* key);

}  // extern "C"

// The key of a file's second fork (a resource fork), which has the file's
// inode number: above every number, apart from the file's data.
static inline u64 fork_error_key(unsigned long ino, bool second_fork) { return (u64)ino | (u64)second_fork << 32; }

extern "C" {

}  // extern "C"

#endif
