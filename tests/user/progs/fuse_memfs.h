// A FUSE daemon that keeps a writable tree of files in memory shared with
// the process that starts it: the file mix's FUSE filesystem.  Files hold
// 4 KiB pages taken from a pool of a fixed size (a hole has none, so a
// full pool is a full volume: WRITE and FALLOCATE fail with ENOSPC), and
// every file a name or a lookup still holds stays until the kernel
// forgets it, so open unlinked files keep their bytes.  The tree lasts as
// long as the shared memory: an unmount ends the daemon, and a daemon
// started for the next mount serves the same files.
#pragma once

#include "../rt/utest.h"
#include <drelm/fuse.h>

namespace memfs {

using namespace utest;

// Error and system call numbers here are those of MIPS Linux: ENOSYS is 89 and ENOTEMPTY 93, where
// x86 has 38 and 39.
constexpr int ENOENT = 2, EEXIST = 17, ENOSPC = 28, ENOSYS = 89, ENOTEMPTY = 93, EOPNOTSUPP = 122, EFBIG = 27;
// A node's slot number is its FUSE node id. Slot 0 stays empty so that 0 can mean "none", and slot
// 1 is the root, which leaves 62 for files and directories.
constexpr int NODES = 64;
constexpr int FILE_PAGES = 4096;  // 16 MiB a file
// Marks a hole in a file and also ends the free list, so no real page may have this number: a pool
// holds at most 65535 pages.
constexpr uint16_t NO_PAGE = 0xffff;
constexpr unsigned PAGE = 4096;
constexpr uint32_t S_IFREG_ = 0100000, S_IFDIR_ = 040000, S_IFMT_ = 0170000;
constexpr uint32_t FALLOC_KEEP_SIZE = 1, FALLOC_PUNCH_HOLE = 2;

// A slot is free for add() only when used is false. An unlinked node with lookups left is still
// used, and keeps its pages.
struct node {
    bool used;    // a name or the kernel holds it
    bool linked;  // it has its name
    uint64_t parent;
    uint64_t lookups;  // what the kernel has not forgotten
    char name[40];
    uint32_t mode, uid, gid;
    // Pages may lie beyond this size, since FALLOCATE with FALLOC_KEEP_SIZE reserves them without
    // moving it.
    uint64_t size;
    uint16_t pages[FILE_PAGES];
};

struct tree {
    node nodes[NODES];
    int npages;          // the pool's size
    int free_pages;
    uint16_t next_free;  // a free list through free_link
    volatile int serving;
};

// The pool follows the tree in the shared memory.
inline tree* T;
// These pointers are private to a process while the memory behind them is shared. fork() copies
// them as format() left them, so that must run before mount_tree().
inline unsigned char* pool;
inline uint16_t* free_link;
inline int fuse_fd = -1;
inline int daemon_pid = -1;

// Each page costs its 4096 bytes and a two-byte entry in free_link: 256 pages add 1049088 bytes to
// the tree.
inline size_t shared_size(int npages) { return sizeof(tree) + (size_t)npages * (PAGE + 2); }

// Sets the tree up in memory of shared_size(npages) bytes, empty.
inline void format(void* memory, int npages)
{
    T = (tree*)memory;
    memset(T, 0, sizeof(tree));
    pool = (unsigned char*)memory + sizeof(tree);
    free_link = (uint16_t*)(pool + (size_t)npages * PAGE);
    T->npages = T->free_pages = npages;
    // Chains the pages in order: with three pages the links are 1, 2 and NO_PAGE. The list starts
    // at page 0, so the pool needs at least one page.
    for (int k = 0; k < npages; k++)
        free_link[k] = (uint16_t)(k + 1 < npages ? k + 1 : NO_PAGE);
    T->next_free = 0;
    // The root is its own parent, so its ".." leads back to itself.
    node& root = T->nodes[1];
    root.used = root.linked = true;
    root.mode = S_IFDIR_ | 0777;
    root.parent = 1;
}

// Pops the head of the free list. The page is zeroed here and not when it is given back, so a
// write that fills part of a new page leaves zeroes around it.
inline uint16_t take_page()
{
    if (T->next_free == NO_PAGE)
        return NO_PAGE;
    uint16_t p = T->next_free;
    T->next_free = free_link[p];
    T->free_pages--;
    memset(pool + (size_t)p * PAGE, 0, PAGE);
    return p;
}

// Takes the slot by reference and turns it into a hole, so giving the same slot twice does nothing
// the second time and a page can't enter the free list twice.
inline void give_page(uint16_t& slot)
{
    if (slot == NO_PAGE)
        return;
    free_link[slot] = T->next_free;
    T->next_free = slot;
    T->free_pages++;
    slot = NO_PAGE;
}

inline void release_pages(node& n, uint64_t from_page)
{
    // Runs to the end of the table and not to the file's size, or pages reserved past the end
    // would be lost to the pool.
    for (uint64_t k = from_page; k < FILE_PAGES; k++)
        give_page(n.pages[k]);
}

// A node goes once it has neither its name nor the kernel's lookups.
inline void maybe_drop(uint64_t id)
{
    node& n = T->nodes[id];
    if (id > 1 && n.used && !n.linked && !n.lookups) {
        release_pages(n, 0);
        n.used = false;
    }
}

// Skips unlinked nodes, which still carry their old name and parent: a file deleted while open
// doesn't hide a new one of the same name. Returns 0 when there is no match.
inline uint64_t find(uint64_t parent, const char* name)
{
    for (int i = 2; i < NODES; i++)
        if (T->nodes[i].used && T->nodes[i].linked && T->nodes[i].parent == parent && !strcmp(T->nodes[i].name, name))
            return i;
    return 0;
}

// Doesn't look for a duplicate, so the caller must try find() first. The new node has no lookups
// yet; the caller counts one when it replies with the entry. Returns 0 when the table is full.
inline uint64_t add(uint64_t parent, const char* name, uint32_t mode, uint32_t uid, uint32_t gid)
{
    for (int i = 2; i < NODES; i++) {
        node& n = T->nodes[i];
        if (n.used)
            continue;
        memset(&n, 0, sizeof n);
        // The memset left zeroes, and 0 is a real page number. Without this loop a new file would
        // seem to own page 0 in each slot.
        for (uint16_t& p : n.pages)
            p = NO_PAGE;
        n.used = n.linked = true;
        n.parent = parent;
        int l = strlen(name);
        // Copies at most 39 bytes, so the last byte of the name stays the zero that ends it.
        memcpy(n.name, name, l < 39 ? l : 39);
        n.mode = mode;
        n.uid = uid;
        n.gid = gid;
        return i;
    }
    return 0;
}

inline void unlink_node(uint64_t id)
{
    T->nodes[id].linked = false;
    maybe_drop(id);
}

inline void attr_of(uint64_t id, fuse_attr* a)
{
    memset(a, 0, sizeof *a);
    node& n = T->nodes[id];
    a->ino = id;
    a->size = n.size;
    a->mode = n.mode;
    // An open file that lost its name reports no links.
    a->nlink = (n.mode & S_IFMT_) == S_IFDIR_ ? 2 : n.linked ? 1 : 0;
    a->uid = n.uid;
    a->gid = n.gid;
    a->blksize = PAGE;
    uint64_t held = 0;
    for (uint16_t p : n.pages)
        held += p != NO_PAGE;
    // Counted in units of 512 bytes and from held pages only: a file with three pages shows 24
    // blocks, whatever its size, and holes add nothing.
    a->blocks = held * (PAGE / 512);
    a->mtime = 1000000;
}

// Bytes [from, to) of a file read as zeroes from now on; the pages wholly
// inside go back to the pool.
inline void zero_range(node& n, uint64_t from, uint64_t to)
{
    // Goes page by page. From 1000 to 9000 it clears 3096 bytes of page 0, gives page 1 back and
    // clears the first 808 bytes of page 2. An empty or reversed range does nothing. The caller
    // keeps the range within the page table.
    for (uint64_t pos = from; pos < to;) {
        uint64_t page = pos / PAGE, in = pos % PAGE;
        uint64_t len = PAGE - in < to - pos ? PAGE - in : to - pos;
        if (n.pages[page] != NO_PAGE) {
            if (len == PAGE)
                give_page(n.pages[page]);
            else
                memset(pool + (size_t)n.pages[page] * PAGE + in, 0, len);
        }
        pos += len;
    }
}

// Gives pages [from, to) of the file, all or none: ENOSPC when the pool
// lacks them.
inline int reserve_pages(node& n, uint64_t from, uint64_t to)
{
    // Counts the holes before taking a page, so a failure changes neither the file nor the pool,
    // and take_page() below can't run dry. Pages the file already holds keep their bytes.
    int need = 0;
    for (uint64_t k = from; k < to; k++)
        need += n.pages[k] == NO_PAGE;
    if (need > T->free_pages)
        return -ENOSPC;
    for (uint64_t k = from; k < to; k++)
        if (n.pages[k] == NO_PAGE)
            n.pages[k] = take_page();
    return 0;
}

// Growing takes no pages: the new part is a hole. Shrinking from 20000 to 5000 keeps two pages,
// clears page 1 from byte 904 on and releases the rest.
inline int set_size(node& n, uint64_t size)
{
    if (size > (uint64_t)FILE_PAGES * PAGE)
        return -EFBIG;
    if (size < n.size) {
        uint64_t keep = (size + PAGE - 1) / PAGE;
        // The last kept page may hold old bytes past the new end. They must go now, or they would
        // show up again when the file grows.
        if (size % PAGE && n.pages[size / PAGE] != NO_PAGE)
            memset(pool + (size_t)n.pages[size / PAGE] * PAGE + size % PAGE, 0, PAGE - size % PAGE);
        release_pages(n, keep);
    }
    n.size = size;
    return 0;
}

// Room for the largest write that INIT grants, 65536 bytes, with a page to spare for the headers.
inline unsigned char rbuf[65536 + 4096];
// A READ asks for up to 32 pages of readahead, a direct one for more.
inline unsigned char obuf[262144 + 4096];

// Sends header and body in a single write, as FUSE takes one whole message per write. The error is
// zero or a negative errno, and with an error the body is left out.
inline int reply(uint64_t unique, int error, const void* body, unsigned len)
{
    auto* oh = reinterpret_cast<fuse_out_header*>(obuf);
    oh->len = sizeof(*oh) + (error ? 0 : len);
    oh->error = error;
    oh->unique = unique;
    // serve_read() builds its data in place behind the header, so there is nothing to copy then.
    if (!error && len && body != obuf + sizeof(*oh))
        memcpy(obuf + sizeof(*oh), body, len);
    return write(fuse_fd, obuf, oh->len);
}

inline void entry_reply(uint64_t unique, uint64_t id)
{
    fuse_entry_out e;
    memset(&e, 0, sizeof e);
    e.nodeid = id;
    attr_of(id, &e.attr);
    // The kernel counts a lookup for each entry it receives and returns them through FORGET.
    // Without this count an unlinked file could be dropped while still open.
    T->nodes[id].lookups++;
    reply(unique, 0, &e, sizeof e);
}

inline void attr_reply(uint64_t unique, uint64_t id)
{
    fuse_attr_out o;
    memset(&o, 0, sizeof o);
    attr_of(id, &o.attr);
    reply(unique, 0, &o, sizeof o);
}

// Gets no reply, as FUSE expects none. The root is never counted or dropped, and a count larger
// than what is held stops at zero instead of wrapping.
inline void forget(uint64_t id, uint64_t count)
{
    if (id < 2 || id >= NODES)
        return;
    node& n = T->nodes[id];
    n.lookups = n.lookups > count ? n.lookups - count : 0;
    maybe_drop(id);
}

inline void serve_read(uint64_t unique, node& n, const fuse_read_in* in)
{
    unsigned char* out = obuf + sizeof(fuse_out_header);
    // A read at or past the end gives an empty reply, and one across it is cut short: with a size
    // of 5000, 8192 bytes asked for at 4096 give 904.
    uint64_t len = in->offset < n.size ? n.size - in->offset : 0;
    if (len > in->size)
        len = in->size;
    if (len > sizeof obuf - sizeof(fuse_out_header))
        len = sizeof obuf - sizeof(fuse_out_header);
    for (uint64_t k = 0; k < len;) {
        uint64_t pos = in->offset + k, in_page = pos % PAGE;
        uint64_t step = PAGE - in_page < len - k ? PAGE - in_page : len - k;
        uint16_t p = n.pages[pos / PAGE];
        if (p == NO_PAGE)
            memset(out + k, 0, step);
        else
            memcpy(out + k, pool + (size_t)p * PAGE + in_page, step);
        k += step;
    }
    reply(unique, 0, out, (unsigned)len);
}

// Returns the bytes written or a negative errno. All pages are reserved before the first byte is
// copied, so a full pool never leaves half a write. 200 bytes at offset 4000 reserve pages 0 and 1
// and are copied as 96 and 104.
inline int serve_write(node& n, const fuse_write_in* in, const unsigned char* data)
{
    uint64_t end = in->offset + in->size;
    if (end > (uint64_t)FILE_PAGES * PAGE)
        return -EFBIG;
    if (int err = reserve_pages(n, in->offset / PAGE, (end + PAGE - 1) / PAGE))
        return err;
    for (uint64_t k = 0; k < in->size;) {
        uint64_t pos = in->offset + k, in_page = pos % PAGE;
        uint64_t step = PAGE - in_page < in->size - k ? PAGE - in_page : in->size - k;
        memcpy(pool + (size_t)n.pages[pos / PAGE] * PAGE + in_page, data + k, step);
        k += step;
    }
    if (end > n.size)
        n.size = end;
    return (int)in->size;
}

inline int serve_fallocate(node& n, const fuse_fallocate_in* in)
{
    uint64_t end = in->offset + in->length;
    if (end > (uint64_t)FILE_PAGES * PAGE)
        return -EFBIG;
    if (in->mode & ~(FALLOC_KEEP_SIZE | FALLOC_PUNCH_HOLE))
        return -EOPNOTSUPP;
    if (in->mode & FALLOC_PUNCH_HOLE) {
        // Stops at the file's size, so a hole punched wholly past the end changes nothing. The
        // size itself never changes here.
        zero_range(n, in->offset, end < n.size ? end : n.size);
        return 0;
    }
    if (int err = reserve_pages(n, in->offset / PAGE, (end + PAGE - 1) / PAGE))
        return err;
    if (!(in->mode & FALLOC_KEEP_SIZE) && end > n.size)
        n.size = end;
    return 0;
}

// A READDIR record of one entry at buf; its size, 0 when room is short.
inline unsigned put_dirent(void* buf, unsigned room, uint64_t ino, uint64_t off, const char* name, uint32_t type)
{
    unsigned nl = strlen(name), sz = fuse_dirent_size(nl);
    if (sz > room)
        return 0;
    // Clears the padding behind the name too. The name has no terminating zero in the record;
    // namelen gives its length.
    memset(buf, 0, sz);
    auto* d = reinterpret_cast<fuse_dirent*>(buf);
    d->ino = ino;
    d->off = off;
    d->namelen = nl;
    d->type = type;
    memcpy(d->name, name, nl);
    return sz;
}

// The READDIR position k: 0 and 1 are "." and "..", then the linked nodes
// of the directory in slot order.
inline void serve_readdir(uint64_t unique, uint64_t dir, const fuse_read_in* in)
{
    unsigned char out[4096];
    unsigned room = in->size < sizeof out ? in->size : sizeof out, used = 0;
    uint64_t k = 0;
    auto put = [&](uint64_t ino, const char* name, uint32_t type) {
        // Counting goes on for skipped entries, so k is already the position of the next entry
        // when the record is made. With offset 2 the first node listed carries off 3, from which
        // the kernel resumes.
        if (k++ < in->offset)
            return true;
        unsigned got = put_dirent(out + used, room - used, ino, k, name, type);
        used += got;
        return got != 0;
    };
    if (put(dir, ".", 4) && put(T->nodes[dir].parent, "..", 4))
        for (int i = 2; i < NODES; i++) {
            node& n = T->nodes[i];
            // The file type bits shifted down are the directory entry type: 8 for a regular file
            // and 4 for a directory, as passed for "." and "..".
            if (n.used && n.linked && n.parent == dir && !put(i, n.name, (n.mode & S_IFMT_) >> 12))
                break;
        }
    reply(unique, 0, out, used);
}

// One request; false once the connection has ended.
inline bool serve_one()
{
    int n = read(fuse_fd, rbuf, sizeof rbuf);
    if (n < (int)sizeof(fuse_in_header))
        return n == -4;  // EINTR: go on
    auto* ih = reinterpret_cast<fuse_in_header*>(rbuf);
    const unsigned char* arg = rbuf + sizeof(*ih);
    uint64_t id = ih->nodeid;
    // INIT and DESTROY carry no node, and the two forgets must not be answered even with an error;
    // forget() checks their ids itself.
    if (ih->opcode != FUSE_INIT && (id == 0 || id >= NODES || !T->nodes[id].used) && ih->opcode != FUSE_FORGET &&
        ih->opcode != FUSE_BATCH_FORGET && ih->opcode != FUSE_DESTROY) {
        reply(ih->unique, -ENOENT, nullptr, 0);
        return true;
    }
    // Keeps the reference inside the table for requests that passed the check above without a
    // valid node. Their cases don't touch it.
    node& nd = T->nodes[id < NODES ? id : 0];
    switch (ih->opcode) {
    case FUSE_INIT: {
        fuse_init_out o;
        memset(&o, 0, sizeof o);
        o.major = FUSE_KERNEL_VERSION;
        o.minor = FUSE_KERNEL_MINOR_VERSION;
        o.max_readahead = 65536;
        o.flags = FUSE_BIG_WRITES | FUSE_ATOMIC_O_TRUNC;
        // Bound to the size of rbuf: raise both together.
        o.max_write = 65536;
        reply(ih->unique, 0, &o, sizeof o);
        return true;
    }
    case FUSE_DESTROY:
        reply(ih->unique, 0, nullptr, 0);
        return false;
    case FUSE_FORGET:
        forget(id, reinterpret_cast<const fuse_forget_in*>(arg)->nlookup);
        return true;
    case FUSE_BATCH_FORGET: {
        auto* in = reinterpret_cast<const fuse_batch_forget_in*>(arg);
        auto* one = reinterpret_cast<const fuse_forget_one*>(arg + sizeof(*in));
        for (uint32_t k = 0; k < in->count; k++)
            forget(one[k].nodeid, one[k].nlookup);
        return true;
    }
    case FUSE_INTERRUPT:
        return true;
    case FUSE_LOOKUP: {
        uint64_t c = find(id, (const char*)arg);
        if (c)
            entry_reply(ih->unique, c);
        else
            reply(ih->unique, -ENOENT, nullptr, 0);
        return true;
    }
    case FUSE_GETATTR:
        attr_reply(ih->unique, id);
        return true;
    case FUSE_SETATTR: {
        auto* in = reinterpret_cast<const fuse_setattr_in*>(arg);
        // The size goes first because it alone can fail; the mode and owner are then still
        // untouched.
        if (in->valid & FATTR_SIZE) {
            if (int err = set_size(nd, in->size)) {
                reply(ih->unique, err, nullptr, 0);
                return true;
            }
        }
        // Keeps the type bits, so a chmod to 0600 turns 0100644 into 0100600.
        if (in->valid & FATTR_MODE)
            nd.mode = (nd.mode & S_IFMT_) | (in->mode & 07777);
        if (in->valid & FATTR_UID)
            nd.uid = in->uid;
        if (in->valid & FATTR_GID)
            nd.gid = in->gid;
        attr_reply(ih->unique, id);
        return true;
    }
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
        fuse_open_out o;
        memset(&o, 0, sizeof o);
        o.fh = id;
        reply(ih->unique, 0, &o, sizeof o);
        return true;
    }
    case FUSE_READ:
        serve_read(ih->unique, nd, reinterpret_cast<const fuse_read_in*>(arg));
        return true;
    case FUSE_WRITE: {
        auto* in = reinterpret_cast<const fuse_write_in*>(arg);
        int got = serve_write(nd, in, arg + sizeof(*in));
        // For a failed write this holds a meaningless count, but reply() sends no body with an
        // error.
        fuse_write_out o = {(uint32_t)got, 0};
        reply(ih->unique, got < 0 ? got : 0, &o, sizeof o);
        return true;
    }
    case FUSE_FALLOCATE:
        reply(ih->unique, serve_fallocate(nd, reinterpret_cast<const fuse_fallocate_in*>(arg)), nullptr, 0);
        return true;
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FLUSH:
    case FUSE_FSYNC:
    case FUSE_FSYNCDIR:
        reply(ih->unique, 0, nullptr, 0);
        return true;
    case FUSE_READDIR:
        serve_readdir(ih->unique, id, reinterpret_cast<const fuse_read_in*>(arg));
        return true;
    case FUSE_CREATE:
    case FUSE_MKDIR: {
        bool dir = ih->opcode == FUSE_MKDIR;
        // MKDIR sends permission bits alone, so the directory type is added. The mode in CREATE
        // already has its type.
        uint32_t mode = dir ? S_IFDIR_ | (reinterpret_cast<const fuse_mkdir_in*>(arg)->mode & 07777)
                            : reinterpret_cast<const fuse_create_in*>(arg)->mode;
        const char* name = (const char*)arg + (dir ? sizeof(fuse_mkdir_in) : sizeof(fuse_create_in));
        if (find(id, name)) {
            reply(ih->unique, -EEXIST, nullptr, 0);
            return true;
        }
        uint64_t c = add(id, name, mode, ih->uid, ih->gid);
        if (!c) {
            reply(ih->unique, -ENOSPC, nullptr, 0);
            return true;
        }
        if (dir) {
            entry_reply(ih->unique, c);
            return true;
        }
        // CREATE answers with the entry and the open file in one message, so it can't use
        // entry_reply() and has to count the lookup itself.
        struct {
            fuse_entry_out e;
            fuse_open_out o;
        } r;
        memset(&r, 0, sizeof r);
        r.e.nodeid = c;
        attr_of(c, &r.e.attr);
        T->nodes[c].lookups++;
        r.o.fh = c;
        reply(ih->unique, 0, &r, sizeof r);
        return true;
    }
    case FUSE_UNLINK:
    case FUSE_RMDIR: {
        uint64_t c = find(id, (const char*)arg);
        if (!c) {
            reply(ih->unique, -ENOENT, nullptr, 0);
            return true;
        }
        if (ih->opcode == FUSE_RMDIR)
            for (int i = 2; i < NODES; i++)
                if (T->nodes[i].used && T->nodes[i].linked && T->nodes[i].parent == c) {
                    reply(ih->unique, -ENOTEMPTY, nullptr, 0);
                    return true;
                }
        unlink_node(c);
        reply(ih->unique, 0, nullptr, 0);
        return true;
    }
    case FUSE_RENAME: {
        auto* in = reinterpret_cast<const fuse_rename_in*>(arg);
        const char* from = (const char*)arg + sizeof(*in);
        // The two names follow each other, each ended by a zero byte.
        const char* to = from + strlen(from) + 1;
        uint64_t c = find(id, from);
        if (!c) {
            reply(ih->unique, -ENOENT, nullptr, 0);
            return true;
        }
        uint64_t old = find(in->newdir, to);
        // When both names are the same node, unlinking the target would remove the very file being
        // renamed.
        if (old && old != c)
            unlink_node(old);
        node& m = T->nodes[c];
        // Children refer to their parent by slot, so a renamed directory takes its whole subtree
        // along with no further change.
        m.parent = in->newdir;
        memset(m.name, 0, sizeof m.name);
        int l = strlen(to);
        memcpy(m.name, to, l < 39 ? l : 39);
        reply(ih->unique, 0, nullptr, 0);
        return true;
    }
    case FUSE_STATFS: {
        fuse_kstatfs s;
        memset(&s, 0, sizeof s);
        s.blocks = T->npages;
        s.bfree = s.bavail = T->free_pages;
        s.files = NODES;
        s.bsize = s.frsize = PAGE;
        s.namelen = 39;
        reply(ih->unique, 0, &s, sizeof s);
        return true;
    }
    default:
        reply(ih->unique, -ENOSYS, nullptr, 0);
        return true;
    }
}

// Mounts the tree at dir and starts its daemon: a new connection, on which
// no node is looked up yet (what the last connection left unlinked goes).
inline int mount_tree(const char* dir)
{
    // The old kernel counts mean nothing to a new connection. Unlinked files from before are
    // dropped here, as no FORGET for them will come. No daemon may be serving the tree meanwhile.
    for (int i = 2; i < NODES; i++) {
        T->nodes[i].lookups = 0;
        maybe_drop(i);
    }
    fuse_fd = open("/dev/fuse", O_RDWR);
    if (fuse_fd < 0)
        return fuse_fd;
    char opts[128];
    // The descriptor ties the mount to this connection, so the device is opened first.
    // default_permissions has the kernel check modes and owners, which serve_one() doesn't do.
    snprintf(opts, sizeof opts, "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other,default_permissions", fuse_fd);
    constexpr long NR_MOUNT = 4021;
    int err = sys(NR_MOUNT, (long)"memfs", (long)dir, (long)"fuse", 0, (long)opts);
    if (err) {
        close(fuse_fd);
        return err;
    }
    daemon_pid = fork();
    if (daemon_pid == 0) {
        // The child must exit here and not return, or it would run the caller's code a second
        // time.
        while (serve_one()) {
        }
        exit_(0);
    }
    // The daemon keeps its own copy, so the connection closes when the daemon ends and isn't held
    // open by this process.
    close(fuse_fd);
    return daemon_pid < 0 ? daemon_pid : 0;
}

// Unmounts the tree; the daemon ends at DESTROY.
inline int unmount_tree(const char* dir)
{
    constexpr long NR_UMOUNT2 = 4052;
    int err = sys(NR_UMOUNT2, (long)dir, 0);
    if (err)
        return err;
    int status;
    // Waits until the daemon is gone, so that a following mount_tree() has the shared tree to
    // itself. If the unmount fails, the daemon goes on serving and daemon_pid stays valid.
    waitpid(daemon_pid, &status, 0);
    daemon_pid = -1;
    return 0;
}

}  // namespace memfs
