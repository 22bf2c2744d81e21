// What a mount makes of damage: the two master LEBs in the states a power
// cut can leave them in (and in states it cannot), the same found by a
// read-only mount and repaired when it is switched to read-write, and
// index nodes that fail their checks.
#include <drelm/mount.h>
#include <drelm/pagemap.h>
#include <drelm/syscalls.h>

#include "ubifs_fixture.h"
#include "../fs/fs_test_util.h"

namespace {

constexpr int LEB = 15360, UNIT = 512, UNITS = LEB / UNIT;

struct master_lebs {
    u8 leb[2][LEB];
    int copies[2];
    u8 last[UNIT];  // the newest copy of LEB 1
};

int copies_in(const u8* leb)
{
    int n = 0;
    while (n < UNITS && reinterpret_cast<const ubifs_ch*>(leb + n * UNIT)->magic == UBIFS_NODE_MAGIC)
        n++;
    return n;
}

int read_masters(ubifs_fix* f, master_lebs* m)
{
    for (int i = 0; i < 2; i++) {
        int err = ufix_read_leb(f, 1 + i, m->leb[i], 0, LEB);
        if (err)
            return err;
        m->copies[i] = copies_in(m->leb[i]);
    }
    if (!m->copies[0])
        return -EINVAL;
    memcpy(m->last, m->leb[0] + (m->copies[0] - 1) * UNIT, UNIT);
    return 0;
}

// Writes LEB 1 + i as `units` units taken from src (or erased when 0).
int write_master_leb(ubifs_fix* f, int i, const u8* src, int units)
{
    return ufix_change_leb(f, 1 + i, src, units * UNIT);
}

// A LEB full of copies of one master node.
const u8* full_of(const u8* unit)
{
    static u8 leb[LEB];
    for (int i = 0; i < UNITS; i++)
        memcpy(leb + i * UNIT, unit, UNIT);
    return leb;
}

struct master_case {
    const char* what;
    // Changes the master LEBs (read into m); 0 or an error.
    int (*damage)(ubifs_fix* f, master_lebs* m);
    int recovered_from;  // 0: the mount fails
};

const master_case master_cases[] = {
    // The power failed between writing the copy into LEB 1 and into LEB 2.
    {"second copy missing",
     [](ubifs_fix* f, master_lebs* m) { return write_master_leb(f, 1, m->leb[1], m->copies[1] - 1); }, 1},
    // A copy being written into LEB 1 when the power failed.
    {"half-written copy in LEB 1",
     [](ubifs_fix* f, master_lebs* m) {
         static u8 leb[LEB];
         memcpy(leb, m->leb[0], LEB);
         memcpy(leb + m->copies[0] * UNIT, m->last, UNIT / 2);
         return write_master_leb(f, 0, leb, m->copies[0] + 1);
     },
     1},
    // LEB 1 was full, was unmapped and got its first copy; LEB 2 still full.
    {"LEB 1 restarted",
     [](ubifs_fix* f, master_lebs* m) {
         int err = write_master_leb(f, 1, full_of(m->last), UNITS);
         return err ? err : write_master_leb(f, 0, m->last, 1);
     },
     1},
    // LEB 1 was unmapped and the power failed before its first copy.
    {"LEB 1 unmapped, LEB 2 full",
     [](ubifs_fix* f, master_lebs* m) {
         int err = write_master_leb(f, 1, full_of(m->last), UNITS);
         return err ? err : write_master_leb(f, 0, nullptr, 0);
     },
     2},
    // No write order leaves LEB 1 empty beside a LEB 2 with room.
    {"LEB 1 empty, LEB 2 with room", [](ubifs_fix* f, master_lebs*) { return write_master_leb(f, 0, nullptr, 0); },
     0},
    // Only one unit may be damaged.
    {"two damaged units",
     [](ubifs_fix* f, master_lebs* m) {
         static u8 leb[LEB];
         memcpy(leb, m->leb[0], LEB);
         leb[(m->copies[0] - 1) * UNIT + 60] ^= 0x10;
         memcpy(leb + m->copies[0] * UNIT, m->last, UNIT / 2);
         return write_master_leb(f, 0, leb, m->copies[0] + 1);
     },
     0},
    // Both copies complete but different.
    {"copies differ",
     [](ubifs_fix* f, master_lebs* m) {
         static u8 leb[LEB];
         memcpy(leb, m->leb[1], LEB);
         ubifs_mst_node* mst = reinterpret_cast<ubifs_mst_node*>(leb + (m->copies[1] - 1) * UNIT);
         mst->highest_inum += 1;
         ufix_node_crc(mst, UBIFS_MST_NODE_SZ);
         return write_master_leb(f, 1, leb, m->copies[1]);
     },
     0},
};

}  // namespace

KTEST_STAGE(KTEST_LATE, ubifs_recovery, master_lebs_after_a_cut)
{
    for (const master_case& t : master_cases) {
        ubifs_fix f;
        KASSERT_EQ(ufix_create(&f, 20), 0);
        KASSERT_EQ(ufix_mount(&f), 0L);
        KEXPECT_EQ(ufix_write_file("/kt-ubifs/a", "kept", 4), 0L);
        KASSERT_EQ(ufix_umount(&f), 0L);
        static master_lebs m;
        KASSERT_EQ(read_masters(&f, &m), 0);
        KEXPECT_EQ(m.copies[0], m.copies[1]);
        KASSERT_EQ(t.damage(&f, &m), 0);

        u64 mark = klog_mark();
        long err = ufix_mount(&f);
        char msg[64];
        snprintf(msg, sizeof(msg), "UBIFS: recovered master node from LEB %d", t.recovered_from);
        if (t.recovered_from) {
            if (err || !klog_has(mark, msg))
                ktest_fail(__ktest, __FILE__, __LINE__, "%s: mount %ld", t.what, err);
            char buf[8];
            KEXPECT_EQ(ufix_read_file("/kt-ubifs/a", buf, sizeof(buf)), 4L);
            KEXPECT_EQ(ufix_write_file("/kt-ubifs/b", "new", 3), 0L);
            // Repaired: the next mount finds two agreeing copies.
            KEXPECT_EQ(ufix_umount(&f), 0L);
            mark = klog_mark();
            KEXPECT_EQ(ufix_mount(&f), 0L);
            KEXPECT_FALSE(klog_has(mark, "recovered master node"));
            KEXPECT_EQ(ufix_read_file("/kt-ubifs/b", buf, sizeof(buf)), 3L);
        } else if (err != -EINVAL || !klog_has(mark, "failed to recover master node")) {
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: mount %ld", t.what, err);
        }
        KEXPECT_TRUE(ufix_destroy(&f));
    }
}

// A read-only mount after an unclean stop: the master node chosen by
// recovery and the journal's damage are kept in memory and repaired by the
// switch to read-write.
KTEST_STAGE(KTEST_LATE, ubifs_recovery, deferred_recovery)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 20), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/a", "kept", 4), 0L);
    KASSERT_EQ(ufix_umount(&f), 0L);
    static master_lebs m;
    KASSERT_EQ(read_masters(&f, &m), 0);
    // The dirty flag of a mount that never ended, and the power failed
    // between the two copies of it.
    ubifs_mst_node* mst = reinterpret_cast<ubifs_mst_node*>(m.leb[0] + m.copies[0] * UNIT);
    memcpy(mst, m.last, UNIT);
    mst->flags |= UBIFS_MST_DIRTY;
    mst->ch.sqnum += 1;
    ufix_node_crc(mst, UBIFS_MST_NODE_SZ);
    KASSERT_EQ(write_master_leb(&f, 0, m.leb[0], m.copies[0] + 1), 0);

    u64 mark = klog_mark();
    KASSERT_EQ(ufix_mount(&f, MS_RDONLY), 0L);
    KEXPECT_TRUE(klog_has(mark, "UBIFS: recovered master node from LEB 1"));
    KEXPECT_TRUE(klog_has(mark, "UBIFS: recovery needed"));
    KEXPECT_TRUE(klog_has(mark, "UBIFS: recovery deferred"));
    KEXPECT_TRUE(klog_has(mark, "name \"kt\", R/O mode"));
    char buf[8];
    KEXPECT_EQ(ufix_read_file("/kt-ubifs/a", buf, sizeof(buf)), 4L);
    // Nothing was written: the master LEBs are as they were.
    KASSERT_EQ(ufix_umount(&f), 0L);
    static master_lebs after;
    KASSERT_EQ(read_masters(&f, &after), 0);
    KEXPECT_EQ(after.copies[0], m.copies[0] + 1);
    KEXPECT_EQ(after.copies[1], m.copies[1]);

    KASSERT_EQ(ufix_mount(&f, MS_RDONLY), 0L);
    mark = klog_mark();
    {
        kernel_ds_guard ds;
        KEXPECT_EQ(sys_mount(nullptr, f.dir, nullptr, MS_REMOUNT, nullptr), 0L);
    }
    KEXPECT_TRUE(klog_has(mark, "UBIFS: completing deferred recovery"));
    KEXPECT_TRUE(klog_has(mark, "UBIFS: deferred recovery completed"));
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/b", "new", 3), 0L);
    KASSERT_EQ(ufix_umount(&f), 0L);
    mark = klog_mark();
    KASSERT_EQ(ufix_mount(&f), 0L);
    KEXPECT_FALSE(klog_has(mark, "recovery needed"));
    KEXPECT_FALSE(klog_has(mark, "recovered master node"));
    KEXPECT_EQ(ufix_read_file("/kt-ubifs/a", buf, sizeof(buf)), 4L);
    KEXPECT_EQ(ufix_read_file("/kt-ubifs/b", buf, sizeof(buf)), 3L);
    KEXPECT_TRUE(ufix_destroy(&f));
}

namespace {

struct idx_case {
    const char* what;
    void (*damage)(ubifs_idx_node* idx);
    int code;
};

ubifs_branch* branch(ubifs_idx_node* idx, int n)
{
    return reinterpret_cast<ubifs_branch*>(idx->branches + n * (UBIFS_BRANCH_SZ + UBIFS_SK_LEN));
}

const idx_case idx_cases[] = {
    {"unaligned offset", [](ubifs_idx_node* idx) { branch(idx, 0)->offs += 4; }, 2},
    {"LEB outside the main area", [](ubifs_idx_node* idx) { branch(idx, 1)->lnum = 2; }, 2},
    {"key type", [](ubifs_idx_node* idx) { reinterpret_cast<u32*>(branch(idx, 1)->key)[1] |= 7u << 29; }, 3},
    {"inode node too short", [](ubifs_idx_node* idx) { branch(idx, 0)->len = 100; }, 5},
    // Branches 0 and 2 are inode keys (the root directory and the file),
    // branch 3 the file's data.
    {"keys out of order",
     [](ubifs_idx_node* idx) {
         u8 k[UBIFS_SK_LEN];
         memcpy(k, branch(idx, 0)->key, UBIFS_SK_LEN);
         memcpy(branch(idx, 0)->key, branch(idx, 2)->key, UBIFS_SK_LEN);
         memcpy(branch(idx, 2)->key, k, UBIFS_SK_LEN);
     },
     6},
    {"equal inode keys",
     [](ubifs_idx_node* idx) {
         memcpy(branch(idx, 3)->key, branch(idx, 2)->key, UBIFS_SK_LEN);
         branch(idx, 3)->len = branch(idx, 2)->len;
     },
     7},
    {"too many branches", [](ubifs_idx_node* idx) { idx->child_cnt = 9; }, 1},
};

}  // namespace

// Index nodes are checked whole before their branches are used: each
// inconsistency fails the lookup (here the mount's) with its code.
KTEST_STAGE(KTEST_LATE, ubifs_recovery, damaged_index_nodes)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 20), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/a", "kept", 4), 0L);
    KASSERT_EQ(ufix_umount(&f), 0L);
    static master_lebs m;
    KASSERT_EQ(read_masters(&f, &m), 0);
    const ubifs_mst_node* mst = reinterpret_cast<const ubifs_mst_node*>(m.last);
    int lnum = mst->root_lnum, offs = mst->root_offs, len = mst->root_len;
    static u8 saved[LEB], leb[LEB];
    KASSERT_EQ(ufix_read_leb(&f, lnum, saved, 0, LEB), 0);
    int used = LEB;
    while (used > 0 && saved[used - 1] == 0xFF)
        used--;
    used = ALIGN(used, UNIT);
    ubifs_idx_node* root = reinterpret_cast<ubifs_idx_node*>(saved + offs);
    KASSERT_EQ((int)root->level, 0);
    KASSERT_EQ((int)root->child_cnt, 4);

    for (const idx_case& t : idx_cases) {
        memcpy(leb, saved, LEB);
        ubifs_idx_node* idx = reinterpret_cast<ubifs_idx_node*>(leb + offs);
        t.damage(idx);
        ufix_node_crc(idx, len);
        KASSERT_EQ(ufix_change_leb(&f, lnum, leb, used), 0);
        u64 mark = klog_mark();
        long err = ufix_mount(&f);
        char msg[64];
        snprintf(msg, sizeof(msg), "bad indexing node at LEB %d:%d, error %d", lnum, offs, t.code);
        if (err != -EINVAL || !klog_has(mark, msg))
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: mount %ld", t.what, err);
        if (!err)
            ufix_umount(&f);
    }
    KASSERT_EQ(ufix_change_leb(&f, lnum, saved, used), 0);
    KEXPECT_EQ(ufix_mount(&f), 0L);
    KEXPECT_TRUE(ufix_destroy(&f));
}

// A file removed while still open is an orphan: when the power fails before
// it is closed, the next mount deletes it.
KTEST_STAGE(KTEST_LATE, ubifs_recovery, orphan_after_a_cut)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 24), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    static char data[20000];
    memset(data, 'o', sizeof(data));
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/o", data, sizeof(data)), 0L);
    super_block* sb = ufix_sb(&f);
    ubifs_info* c = ufix_info(&f);
    kernel_ds_guard ds;
    long fd = sys_open("/kt-ubifs/o", O_RDONLY, 0);
    KASSERT_TRUE(fd >= 0);
    path p;
    KASSERT_EQ(kern_path("/kt-ubifs/o", 0, &p), 0);
    ino_t inum = p.dentry->d_inode->i_ino;
    path_put(&p);
    KEXPECT_EQ(sys_unlink("/kt-ubifs/o"), 0L);
    KEXPECT_EQ(c->tot_orphans, 1);
    // The commit writes the orphan area; then the power fails.
    KEXPECT_EQ(sb->s_op->sync_fs(sb, 1), 0);
    f.u.rf->ops_left = 0;
    sys_close(fd);
    fs_settle();
    ufix_umount(&f);
    fix_detach(&f.u);
    ramflash_power_on(f.u.rf);

    KASSERT_TRUE(fix_attach(&f.u) >= 0);
    u64 mark = klog_mark();
    KASSERT_EQ(ufix_mount(&f), 0L);
    KEXPECT_TRUE(klog_has(mark, "UBIFS: recovery needed"));
    c = ufix_info(&f);
    static u8 node[UBIFS_MAX_INO_NODE_SZ];
    ubifs_key key;
    ino_key_init(c, &key, inum);
    KEXPECT_EQ(ubifs_tnc_lookup(c, &key, node), -ENOENT);
    data_key_init(c, &key, inum, 0);
    KEXPECT_EQ(ubifs_tnc_lookup(c, &key, node), -ENOENT);
    KEXPECT_EQ(c->tot_orphans, 0);
    KEXPECT_TRUE(ufix_destroy(&f));
}

namespace {

// The state a power cut leaves after a commit wrote two orphans (files
// removed while open) into the orphan area, with /kt-ubifs/keep, and 40
// files in /kt-ubifs/p/d.  The directory d is older than p, so that the
// index holds d's own entries before the entry naming it.
struct node_at {
    int lnum, offs, len;
};

struct orphan_cut {
    ino_t real, other, keep, dir;
    int orph_first, orph_last;
    node_at keep_at, dir_at;  // the inode nodes of keep and d
};

constexpr int KEEP_LEN = 20000, DIR_FILES = 40;

void keep_bytes(char* data)
{
    for (int i = 0; i < KEEP_LEN; i++)
        data[i] = static_cast<char>(i * 7 + i / 251);
}

ino_t inum_of(const char* name)
{
    path p;
    if (kern_path(name, 0, &p))
        return 0;
    ino_t inum = p.dentry->d_inode->i_ino;
    path_put(&p);
    return inum;
}

// Where the inode node of a file is, once it has been written.
bool locate_ino(ktest_ctx* __ktest, ubifs_info* c, const char* name, node_at* at)
{
    static u8 node[UBIFS_MAX_INO_NODE_SZ];
    ubifs_key key;
    ino_t inum = inum_of(name);
    if (!KEXPECT_TRUE(inum != 0))
        return false;
    ino_key_init(c, &key, inum);
    if (!KEXPECT_EQ(ubifs_tnc_locate(c, &key, node, &at->lnum, &at->offs), 0))
        return false;
    at->len = reinterpret_cast<ubifs_ch*>(node)->len;
    return true;
}

bool cut_with_orphans(ktest_ctx* __ktest, ubifs_fix* f, orphan_cut* s)
{
    if (!KEXPECT_EQ(ufix_create(f, 24), 0))
        return false;
    if (!KEXPECT_EQ(ufix_mount(f), 0L))
        return false;
    static char data[KEEP_LEN];
    keep_bytes(data);
    kernel_ds_guard ds;
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/keep", data, KEEP_LEN), 0L);
    KEXPECT_EQ(sys_mkdir("/kt-ubifs/d", 0755), 0L);
    for (int i = 0; i < DIR_FILES; i++) {
        char name[32];
        snprintf(name, sizeof(name), "/kt-ubifs/d/f%02d", i);
        KEXPECT_EQ(ufix_write_file(name, "f", 1), 0L);
    }
    KEXPECT_EQ(sys_mkdir("/kt-ubifs/p", 0755), 0L);
    KEXPECT_EQ(sys_rename("/kt-ubifs/d", "/kt-ubifs/p/d"), 0L);
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/o1", "real", 4), 0L);
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/o2", "other", 5), 0L);
    s->keep = inum_of("/kt-ubifs/keep");
    s->dir = inum_of("/kt-ubifs/p/d");
    s->real = inum_of("/kt-ubifs/o1");
    s->other = inum_of("/kt-ubifs/o2");
    long fd1 = sys_open("/kt-ubifs/o1", O_RDONLY, 0), fd2 = sys_open("/kt-ubifs/o2", O_RDONLY, 0);
    if (!KEXPECT_TRUE(fd1 >= 0 && fd2 >= 0))
        return false;
    KEXPECT_EQ(sys_unlink("/kt-ubifs/o1"), 0L);
    KEXPECT_EQ(sys_unlink("/kt-ubifs/o2"), 0L);
    super_block* sb = ufix_sb(f);
    ubifs_info* c = ufix_info(f);
    KEXPECT_EQ(c->tot_orphans, 2);
    // The commit writes the orphan area; then the power fails.
    KEXPECT_EQ(sb->s_op->sync_fs(sb, 1), 0);
    s->orph_first = c->orph_first;
    s->orph_last = c->orph_last;
    locate_ino(__ktest, c, "/kt-ubifs/keep", &s->keep_at);
    locate_ino(__ktest, c, "/kt-ubifs/p/d", &s->dir_at);
    f->u.rf->ops_left = 0;
    sys_close(fd1);
    sys_close(fd2);
    fs_settle();
    ufix_umount(f);
    fix_detach(&f->u);
    ramflash_power_on(f->u.rf);
    if (!KEXPECT_TRUE(fix_attach(&f->u) >= 0))
        return false;
    return true;
}

// Reads a LEB of the unmounted volume and the length it holds, in whole
// write units.
int read_used_leb(ubifs_fix* f, int lnum, u8* leb)
{
    int err = ufix_read_leb(f, lnum, leb, 0, LEB);
    if (err)
        return err;
    int used = LEB;
    while (used > 0 && leb[used - 1] == 0xFF)
        used--;
    return ALIGN(used, UNIT);
}

// Rewrites the inode node at `at` of the unmounted volume as edit() (false:
// not the node expected) changed it, its CRC made good again; 0 or an error.
template <typename Edit>
int edit_ino_node(ubifs_fix* f, const node_at& at, Edit edit)
{
    static u8 leb[LEB];
    int used = read_used_leb(f, at.lnum, leb);
    if (used < 0)
        return used;
    auto* ino = reinterpret_cast<ubifs_ino_node*>(leb + at.offs);
    if (ino->ch.node_type != UBIFS_INO_NODE || !edit(ino))
        return -EINVAL;
    ufix_node_crc(ino, at.len);
    return ufix_change_leb(f, at.lnum, leb, used);
}

// Whether any orphan node in the area names inum.
bool area_names(ubifs_fix* f, const orphan_cut& s, ino_t inum)
{
    static u8 leb[LEB];
    bool named = false;
    for (int lnum = s.orph_first; lnum <= s.orph_last; lnum++) {
        if (read_used_leb(f, lnum, leb) <= 0)
            continue;
        for (int offs = 0; offs + UBIFS_ORPH_NODE_SZ <= LEB; offs += 8) {
            auto* orph = reinterpret_cast<ubifs_orph_node*>(leb + offs);
            if (orph->ch.magic != UBIFS_NODE_MAGIC || orph->ch.node_type != UBIFS_ORPH_NODE ||
                offs + orph->ch.len > (u32)LEB)
                continue;
            for (u32 i = 0; i < (orph->ch.len - UBIFS_ORPH_NODE_SZ) / 8; i++)
                named |= orph->inos[i] == inum;
        }
    }
    return named;
}

// Changes the orphan node that names `from` to name `to`, and the inode
// node at `unlink` (when given) to count no links, their CRCs made good
// again; 0 or an error.
int edit_cut(ubifs_fix* f, const orphan_cut& s, ino_t from, ino_t to, const node_at* unlink)
{
    static u8 leb[LEB];
    int edited = 0;
    for (int lnum = s.orph_first; lnum <= s.orph_last; lnum++) {
        int used = read_used_leb(f, lnum, leb);
        if (used <= 0)
            continue;
        auto* orph = reinterpret_cast<ubifs_orph_node*>(leb);
        if (orph->ch.node_type != UBIFS_ORPH_NODE)
            continue;
        for (u32 i = 0; i < (orph->ch.len - UBIFS_ORPH_NODE_SZ) / 8; i++) {
            if (orph->inos[i] != from)
                continue;
            orph->inos[i] = to;
            ufix_node_crc(orph, orph->ch.len);
            int err = ufix_change_leb(f, lnum, leb, used);
            if (err)
                return err;
            edited++;
        }
    }
    if (edited != 1)
        return -ENOENT;
    if (!unlink)
        return 0;
    return edit_ino_node(f, *unlink, [](ubifs_ino_node* ino) {
        if (!ino->nlink)
            return false;
        ino->nlink = 0;
        return true;
    });
}

bool in_index(ubifs_info* c, ino_t inum)
{
    static u8 node[UBIFS_MAX_INO_NODE_SZ];
    ubifs_key key;
    ino_key_init(c, &key, inum);
    return ubifs_tnc_lookup(c, &key, node) == 0;
}

int entries_in_index(ubifs_info* c, ino_t dir)
{
    ubifs_key key;
    qstr nm = {};
    int n = 0;
    lowest_dent_key(c, &key, dir);
    for (;;) {
        ubifs_dent_node* dent = ubifs_tnc_next_ent(c, &key, &nm);
        if (IS_ERR(dent))
            return n;
        n++;
        key_read(c, &dent->key, &key);
        static char name[UBIFS_MAX_NLEN + 1];
        memcpy(name, dent->name, dent->nlen + 1);
        nm.name = reinterpret_cast<const unsigned char*>(name);
        nm.len = dent->nlen;
        kfree(dent);
    }
}

// The files of the cut state that must survive, checked through the
// filesystem; an inode node made to count no links (keep_at or dir_at in
// unlinked) is refused by lookups, so that only the index shows that it
// and the directory's entries are still there.
void expect_tree(ktest_ctx* __ktest, ubifs_fix* f, const orphan_cut& s, node_at orphan_cut::*unlinked,
                 const char* what, bool real_named = true)
{
    static char want[KEEP_LEN], got[KEEP_LEN + 1];
    keep_bytes(want);
    kernel_ds_guard ds;
    if (unlinked != &orphan_cut::keep_at) {
        long n = ufix_read_file("/kt-ubifs/keep", got, sizeof(got));
        if (n != KEEP_LEN || memcmp(got, want, KEEP_LEN))
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: keep read %ld", what, n);
    }
    KEXPECT_TRUE(in_index(ufix_info(f), s.keep));
    int found = 0;
    if (unlinked != &orphan_cut::dir_at) {
        for (int i = 0; i < DIR_FILES; i++) {
            char name[32], buf[4];
            snprintf(name, sizeof(name), "/kt-ubifs/p/d/f%02d", i);
            found += ufix_read_file(name, buf, sizeof(buf)) == 1;
        }
    } else {
        KEXPECT_TRUE(in_index(ufix_info(f), s.dir));
        found = entries_in_index(ufix_info(f), s.dir);
    }
    if (found != DIR_FILES)
        ktest_fail(__ktest, __FILE__, __LINE__, "%s: %d files of the directory left", what, found);
    // The real orphan went, when the orphan area named it.
    if (real_named && in_index(ufix_info(f), s.real))
        ktest_fail(__ktest, __FILE__, __LINE__, "%s: the real orphan is still there", what);
}

struct orphan_claim_case {
    const char* what;
    ino_t orphan_cut::*target;   // null: the root, or inode 1000 with absent
    bool absent;
    node_at orphan_cut::*unlinked;  // an inode node made to count no links
    const char* report;          // printf format of the report, with the inode number; null: deleted
};

const orphan_claim_case orphan_claim_cases[] = {
    {"a file", &orphan_cut::keep, false, nullptr, "orphan inode %lu is linked (nlink 1), not deleted"},
    {"a directory", &orphan_cut::dir, false, nullptr, "orphan inode %lu is linked (nlink 2), not deleted"},
    {"the root", nullptr, false, nullptr, "orphan inode %lu is linked (nlink 3), not deleted"},
    {"no inode", nullptr, true, nullptr, "UBIFS: 1 orphan inodes were deleted already"},
    // Their own nodes count no links, but the directory holds entries (the
    // first key of its range), and an entry still names the file: the
    // mount does not search the whole index for such an entry, and the
    // file, which its count already made unreadable, is deleted.
    {"a directory of no links holding entries", &orphan_cut::dir, false, &orphan_cut::dir_at,
     "orphan directory %lu still holds entries, not deleted"},
    {"a named file of no links", &orphan_cut::keep, false, &orphan_cut::keep_at, nullptr},
};

}  // namespace

// An orphan node naming an inode that the index does not agree is an
// orphan (a live file, a directory, the root, an inode that is gone, a
// directory of no links that still holds entries): the mount reports it
// and keeps the inode, the real orphan beside it is deleted, and the
// commit of that mount writes the orphan area anew without it, so that the
// next mount after another cut neither reports nor deletes anything.  A
// file whose own node counts no links is deleted, even where an entry
// still names it.
KTEST_STAGE(KTEST_LATE, ubifs_recovery, orphan_claims_checked)
{
    for (const orphan_claim_case& t : orphan_claim_cases) {
        ubifs_fix f;
        orphan_cut s;
        if (!cut_with_orphans(__ktest, &f, &s))
            return;
        ino_t target = t.target ? s.*t.target : t.absent ? 1000 : UBIFS_ROOT_INO;
        KASSERT_EQ(edit_cut(&f, s, s.other, target, t.unlinked ? &(s.*t.unlinked) : nullptr), 0);
        char report[96] = "not deleted";
        if (t.report)
            snprintf(report, sizeof(report), t.report, (unsigned long)target);

        u64 mark = klog_mark();
        long err = ufix_mount(&f);
        if (err) {
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: mount %ld", t.what, err);
            KEXPECT_TRUE(ufix_destroy(&f));
            continue;
        }
        if (klog_has(mark, report) != !!t.report)
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: report \"%s\" %s", t.what, report,
                       t.report ? "missing" : "made");
        if (t.report)
            expect_tree(__ktest, &f, s, t.unlinked, t.what);
        else if (in_index(ufix_info(&f), target))
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: not deleted", t.what);
        // Another cut at once: the area is as the recovery commit left it.
        f.u.rf->ops_left = 0;
        ufix_umount(&f);
        fix_detach(&f.u);
        ramflash_power_on(f.u.rf);
        KASSERT_TRUE(fix_attach(&f.u) >= 0);
        if (t.report && area_names(&f, s, target))
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: the orphan area still names %lu", t.what,
                       (unsigned long)target);
        mark = klog_mark();
        KEXPECT_EQ(ufix_mount(&f), 0L);
        KEXPECT_TRUE(klog_has(mark, "UBIFS: recovery needed"));
        if (klog_has(mark, "not deleted"))
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: reported again", t.what);
        if (t.report)
            expect_tree(__ktest, &f, s, t.unlinked, t.what);
        else if (in_index(ufix_info(&f), target))
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: back after the cut", t.what);
        KEXPECT_TRUE(ufix_destroy(&f));
    }
}

namespace {

// Sets the commit number field of the cut state's orphan node (it holds
// the master's number with the last-node flag) to edit(that field); the
// master's number, or an error.
template <typename Edit>
long long edit_orphan_cmt_no(ubifs_fix* f, const orphan_cut& s, Edit edit)
{
    static u8 leb[LEB];
    int used = read_used_leb(f, s.orph_first, leb);
    auto* orph = reinterpret_cast<ubifs_orph_node*>(leb);
    if (used <= 0 || orph->ch.node_type != UBIFS_ORPH_NODE || !(orph->cmt_no >> 63))
        return -ENOENT;
    long long master = orph->cmt_no & (~0ULL >> 1);
    orph->cmt_no = edit(orph->cmt_no);
    ufix_node_crc(orph, orph->ch.len);
    int err = ufix_change_leb(f, s.orph_first, leb, used);
    return err ? err : master;
}

// Writes into the log of the unmounted volume what a commit numbered
// cmt_no writes first, its commit start node, at the start of the log LEB
// after those in use, newer than every node on the flash; 0 or an error.
int start_commit_in_log(ubifs_fix* f, u64 cmt_no)
{
    static u8 leb[LEB];
    if (read_used_leb(f, UBIFS_SB_LNUM, leb) <= 0)
        return -EINVAL;
    const int log_lebs = reinterpret_cast<ubifs_sb_node*>(leb)->log_lebs;
    static master_lebs m;
    if (int err = read_masters(f, &m))
        return err;
    const auto* mst = reinterpret_cast<const ubifs_mst_node*>(m.last);
    if (read_used_leb(f, mst->log_lnum, leb) <= 0)
        return -EINVAL;
    const u64 cs_sqnum = reinterpret_cast<ubifs_ch*>(leb)->sqnum;
    int lnum = -1;
    for (int i = 1; i < log_lebs && lnum < 0; i++) {
        int l = UBIFS_LOG_LNUM + (int)(mst->log_lnum - UBIFS_LOG_LNUM + i) % log_lebs;
        auto* ch = reinterpret_cast<ubifs_ch*>(leb);
        if (read_used_leb(f, l, leb) <= 0 || ch->magic != UBIFS_NODE_MAGIC || ch->sqnum < cs_sqnum)
            lnum = l;
    }
    if (lnum < 0)
        return -ENOSPC;
    memset(leb, 0xFF, UNIT);
    auto* cs = reinterpret_cast<ubifs_cs_node*>(leb);
    *cs = {};
    cs->ch.magic = UBIFS_NODE_MAGIC;
    cs->ch.sqnum = mst->ch.sqnum + 100000;
    cs->ch.len = UBIFS_CS_NODE_SZ;
    cs->ch.node_type = UBIFS_CS_NODE;
    cs->cmt_no = cmt_no;
    ufix_node_crc(cs, UBIFS_CS_NODE_SZ);
    auto* pad = reinterpret_cast<ubifs_pad_node*>(leb + UBIFS_CS_NODE_SZ);
    *pad = {};
    pad->ch.magic = UBIFS_NODE_MAGIC;
    pad->ch.len = UBIFS_PAD_NODE_SZ;
    pad->ch.node_type = UBIFS_PAD_NODE;
    pad->pad_len = UNIT - UBIFS_CS_NODE_SZ - UBIFS_PAD_NODE_SZ;
    ufix_node_crc(pad, UBIFS_PAD_NODE_SZ);
    memset(leb + UBIFS_CS_NODE_SZ + UBIFS_PAD_NODE_SZ, UBIFS_PADDING_BYTE, pad->pad_len);
    return ufix_change_leb(f, lnum, leb, UNIT);
}

struct orphan_cmt_case {
    const char* what;
    u64 (*edit)(u64 field);
    int commit_start;  // a commit start node this far past the master's in the log; 0: none
    bool damage;
};

const orphan_cmt_case orphan_cmt_cases[] = {
    // A commit cut after its orphan nodes, before its master node.
    {"one past the master's", [](u64 v) { return v + 1; }, 0, false},
    {"two past the master's", [](u64 v) { return v + 2; }, 0, true},
    // Two cuts in a row: the recovery commit of the mount after the first
    // wrote the area anew, two past the master's, after its commit start
    // node (which the replay meets).
    {"two past the master's and a commit start of it", [](u64 v) { return v + 2; }, 2, false},
    {"three past the master's and a commit start two past", [](u64 v) { return v + 3; }, 2, true},
    {"all ones", [](u64) { return ~0ULL; }, 0, true},
    {"the highest without the flag", [](u64) { return ~0ULL >> 1; }, 0, true},
};

}  // namespace

// The commit number of an orphan node may be one past the master's, when
// the power failed between the two writes of a commit, or as far past as a
// commit start node in the log, and then becomes the mount's; one further
// past, or not below every sequence number, is damage: reported, the node
// and its claims ignored, the mount's number kept, and the area written
// anew by the next commit.  Every mount after it works.
KTEST_STAGE(KTEST_LATE, ubifs_recovery, orphan_commit_number_checked)
{
    for (const orphan_cmt_case& t : orphan_cmt_cases) {
        ubifs_fix f;
        orphan_cut s;
        if (!cut_with_orphans(__ktest, &f, &s))
            return;
        long long master = edit_orphan_cmt_no(&f, s, t.edit);
        KASSERT_TRUE(master > 0);
        if (t.commit_start)
            KASSERT_EQ(start_commit_in_log(&f, master + t.commit_start), 0);
        u64 mark = klog_mark();
        long err = ufix_mount(&f);
        if (err) {
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: mount %ld", t.what, err);
            KEXPECT_TRUE(ufix_destroy(&f));
            continue;
        }
        ubifs_info* c = ufix_info(&f);
        char report[96];
        snprintf(report, sizeof(report), "orphan node at LEB %d:0 has commit number %llu, the master's is %llu: ignored",
                 s.orph_first, t.edit(master | 1ULL << 63) & (~0ULL >> 1), master);
        if (klog_has(mark, report) != t.damage)
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: report \"%s\" %s", t.what, report,
                       t.damage ? "missing" : "made");
        // The claims of an ignored node delete nothing.
        if (in_index(c, s.real) != t.damage || in_index(c, s.other) != t.damage)
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: the orphans are %s", t.what, t.damage ? "gone" : "there");
        if (t.damage ? c->cmt_no > (u64)master + 2 : c->cmt_no < (u64)master + 1)
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: commit number %llu after the mount", t.what, c->cmt_no);
        expect_tree(__ktest, &f, s, nullptr, t.what, !t.damage);
        for (int mount = 0; mount < 2; mount++) {
            KEXPECT_EQ(ufix_write_file("/kt-ubifs/after", "after", 5), 0L);
            KEXPECT_EQ(ufix_sb(&f)->s_op->sync_fs(ufix_sb(&f), 1), 0);
            f.u.rf->ops_left = 0;
            ufix_umount(&f);
            fix_detach(&f.u);
            ramflash_power_on(f.u.rf);
            KASSERT_TRUE(fix_attach(&f.u) >= 0);
            mark = klog_mark();
            err = ufix_mount(&f);
            if (err) {
                ktest_fail(__ktest, __FILE__, __LINE__, "%s: mount %d after it %ld", t.what, mount + 1, err);
                break;
            }
            if (klog_has(mark, "has commit number"))
                ktest_fail(__ktest, __FILE__, __LINE__, "%s: reported again", t.what);
            expect_tree(__ktest, &f, s, nullptr, t.what, !t.damage);
        }
        KEXPECT_TRUE(ufix_destroy(&f));
    }
}

// The same claim found by a read-only mount: the file stays in the index
// it holds in memory, and the switch to read-write writes the orphan area
// anew.
KTEST_STAGE(KTEST_LATE, ubifs_recovery, orphan_claim_read_only)
{
    ubifs_fix f;
    orphan_cut s;
    if (!cut_with_orphans(__ktest, &f, &s))
        return;
    KASSERT_EQ(edit_cut(&f, s, s.other, s.keep, nullptr), 0);
    u64 mark = klog_mark();
    KASSERT_EQ(ufix_mount(&f, MS_RDONLY), 0L);
    KEXPECT_TRUE(klog_has(mark, "UBIFS: recovery deferred"));
    char report[64];
    snprintf(report, sizeof(report), "orphan inode %lu is linked (nlink 1)", (unsigned long)s.keep);
    KEXPECT_TRUE(klog_has(mark, report));
    expect_tree(__ktest, &f, s, nullptr, "read-only");
    {
        kernel_ds_guard ds;
        KEXPECT_EQ(sys_mount(nullptr, f.dir, nullptr, MS_REMOUNT, nullptr), 0L);
    }
    expect_tree(__ktest, &f, s, nullptr, "remounted");
    f.u.rf->ops_left = 0;
    ufix_umount(&f);
    fix_detach(&f.u);
    ramflash_power_on(f.u.rf);
    KASSERT_TRUE(fix_attach(&f.u) >= 0);
    KEXPECT_FALSE(area_names(&f, s, s.keep));
    mark = klog_mark();
    KEXPECT_EQ(ufix_mount(&f), 0L);
    KEXPECT_FALSE(klog_has(mark, "not deleted"));
    expect_tree(__ktest, &f, s, nullptr, "after the cut");
    KEXPECT_TRUE(ufix_destroy(&f));
}

// A cut at each program and erase of the mount that meets claims the index
// disagrees with, whose recovery commit writes the orphan area anew: beside
// the real orphan, or alone (both records changed), when every orphan LEB
// is unmapped, in a node whose commit number is damaged, or in a node one
// commit past the master's (the cut before fell between a commit's orphan
// nodes and its master node, so that the recovery commit writes the area
// two past the master's, after its commit start node).  Whatever the cut
// leaves, the next mount keeps the file and the directory, and deletes the
// real orphan the area names.
KTEST_STAGE(KTEST_LATE, ubifs_recovery, orphan_claim_cut_at_each_write)
{
    enum class claims { beside_the_real_orphan, alone, damaged_commit_number, one_past_the_master };
    for (claims k : {claims::beside_the_real_orphan, claims::alone, claims::damaged_commit_number,
                     claims::one_past_the_master}) {
        const bool alone = k == claims::alone || k == claims::damaged_commit_number;
        const char* what = k == claims::alone                   ? "alone"
                           : k == claims::damaged_commit_number ? "in a node of a damaged commit number"
                           : k == claims::one_past_the_master   ? "in a node one past the master's"
                                                                : "beside the real orphan";
        ubifs_fix f;
        orphan_cut s;
        if (!cut_with_orphans(__ktest, &f, &s))
            return;
        KASSERT_EQ(edit_cut(&f, s, s.other, s.keep, nullptr), 0);
        if (k == claims::alone)
            KASSERT_EQ(edit_cut(&f, s, s.real, s.dir, nullptr), 0);
        if (k == claims::damaged_commit_number)
            KASSERT_TRUE(edit_orphan_cmt_no(&f, s, [](u64) { return ~0ULL; }) > 0);
        if (k == claims::one_past_the_master)
            KASSERT_TRUE(edit_orphan_cmt_no(&f, s, [](u64 v) { return v + 1; }) > 0);
        KASSERT_EQ(fix_detach(&f.u), 0);
        ramflash_snapshot snap(f.u.rf);
        KASSERT_TRUE(snap.ok());
        long cut;
        for (cut = 0;; cut++) {
            char at[64];
            snprintf(at, sizeof(at), "%s, cut %ld", what, cut);
            snap.restore(f.u.rf);
            KASSERT_TRUE(fix_attach(&f.u) >= 0);
            f.u.rf->ops_left = cut;
            long err = ufix_mount(&f);
            bool whole = !f.u.rf->cut;
            f.u.rf->ops_left = 0;
            if (!err)
                ufix_umount(&f);
            fix_detach(&f.u);
            ramflash_power_on(f.u.rf);
            if (whole) {
                if (err)
                    ktest_fail(__ktest, __FILE__, __LINE__, "%s: mount %ld", at, err);
                break;
            }
            KASSERT_TRUE(fix_attach(&f.u) >= 0);
            err = ufix_mount(&f);
            if (err) {
                ktest_fail(__ktest, __FILE__, __LINE__, "%s: mount after it %ld", at, err);
            } else {
                expect_tree(__ktest, &f, s, nullptr, at, !alone);
                ufix_umount(&f);
            }
            fix_detach(&f.u);
            if (__ktest->failures > 4)
                break;
        }
        printk(KERN_INFO "orphan claim %s: %ld cut points\n", what, cut);
        KEXPECT_TRUE(ufix_destroy(&f));
    }
}

// A file unlinked while open and then written to: its inode node in the
// journal counts no links.  A read-only mount after the cut deletes the
// file in memory by its replay (and its orphan), so that no lookup meets
// an inode of no links; remounted read-only, it holds no GC LEB yet.
KTEST_STAGE(KTEST_LATE, ubifs_recovery, open_orphan_written_after_a_cut)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 24), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/o", "first", 5), 0L);
    super_block* sb = ufix_sb(&f);
    kernel_ds_guard ds;
    long fd = sys_open("/kt-ubifs/o", O_WRONLY | O_APPEND, 0);
    KASSERT_TRUE(fd >= 0);
    path p;
    KASSERT_EQ(kern_path("/kt-ubifs/o", 0, &p), 0);
    ino_t inum = p.dentry->d_inode->i_ino;
    path_put(&p);
    KEXPECT_EQ(sys_unlink("/kt-ubifs/o"), 0L);
    KEXPECT_EQ(sb->s_op->sync_fs(sb, 1), 0);
    static char data[20000];
    memset(data, 'a', sizeof(data));
    KEXPECT_EQ(sys_write(fd, data, sizeof(data)), (long)sizeof(data));
    KEXPECT_EQ(sys_fsync(fd), 0L);
    f.u.rf->ops_left = 0;
    sys_close(fd);
    fs_settle();
    ufix_umount(&f);
    fix_detach(&f.u);
    ramflash_power_on(f.u.rf);

    KASSERT_TRUE(fix_attach(&f.u) >= 0);
    u64 mark = klog_mark();
    KASSERT_EQ(ufix_mount(&f, MS_RDONLY), 0L);
    KEXPECT_TRUE(klog_has(mark, "UBIFS: recovery deferred"));
    KEXPECT_FALSE(klog_has(mark, "validation failed"));
    ubifs_info* c = ufix_info(&f);
    static u8 node[UBIFS_MAX_INO_NODE_SZ];
    ubifs_key key;
    ino_key_init(c, &key, inum);
    KEXPECT_EQ(ubifs_tnc_lookup(c, &key, node), -ENOENT);
    data_key_init(c, &key, inum, 0);
    KEXPECT_EQ(ubifs_tnc_lookup(c, &key, node), -ENOENT);
    KEXPECT_EQ(sys_mount(nullptr, f.dir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0L);
    KEXPECT_TRUE(ufix_destroy(&f));
}

// A file and a directory whose inode nodes say they were created after
// their data nodes and entries (a sequence number damaged within those the
// mount has seen): the file reads right through single blocks and bulk
// reads, the directory lists, and each inode is reported once, without an
// assertion.
KTEST_STAGE(KTEST_LATE, ubifs_recovery, nodes_older_than_their_inode)
{
    constexpr int LEN = 12 * 4096 + 100;
    static char want[LEN], got[LEN + 1];
    for (int i = 0; i < LEN; i++)
        want[i] = static_cast<char>(i * 13 + i / 4099);
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 24), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    {
        kernel_ds_guard ds;
        KEXPECT_EQ(ufix_write_file("/kt-ubifs/old", want, LEN), 0L);
        KEXPECT_EQ(sys_mkdir("/kt-ubifs/olddir", 0755), 0L);
        KEXPECT_EQ(ufix_write_file("/kt-ubifs/olddir/a", "a", 1), 0L);
        KEXPECT_EQ(ufix_write_file("/kt-ubifs/olddir/b", "b", 1), 0L);
    }
    // Inodes written back and committed: the unmount writes nothing more.
    KEXPECT_EQ(sys_sync(), 0L);
    ubifs_info* c = ufix_info(&f);
    node_at file_at, dir_at;
    KASSERT_TRUE(locate_ino(__ktest, c, "/kt-ubifs/old", &file_at));
    KASSERT_TRUE(locate_ino(__ktest, c, "/kt-ubifs/olddir", &dir_at));
    unsigned long long sqnum = c->max_sqnum;
    KASSERT_EQ(ufix_umount(&f), 0L);
    for (const node_at* at : {&file_at, &dir_at}) {
        KASSERT_EQ(edit_ino_node(&f, *at, [sqnum](ubifs_ino_node* ino) {
            ino->creat_sqnum = sqnum;
            return true;
        }), 0);
    }

    KASSERT_EQ(ufix_mount(&f, 0, "bulk_read"), 0L);
    u64 mark = klog_mark();
    // The first pages are read block by block, the rest in bulk; twice,
    // from flash each time.
    for (int pass = 0; pass < 2; pass++) {
        KEXPECT_EQ(ufix_read_file("/kt-ubifs/old", got, sizeof(got)), (long)LEN);
        KEXPECT_EQ(memcmp(got, want, LEN), 0);
        path p;
        KASSERT_EQ(kern_path("/kt-ubifs/old", 0, &p), 0);
        invalidate_mapping_pages(p.dentry->d_inode->i_mapping, 0, -1);
        path_put(&p);
    }
    {
        kernel_ds_guard ds;
        long fd = sys_open("/kt-ubifs/olddir", O_RDONLY | O_DIRECTORY, 0);
        KASSERT_TRUE(fd >= 0);
        static u8 dents[1024];
        long n = sys_getdents64(fd, reinterpret_cast<dirent64_record*>(dents), sizeof(dents));
        KEXPECT_TRUE(n > 0);
        KEXPECT_EQ(sys_getdents64(fd, reinterpret_cast<dirent64_record*>(dents), sizeof(dents)), 0L);
        sys_close(fd);
        fs_settle();
    }
    KEXPECT_EQ(klog_count(mark, "has an older node"), 2);
    KEXPECT_TRUE(ufix_destroy(&f));
}

