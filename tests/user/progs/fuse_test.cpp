// FUSE from user space: a daemon of our own, forked per case, serves a
// small tree through /dev/fuse while the case works on the mount:
// lookups, reads and writes, directories, extended attributes, locks,
// poll, notifications, an interrupted request, a daemon dying mid-request,
// write-back of a shared mapping, set-id bits against another user's
// writes, the fusectl control files, and daemons that answer with wrong
// lengths, ids, errors and records, or at random.
#include "../rt/utest.h"
#include <drelm/fuse.h>
#include "fuse_memfs.h"

namespace {

namespace fnr {
constexpr long unlink = 4010, chmod = 4015, lseek = 4019, mount = 4021, rename = 4038, mkdir = 4039, rmdir = 4040,
               umount2 = 4052, ioctl = 4054, symlink = 4083, readlink = 4085, fsync = 4118, flock = 4143, poll = 4188,
               pread64 = 4200, pwrite64 = 4201, ftruncate64 = 4212, getdents64 = 4219, fcntl64 = 4220, setxattr = 4224,
               getxattr = 4227, listxattr = 4230, removexattr = 4233, statfs64 = 4255,
               splice = 4304, fallocate = 4320, pipe2 = 4328, readv = 4145, writev = 4146, setresuid = 4185, dup = 4041;
}

using namespace utest;

constexpr int EPERM = 1, ENOENT = 2, EINTR = 4, EIO = 5, E2BIG = 7, EAGAIN = 11, EACCES = 13, EINVAL = 22,
              ENOSPC = 28, ERANGE = 34, ENOSYS = 89, ENAMETOOLONG = 78, EOPNOTSUPP = 122, ECONNABORTED = 130,
              ENOTCONN = 134, ECONNREFUSED = 146, ENOTTY = 25, EFAULT = 14, ENOTBLK = 15;
constexpr int O_NONBLOCK = 0x80, O_DIRECTORY = 0x10000, O_DIRECT = 0x8000;
constexpr int F_GETLK64 = 33, F_SETLK64 = 34;
constexpr int LOCK_EX = 2;
constexpr int MNT_DETACH = 2;
constexpr unsigned S_IFLNK = 0120000;
constexpr uint32_t F_WRLCK_ = 1, POLLIN_ = 1;
constexpr int F_SETFL = 4, F_SETPIPE_SZ = 1031;
constexpr unsigned FIBMAP = 0x20000001, LOOP_SET_FD = 0x4C00, LOOP_CLR_FD = 0x4C01;
constexpr uint32_t SPLICE_F_MOVE = 1;

struct flock64 {
    short l_type;
    short l_whence;
    long long l_start;
    long long l_len;
    int l_pid;
};
struct pollfd {
    int fd;
    short events;
    short revents;
};

// Sleeps for ms milliseconds of emulated time.
void msleep(int ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000L};
    sys(nr::nanosleep, (long)ts, 0);
}

// ---- The daemon ----------------------------------------------------------

constexpr int MAX_NODES = 32;
constexpr unsigned DATA_MAX = 65536;

struct node {
    bool used;
    uint64_t parent;
    char name[64];
    uint32_t mode;
    uint32_t size;
    char xname[32];
    char xval[32];
    uint32_t xlen;
    char link[64];
};

// What the daemon tells the cases, in memory shared with them.
struct shared_state {
    node nodes[MAX_NODES];
    char data[MAX_NODES][DATA_MAX];
    volatile int counts[48];        // requests seen per opcode
    volatile uint64_t interrupted;  // unique id an INTERRUPT named
    volatile uint32_t last_write_flags;
    volatile uint32_t last_release_flags;
    volatile uint64_t last_lock_owner;
    volatile uint32_t lock_flags;
    volatile uint64_t poll_kh;
    volatile int poll_ready;
    volatile int wb_error;          // answer for write-back WRITEs
    volatile int fsync_error;
    volatile int mode;              // hostile behaviour
    volatile uint32_t seed;
    volatile int last_write_err;    // what the daemon's own reply write returned
    volatile uint32_t forgets;
    // The INIT reply, when a case chooses it (else 7.21 with big writes).
    volatile int init_chosen;
    volatile uint32_t init_major, init_minor, init_flags, init_max_background;
    // WRITEs seen: their data sizes and argument sizes; a daemon that
    // answers a full page with short_write bytes.
    volatile uint32_t write_sizes[8];
    volatile uint32_t write_arg_size;
    volatile int nwrites;
    volatile uint32_t short_write;
    // IOCTL, FALLOCATE and BMAP as the daemon saw them, and its answers.
    volatile uint32_t ioctl_cmd, ioctl_flags, ioctl_in_size, ioctl_out_size;
    volatile uint64_t falloc_fh, falloc_offset, falloc_length;
    volatile uint32_t falloc_mode;
    volatile int falloc_error;
    volatile uint64_t bmap_block;
    volatile uint32_t bmap_blocksize;
    volatile int bmap_error;
    // How the daemon takes requests and gives replies (io_mode), with
    // these flags for spliced replies.
    volatile int io_mode;
    volatile uint32_t splice_flags;
    // READs seen: the last and the largest size asked for.
    volatile uint32_t last_read_size, max_read_size;
    volatile int poll_enosys;
    // Set by a case before it mounts and cleared by it: INIT's readahead
    // (0: 64 KiB), flags added to INIT's, the congestion threshold of a
    // chosen INIT, and the user id the daemon serves as (0: root).
    volatile uint32_t init_readahead, init_extra_flags, init_congestion;
    volatile uint32_t daemon_uid;
    // SETATTRs still to be answered with -EINTR, as if interrupted; and
    // while setattr_held is set, SETATTRs left unanswered until an
    // INTERRUPT names them.
    volatile int setattr_eintr;
    volatile int setattr_held;
};

shared_state* st;
int fuse_fd = -1;

enum { HOSTILE_NONE, HOSTILE_FUZZ };
enum { IO_PLAIN, IO_VECTORED, IO_SPLICE };

// "stream" is a file of STREAM_SIZE bytes made up as it is read.
constexpr uint32_t STREAM_SIZE = 262144;
char stream_byte(uint64_t off) { return (char)(off * 7 + off / 4096); }

uint32_t rnd()
{
    st->seed = st->seed * 1103515245u + 12345u;
    return st->seed >> 8;
}

void attr_of(uint64_t id, fuse_attr* a)
{
    memset(a, 0, sizeof(*a));
    node* n = &st->nodes[id];
    a->ino = id;
    a->size = n->size;
    a->mode = n->mode;
    a->nlink = (n->mode & S_IFMT) == S_IFDIR ? 2 : 1;
    a->blksize = 4096;
    a->blocks = (n->size + 511) / 512;
    a->mtime = 1000000;
}

uint64_t find(uint64_t parent, const char* name)
{
    for (int i = 1; i < MAX_NODES; i++)
        if (st->nodes[i].used && st->nodes[i].parent == parent && !strcmp(st->nodes[i].name, name))
            return i;
    return 0;
}

uint64_t add(uint64_t parent, const char* name, uint32_t mode, const char* text = nullptr)
{
    for (int i = 2; i < MAX_NODES; i++) {
        node* n = &st->nodes[i];
        if (n->used)
            continue;
        memset(n, 0, sizeof(*n));
        n->used = true;
        n->parent = parent;
        int l = strlen(name);
        memcpy(n->name, name, l < 63 ? l : 63);
        n->mode = mode;
        if (text) {
            n->size = strlen(text);
            memcpy(st->data[i], text, n->size);
        }
        return i;
    }
    return 0;
}

void setup_tree()
{
    memset(st->nodes, 0, sizeof(st->nodes));
    for (volatile int& c : st->counts)
        c = 0;
    st->interrupted = 0;
    st->last_write_flags = 0;
    st->last_release_flags = 0;
    st->last_lock_owner = 0;
    st->poll_kh = 0;
    st->lock_flags = 0;
    st->forgets = 0;
    st->nwrites = 0;
    st->short_write = 0;
    st->poll_ready = 0;
    st->wb_error = 0;
    st->fsync_error = 0;
    st->last_write_err = 0;
    st->falloc_error = 0;
    st->setattr_eintr = 0;
    st->setattr_held = 0;
    st->bmap_error = 0;
    st->io_mode = 0;
    st->splice_flags = 0;
    st->last_read_size = 0;
    st->max_read_size = 0;
    st->poll_enosys = 0;
    st->nodes[1].used = true;
    st->nodes[1].mode = S_IFDIR | 0755;
    add(1, "hello", S_IFREG | 0644, "hello world\n");
    add(1, "dir", S_IFDIR | 0755);
    add(1, "slow", S_IFREG | 0644, "slow data");
    add(1, "hang", S_IFREG | 0644, "never read");
    add(1, "die", S_IFREG | 0644, "daemon dies");
    add(1, "noexec", S_IFREG | 0644, "x");
    add(1, "direct", S_IFREG | 0644, "opened for direct I/O");
    st->nodes[add(1, "stream", S_IFREG | 0644)].size = STREAM_SIZE;
}

char rbuf[65536 + 4096];
char obuf[2 * 65536 + 4096];
int pipe_fds[2] = {-1, -1};  // the daemon's pipe in splice mode

struct iovec {
    void* base;
    size_t len;
};

long splice(int in, int out, size_t len, unsigned flags)
{
    return sys(fnr::splice, in, 0, out, 0, len, flags);
}

// Takes the next request from the device: read, read into the header's
// record and the rest apart, or spliced into the pipe and read from there.
int next_request()
{
    if (st->io_mode == IO_PLAIN)
        return read(fuse_fd, rbuf, sizeof(rbuf));
    if (st->io_mode == IO_VECTORED) {
        iovec v[2] = {{rbuf, sizeof(fuse_in_header)}, {rbuf + sizeof(fuse_in_header), sizeof(rbuf) - 40}};
        return sys(fnr::readv, fuse_fd, (long)v, 2);
    }
    int n = splice(fuse_fd, pipe_fds[1], sizeof(rbuf), 0);
    for (int got = 0; n > 0 && got < n;) {
        int r = read(pipe_fds[0], rbuf + got, n - got);
        if (r <= 0)
            return -EIO;
        got += r;
    }
    return n;
}

int reply(uint64_t unique, int error, const void* body, unsigned len)
{
    auto* oh = reinterpret_cast<fuse_out_header*>(obuf);
    oh->len = sizeof(*oh) + (error ? 0 : len);
    oh->error = error;
    oh->unique = unique;
    int r;
    if (st->io_mode == IO_VECTORED) {
        iovec v[2] = {{oh, sizeof(*oh)}, {const_cast<void*>(body), error ? 0 : len}};
        r = sys(fnr::writev, fuse_fd, (long)v, 2);
    } else if (st->io_mode == IO_SPLICE) {
        // The header, the body's whole pages and its tail go into the pipe
        // apart, so that each whole page fills a pipe buffer that may move.
        unsigned whole = error ? 0 : len & ~4095u;
        write(pipe_fds[1], oh, sizeof(*oh));
        if (whole)
            write(pipe_fds[1], body, whole);
        if (!error && len > whole)
            write(pipe_fds[1], static_cast<const char*>(body) + whole, len - whole);
        r = splice(pipe_fds[0], fuse_fd, oh->len, st->splice_flags);
    } else {
        if (!error && len)
            memcpy(obuf + sizeof(*oh), body, len);
        r = write(fuse_fd, obuf, oh->len);
    }
    st->last_write_err = r < 0 ? r : 0;
    return r;
}

// Writes a notification of the given code.
int notify(int code, const void* body, unsigned len, const void* tail = nullptr, unsigned tlen = 0)
{
    char buf[2048];
    auto* oh = reinterpret_cast<fuse_out_header*>(buf);
    oh->len = sizeof(*oh) + len + tlen;
    oh->error = code;
    oh->unique = 0;
    memcpy(buf + sizeof(*oh), body, len);
    if (tlen)
        memcpy(buf + sizeof(*oh) + len, tail, tlen);
    return write(fuse_fd, buf, oh->len);
}

// Daemons below minor 9 send the attribute records without their last
// field.
bool old_minor() { return st->init_chosen && st->init_minor < 9; }

void entry_reply(uint64_t unique, uint64_t id, uint64_t valid = 0)
{
    fuse_entry_out e;
    memset(&e, 0, sizeof(e));
    e.nodeid = id;
    e.entry_valid = valid;
    e.attr_valid = valid;
    attr_of(id, &e.attr);
    reply(unique, 0, &e, old_minor() ? FUSE_COMPAT_ENTRY_OUT_SIZE : sizeof(e));
}

using memfs::put_dirent;

// A directory record with the child's entry, or with none.
unsigned put_direntplus(char* buf, unsigned room, uint64_t id, uint64_t off, const char* name, uint32_t type,
                        bool with_entry)
{
    unsigned sz = fuse_direntplus_size(strlen(name));
    if (sz > room)
        return 0;
    auto* d = reinterpret_cast<fuse_direntplus*>(buf);
    memset(&d->entry_out, 0, sizeof d->entry_out);
    if (with_entry) {
        d->entry_out.nodeid = id;
        d->entry_out.entry_valid = 1;
        d->entry_out.attr_valid = 1;
        attr_of(id, &d->entry_out.attr);
    }
    put_dirent(buf + sizeof d->entry_out, room - sizeof d->entry_out, id, off, name, type);
    return sz;
}

// The k-th child of a directory, or 0.
uint64_t child_at(uint64_t dir, uint64_t k)
{
    uint64_t seen = 0;
    for (int i = 2; i < MAX_NODES; i++)
        if (st->nodes[i].used && st->nodes[i].parent == dir && seen++ == k)
            return i;
    return 0;
}

// Answers with random bytes, lengths, ids and errors.
void fuzz_answer(const fuse_in_header* ih)
{
    unsigned len = rnd() % 300;
    char body[300];
    for (unsigned i = 0; i < len; i++)
        body[i] = (char)rnd();
    auto* oh = reinterpret_cast<fuse_out_header*>(obuf);
    uint32_t pick = rnd() % 8;
    oh->len = sizeof(*oh) + len;
    if (pick == 0)
        oh->len = rnd() % 400;
    oh->error = pick == 1 ? -(int)(rnd() % 1200) : pick == 2 ? (int)(rnd() % 50) : 0;
    oh->unique = pick == 3 ? rnd() : ih->unique;
    if (pick == 4)
        oh->unique = 0;
    if (pick == 5 && ih->opcode == FUSE_LOOKUP) {
        auto* e = reinterpret_cast<fuse_entry_out*>(body);
        e->nodeid = rnd() % 8;
        e->attr.mode = rnd();
    }
    memcpy(obuf + sizeof(*oh), body, len);
    write(fuse_fd, obuf, oh->len < sizeof(obuf) ? oh->len : sizeof(obuf));
    // Then a well-formed answer, so that no caller waits for ever (it
    // finds no request when the random one was taken).
    reply(ih->unique, -EIO, nullptr, 0);
}

// Serves one request; false when the daemon should end.
bool serve_one()
{
    int n = next_request();
    if (n < 0)
        return n == -EINTR || n == -EAGAIN;
    auto* ih = reinterpret_cast<fuse_in_header*>(rbuf);
    char* arg = rbuf + sizeof(*ih);
    uint64_t id = ih->nodeid;
    if (ih->opcode < 48)
        st->counts[ih->opcode] = st->counts[ih->opcode] + 1;

    if (st->mode == HOSTILE_FUZZ && ih->opcode != FUSE_INIT && ih->opcode != FUSE_FORGET &&
        ih->opcode != FUSE_BATCH_FORGET && ih->opcode != FUSE_INTERRUPT) {
        fuzz_answer(ih);
        return true;
    }

    switch (ih->opcode) {
    case FUSE_INIT: {
        fuse_init_out o;
        memset(&o, 0, sizeof(o));
        o.major = 7;
        o.minor = 21;
        o.max_readahead = st->init_readahead ? st->init_readahead : 65536;
        o.flags = FUSE_POSIX_LOCKS | FUSE_FLOCK_LOCKS | FUSE_BIG_WRITES | FUSE_ATOMIC_O_TRUNC | st->init_extra_flags;
        o.max_write = 65536;
        if (st->init_chosen) {
            o.major = st->init_major;
            o.minor = st->init_minor;
            o.flags = st->init_flags;
            o.max_background = (uint16_t)st->init_max_background;
            o.congestion_threshold = (uint16_t)st->init_congestion;
        }
        reply(ih->unique, 0, &o, sizeof(o));
        break;
    }
    case FUSE_FORGET:
        st->forgets = st->forgets + 1;
        break;
    case FUSE_BATCH_FORGET:
        st->forgets = st->forgets + reinterpret_cast<fuse_batch_forget_in*>(arg)->count;
        break;
    case FUSE_INTERRUPT:
        st->interrupted = reinterpret_cast<fuse_interrupt_in*>(arg)->unique;
        // The interrupted READ of "slow" ends with -EINTR.
        reply(st->interrupted, -EINTR, nullptr, 0);
        break;
    case FUSE_DESTROY:
        reply(ih->unique, 0, nullptr, 0);
        return false;
    case FUSE_LOOKUP: {
        uint64_t c = find(id, arg);
        if (!c)
            reply(ih->unique, -ENOENT, nullptr, 0);
        else
            entry_reply(ih->unique, c, 1);
        break;
    }
    case FUSE_GETATTR: {
        if (!st->nodes[id].used) {
            reply(ih->unique, -ENOENT, nullptr, 0);
            break;
        }
        fuse_attr_out o;
        memset(&o, 0, sizeof(o));
        attr_of(id, &o.attr);
        reply(ih->unique, 0, &o, old_minor() ? FUSE_COMPAT_ATTR_OUT_SIZE : sizeof(o));
        break;
    }
    case FUSE_SETATTR: {
        auto* in = reinterpret_cast<fuse_setattr_in*>(arg);
        if (st->setattr_held)
            break;  // answered by INTERRUPT
        if (st->setattr_eintr > 0) {
            st->setattr_eintr = st->setattr_eintr - 1;
            reply(ih->unique, -EINTR, nullptr, 0);
            break;
        }
        if (in->valid & FATTR_SIZE)
            st->nodes[id].size = in->size < DATA_MAX ? in->size : DATA_MAX;
        if (in->valid & FATTR_MODE)
            st->nodes[id].mode = (st->nodes[id].mode & S_IFMT) | (in->mode & 07777);
        fuse_attr_out o;
        memset(&o, 0, sizeof(o));
        attr_of(id, &o.attr);
        reply(ih->unique, 0, &o, sizeof(o));
        break;
    }
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
        fuse_open_out o;
        memset(&o, 0, sizeof(o));
        o.fh = id * 100;
        if (!strcmp(st->nodes[id].name, "direct"))
            o.open_flags = FOPEN_DIRECT_IO;
        reply(ih->unique, 0, &o, sizeof(o));
        break;
    }
    case FUSE_READ: {
        auto* in = reinterpret_cast<fuse_read_in*>(arg);
        const char* nm = st->nodes[id].name;
        st->last_read_size = in->size;
        if (in->size > st->max_read_size)
            st->max_read_size = in->size;
        if (!strcmp(nm, "stream")) {
            uint32_t len = in->offset < STREAM_SIZE ? STREAM_SIZE - (uint32_t)in->offset : 0;
            len = len < in->size ? len : in->size;
            static char data[2 * 65536];
            for (uint32_t k = 0; k < len && k < sizeof data; k++)
                data[k] = stream_byte(in->offset + k);
            reply(ih->unique, 0, data, len < sizeof data ? len : sizeof data);
            break;
        }
        if (!strcmp(nm, "slow") || !strcmp(nm, "hang"))
            break;  // answered by INTERRUPT, or never
        if (!strcmp(nm, "die"))
            exit_(0);
        node* nd = &st->nodes[id];
        uint32_t len = 0;
        if (in->offset < nd->size)
            len = nd->size - in->offset < in->size ? nd->size - in->offset : in->size;
        reply(ih->unique, 0, st->data[id] + in->offset, len);
        break;
    }
    case FUSE_WRITE: {
        auto* in = reinterpret_cast<fuse_write_in*>(arg);
        st->last_write_flags = in->write_flags;
        if ((in->write_flags & FUSE_WRITE_CACHE) && st->wb_error) {
            reply(ih->unique, st->wb_error, nullptr, 0);
            break;
        }
        node* nd = &st->nodes[id];
        uint32_t len = in->size;
        if (in->offset + len > DATA_MAX) {
            reply(ih->unique, -ENOSPC, nullptr, 0);
            break;
        }
        // The data follows the argument, whose size depends on the minor.
        uint32_t arg_size = ih->len - sizeof(*ih) - len;
        st->write_arg_size = arg_size;
        int nth = st->nwrites;
        st->nwrites = nth + 1;
        st->write_sizes[nth % 8] = len;
        if (st->short_write && len == 4096)
            len = st->short_write;
        memcpy(st->data[id] + in->offset, arg + arg_size, len);
        if (in->offset + len > nd->size)
            nd->size = in->offset + len;
        fuse_write_out o = {len, 0};
        reply(ih->unique, 0, &o, sizeof(o));
        break;
    }
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
        st->last_release_flags = reinterpret_cast<fuse_release_in*>(arg)->release_flags;
        reply(ih->unique, 0, nullptr, 0);
        break;
    case FUSE_FLUSH:
    case FUSE_FSYNCDIR:
    case FUSE_ACCESS:
        reply(ih->unique, 0, nullptr, 0);
        break;
    case FUSE_FSYNC:
        reply(ih->unique, st->fsync_error, nullptr, 0);
        break;
    case FUSE_READDIR:
    case FUSE_READDIRPLUS: {
        // Position k lists the k-th child; 0 and 1 are "." and "..", which
        // carry no entry in the plus form.
        auto* in = reinterpret_cast<fuse_read_in*>(arg);
        bool plus = ih->opcode == FUSE_READDIRPLUS;
        char out[4096];
        unsigned room = in->size < sizeof out ? in->size : sizeof out;
        unsigned used = 0;
        for (uint64_t k = in->offset;; k++) {
            uint64_t c = k == 0 ? id : k == 1 ? 1 : child_at(id, k - 2);
            if (!c)
                break;
            const char* name = k == 0 ? "." : k == 1 ? ".." : st->nodes[c].name;
            uint32_t type = k < 2 ? 4 : (st->nodes[c].mode & S_IFMT) >> 12;
            unsigned got = plus ? put_direntplus(out + used, room - used, c, k + 1, name, type, k >= 2)
                                : put_dirent(out + used, room - used, c, k + 1, name, type);
            if (!got)
                break;
            used += got;
        }
        reply(ih->unique, 0, out, used);
        break;
    }
    case FUSE_MKDIR:
    case FUSE_MKNOD:
    case FUSE_CREATE: {
        uint32_t mode;
        const char* name;
        if (ih->opcode == FUSE_MKDIR) {
            mode = S_IFDIR | (reinterpret_cast<fuse_mkdir_in*>(arg)->mode & 07777);
            name = arg + sizeof(fuse_mkdir_in);
        } else if (ih->opcode == FUSE_MKNOD) {
            mode = reinterpret_cast<fuse_mknod_in*>(arg)->mode;
            name = arg + sizeof(fuse_mknod_in);
        } else {
            mode = reinterpret_cast<fuse_create_in*>(arg)->mode;
            name = arg + sizeof(fuse_create_in);
        }
        if (find(id, name)) {
            reply(ih->unique, -17, nullptr, 0);
            break;
        }
        uint64_t c = add(id, name, mode);
        if (ih->opcode != FUSE_CREATE) {
            entry_reply(ih->unique, c, 1);
            break;
        }
        struct {
            fuse_entry_out e;
            fuse_open_out o;
        } r;
        memset(&r, 0, sizeof(r));
        r.e.nodeid = c;
        r.e.entry_valid = 1;
        attr_of(c, &r.e.attr);
        r.o.fh = c * 100;
        reply(ih->unique, 0, &r, sizeof(r));
        break;
    }
    case FUSE_SYMLINK: {
        const char* name = arg;
        const char* target = arg + strlen(arg) + 1;
        uint64_t c = add(id, name, S_IFLNK | 0777);
        memcpy(st->nodes[c].link, target, strlen(target) + 1);
        entry_reply(ih->unique, c, 1);
        break;
    }
    case FUSE_READLINK:
        reply(ih->unique, 0, st->nodes[id].link, strlen(st->nodes[id].link));
        break;
    case FUSE_UNLINK:
    case FUSE_RMDIR: {
        uint64_t c = find(id, arg);
        if (!c) {
            reply(ih->unique, -ENOENT, nullptr, 0);
            break;
        }
        st->nodes[c].used = false;
        reply(ih->unique, 0, nullptr, 0);
        break;
    }
    case FUSE_RENAME: {
        auto* in = reinterpret_cast<fuse_rename_in*>(arg);
        const char* from = arg + sizeof(*in);
        const char* to = from + strlen(from) + 1;
        uint64_t c = find(id, from);
        if (!c) {
            reply(ih->unique, -ENOENT, nullptr, 0);
            break;
        }
        uint64_t old = find(in->newdir, to);
        if (old)
            st->nodes[old].used = false;
        st->nodes[c].parent = in->newdir;
        memset(st->nodes[c].name, 0, 64);
        memcpy(st->nodes[c].name, to, strlen(to));
        reply(ih->unique, 0, nullptr, 0);
        break;
    }
    case FUSE_STATFS: {
        fuse_kstatfs s;
        memset(&s, 0, sizeof(s));
        s.blocks = 1000;
        s.bfree = 500;
        s.bavail = 400;
        s.bsize = 4096;
        s.namelen = 255;
        reply(ih->unique, 0, &s, sizeof(s));
        break;
    }
    case FUSE_SETXATTR: {
        auto* in = reinterpret_cast<fuse_setxattr_in*>(arg);
        const char* name = arg + sizeof(*in);
        node* nd = &st->nodes[id];
        if (in->size > sizeof(nd->xval) || strlen(name) >= sizeof(nd->xname)) {
            reply(ih->unique, -E2BIG, nullptr, 0);
            break;
        }
        memset(nd->xname, 0, sizeof(nd->xname));
        memcpy(nd->xname, name, strlen(name));
        memcpy(nd->xval, name + strlen(name) + 1, in->size);
        nd->xlen = in->size;
        reply(ih->unique, 0, nullptr, 0);
        break;
    }
    case FUSE_GETXATTR:
    case FUSE_LISTXATTR: {
        auto* in = reinterpret_cast<fuse_getxattr_in*>(arg);
        node* nd = &st->nodes[id];
        const void* val;
        uint32_t len;
        if (ih->opcode == FUSE_GETXATTR) {
            if (!nd->xname[0] || strcmp(nd->xname, arg + sizeof(*in))) {
                reply(ih->unique, -61, nullptr, 0);
                break;
            }
            val = nd->xval;
            len = nd->xlen;
        } else {
            val = nd->xname;
            len = nd->xname[0] ? strlen(nd->xname) + 1 : 0;
        }
        if (in->size == 0) {
            fuse_getxattr_out o = {len, 0};
            reply(ih->unique, 0, &o, sizeof(o));
        } else if (in->size < len) {
            reply(ih->unique, -ERANGE, nullptr, 0);
        } else {
            reply(ih->unique, 0, val, len);
        }
        break;
    }
    case FUSE_REMOVEXATTR:
        memset(st->nodes[id].xname, 0, sizeof(st->nodes[id].xname));
        reply(ih->unique, 0, nullptr, 0);
        break;
    case FUSE_GETLK: {
        auto* in = reinterpret_cast<fuse_lk_in*>(arg);
        st->last_lock_owner = in->owner;
        // Someone else holds bytes 10..19 for writing.
        fuse_lk_out o;
        memset(&o, 0, sizeof(o));
        o.lk.type = F_WRLCK_;
        o.lk.start = 10;
        o.lk.end = 19;
        o.lk.pid = 4242;
        reply(ih->unique, 0, &o, sizeof(o));
        break;
    }
    case FUSE_SETLK:
    case FUSE_SETLKW: {
        auto* in = reinterpret_cast<fuse_lk_in*>(arg);
        st->last_lock_owner = in->owner;
        st->lock_flags = in->lk_flags;
        reply(ih->unique, in->lk.start == 1000 ? -EAGAIN : 0, nullptr, 0);
        break;
    }
    case FUSE_POLL: {
        auto* in = reinterpret_cast<fuse_poll_in*>(arg);
        if (in->flags & FUSE_POLL_SCHEDULE_NOTIFY)
            st->poll_kh = in->kh;
        fuse_poll_out o = {st->poll_ready ? (uint32_t)POLLIN_ : 0u, 0};
        reply(ih->unique, st->poll_enosys ? -ENOSYS : 0, &o, sizeof(o));
        break;
    }
    case FUSE_IOCTL: {
        // The command's number picks the answer: 1 adds one to the input
        // (100 without input) with result 7, 2 sends more than was asked
        // for, 3 asks for a retry, 4 fails with ENOTTY.
        auto* in = reinterpret_cast<fuse_ioctl_in*>(arg);
        st->ioctl_cmd = in->cmd;
        st->ioctl_flags = in->flags;
        st->ioctl_in_size = in->in_size;
        st->ioctl_out_size = in->out_size;
        struct {
            fuse_ioctl_out o;
            uint32_t v[3];  // room for the 12 bytes of answer 2
        } r;
        memset(&r, 0, sizeof(r));
        r.o.result = 7;
        r.v[0] = in->in_size ? *reinterpret_cast<uint32_t*>(arg + sizeof(*in)) + 1 : 100;
        unsigned out = in->out_size < 4 ? in->out_size : 4;
        switch (in->cmd & 0xff) {
        case 2: out = in->out_size + 4; break;
        case 3: r.o.flags = FUSE_IOCTL_RETRY; out = 0; break;
        case 4: reply(ih->unique, -25, nullptr, 0); return true;
        }
        reply(ih->unique, 0, &r, sizeof(r.o) + out);
        break;
    }
    case FUSE_FALLOCATE: {
        auto* in = reinterpret_cast<fuse_fallocate_in*>(arg);
        st->falloc_fh = in->fh;
        st->falloc_offset = in->offset;
        st->falloc_length = in->length;
        st->falloc_mode = in->mode;
        reply(ih->unique, st->falloc_error, nullptr, 0);
        break;
    }
    case FUSE_BMAP: {
        auto* in = reinterpret_cast<fuse_bmap_in*>(arg);
        st->bmap_block = in->block;
        st->bmap_blocksize = in->blocksize;
        fuse_bmap_out o = {in->block * 10 + 7};
        reply(ih->unique, st->bmap_error, &o, sizeof(o));
        break;
    }
    default:
        reply(ih->unique, -ENOSYS, nullptr, 0);
        break;
    }
    return true;
}

// ---- Mounting ------------------------------------------------------------

int daemon_pid;

// Opens the device and mounts a "fuse" filesystem, or a "fuseblk" one on
// the given block device.
int do_mount(const char* opts_extra = "", const char* blockdev = nullptr)
{
    fuse_fd = open("/dev/fuse", O_RDWR);
    if (fuse_fd < 0)
        return fuse_fd;
    char opts[160];
    snprintf(opts, sizeof opts, "fd=%d,rootmode=40000,user_id=0,group_id=0%s", fuse_fd, opts_extra);
    return sys(fnr::mount, (long)(blockdev ? blockdev : "fuse"), (long)"/mnt", (long)(blockdev ? "fuseblk" : "fuse"),
               0, (long)opts);
}

// Mounts and forks the daemon; the case keeps the device open too, for
// notifications of its own.
// Forks the daemon for a mount made.
void fork_daemon()
{
    daemon_pid = fork();
    if (daemon_pid == 0) {
        // Room for a request or reply of max_write or readahead bytes.
        if (st->io_mode == IO_SPLICE &&
            (sys(fnr::pipe2, (long)pipe_fds, 0) < 0 || sys(fnr::fcntl64, pipe_fds[1], F_SETPIPE_SZ, 262144) < 0))
            exit_(3);
        if (st->daemon_uid && sys(fnr::setresuid, st->daemon_uid, st->daemon_uid, st->daemon_uid) < 0)
            exit_(4);
        while (serve_one()) {
        }
        exit_(0);
    }
}

int start(int mode = HOSTILE_NONE, int io_mode = IO_PLAIN)
{
    setup_tree();
    st->mode = mode;
    st->io_mode = io_mode;
    int r = do_mount();
    if (r)
        return r;
    fork_daemon();
    return 0;
}

int stop()
{
    int r = sys(fnr::umount2, (long)"/mnt", 0);
    if (r)
        r = sys(fnr::umount2, (long)"/mnt", MNT_DETACH);
    close(fuse_fd);
    kill(daemon_pid, SIGKILL);
    int status;
    waitpid(daemon_pid, &status, 0);
    return r;
}

int read_file(const char* path, char* buf, int size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    int n = read(fd, buf, size);
    close(fd);
    return n;
}

// ---- Cases ---------------------------------------------------------------

int case_basic()
{
    CHECK(start() == 0);
    stat64 s;
    CHECK(stat("/mnt", &s) == 0 && (s.st_mode & S_IFMT) == S_IFDIR);
    CHECK(stat("/mnt/hello", &s) == 0 && s.st_size == 12 && (s.st_mode & 07777) == 0644);
    CHECK(stat("/mnt/nothere", &s) == -ENOENT);
    char buf[64];
    CHECK(read_file("/mnt/hello", buf, sizeof buf) == 12 && !memcmp(buf, "hello world\n", 12));

    // A write goes to the daemon at once and reads back.
    int fd = open("/mnt/new", O_RDWR | O_CREAT, 0600);
    CHECK(fd >= 0);
    CHECK(write(fd, "0123456789", 10) == 10);
    CHECK(sys(fnr::pread64, fd, (long)buf, 10, 0, 0, 0) == 10 && !memcmp(buf, "0123456789", 10));
    CHECK(sys(fnr::fsync, fd) == 0);
    CHECK(close(fd) == 0);
    CHECK(st->counts[FUSE_CREATE] == 1 && st->counts[FUSE_WRITE] >= 1 && st->counts[FUSE_FSYNC] == 1);
    uint64_t nid = find(1, "new");
    CHECK(nid && st->nodes[nid].size == 10 && !memcmp(st->data[nid], "0123456789", 10));

    // Truncation through the daemon.
    fd = open("/mnt/new", O_RDWR);
    CHECK(sys(fnr::ftruncate64, fd, 0, 4, 0) == 0);
    CHECK(stat("/mnt/new", &s) == 0 && s.st_size == 4);
    close(fd);

    // Directory changes.
    CHECK(sys(fnr::mkdir, (long)"/mnt/dir/sub", 0755) == 0);
    CHECK(stat("/mnt/dir/sub", &s) == 0 && (s.st_mode & S_IFMT) == S_IFDIR);
    CHECK(sys(fnr::rename, (long)"/mnt/new", (long)"/mnt/dir/moved") == 0);
    CHECK(stat("/mnt/new", &s) == -ENOENT && stat("/mnt/dir/moved", &s) == 0);
    CHECK(sys(fnr::symlink, (long)"hello", (long)"/mnt/ln") == 0);
    CHECK(sys(fnr::readlink, (long)"/mnt/ln", (long)buf, sizeof buf) == 5 && !memcmp(buf, "hello", 5));
    CHECK(read_file("/mnt/ln", buf, sizeof buf) == 12);
    CHECK(sys(fnr::unlink, (long)"/mnt/dir/moved") == 0 && stat("/mnt/dir/moved", &s) == -ENOENT);
    CHECK(sys(fnr::rmdir, (long)"/mnt/dir/sub") == 0);

    // statfs.
    uint32_t sf[24];
    CHECK(sys(fnr::statfs64, (long)"/mnt", 96, (long)sf) == 0 && sf[0] == 0x65735546);
    CHECK(sf[1] == 4096 && sf[4] == 1000 && sf[6] == 500 && sf[12] == 400 && sf[16] == 255);
    CHECK(stop() == 0);
    return 0;
}

int case_readdir()
{
    CHECK(start() == 0);
    int fd = open("/mnt", O_RDONLY | O_DIRECTORY);
    CHECK(fd >= 0);
    char buf[1024];
    int n = sys(fnr::getdents64, fd, (long)buf, sizeof buf);
    CHECK(n > 0);
    int seen = 0;
    bool hello = false, dir = false;
    for (int off = 0; off < n;) {
        unsigned short reclen = *reinterpret_cast<unsigned short*>(buf + off + 16);
        const char* name = buf + off + 19;
        if (!strcmp(name, "hello"))
            hello = buf[off + 18] == 8;
        if (!strcmp(name, "dir"))
            dir = buf[off + 18] == 4;
        seen++;
        off += reclen;
    }
    CHECK(seen == 10 && hello && dir);
    CHECK(sys(fnr::getdents64, fd, (long)buf, sizeof buf) == 0);
    close(fd);
    CHECK(stop() == 0);
    return 0;
}

int case_xattr()
{
    CHECK(start() == 0);
    CHECK(sys(fnr::setxattr, (long)"/mnt/hello", (long)"user.color", (long)"blue", 4, 0) == 0);
    char buf[64];
    CHECK(sys(fnr::getxattr, (long)"/mnt/hello", (long)"user.color", (long)buf, sizeof buf) == 4);
    CHECK(!memcmp(buf, "blue", 4));
    // Size 0 asks for the size only.
    CHECK(sys(fnr::getxattr, (long)"/mnt/hello", (long)"user.color", 0, 0) == 4);
    CHECK(sys(fnr::getxattr, (long)"/mnt/hello", (long)"user.color", (long)buf, 2) == -ERANGE);
    CHECK(sys(fnr::listxattr, (long)"/mnt/hello", (long)buf, sizeof buf) == 11 && !strcmp(buf, "user.color"));
    CHECK(sys(fnr::removexattr, (long)"/mnt/hello", (long)"user.color") == 0);
    CHECK(sys(fnr::getxattr, (long)"/mnt/hello", (long)"user.color", (long)buf, sizeof buf) == -61);
    CHECK(stop() == 0);
    return 0;
}

int case_locks()
{
    CHECK(start() == 0);
    int fd = open("/mnt/hello", O_RDWR);
    CHECK(fd >= 0);
    flock64 fl = {F_WRLCK_, 0, 0, 5, 0};
    CHECK(sys(fnr::fcntl64, fd, F_SETLK64, (long)&fl) == 0);
    uint64_t owner = st->last_lock_owner;
    CHECK(owner != 0 && st->counts[FUSE_SETLK] == 1 && st->lock_flags == 0);
    // The daemon's conflict comes back converted.
    fl = {F_WRLCK_, 0, 0, 100, 0};
    CHECK(sys(fnr::fcntl64, fd, F_GETLK64, (long)&fl) == 0);
    CHECK(fl.l_type == F_WRLCK_ && fl.l_start == 10 && fl.l_len == 10 && fl.l_pid == 4242);
    // The same descriptor table maps to the same owner id.
    CHECK(st->last_lock_owner == owner);
    fl = {F_WRLCK_, 0, 1000, 1, 0};
    CHECK(sys(fnr::fcntl64, fd, F_SETLK64, (long)&fl) == -EAGAIN);
    // flock is a POSIX lock owned by the open file, dropped at release.
    CHECK(sys(fnr::flock, fd, LOCK_EX) == 0 && (st->lock_flags & FUSE_LK_FLOCK));
    CHECK(st->last_lock_owner != owner);
    CHECK(close(fd) == 0);
    msleep(20);
    CHECK(st->last_release_flags & FUSE_RELEASE_FLOCK_UNLOCK);
    CHECK(stop() == 0);
    return 0;
}

int case_poll_and_notify()
{
    CHECK(start() == 0);
    int fd = open("/mnt/hello", O_RDONLY);
    CHECK(fd >= 0);
    pollfd p = {fd, 1, 0};
    CHECK(sys(fnr::poll, (long)&p, 1, 0) == 0);
    st->poll_kh = 0;
    int pid = fork();
    if (pid == 0) {
        pollfd q = {fd, 1, 0};
        exit_(sys(fnr::poll, (long)&q, 1, 5000) == 1 && (q.revents & 1) ? 0 : 1);
    }
    for (int i = 0; i < 100 && !st->poll_kh; i++)
        msleep(5);
    CHECK(st->poll_kh != 0);
    st->poll_ready = 1;
    fuse_notify_poll_wakeup_out pw = {st->poll_kh};
    CHECK(notify(FUSE_NOTIFY_POLL, &pw, sizeof pw) == (int)(sizeof(fuse_out_header) + sizeof pw));
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    // Unknown poll handle: ignored, fine.
    pw.kh = 99999;
    CHECK(notify(FUSE_NOTIFY_POLL, &pw, sizeof pw) > 0);
    // A daemon without POLL: from its ENOSYS on, a file is ready at once,
    // unasked.
    st->poll_enosys = 1;
    pollfd q = {fd, 1 | 4, 0};
    CHECK(sys(fnr::poll, (long)&q, 1, 0) == 1 && q.revents == 5);
    int polls = st->counts[FUSE_POLL];
    CHECK(sys(fnr::poll, (long)&q, 1, 0) == 1 && q.revents == 5 && st->counts[FUSE_POLL] == polls);
    st->poll_enosys = 0;
    close(fd);

    // Store data into the cache; it is read back without a READ.
    uint64_t hid = find(1, "hello");
    char buf[64];
    fd = open("/mnt/hello", O_RDONLY);
    CHECK(fd >= 0 && read(fd, buf, 12) == 12);
    struct {
        fuse_notify_store_out o;
        char d[5];
    } __attribute__((packed)) sto;
    sto.o = {hid, 0, 5, 0};
    memcpy(sto.d, "HELLO", 5);
    CHECK(notify(FUSE_NOTIFY_STORE, &sto, sizeof sto) > 0);
    int reads = st->counts[FUSE_READ];
    CHECK(sys(fnr::pread64, fd, (long)buf, 12, 0, 0, 0) == 12 && !memcmp(buf, "HELLO world\n", 12));
    CHECK(st->counts[FUSE_READ] == reads);

    // Retrieve it back: the daemon reads a NOTIFY_REPLY.
    fuse_notify_retrieve_out rt = {777, hid, 0, 12, 0};
    CHECK(notify(FUSE_NOTIFY_RETRIEVE, &rt, sizeof rt) > 0);
    for (int i = 0; i < 100 && !st->counts[FUSE_NOTIFY_REPLY]; i++)
        msleep(5);
    CHECK(st->counts[FUSE_NOTIFY_REPLY] == 1);

    // Invalidating the cached pages makes the next read ask again.
    fuse_notify_inval_inode_out iv = {hid, 0, 0};
    CHECK(notify(FUSE_NOTIFY_INVAL_INODE, &iv, sizeof iv) > 0);
    CHECK(sys(fnr::pread64, fd, (long)buf, 12, 0, 0, 0) == 12 && !memcmp(buf, "hello world\n", 12));
    CHECK(st->counts[FUSE_READ] > reads);
    close(fd);

    // Entry invalidation and deletion by name.
    stat64 s;
    CHECK(stat("/mnt/dir", &s) == 0);
    fuse_notify_inval_entry_out ie = {1, 3, 0};
    CHECK(notify(FUSE_NOTIFY_INVAL_ENTRY, &ie, sizeof ie, "dir", 4) > 0);
    CHECK(notify(FUSE_NOTIFY_INVAL_ENTRY, &ie, sizeof ie, "xyz", 4) == -ENOENT);
    CHECK(stat("/mnt/hello", &s) == 0);
    fuse_notify_delete_out de = {1, hid + 5, 5, 0};
    CHECK(notify(FUSE_NOTIFY_DELETE, &de, sizeof de, "hello", 6) == -ENOENT);
    // That invalidated the name: look it up again before deleting it.
    CHECK(stat("/mnt/hello", &s) == 0);
    de.child = hid;
    CHECK(notify(FUSE_NOTIFY_DELETE, &de, sizeof de, "hello", 6) > 0);

    // Malformed notifications.
    static char name[1100];
    memset(name, 'a', sizeof name);
    ie.namelen = 1025;
    CHECK(notify(FUSE_NOTIFY_INVAL_ENTRY, &ie, sizeof ie, name, 1026) == -ENAMETOOLONG);
    ie.namelen = 3;
    CHECK(notify(FUSE_NOTIFY_INVAL_ENTRY, &ie, sizeof ie, "dir", 3) == -EINVAL);
    CHECK(notify(7, &pw, sizeof pw) == -EINVAL);
    CHECK(notify(FUSE_NOTIFY_POLL, &pw, 4) == -EINVAL);
    iv.ino = 12345;
    CHECK(notify(FUSE_NOTIFY_INVAL_INODE, &iv, sizeof iv) == -ENOENT);
    CHECK(stop() == 0);
    // After unmount a notification finds no superblock.
    return 0;
}

// A READ interrupted by a signal: the daemon gets INTERRUPT naming it and
// answers -EINTR; the reader sees EINTR.
int case_interrupt()
{
    CHECK(start() == 0);
    int pid = fork();
    if (pid == 0) {
        k_sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = (void*)+[](int) {};
        sigaction(SIGUSR1, &sa, nullptr);
        char buf[16];
        int fd = open("/mnt/slow", O_RDONLY);
        exit_(fd >= 0 && read(fd, buf, sizeof buf) == -EINTR ? 0 : 1);
    }
    for (int i = 0; i < 200 && st->counts[FUSE_READ] == 0; i++)
        msleep(5);
    CHECK(st->counts[FUSE_READ] == 1);
    CHECK(kill(pid, SIGUSR1) == 0);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    // The readahead READ is interrupted, and the retried page READ, which
    // found the signal still pending, is interrupted once the daemon holds it.
    CHECK(st->counts[FUSE_INTERRUPT] >= 1 && st->interrupted != 0);
    CHECK(stop() == 0);
    return 0;
}

// The daemon dies while a READ is in flight: the reader's call fails and
// nothing hangs; later calls find no connection.
int case_daemon_dies()
{
    CHECK(start() == 0);
    close(fuse_fd);
    fuse_fd = -1;
    char buf[16];
    int fd = open("/mnt/die", O_RDONLY);
    CHECK(fd >= 0);
    int r = read(fd, buf, sizeof buf);
    CHECK(r == -ECONNABORTED || r == -ENOTCONN);
    stat64 s;
    CHECK(stat("/mnt/hello", &s) == -ENOTCONN);
    close(fd);
    int status;
    CHECK(waitpid(daemon_pid, &status, 0) == daemon_pid);
    CHECK(sys(fnr::umount2, (long)"/mnt", 0) == 0);
    return 0;
}

// Shared writable mappings are written back through the daemon; fsync
// reports what the write-back got.
int case_mmap_writeback()
{
    CHECK(start() == 0);
    int fd = open("/mnt/hello", O_RDWR);
    CHECK(fd >= 0);
    char* m = static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    CHECK(!mmap_failed(m));
    CHECK(!memcmp(m, "hello world\n", 12));
    m[0] = 'J';
    CHECK(sys(fnr::fsync, fd) == 0);
    CHECK(st->last_write_flags & FUSE_WRITE_CACHE);
    uint64_t hid = find(1, "hello");
    CHECK(st->data[hid][0] == 'J' && st->nodes[hid].size == 12);

    // A write-back the daemon refuses is reported by fsync, not lost:
    // to every descriptor open then, once each.
    int other = open("/mnt/hello", O_RDWR);
    CHECK(other >= 0);
    st->wb_error = -ENOSPC;
    m[1] = 'K';
    CHECK(sys(fnr::fsync, fd) == -ENOSPC);
    st->wb_error = 0;
    CHECK(sys(fnr::fsync, other) == -ENOSPC);
    CHECK(sys(fnr::fsync, fd) == 0 && sys(fnr::fsync, other) == 0 && close(other) == 0);
    // A close reports it too, and takes it from no descriptor: the one
    // the closed copy shared still hears at its fsync.
    int copy = sys(fnr::dup, fd), third = open("/mnt/hello", O_RDWR);
    CHECK(copy >= 0 && third >= 0);
    st->wb_error = -ENOSPC;
    m[2] = 'L';
    CHECK(sys(fnr::fsync, third) == -ENOSPC && close(third) == 0);
    CHECK(close(copy) == -ENOSPC);
    st->wb_error = 0;
    CHECK(sys(fnr::fsync, fd) == -ENOSPC);
    CHECK(sys(fnr::fsync, fd) == 0);
    // And an FSYNC the daemon fails is the caller's error.
    st->fsync_error = -EIO;
    CHECK(sys(fnr::fsync, fd) == -EIO);
    st->fsync_error = 0;
    CHECK(munmap(m, 4096) == 0);
    close(fd);
    CHECK(stop() == 0);
    return 0;
}

// Another user's write to a set-id program the daemon serves drops the
// bits, through write() and through a shared mapping alike: the daemon is
// told the mode without them.  A mapped write whose change of mode the
// daemon answers as interrupted takes the fault again.  So does read()'s
// copy into the mapping when a signal interrupted that change: the call
// is made again once the handler has run.  A daemon that answers every
// change as interrupted, with no signal to handle, fails the store with
// SIGBUS and the copy with EFAULT after a few requests, and the bits stay.
int case_setid_writes()
{
    enum class how { write, mapped, read_into_mapping };
    constexpr int ALWAYS = 1 << 30;
    const struct {
        const char* name;
        how way;
        int setattr_eintr;
        bool until_signal;  // the change of mode waits for a signal
    } rows[] = {{"write", how::write, 0, false},
                {"mapped", how::mapped, 0, false},
                {"mapped-interrupted", how::mapped, 1, false},
                {"read-into-mapping-signalled", how::read_into_mapping, 0, true},
                {"mapped-always-interrupted", how::mapped, ALWAYS, false},
                {"read-into-mapping-always-interrupted", how::read_into_mapping, ALWAYS, false}};
    for (const auto& row : rows) {
        setup_tree();
        CHECK(do_mount(",allow_other") == 0);
        fork_daemon();
        uint64_t hid = find(1, "hello");
        CHECK(sys(fnr::chmod, (long)"/mnt/hello", 06777) == 0 && st->nodes[hid].mode == (S_IFREG | 06777));
        st->setattr_eintr = row.setattr_eintr;
        st->setattr_held = row.until_signal;
        int setattrs = st->counts[FUSE_SETATTR];
        int pid = fork();
        if (pid == 0) {
            int fd = sys(fnr::setresuid, 1000, 1000, 1000) == 0 ? open("/mnt/hello", O_RDWR) : -1;
            if (fd < 0)
                exit_(1);
            if (row.way == how::write) {
                exit_(write(fd, "J", 1) == 1 && close(fd) == 0 ? 0 : 2);
            }
            char* m = static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            if (mmap_failed(m))
                exit_(3);
            if (row.way == how::read_into_mapping) {
                // The handler lets the daemon answer; the read is made
                // again after it.
                k_sigaction sa;
                memset(&sa, 0, sizeof sa);
                sa.sa_handler = (void*)+[](int) { st->setattr_held = 0; };
                sa.sa_flags = SA_RESTART;
                sigaction(SIGUSR1, &sa, nullptr);
                (void)m[0];
                if (row.setattr_eintr == ALWAYS)
                    exit_(sys(fnr::lseek, fd, 6, 0) == 6 && read(fd, m, 5) == -EFAULT ? 0 : 6);
                if (sys(fnr::lseek, fd, 6, 0) != 6 || read(fd, m, 5) != 5 || m[0] != 'w')
                    exit_(5);
            }
            m[0] = 'J';
            exit_(munmap(m, 4096) == 0 && close(fd) == 0 ? 0 : 4);
        }
        if (row.until_signal) {
            for (int i = 0; i < 400 && st->counts[FUSE_SETATTR] == setattrs; i++)
                msleep(5);
            CHECK(st->counts[FUSE_SETATTR] > setattrs && kill(pid, SIGUSR1) == 0);
        }
        int status;
        if (row.setattr_eintr == ALWAYS) {
            // Taken again for ever, the change is asked for again and again.
            int waited = 0;
            while (waitpid(pid, &status, WNOHANG) == 0 && st->counts[FUSE_SETATTR] - setattrs < 100 && waited < 2000) {
                msleep(5);
                waited += 5;
            }
            if (waitpid(pid, &status, WNOHANG) == 0) {
                printf("    %s: %d changes of mode asked for, still going\n", row.name,
                       st->counts[FUSE_SETATTR] - setattrs);
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                st->setattr_eintr = 0;
                CHECK(stop() == 0);
                return 1;
            }
            bool failed = row.way == how::mapped ? wifsignaled(status) && wtermsig(status) == SIGBUS : status == 0;
            if (!failed)
                printf("    %s: status 0x%x\n", row.name, status);
            st->setattr_eintr = 0;
            CHECK(failed && st->nodes[hid].mode == (S_IFREG | 06777) && st->data[hid][0] != 'J');
            CHECK(stop() == 0);
            continue;
        }
        CHECK(waitpid(pid, &status, 0) == pid);
        if (status != 0)
            printf("    %s: status 0x%x\n", row.name, status);
        CHECK(status == 0 && st->setattr_eintr == 0 && st->setattr_held == 0);
        if (st->nodes[hid].mode != (S_IFREG | 0777))
            printf("    %s: mode 0x%x\n", row.name, st->nodes[hid].mode);
        CHECK(st->nodes[hid].mode == (S_IFREG | 0777) && st->data[hid][0] == 'J');
        CHECK(stop() == 0);
    }
    return 0;
}

// The control filesystem under /sys/fs/fuse/connections.
int case_control()
{
    CHECK(start() == 0);
    CHECK(sys(fnr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0) == 0);
    CHECK(sys(fnr::mount, (long)"fusectl", (long)"/sys/fs/fuse/connections", (long)"fusectl", 0, 0) == 0);
    stat64 s;
    CHECK(stat("/mnt", &s) == 0);
    char dir[80], path[120], buf[32];
    snprintf(dir, sizeof dir, "/sys/fs/fuse/connections/%u", s.st_dev);
    CHECK(stat(dir, &s) == 0 && (s.st_mode & 07777) == 0500);
    snprintf(path, sizeof path, "%s/waiting", dir);
    CHECK(slurp(path, buf, sizeof buf) == 2 && !strcmp(buf, "0\n"));
    snprintf(path, sizeof path, "%s/max_background", dir);
    CHECK(slurp(path, buf, sizeof buf) > 0 && !strcmp(buf, "12\n"));
    int fd = open(path, O_WRONLY);
    CHECK(write(fd, "70000", 5) == -EINVAL);
    CHECK(write(fd, "0x20\n", 5) == 5);
    close(fd);
    CHECK(slurp(path, buf, sizeof buf) > 0 && !strcmp(buf, "32\n"));
    snprintf(path, sizeof path, "%s/congestion_threshold", dir);
    CHECK(slurp(path, buf, sizeof buf) > 0 && !strcmp(buf, "9\n"));

    // A reader stuck on a request the daemon never answers is freed by
    // "abort"; "waiting" counted it.
    int pid = fork();
    if (pid == 0) {
        char b[8];
        int f = open("/mnt/hang", O_RDONLY);
        int r = f >= 0 ? read(f, b, sizeof b) : f;
        exit_(r == -ECONNABORTED || r == -ENOTCONN ? 0 : 1);
    }
    for (int i = 0; i < 200 && st->counts[FUSE_READ] == 0; i++)
        msleep(5);
    snprintf(path, sizeof path, "%s/waiting", dir);
    CHECK(slurp(path, buf, sizeof buf) > 0 && buf[0] >= '1');
    snprintf(path, sizeof path, "%s/abort", dir);
    fd = open(path, O_WRONLY);
    CHECK(fd >= 0 && write(fd, "1", 1) == 1);
    close(fd);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    CHECK(stat("/mnt/hello", &s) == -ENOTCONN);
    CHECK(stop() == 0);
    // The directory went with the mount.
    CHECK(stat(dir, &s) == -ENOENT);
    CHECK(sys(fnr::umount2, (long)"/sys/fs/fuse/connections", 0) == 0);
    CHECK(sys(fnr::umount2, (long)"/sys", 0) == 0);
    return 0;
}

// The device's own rules: an unbound file, a read buffer too small, writes
// of malformed replies.
int case_device()
{
    int fd = open("/dev/fuse", O_RDWR);
    CHECK(fd >= 0);
    char buf[64];
    CHECK(read(fd, buf, sizeof buf) == -EPERM);
    close(fd);

    setup_tree();
    CHECK(do_mount() == 0);
    // A second mount with the same descriptor is refused.
    char opts[96];
    snprintf(opts, sizeof opts, "fd=%d,rootmode=40000,user_id=0,group_id=0", fuse_fd);
    CHECK(sys(fnr::mount, (long)"fuse", (long)"/tmp", (long)"fuse", 0, (long)opts) == -EINVAL);
    // Missing options and options for block mounts are refused.
    snprintf(opts, sizeof opts, "fd=%d,rootmode=40000,user_id=0", fuse_fd);
    CHECK(sys(fnr::mount, (long)"fuse", (long)"/tmp", (long)"fuse", 0, (long)opts) == -EINVAL);

    // INIT is the first message; a buffer smaller than it loses it with
    // EIO and the read goes on (non-blocking: nothing more).
    CHECK(sys(fnr::fcntl64, fuse_fd, F_SETFL, O_NONBLOCK) == 0);
    CHECK(read(fuse_fd, rbuf, 50) == -EAGAIN);
    // A write too short, a length that lies, an error out of range and an
    // unknown id.
    fuse_out_header oh = {8, 0, 1};
    CHECK(write(fuse_fd, &oh, 8) == -EINVAL);
    oh = {20, 0, 1};
    CHECK(write(fuse_fd, &oh, 16) == -EINVAL);
    oh = {16, 5, 1};
    CHECK(write(fuse_fd, &oh, 16) == -EINVAL);
    oh = {16, -1000, 1};
    CHECK(write(fuse_fd, &oh, 16) == -EINVAL);
    oh = {16, -999, 12345};
    CHECK(write(fuse_fd, &oh, 16) == -ENOENT);
    sys(fnr::umount2, (long)"/mnt", MNT_DETACH);
    close(fuse_fd);
    return 0;
}

// A daemon that lies: wrong lengths, root as a child, a type change, a
// directory record without a name, an attribute size beyond any value.
int case_hostile()
{
    setup_tree();
    st->mode = HOSTILE_NONE;
    CHECK(do_mount() == 0);
    CHECK(serve_one());  // INIT
    int pid = fork();
    if (pid == 0) {
        stat64 s;
        char buf[64];
        int r1 = stat("/mnt/a", &s);
        int r2 = stat("/mnt/b", &s);
        int r3 = stat("/mnt/c", &s);
        int fd = open("/mnt", O_RDONLY | O_DIRECTORY);
        int r4 = sys(fnr::getdents64, fd, (long)buf, sizeof buf);
        int r5 = sys(fnr::getxattr, (long)"/mnt", (long)"user.x", 0, 0);
        printf("    hostile results %d %d %d %d %d\n", r1, r2, r3, r4, r5);
        exit_(r1 == -EIO && r2 == -EIO && r3 == -ENOENT && r4 == -EIO && r5 == -E2BIG ? 0 : 1);
    }
    auto next = [](fuse_in_header*& ih) {
        int n;
        do
            n = read(fuse_fd, rbuf, sizeof rbuf);
        while (n > 0 && (reinterpret_cast<fuse_in_header*>(rbuf)->opcode == FUSE_FORGET ||
                         reinterpret_cast<fuse_in_header*>(rbuf)->opcode == FUSE_BATCH_FORGET));
        ih = reinterpret_cast<fuse_in_header*>(rbuf);
        return n;
    };
    fuse_in_header* ih;
    // "a": an entry reply 8 bytes short is refused; the lookup fails EIO.
    CHECK(next(ih) > 0 && ih->opcode == FUSE_LOOKUP);
    fuse_entry_out e;
    memset(&e, 0, sizeof e);
    e.nodeid = 5;
    e.attr.mode = S_IFREG | 0644;
    CHECK(reply(ih->unique, 0, &e, sizeof e - 8) == -EINVAL);
    // "b": the root's node id for a name.
    CHECK(next(ih) > 0 && ih->opcode == FUSE_LOOKUP);
    e.nodeid = 1;
    e.attr.mode = S_IFDIR | 0755;
    CHECK(reply(ih->unique, 0, &e, sizeof e) > 0);
    // "c": node id 0 means no such name.
    CHECK(next(ih) > 0 && ih->opcode == FUSE_LOOKUP);
    e.nodeid = 0;
    CHECK(reply(ih->unique, 0, &e, sizeof e) > 0);
    // The directory: a record with an empty name fails the read.
    CHECK(next(ih) > 0 && ih->opcode == FUSE_OPENDIR);
    fuse_open_out oo;
    memset(&oo, 0, sizeof oo);
    CHECK(reply(ih->unique, 0, &oo, sizeof oo) > 0);
    CHECK(next(ih) > 0 && ih->opcode == FUSE_READDIR);
    char d[64];
    unsigned len = put_dirent(d, sizeof d, 2, 1, "x", 8);
    reinterpret_cast<fuse_dirent*>(d)->namelen = 0;
    CHECK(reply(ih->unique, 0, d, len) > 0);
    // The needed size of an attribute beyond any value.
    bool saw_getxattr = false;
    for (int i = 0; i < 4 && !saw_getxattr; i++) {
        CHECK(next(ih) > 0);
        if (ih->opcode == FUSE_GETXATTR) {
            fuse_getxattr_out go = {0xffffff00u, 0};
            CHECK(reply(ih->unique, 0, &go, sizeof go) > 0);
            saw_getxattr = true;
        } else {
            reply(ih->unique, 0, nullptr, 0);
        }
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    sys(fnr::umount2, (long)"/mnt", MNT_DETACH);
    close(fuse_fd);
    return 0;
}

// A daemon answering at random (seeded): every call returns, nothing
// breaks in the kernel.
int case_fuzz()
{
    for (uint32_t seed = 1; seed <= 6; seed++) {
        st->seed = seed;
        CHECK(start(HOSTILE_FUZZ) == 0);
        stat64 s;
        char buf[256];
        for (int round = 0; round < 8; round++) {
            stat("/mnt/hello", &s);
            read_file("/mnt/hello", buf, sizeof buf);
            int fd = open("/mnt", O_RDONLY | O_DIRECTORY);
            if (fd >= 0) {
                sys(fnr::getdents64, fd, (long)buf, sizeof buf);
                close(fd);
            }
            sys(fnr::getxattr, (long)"/mnt/hello", (long)"user.x", (long)buf, sizeof buf);
            sys(fnr::mkdir, (long)"/mnt/d", 0755);
            sys(fnr::readlink, (long)"/mnt/hello", (long)buf, sizeof buf);
        }
        stop();
    }
    return 0;
}

// Writes a parameter of the fuse module; the write's result.
int set_param(const char* name, const char* value)
{
    char path[80];
    snprintf(path, sizeof path, "/sys/module/fuse/parameters/%s", name);
    return write_text(path, value);
}

unsigned decimal(const char* text)
{
    unsigned v = 0;
    while (*text >= '0' && *text <= '9')
        v = v * 10 + (unsigned)(*text++ - '0');
    return v;
}

// INIT replies of other versions and flags.  A major other than 7 refuses
// every later request; below minor 13 the daemon's background limit is
// ignored, and a daemon without privilege is held to fuse.max_user_bgreq
// and fuse.max_user_congthresh; without big writes a write goes one page per WRITE; below
// minor 9 the WRITE argument keeps its old 24 bytes; a daemon that takes
// less of a page than it was sent ends the write after what it took.
int case_init_negotiation()
{
    struct {
        uint32_t major, minor, flags, max_background;
        uint32_t short_write;
        unsigned want_background;  // shown by fusectl
        unsigned want_arg_size;    // of each WRITE
        int want_written;          // of a 10,000-byte write at offset 100
        int want_writes;
        uint32_t want_sizes[3];
    } const table[] = {
        {7, 12, 0, 100, 0, 12, 40, 10000, 3, {3996, 4096, 1908}},
        {7, 21, 0, 100, 0, 100, 40, 10000, 3, {3996, 4096, 1908}},
        {7, 8, 0, 0, 0, 12, 24, 10000, 3, {3996, 4096, 1908}},
        {7, 21, FUSE_BIG_WRITES, 0, 0, 12, 40, 10000, 1, {10000}},
        {7, 21, 0, 0, 4000, 12, 40, 3996 + 4000, 2, {3996, 4096}},
    };
    CHECK(sys(fnr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0) == 0);
    CHECK(sys(fnr::mount, (long)"fusectl", (long)"/sys/fs/fuse/connections", (long)"fusectl", 0, 0) == 0);
    st->init_chosen = 1;
    static char data[10000];
    for (int k = 0; k < (int)sizeof data; k++)
        data[k] = (char)('a' + k % 26);
    for (const auto& row : table) {
        st->init_major = row.major;
        st->init_minor = row.minor;
        st->init_flags = row.flags;
        st->init_max_background = row.max_background;
        CHECK(start() == 0);
        st->short_write = row.short_write;
        stat64 s;
        int r = stat("/mnt", &s);
        if (r)
            printf("    %u.%u: stat %d\n", row.major, row.minor, r);
        CHECK(r == 0);
        char path[120], buf[32];
        snprintf(path, sizeof path, "/sys/fs/fuse/connections/%u/max_background", s.st_dev);
        CHECK(slurp(path, buf, sizeof buf) > 0 && decimal(buf) == row.want_background);
        int fd = open("/mnt/hello", O_RDWR);
        CHECK(fd >= 0);
        int n = sys(fnr::pwrite64, fd, (long)data, sizeof data, 0, 100, 0);
        close(fd);
        if (n != row.want_written || st->nwrites != row.want_writes)
            printf("    %u.%u: wrote %d in %d WRITEs\n", row.major, row.minor, n, st->nwrites);
        CHECK(n == row.want_written && st->nwrites == row.want_writes && st->write_arg_size == row.want_arg_size);
        for (int k = 0; k < row.want_writes; k++)
            CHECK(st->write_sizes[k] == row.want_sizes[k]);
        uint64_t hid = find(1, "hello");
        CHECK(st->nodes[hid].size == 100 + (uint32_t)row.want_written &&
              !memcmp(st->data[hid] + 100, data, row.want_written));
        CHECK(stop() == 0);
    }
    // A daemon of another major version: the mount stays, every request
    // is refused.
    st->init_major = 6;
    st->init_minor = 21;
    CHECK(start() == 0);
    stat64 s;
    CHECK(stat("/mnt/hello", &s) == -ECONNREFUSED);
    CHECK(stop() == 0);

    // A daemon without privilege gets no more than the two parameters allow.
    CHECK(set_param("max_user_bgreq", "20") == 2 && set_param("max_user_congthresh", "15") == 2);
    st->init_major = 7;
    st->init_max_background = 100;
    st->init_congestion = 90;
    st->daemon_uid = 1000;
    CHECK(start() == 0);
    CHECK(stat("/mnt", &s) == 0);
    char path[120], buf[32];
    snprintf(path, sizeof path, "/sys/fs/fuse/connections/%u/max_background", s.st_dev);
    CHECK(slurp(path, buf, sizeof buf) > 0 && decimal(buf) == 20);
    snprintf(path, sizeof path, "/sys/fs/fuse/connections/%u/congestion_threshold", s.st_dev);
    CHECK(slurp(path, buf, sizeof buf) > 0 && decimal(buf) == 15);
    CHECK(stop() == 0);
    st->daemon_uid = 0;
    st->init_congestion = 0;
    st->init_chosen = 0;
    CHECK(sys(fnr::umount2, (long)"/sys/fs/fuse/connections", 0) == 0);
    CHECK(sys(fnr::umount2, (long)"/sys", 0) == 0);
    return 0;
}

// The restricted ioctl: the command's size and direction bits fix the one
// buffer each way; a daemon that sends more than was asked for, or asks
// for a retry, gets EIO, and its own error is the caller's.  fallocate
// reaches the daemon until it answers ENOSYS; bmap needs a block device.
int case_ioctl_fallocate_bmap()
{
    CHECK(start() == 0);
    int fd = open("/mnt/hello", O_RDWR);
    CHECK(fd >= 0);
    struct {
        unsigned cmd;
        int want;
        uint32_t want_v, in_size, out_size;
    } const table[] = {
        {0xC0047A01, 7, 42, 4, 4},   // in and out
        {0x40047A01, 7, 100, 0, 4},  // out only
        {0x80047A01, 7, 41, 4, 0},   // in only: the buffer is left alone
        {0x20007A01, 7, 41, 0, 0},   // no buffer
        {0xC0087A02, -EIO, 41, 8, 8},
        {0xC0047A03, -EIO, 41, 4, 4},
        {0xC0047A04, -ENOTTY, 41, 4, 4},
    };
    for (const auto& row : table) {
        uint32_t v[2] = {41, 0};
        int r = sys(fnr::ioctl, fd, row.cmd, (long)v);
        if (r != row.want || v[0] != row.want_v)
            printf("    ioctl 0x%x: %d, %u\n", row.cmd, r, v[0]);
        CHECK(r == row.want && v[0] == row.want_v && st->ioctl_cmd == row.cmd);
        CHECK(st->ioctl_in_size == row.in_size && st->ioctl_out_size == row.out_size);
        CHECK(st->ioctl_flags == FUSE_IOCTL_32BIT);
    }
    int ioctls = st->counts[FUSE_IOCTL];
    CHECK(sys(fnr::ioctl, fd, 0x80047A01, 16) == -EFAULT && st->counts[FUSE_IOCTL] == ioctls);
    int dir = open("/mnt", O_RDONLY | O_DIRECTORY);
    uint32_t v = 1;
    CHECK(sys(fnr::ioctl, dir, 0xC0047A01, (long)&v) == 7 && v == 2);
    CHECK(st->ioctl_flags == (FUSE_IOCTL_32BIT | FUSE_IOCTL_DIR));
    close(dir);

    auto falloc = [fd](int mode, uint32_t off, uint32_t len) { return sys(fnr::fallocate, fd, mode, off, 0, len, 0); };
    uint64_t hid = find(1, "hello");
    CHECK(falloc(0, 100, 5000) == 0 && st->falloc_fh == hid * 100);
    CHECK(st->falloc_offset == 100 && st->falloc_length == 5000 && st->falloc_mode == 0);
    CHECK(falloc(3, 0, 4096) == 0 && st->falloc_mode == 3);
    st->falloc_error = -ENOSPC;
    CHECK(falloc(0, 0, 1) == -ENOSPC);
    st->falloc_error = -ENOSYS;
    CHECK(falloc(0, 0, 1) == -EOPNOTSUPP);
    int fallocates = st->counts[FUSE_FALLOCATE];
    CHECK(falloc(0, 0, 1) == -EOPNOTSUPP && st->counts[FUSE_FALLOCATE] == fallocates);

    int block = 3;
    CHECK(sys(fnr::ioctl, fd, FIBMAP, (long)&block) == 0 && block == 0 && st->counts[FUSE_BMAP] == 0);
    close(fd);
    CHECK(stop() == 0);
    return 0;
}

// A mount of type "fuseblk" on a loop device: its block size, bmap through
// the daemon until it answers ENOSYS, and DESTROY at unmount.
int case_fuseblk()
{
    static char zero[4096];
    int img = open("/tmp/disk.img", O_RDWR | O_CREAT, 0600);
    CHECK(img >= 0);
    for (int k = 0; k < 16; k++)
        CHECK(write(img, zero, sizeof zero) == (int)sizeof zero);
    close(img);
    int loop = open("/dev/loop0", O_RDWR);
    img = open("/tmp/disk.img", O_RDWR);
    CHECK(loop >= 0 && img >= 0 && sys(fnr::ioctl, loop, LOOP_SET_FD, img) == 0);
    close(img);

    setup_tree();
    CHECK(do_mount(",blksize=1024") == -EINVAL);
    close(fuse_fd);
    CHECK(do_mount(",blksize=1024", "/tmp/disk.img") == -ENOTBLK);
    close(fuse_fd);
    CHECK(do_mount(",blksize=3000", "/dev/loop0") == -EINVAL);
    close(fuse_fd);
    CHECK(do_mount(",blksize=1024", "/dev/loop0") == 0);
    fork_daemon();
    static char mounts[1024];
    CHECK(sys(fnr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0) == 0);
    CHECK(slurp("/proc/mounts", mounts, sizeof mounts) > 0);
    CHECK(sys(fnr::umount2, (long)"/proc", 0) == 0);
    const char* line = strstr(mounts, "/dev/loop0 /mnt fuseblk ");
    CHECK(line && strstr(line, ",blksize=1024"));
    char buf[64];
    CHECK(read_file("/mnt/hello", buf, sizeof buf) == 12 && !memcmp(buf, "hello world\n", 12));
    int fd = open("/mnt/hello", O_RDONLY);
    int block = 3;
    CHECK(sys(fnr::ioctl, fd, FIBMAP, (long)&block) == 0 && block == 37);
    CHECK(st->bmap_block == 3 && st->bmap_blocksize == 1024);
    st->bmap_error = -EIO;
    block = 3;
    CHECK(sys(fnr::ioctl, fd, FIBMAP, (long)&block) == 0 && block == 0);
    st->bmap_error = -ENOSYS;
    CHECK(sys(fnr::ioctl, fd, FIBMAP, (long)&block) == 0 && block == 0);
    int bmaps = st->counts[FUSE_BMAP];
    block = 3;
    CHECK(sys(fnr::ioctl, fd, FIBMAP, (long)&block) == 0 && block == 0 && st->counts[FUSE_BMAP] == bmaps);
    close(fd);
    CHECK(sys(fnr::umount2, (long)"/mnt", 0) == 0);
    int status;
    CHECK(waitpid(daemon_pid, &status, 0) == daemon_pid && status == 0 && st->counts[FUSE_DESTROY] == 1);
    close(fuse_fd);
    CHECK(sys(fnr::ioctl, loop, LOOP_CLR_FD, 0) == 0);
    close(loop);
    return 0;
}

// The daemon takes its requests and gives its replies by readv and
// writev, then by splice, the last time with SPLICE_F_MOVE, which lets the
// whole pages of a READ reply move into the page cache.
int case_daemon_io()
{
    static char pattern[3 * 4096 + 100];
    for (unsigned k = 0; k < sizeof pattern; k++)
        pattern[k] = (char)('a' + k % 23);
    const struct {
        int io_mode;
        uint32_t flags;
    } modes[] = {{IO_VECTORED, 0}, {IO_SPLICE, 0}, {IO_SPLICE, SPLICE_F_MOVE}};
    for (const auto& m : modes) {
        CHECK(start(HOSTILE_NONE, m.io_mode) == 0);
        st->splice_flags = m.flags;
        uint64_t big = add(1, "big", S_IFREG | 0644);
        memcpy(st->data[big], pattern, sizeof pattern);
        st->nodes[big].size = sizeof pattern;
        static char buf[sizeof pattern + 16];
        CHECK(read_file("/mnt/big", buf, sizeof buf) == (int)sizeof pattern && !memcmp(buf, pattern, sizeof pattern));
        // A WRITE's data reaches the daemon too.
        int fd = open("/mnt/new", O_RDWR | O_CREAT, 0600);
        CHECK(fd >= 0 && write(fd, pattern, 10000) == 10000);
        close(fd);
        uint64_t nid = find(1, "new");
        CHECK(nid && st->nodes[nid].size == 10000 && !memcmp(st->data[nid], pattern, 10000));
        CHECK(read_file("/mnt/new", buf, sizeof buf) == 10000 && !memcmp(buf, pattern, 10000));
        fd = open("/mnt", O_RDONLY | O_DIRECTORY);
        CHECK(fd >= 0 && sys(fnr::getdents64, fd, (long)buf, sizeof buf) > 0);
        close(fd);
        CHECK(st->last_write_err == 0);
        CHECK(stop() == 0);
    }
    return 0;
}

int lookups_and_getattrs() { return st->counts[FUSE_LOOKUP] + st->counts[FUSE_GETATTR]; }

// Entries and attributes are kept for the second the daemon gives; reads
// go through the page cache in readahead batches of at most 32 pages,
// except from files the daemon opens for direct I/O and files opened with
// O_DIRECT.
int case_cache_and_direct_io()
{
    st->init_readahead = 262144;
    CHECK(start() == 0);
    stat64 s;
    CHECK(stat("/mnt/hello", &s) == 0);
    st->init_readahead = 0;  // INIT was answered before the first call
    int asked = lookups_and_getattrs();
    CHECK(stat("/mnt/hello", &s) == 0 && lookups_and_getattrs() == asked);
    msleep(1100);
    CHECK(stat("/mnt/hello", &s) == 0 && lookups_and_getattrs() > asked);

    // A direct read whose buffer has a hole past its first request's pages
    // says how far it got: every byte before the hole, read by two direct
    // requests (32 pages, then the 8 before the hole), and none through the
    // cache, whose copy would meet the hole again.
    constexpr long SPAN = 48 * 4096, HOLE = 40 * 4096;
    auto* dst = static_cast<char*>(mmap(nullptr, SPAN, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    CHECK(!mmap_failed(dst) && munmap(dst + HOLE, 4096) == 0);
    int fd = open("/mnt/stream", O_RDONLY | O_DIRECT);
    CHECK(fd >= 0);
    int reads = st->counts[FUSE_READ];
    long got = sys(fnr::pread64, fd, (long)dst, SPAN, 0, 0, 0);
    close(fd);
    if (st->counts[FUSE_READ] != reads + 2 || st->last_read_size != 8 * 4096)
        printf("direct read into a buffer with a hole: %d requests, the last of %u bytes\n",
               st->counts[FUSE_READ] - reads, st->last_read_size);
    CHECK(st->counts[FUSE_READ] == reads + 2 && st->last_read_size == 8 * 4096);
    bool same = true;
    for (long k = 0; k < HOLE; k++)
        same = same && dst[k] == stream_byte(k);
    munmap(dst, HOLE);
    munmap(dst + HOLE + 4096, SPAN - HOLE - 4096);
    if (got != HOLE)
        printf("direct read into a buffer with a hole: %ld, not %ld\n", got, HOLE);
    CHECK(got == HOLE && same);

    static char buf[65536];
    fd = open("/mnt/stream", O_RDONLY);
    CHECK(fd >= 0);
    uint32_t off = 0;
    same = true;
    for (int n; (n = read(fd, buf, sizeof buf)) > 0; off += n)
        for (int k = 0; k < n; k++)
            same = same && buf[k] == stream_byte(off + k);
    CHECK(off == STREAM_SIZE && same && st->max_read_size == 131072);
    reads = st->counts[FUSE_READ];
    CHECK(sys(fnr::pread64, fd, (long)buf, 4096, 0, 100000, 0) == 4096 && st->counts[FUSE_READ] == reads);
    close(fd);

    fd = open("/mnt/direct", O_RDONLY);
    CHECK(read(fd, buf, 5) == 5 && !memcmp(buf, "opene", 5) && st->last_read_size == 5);
    CHECK(sys(fnr::pread64, fd, (long)buf, 5, 0, 0, 0) == 5 && st->counts[FUSE_READ] == reads + 2);
    close(fd);
    // A direct write whose source has a hole inside its one request writes
    // every byte before the hole, in one WRITE.
    constexpr long WSPAN = 16 * 4096, WHOLE = 12 * 4096;
    auto* src = static_cast<char*>(mmap(nullptr, WSPAN, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    CHECK(!mmap_failed(src) && munmap(src + WHOLE, 4096) == 0);
    for (long k = 0; k < WHOLE; k++)
        src[k] = stream_byte(k);
    fd = open("/mnt/direct", O_WRONLY);
    CHECK(fd >= 0);
    int writes = st->nwrites;
    long put = sys(fnr::pwrite64, fd, (long)src, WSPAN, 0, 0, 0);
    close(fd);
    munmap(src, WHOLE);
    munmap(src + WHOLE + 4096, WSPAN - WHOLE - 4096);
    uint64_t did = find(1, "direct");
    same = did && st->nodes[did].size == WHOLE;
    for (long k = 0; same && k < WHOLE; k++)
        same = st->data[did][k] == stream_byte(k);
    if (put != WHOLE || st->nwrites != writes + 1)
        printf("direct write from a buffer with a hole: %ld in %d WRITEs\n", put, st->nwrites - writes);
    CHECK(put == WHOLE && st->nwrites == writes + 1 && same);
    fd = open("/mnt/hello", O_RDONLY | O_DIRECT);
    CHECK(fd >= 0);
    for (int k = 1; k <= 2; k++)
        CHECK(sys(fnr::pread64, fd, (long)buf, 4096, 0, 0, 0) == 12 && st->counts[FUSE_READ] == reads + 2 + k);
    close(fd);

    // A direct read into a shared mapping of the file itself: the pin
    // reads the mapped pages through the cache, the read fills them, and
    // their write-back puts the bytes at the mapped place.
    constexpr long HALF = 8 * 4096;
    fd = open("/mnt/mirror", O_RDWR | O_CREAT, 0600);
    CHECK(fd >= 0);
    for (long k = 0; k < 2 * HALF; k += sizeof buf) {
        for (long j = 0; j < (long)sizeof buf; j++)
            buf[j] = stream_byte(k + j);
        CHECK(write(fd, buf, sizeof buf) == (long)sizeof buf);
    }
    close(fd);
    fd = open("/mnt/mirror", O_RDWR | O_DIRECT);
    auto* mirror = static_cast<char*>(mmap(nullptr, 2 * HALF, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    CHECK(fd >= 0 && !mmap_failed(mirror));
    CHECK(sys(fnr::pread64, fd, (long)(mirror + HALF), HALF, 0, 0, 0) == HALF);
    CHECK(munmap(mirror, 2 * HALF) == 0 && sys(fnr::fsync, fd) == 0 && close(fd) == 0);
    uint64_t mid = find(1, "mirror");
    same = mid && st->nodes[mid].size == 2 * HALF;
    for (long k = 0; same && k < 2 * HALF; k++)
        same = st->data[mid][k] == stream_byte(k % HALF);
    CHECK(same);

    CHECK(stop() == 0);
    return 0;
}

// With READDIRPLUS the listing brings every child's entry along: no LOOKUP
// follows for a name it listed.
int case_readdirplus()
{
    st->init_extra_flags = FUSE_DO_READDIRPLUS;
    CHECK(start() == 0);
    static char buf[2048];
    int fd = open("/mnt", O_RDONLY | O_DIRECTORY);
    st->init_extra_flags = 0;  // INIT was answered before the open
    CHECK(fd >= 0);
    int n = sys(fnr::getdents64, fd, (long)buf, sizeof buf);
    int seen = 0;
    for (int off = 0; off < n; off += *reinterpret_cast<unsigned short*>(buf + off + 16))
        seen++;
    close(fd);
    CHECK(seen == 10 && st->counts[FUSE_READDIRPLUS] >= 1 && st->counts[FUSE_READDIR] == 0);
    int lookups = st->counts[FUSE_LOOKUP];
    stat64 s;
    CHECK(stat("/mnt/noexec", &s) == 0 && s.st_size == 1 && st->counts[FUSE_LOOKUP] == lookups);
    CHECK(stop() == 0);
    return 0;
}

// The mount options as /proc/mounts shows them, and what they let another
// user do: without "allow_other" only the mount's owner may use it; with
// "default_permissions" the kernel checks modes itself, while without it
// the daemon decides.
int case_mount_options()
{
    const struct {
        const char* opts;
        const char* shown;
        int other_stat, other_open;
    } table[] = {
        {"", ",user_id=0,group_id=0 ", -EACCES, -EACCES},
        {",allow_other", ",user_id=0,group_id=0,allow_other ", 0, 0},
        {",allow_other,default_permissions", ",default_permissions,allow_other ", 0, -EACCES},
        {",max_read=100", ",max_read=4096 ", -EACCES, -EACCES},
    };
    CHECK(sys(fnr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0) == 0);
    for (const auto& row : table) {
        setup_tree();
        CHECK(do_mount(row.opts) == 0);
        fork_daemon();
        static char mounts[1024];
        CHECK(slurp("/proc/mounts", mounts, sizeof mounts) > 0);
        const char* line = strstr(mounts, "fuse /mnt fuse ");
        if (!line || !strstr(line, row.shown))
            printf("    %s: %s\n", row.opts, line ? line : mounts);
        CHECK(line && strstr(line, row.shown));
        int pid = fork();
        if (pid == 0) {
            stat64 s;
            int r1 = sys(fnr::setresuid, 1000, 1000, 1000) == 0 ? stat("/mnt/hello", &s) : -1;
            int r2 = open("/mnt/hello", O_RDWR);
            exit_(r1 == row.other_stat && (r2 >= 0 ? 0 : r2) == row.other_open ? 0 : 1);
        }
        int status;
        CHECK(waitpid(pid, &status, 0) == pid && status == 0);
        CHECK(stop() == 0);
    }
    CHECK(sys(fnr::umount2, (long)"/proc", 0) == 0);
    return 0;
}

const test_case cases[] = {
    {"basic", case_basic},
    {"readdir", case_readdir},
    {"xattr", case_xattr},
    {"locks", case_locks},
    {"poll and notifications", case_poll_and_notify},
    {"interrupt", case_interrupt},
    {"daemon dies", case_daemon_dies},
    {"mmap write-back", case_mmap_writeback},
    {"set-id bits against another user's writes", case_setid_writes},
    {"control files", case_control},
    {"device", case_device},
    {"hostile daemon", case_hostile},
    {"fuzzed daemon", case_fuzz},
    {"init negotiation", case_init_negotiation},
    {"ioctl, fallocate and bmap", case_ioctl_fallocate_bmap},
    {"fuseblk", case_fuseblk},
    {"daemon I/O: readv, writev and splice", case_daemon_io},
    {"cache and direct I/O", case_cache_and_direct_io},
    {"readdirplus", case_readdirplus},
    {"mount options", case_mount_options},
};

}  // namespace

int main(int, char**, char**)
{
    void* mem = mmap(nullptr, sizeof(shared_state), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mmap_failed(mem))
        return 99;
    st = static_cast<shared_state*>(mem);
    return utest::run_cases("fuse", cases);
}
