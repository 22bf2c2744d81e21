// The messages of /dev/fuse, protocol 7.21: the header of every request a
// daemon reads and of every reply or notification it writes, the opcode
// and notification numbers, and the argument and reply records.  Integers
// are in the processor's byte order.  Needs nothing but the compiler's own
// headers, so the daemons of the test programs include it too.
#pragma once

#include <stdint.h>

extern "C" {

// Major and minor are exchanged in INIT. The layouts below are those of minor 21; a daemon
// announcing an older one is served with the compat sizes.
constexpr uint32_t FUSE_KERNEL_VERSION = 7;
constexpr uint32_t FUSE_KERNEL_MINOR_VERSION = 21;
// The root has no LOOKUP to hand out its node number, so both sides must agree on this one
// beforehand.
constexpr uint64_t FUSE_ROOT_ID = 1;
constexpr unsigned FUSE_NAME_MAX = 1024;
constexpr unsigned FUSE_MIN_READ_BUFFER = 8192;
// Device minor number of /dev/fuse, unrelated to the protocol minor above.
constexpr unsigned FUSE_MINOR = 229;

// The compat sizes: what a daemon announcing an older minor sends and gets.
constexpr unsigned FUSE_COMPAT_ENTRY_OUT_SIZE = 120;
// Both this and the entry size stop just before blksize in fuse_attr, dropping 8 bytes: 104 - 8 =
// 96 here, 128 - 8 = 120 for the entry.
constexpr unsigned FUSE_COMPAT_ATTR_OUT_SIZE = 96;
// Ends after rdev, so umask is not sent.
constexpr unsigned FUSE_COMPAT_MKNOD_IN_SIZE = 8;
// Ends after write_flags, so lock_owner and flags are not sent: 40 - 16 = 24.
constexpr unsigned FUSE_COMPAT_WRITE_IN_SIZE = 24;
// Ends after namelen, so frsize and the spare words are missing.
constexpr unsigned FUSE_COMPAT_STATFS_SIZE = 48;
// Holds major and minor alone; the remaining limits and flags then need defaults.
constexpr unsigned FUSE_COMPAT_INIT_OUT_SIZE = 8;
// Equal to sizeof(fuse_init_out), the full record.
constexpr unsigned FUSE_COMPAT_22_INIT_OUT_SIZE = 24;

// The numbers are part of the wire format and must not be renumbered; 7 and 19 are gaps.
// FUSE_FORGET and FUSE_BATCH_FORGET get no reply, so a daemon that answers them breaks the pairing
// of replies with requests.
enum fuse_opcode : uint32_t {
    FUSE_LOOKUP = 1,
    FUSE_FORGET = 2,
    FUSE_GETATTR = 3,
    FUSE_SETATTR = 4,
    FUSE_READLINK = 5,
    FUSE_SYMLINK = 6,
    FUSE_MKNOD = 8,
    FUSE_MKDIR = 9,
    FUSE_UNLINK = 10,
    FUSE_RMDIR = 11,
    FUSE_RENAME = 12,
    FUSE_LINK = 13,
    FUSE_OPEN = 14,
    FUSE_READ = 15,
    FUSE_WRITE = 16,
    FUSE_STATFS = 17,
    FUSE_RELEASE = 18,
    FUSE_FSYNC = 20,
    FUSE_SETXATTR = 21,
    FUSE_GETXATTR = 22,
    FUSE_LISTXATTR = 23,
    FUSE_REMOVEXATTR = 24,
    FUSE_FLUSH = 25,
    FUSE_INIT = 26,
    FUSE_OPENDIR = 27,
    FUSE_READDIR = 28,
    FUSE_RELEASEDIR = 29,
    FUSE_FSYNCDIR = 30,
    FUSE_GETLK = 31,
    FUSE_SETLK = 32,
    FUSE_SETLKW = 33,
    FUSE_ACCESS = 34,
    FUSE_CREATE = 35,
    FUSE_INTERRUPT = 36,
    FUSE_BMAP = 37,
    FUSE_DESTROY = 38,
    FUSE_IOCTL = 39,
    FUSE_POLL = 40,
    FUSE_NOTIFY_REPLY = 41,
    FUSE_BATCH_FORGET = 42,
    FUSE_FALLOCATE = 43,
    FUSE_READDIRPLUS = 44,
};

// A daemon sends these unasked: unique is 0 in the fuse_out_header and the code travels in error,
// which is why the type is signed like that field. FUSE_NOTIFY_CODE_MAX is one past the last code,
// 7.
enum fuse_notify_code : int32_t {
    FUSE_NOTIFY_POLL = 1,
    FUSE_NOTIFY_INVAL_INODE = 2,
    FUSE_NOTIFY_INVAL_ENTRY = 3,
    FUSE_NOTIFY_STORE = 4,
    FUSE_NOTIFY_RETRIEVE = 5,
    FUSE_NOTIFY_DELETE = 6,
    FUSE_NOTIFY_CODE_MAX,
};

// INIT flags.
constexpr uint32_t FUSE_ASYNC_READ = 0x1;
constexpr uint32_t FUSE_POSIX_LOCKS = 0x2;
// Bit 0x4 is skipped here and 0x800 further down. FUSE_INIT_OFFER is the OR of the thirteen flags
// listed: 0x7000 | 0x700 | 0xf0 | 0xb = 0x77fb, so a new flag is not offered until it is added
// there too.
constexpr uint32_t FUSE_ATOMIC_O_TRUNC = 0x8;
constexpr uint32_t FUSE_EXPORT_SUPPORT = 0x10;
constexpr uint32_t FUSE_BIG_WRITES = 0x20;
constexpr uint32_t FUSE_DONT_MASK = 0x40;
constexpr uint32_t FUSE_SPLICE_WRITE = 0x80;
constexpr uint32_t FUSE_SPLICE_MOVE = 0x100;
constexpr uint32_t FUSE_SPLICE_READ = 0x200;
constexpr uint32_t FUSE_FLOCK_LOCKS = 0x400;
constexpr uint32_t FUSE_AUTO_INVAL_DATA = 0x1000;
constexpr uint32_t FUSE_DO_READDIRPLUS = 0x2000;
constexpr uint32_t FUSE_READDIRPLUS_AUTO = 0x4000;
// What the kernel offers in INIT.
constexpr uint32_t FUSE_INIT_OFFER = 0x77fb;

// Valid bits of SETATTR.
constexpr uint32_t FATTR_MODE = 0x1;
constexpr uint32_t FATTR_UID = 0x2;
constexpr uint32_t FATTR_GID = 0x4;
constexpr uint32_t FATTR_SIZE = 0x8;
constexpr uint32_t FATTR_ATIME = 0x10;
constexpr uint32_t FATTR_MTIME = 0x20;
constexpr uint32_t FATTR_FH = 0x40;
// Asks the daemon to use its own current time in place of the atime field; FATTR_MTIME_NOW does
// the same for mtime.
constexpr uint32_t FATTR_ATIME_NOW = 0x80;
constexpr uint32_t FATTR_MTIME_NOW = 0x100;
constexpr uint32_t FATTR_LOCKOWNER = 0x200;

// Flags of the OPEN reply.
constexpr uint32_t FOPEN_DIRECT_IO = 0x1;
// Keeps the pages cached from earlier opens; without it an open discards them.
constexpr uint32_t FOPEN_KEEP_CACHE = 0x2;
constexpr uint32_t FOPEN_NONSEEKABLE = 0x4;

// Other flag words.
constexpr uint32_t FUSE_RELEASE_FLUSH = 0x1;
constexpr uint32_t FUSE_RELEASE_FLOCK_UNLOCK = 0x2;
// Values repeat from here on because the flags belong to different fields: this one goes in
// getattr_flags, FUSE_LK_FLOCK in lk_flags, FUSE_WRITE_CACHE in write_flags. The bit here says
// that fh is valid.
constexpr uint32_t FUSE_GETATTR_FH = 0x1;
constexpr uint32_t FUSE_LK_FLOCK = 0x1;
constexpr uint32_t FUSE_WRITE_CACHE = 0x1;
// Marks lock_owner in fuse_write_in as valid; FUSE_READ_LOCKOWNER does so for fuse_read_in.
constexpr uint32_t FUSE_WRITE_LOCKOWNER = 0x2;
constexpr uint32_t FUSE_READ_LOCKOWNER = 0x2;
constexpr uint32_t FUSE_FSYNC_FDATASYNC = 0x1;
constexpr uint32_t FUSE_IOCTL_COMPAT = 0x1;
constexpr uint32_t FUSE_IOCTL_UNRESTRICTED = 0x2;
constexpr uint32_t FUSE_IOCTL_RETRY = 0x4;
constexpr uint32_t FUSE_IOCTL_32BIT = 0x8;
constexpr uint32_t FUSE_IOCTL_DIR = 0x10;
constexpr uint32_t FUSE_IOCTL_MAX_IOV = 256;
constexpr uint32_t FUSE_POLL_SCHEDULE_NOTIFY = 0x1;

// Precedes each request. len counts this header too: a GETATTR is 40 + 16 = 56 bytes. The daemon
// must copy unique into its reply, as that is what finds the waiting request.
struct fuse_in_header {
    uint32_t len;
    uint32_t opcode;
    uint64_t unique;
    uint64_t nodeid;
    uint32_t uid;
    uint32_t gid;
    uint32_t pid;
    uint32_t padding;
};
static_assert(sizeof(fuse_in_header) == 40);

// error is 0 or a negative errno, and a reply with an error carries no body. len again includes
// the header: a full GETATTR reply is 16 + 104 = 120 bytes.
struct fuse_out_header {
    uint32_t len;
    int32_t error;
    uint64_t unique;
};
static_assert(sizeof(fuse_out_header) == 16);

// The 64-bit fields come first so that no hidden padding arises and 32-bit and 64-bit daemons see
// one layout; the explicit padding at the end rounds it to 88.
struct fuse_attr {
    uint64_t ino;
    uint64_t size;
    uint64_t blocks;
    uint64_t atime;
    uint64_t mtime;
    uint64_t ctime;
    uint32_t atimensec;
    uint32_t mtimensec;
    uint32_t ctimensec;
    uint32_t mode;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint32_t rdev;
    uint32_t blksize;
    uint32_t padding;
};
static_assert(sizeof(fuse_attr) == 88 && __builtin_offsetof(fuse_attr, mode) == 60);

// A reply naming a node adds to the lookup count the kernel holds on nodeid, which forget requests
// later give back. The two validity times, in seconds plus nanoseconds, limit separately how long
// the name and the attributes may be cached.
struct fuse_entry_out {
    uint64_t nodeid;
    uint64_t generation;
    uint64_t entry_valid;
    uint64_t attr_valid;
    uint32_t entry_valid_nsec;
    uint32_t attr_valid_nsec;
    fuse_attr attr;
};
static_assert(sizeof(fuse_entry_out) == 128);

struct fuse_attr_out {
    uint64_t attr_valid;
    uint32_t attr_valid_nsec;
    uint32_t dummy;
    fuse_attr attr;
};
static_assert(sizeof(fuse_attr_out) == 104);

struct fuse_getattr_in {
    uint32_t getattr_flags;
    uint32_t dummy;
    uint64_t fh;
};

// Laid out like fuse_attr moved on by the 8 bytes of valid and padding: mode is at 60 there and 68
// here. The unused fields stand where that record has ctime, ctimensec, nlink and rdev. A field
// counts only if its FATTR_ bit is in valid.
struct fuse_setattr_in {
    uint32_t valid;
    uint32_t padding;
    uint64_t fh;
    uint64_t size;
    uint64_t lock_owner;
    uint64_t atime;
    uint64_t mtime;
    uint64_t unused2;
    uint32_t atimensec;
    uint32_t mtimensec;
    uint32_t unused3;
    uint32_t mode;
    uint32_t unused4;
    uint32_t uid;
    uint32_t gid;
    uint32_t unused5;
};
static_assert(sizeof(fuse_setattr_in) == 88 && __builtin_offsetof(fuse_setattr_in, mode) == 68);

// The number of lookups given back at once; the daemon subtracts it and may drop the node when its
// count reaches 0.
struct fuse_forget_in {
    uint64_t nlookup;
};
struct fuse_forget_one {
    uint64_t nodeid;
    uint64_t nlookup;
};
// Followed by count records of fuse_forget_one. With count 3 the request is 40 + 8 + 3 * 16 = 96
// bytes.
struct fuse_batch_forget_in {
    uint32_t count;
    uint32_t dummy;
};
// The unique of the request to interrupt, not that of the interrupt request itself, which is in
// its header.
struct fuse_interrupt_in {
    uint64_t unique;
};
struct fuse_mknod_in {
    uint32_t mode;
    uint32_t rdev;
    uint32_t umask;
    uint32_t padding;
};
struct fuse_mkdir_in {
    uint32_t mode;
    uint32_t umask;
};
// Followed by the old and the new name, each ended by a NUL; the old directory is the nodeid of
// the header.
struct fuse_rename_in {
    uint64_t newdir;
};
// The new name follows, and the header's nodeid is the directory that gets it.
struct fuse_link_in {
    uint64_t oldnodeid;
};
struct fuse_create_in {
    uint32_t flags;
    uint32_t mode;
    uint32_t umask;
    uint32_t padding;
};
struct fuse_access_in {
    uint32_t mask;
    uint32_t padding;
};
// Followed by the NUL-terminated attribute name and then size bytes of value.
struct fuse_setxattr_in {
    uint32_t size;
    uint32_t flags;
};
// A size of 0 asks how much room is needed, answered with fuse_getxattr_out; otherwise the reply
// is the data itself. LISTXATTR uses the same pair.
struct fuse_getxattr_in {
    uint32_t size;
    uint32_t padding;
};
struct fuse_getxattr_out {
    uint32_t size;
    uint32_t padding;
};
struct fuse_init_in {
    uint32_t major;
    uint32_t minor;
    uint32_t max_readahead;
    uint32_t flags;
};
struct fuse_init_out {
    uint32_t major;
    uint32_t minor;
    uint32_t max_readahead;
    uint32_t flags;
    uint16_t max_background;
    uint16_t congestion_threshold;
    uint32_t max_write;
};
static_assert(sizeof(fuse_init_in) == 16 && sizeof(fuse_init_out) == 24);

struct fuse_kstatfs {
    uint64_t blocks;
    uint64_t bfree;
    uint64_t bavail;
    uint64_t files;
    uint64_t ffree;
    uint32_t bsize;
    uint32_t namelen;
    uint32_t frsize;
    uint32_t padding;
    uint32_t spare[6];
};
static_assert(sizeof(fuse_kstatfs) == 80);

struct fuse_open_in {
    uint32_t flags;
    uint32_t unused;
};
// fh is chosen by the daemon and comes back unchanged in later requests on this open file, so it
// can be an index or a pointer.
struct fuse_open_out {
    uint64_t fh;
    uint32_t open_flags;
    uint32_t padding;
};
struct fuse_release_in {
    uint64_t fh;
    uint32_t flags;
    uint32_t release_flags;
    uint64_t lock_owner;
};
// Sent when a descriptor is closed, so duplicated descriptors can cause several for one open; fh
// stays valid until the release.
struct fuse_flush_in {
    uint64_t fh;
    uint32_t unused;
    uint32_t padding;
    uint64_t lock_owner;
};
struct fuse_fsync_in {
    uint64_t fh;
    uint32_t fsync_flags;
    uint32_t padding;
};
static_assert(sizeof(fuse_release_in) == 24 && sizeof(fuse_flush_in) == 24 && sizeof(fuse_fsync_in) == 16);

struct fuse_read_in {
    uint64_t fh;
    uint64_t offset;
    uint32_t size;
    uint32_t read_flags;
    uint64_t lock_owner;
    uint32_t flags;
    uint32_t padding;
};
struct fuse_write_in {
    uint64_t fh;
    uint64_t offset;
    uint32_t size;
    uint32_t write_flags;
    uint64_t lock_owner;
    uint32_t flags;
    uint32_t padding;
};
struct fuse_write_out {
    uint32_t size;
    uint32_t padding;
};
static_assert(sizeof(fuse_read_in) == 40 && sizeof(fuse_write_in) == 40);

// Both ends are included: a lock on the first 10 bytes has start 0 and end 9.
struct fuse_file_lock {
    uint64_t start;
    uint64_t end;
    uint32_t type;
    uint32_t pid;
};
struct fuse_lk_in {
    uint64_t fh;
    uint64_t owner;
    fuse_file_lock lk;
    uint32_t lk_flags;
    uint32_t padding;
};
struct fuse_lk_out {
    fuse_file_lock lk;
};
static_assert(sizeof(fuse_lk_in) == 48 && sizeof(fuse_lk_out) == 24);

struct fuse_ioctl_in {
    uint64_t fh;
    uint32_t flags;
    uint32_t cmd;
    uint64_t arg;
    uint32_t in_size;
    uint32_t out_size;
};
// Fixed at 64 bits for both members, so a 32-bit daemon and a 64-bit one lay out the list alike.
struct fuse_ioctl_iovec {
    uint64_t base;
    uint64_t len;
};
// With FUSE_IOCTL_RETRY in flags, in_iovs and then out_iovs records of fuse_ioctl_iovec follow,
// and the ioctl is sent again with the memory they describe. Their number is limited by
// FUSE_IOCTL_MAX_IOV.
struct fuse_ioctl_out {
    int32_t result;
    uint32_t flags;
    uint32_t in_iovs;
    uint32_t out_iovs;
};
static_assert(sizeof(fuse_ioctl_in) == 32 && sizeof(fuse_ioctl_out) == 16);

// kh identifies the polled file on the kernel's side. If flags has FUSE_POLL_SCHEDULE_NOTIFY, the
// daemon keeps kh and returns it in fuse_notify_poll_wakeup_out once the file is ready.
struct fuse_poll_in {
    uint64_t fh;
    uint64_t kh;
    uint32_t flags;
    uint32_t events;
};
struct fuse_poll_out {
    uint32_t revents;
    uint32_t padding;
};
struct fuse_fallocate_in {
    uint64_t fh;
    uint64_t offset;
    uint64_t length;
    uint32_t mode;
    uint32_t padding;
};
struct fuse_bmap_in {
    uint64_t block;
    uint32_t blocksize;
    uint32_t padding;
};
struct fuse_bmap_out {
    uint64_t block;
};
static_assert(sizeof(fuse_poll_in) == 24 && sizeof(fuse_fallocate_in) == 32 && sizeof(fuse_bmap_in) == 16);

// namelen gives the length of name, which has no terminating NUL. off is the position to resume
// reading from after this entry, not the entry's own.
struct fuse_dirent {
    uint64_t ino;
    uint64_t off;
    uint32_t namelen;
    uint32_t type;
    char name[];
};
constexpr unsigned FUSE_NAME_OFFSET = 24;
// Rounds up to a multiple of 8 so the 64-bit fields of the next entry are aligned. A 5-byte name
// gives 24 + 5 = 29, rounded to 32; an 8-byte name gives exactly 32 and gains nothing.
constexpr unsigned fuse_dirent_align(unsigned x) { return (x + 7) & ~7u; }
constexpr unsigned fuse_dirent_size(unsigned namelen) { return fuse_dirent_align(FUSE_NAME_OFFSET + namelen); }

struct fuse_direntplus {
    fuse_entry_out entry_out;
    fuse_dirent dirent;
};
// The 128 bytes of fuse_entry_out plus the 24 before the name in fuse_dirent; a 5-byte name makes
// 157, rounded to 160.
constexpr unsigned FUSE_NAME_OFFSET_DIRENTPLUS = 152;
constexpr unsigned fuse_direntplus_size(unsigned namelen)
{
    return fuse_dirent_align(FUSE_NAME_OFFSET_DIRENTPLUS + namelen);
}

struct fuse_notify_poll_wakeup_out {
    uint64_t kh;
};
// off and len are signed because a negative off means that just the attributes are dropped, while
// a len of 0 reaches to the end of the file.
struct fuse_notify_inval_inode_out {
    uint64_t ino;
    int64_t off;
    int64_t len;
};
// The name follows, with a NUL that namelen does not count.
struct fuse_notify_inval_entry_out {
    uint64_t parent;
    uint32_t namelen;
    uint32_t padding;
};
struct fuse_notify_delete_out {
    uint64_t parent;
    uint64_t child;
    uint32_t namelen;
    uint32_t padding;
};
struct fuse_notify_store_out {
    uint64_t nodeid;
    uint64_t offset;
    uint32_t size;
    uint32_t padding;
};
// Asks for cached data, which arrives as a FUSE_NOTIFY_REPLY request bearing notify_unique, so the
// daemon can match it to what it asked.
struct fuse_notify_retrieve_out {
    uint64_t notify_unique;
    uint64_t nodeid;
    uint64_t offset;
    uint32_t size;
    uint32_t padding;
};
// Keeps the 40-byte shape of fuse_write_in, with offset and size in the same places and dummies
// for the rest; the data follows as in a write.
struct fuse_notify_retrieve_in {
    uint64_t dummy1;
    uint64_t offset;
    uint32_t size;
    uint32_t dummy2;
    uint64_t dummy3;
    uint64_t dummy4;
};
static_assert(sizeof(fuse_notify_inval_inode_out) == 24 && sizeof(fuse_notify_delete_out) == 24 &&
              sizeof(fuse_notify_store_out) == 24 && sizeof(fuse_notify_retrieve_out) == 32 &&
              sizeof(fuse_notify_retrieve_in) == 40);

}  // extern "C"
