// Mounting the flash filesystem from a UBI volume as mount(2) does: device
// names, options, the default filesystem of an empty volume and its
// geometry, a second mount of a mounted volume, superblock versions and
// damage, and the one-time free-space fixup.
#include <drelm/mount.h>
#include <drelm/seq_file.h>

#include "ubifs_fixture.h"
#include "../fs/fs_test_util.h"

namespace {

struct sb_view {
    int leb_cnt, max_leb_cnt, log_lebs, lpt_lebs, orph_lebs, flags, fmt_version;
    long long max_bud_bytes, rp_size;
};

int read_sb(ubifs_fix* f, sb_view* v)
{
    static ubifs_sb_node sup;
    int err = ufix_read_leb(f, 0, &sup, 0, sizeof(sup));
    if (err)
        return err;
    v->leb_cnt = sup.leb_cnt;
    v->max_leb_cnt = sup.max_leb_cnt;
    v->log_lebs = sup.log_lebs;
    v->lpt_lebs = sup.lpt_lebs;
    v->orph_lebs = sup.orph_lebs;
    v->flags = sup.flags;
    v->fmt_version = sup.fmt_version;
    v->max_bud_bytes = sup.max_bud_bytes;
    v->rp_size = sup.rp_size;
    return 0;
}

}  // namespace

// The forms of the device name, and the options of the option string.
KTEST_STAGE(KTEST_LATE, ubifs_mount, names_and_options)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 20), 0);
    kernel_ds_guard ds;
    char name[40];
    int n = f.u.ubi_num;

    // Names that open nothing are refused before anything is read.
    struct {
        const char* fmt;
        long err;
    } const bad[] = {
        {"ubi%d_", -EINVAL}, {"ubix", -EINVAL}, {"ubi%d:", -EINVAL}, {"ubi%d:nope", -ENODEV},
        {"ubi%d_7", -ENODEV}, {"flash%d", -EINVAL}, {"ubi%d_0x", -EINVAL},
    };
    for (const auto& b : bad) {
        snprintf(name, sizeof(name), b.fmt, n);
        u64 mark = klog_mark();
        KEXPECT_EQ(sys_mount(name, f.dir, "ubifs", 0, nullptr), b.err);
        char msg[64];
        snprintf(msg, sizeof(msg), "cannot open \"%s\", error %ld", name, b.err);
        KEXPECT_TRUE(klog_has(mark, msg));
    }

    // An empty volume is not formatted by a read-only mount.
    u64 mark = klog_mark();
    KEXPECT_EQ(ufix_mount(&f, MS_RDONLY), -EROFS);
    KEXPECT_TRUE(klog_has(mark, "can't format empty UBI volume: read-only mount"));

    // Options: unknown words and compressors are refused; empty items are
    // skipped; "sync" makes the super block synchronous.
    KEXPECT_EQ(ufix_mount(&f, 0, "compr=lzma"), -EINVAL);
    KEXPECT_EQ(ufix_mount(&f, 0, "bulk_read,nosuch"), -EINVAL);
    KEXPECT_EQ(ufix_mount(&f, 0, "bulk_read="), -EINVAL);
    mark = klog_mark();
    KASSERT_EQ(ufix_mount(&f, 0, ",,sync,bulk_read,no_chk_data_crc,compr=zlib,fast_unmount,"), 0L);
    KEXPECT_TRUE(klog_has(mark, "UBIFS: default file-system created"));
    KEXPECT_TRUE(klog_has(mark, "UBIFS: parse sync"));
    super_block* sb = ufix_sb(&f);
    KASSERT_TRUE(sb);
    KEXPECT_TRUE(sb->s_flags & MS_SYNCHRONOUS);
    ubifs_info* c = ufix_info(&f);
    KEXPECT_EQ(c->bulk_read, 1u);
    KEXPECT_EQ(c->no_chk_data_crc, 1u);
    KEXPECT_EQ(c->default_compr, (unsigned)UBIFS_COMPR_ZLIB);

    // The options given are shown in the mount table, in a fixed order.
    static char shown[256];
    static seq_file s;
    s.seq_buf = shown;
    s.seq_size = sizeof(shown);
    s.seq_count = 0;
    KEXPECT_EQ(sb->s_op->show_options(&s, sb->s_root), 0);
    shown[s.seq_count] = 0;
    KEXPECT_STREQ(shown, ",fast_unmount,bulk_read,no_chk_data_crc,compr=zlib");

    // A second mount of the mounted volume shares its super block; a
    // different read-only state is refused.
    KASSERT_EQ(sys_mkdir("/kt-ubifs2", 0755), 0L);
    KEXPECT_EQ(sys_mount(f.dev, "/kt-ubifs2", "ubifs", MS_RDONLY, nullptr), -EBUSY);
    snprintf(name, sizeof(name), "ubi%d_0", n);
    KEXPECT_EQ(sys_mount(name, "/kt-ubifs2", "ubifs", 0, nullptr), 0L);
    path p;
    KASSERT_EQ(kern_path("/kt-ubifs2", LOOKUP_FOLLOW, &p), 0);
    KEXPECT_EQ(p.mnt->mnt_sb, sb);
    path_put(&p);
    KEXPECT_EQ(sys_umount("/kt-ubifs2", 0), 0L);
    KEXPECT_EQ(ufix_umount(&f), 0L);

    // Device 0 may be named without its number.
    if (n == 0) {
        for (const char* nm : {"ubi:kt", "ubi!kt", "ubi0", "ubi0!kt"}) {
            KEXPECT_EQ(sys_mount(nm, f.dir, "ubifs", MS_RDONLY, nullptr), 0L);
            KEXPECT_EQ(ufix_umount(&f), 0L);
        }
    }
    sys_rmdir("/kt-ubifs2");
    KEXPECT_TRUE(ufix_destroy(&f));
}

// The default filesystem of an empty volume: journal, log and orphan area
// follow the volume's size; a volume below 17 LEBs is refused.
KTEST_STAGE(KTEST_LATE, ubifs_mount, default_geometry)
{
    struct {
        int lebs, log_lebs, bud_lebs, orph_lebs;
    } const cases[] = {
        {17, 2, 3, 1},  // 5% of 17 is 0: the journal is raised to 5 LEBs
        {19, 2, 3, 2},  // two orphan LEBs, no extra log LEB
        {26, 3, 3, 2},  // 26 - 17 > 8: one more log LEB
        {50, 3, 3, 2},
    };
    for (const auto& t : cases) {
        ubifs_fix f;
        KASSERT_EQ(ufix_create(&f, t.lebs), 0);
        KEXPECT_EQ(ufix_mount(&f), 0L);
        char path[64];
        snprintf(path, sizeof(path), "%s/file", f.dir);
        KEXPECT_EQ(ufix_write_file(path, "hello", 5), 0L);
        KEXPECT_EQ(ufix_umount(&f), 0L);
        sb_view v;
        KASSERT_EQ(read_sb(&f, &v), 0);
        KEXPECT_EQ(v.leb_cnt, t.lebs);
        KEXPECT_EQ(v.max_leb_cnt, t.lebs);
        KEXPECT_EQ(v.log_lebs, t.log_lebs);
        KEXPECT_EQ(v.max_bud_bytes, (long long)t.bud_lebs * 15360);
        KEXPECT_EQ(v.orph_lebs, t.orph_lebs);
        KEXPECT_EQ(v.fmt_version, 4);
        int main_lebs = t.lebs - 3 - v.log_lebs - v.lpt_lebs - v.orph_lebs;
        KEXPECT_EQ(v.rp_size, (long long)main_lebs * 15360 * 5 / 100);
        // The file is there after mounting again.
        char back[8] = {};
        KEXPECT_EQ(ufix_mount(&f), 0L);
        KEXPECT_EQ(ufix_read_file(path, back, sizeof(back)), 5L);
        KEXPECT_MEMEQ(back, "hello", 5);
        KEXPECT_TRUE(ufix_destroy(&f));
    }

    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 16), 0);
    u64 mark = klog_mark();
    KEXPECT_EQ(ufix_mount(&f), -EINVAL);
    KEXPECT_TRUE(klog_has(mark, "too few LEBs (16), min. is 17"));
    KEXPECT_TRUE(ufix_destroy(&f));
}

namespace {

struct sb_edit {
    const char* what;
    void (*edit)(ubifs_sb_node* sup, void* arg);
    long rw_err, ro_err;  // mount results
    const char* message;
};

}  // namespace

// Superblocks of other format versions and damaged ones: a newer format
// that promises read compatibility mounts read-only only; the rest fail
// with the validation's error number.
KTEST_STAGE(KTEST_LATE, ubifs_mount, superblock_versions_and_validation)
{
    static const sb_edit cases[] = {
        {"w5/r0", [](ubifs_sb_node* s, void*) { s->fmt_version = 5; }, -EROFS, 0,
         "UBIFS: only R/O mounting is possible"},
        {"w5/r1", [](ubifs_sb_node* s, void*) { s->fmt_version = 5, s->ro_compat_version = 1; }, -EINVAL, -EINVAL,
         "on-flash format version is w5/r1, but software only supports up to version w4/r0"},
        {"w2", [](ubifs_sb_node* s, void*) { s->fmt_version = 2; }, -EINVAL, -EINVAL,
         "on-flash format version 2 is not supported"},
        {"key format", [](ubifs_sb_node* s, void*) { s->key_fmt = 1; }, -EINVAL, -EINVAL, "unsupported key format"},
        {"key hash", [](ubifs_sb_node* s, void*) { s->key_hash = 2; }, -EINVAL, -EINVAL, "bad superblock, error 2"},
        {"two heads", [](ubifs_sb_node* s, void*) { s->jhead_cnt = 0; }, -EINVAL, -EINVAL,
         "bad superblock, error 9"},
        {"fanout", [](ubifs_sb_node* s, void*) { s->fanout = 2; }, -EINVAL, -EINVAL, "bad superblock, error 10"},
        {"compressor", [](ubifs_sb_node* s, void*) { s->default_compr = 3; }, -EINVAL, -EINVAL,
         "bad superblock, error 13"},
        {"time", [](ubifs_sb_node* s, void*) { s->time_gran = 0; }, -EINVAL, -EINVAL, "bad superblock, error 15"},
        {"I/O unit", [](ubifs_sb_node* s, void*) { s->min_io_size = 2048; }, -EINVAL, -EINVAL,
         "min. I/O unit mismatch: 2048 in superblock, 512 real"},
        {"journal", [](ubifs_sb_node* s, void*) { s->max_bud_bytes = 2 * 15360; }, -EINVAL, -EINVAL,
         "too small journal (30720 bytes), must be at least 46080 bytes"},
        {"LEB count", [](ubifs_sb_node* s, void*) { s->leb_cnt = 21; }, -EINVAL, -EINVAL,
         "bad LEB count: 21 in superblock, 20 on UBI volume, 18 minimum required"},
    };
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 20), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    KASSERT_EQ(ufix_umount(&f), 0L);
    static u8 saved[UBIFS_SB_NODE_SZ];
    KASSERT_EQ(ufix_read_leb(&f, 0, saved, 0, sizeof(saved)), 0);
    kernel_ds_guard ds;
    for (const sb_edit& t : cases) {
        KASSERT_EQ(ufix_edit_sb(&f, t.edit), 0);
        u64 mark = klog_mark();
        long rw = ufix_mount(&f);
        if (!rw)
            ufix_umount(&f);
        long ro = ufix_mount(&f, MS_RDONLY);
        if (!ro) {
            // A read-only mount of a newer format cannot be switched to
            // read-write.
            u64 m2 = klog_mark();
            KEXPECT_EQ(sys_mount(nullptr, f.dir, nullptr, MS_REMOUNT, nullptr), -EROFS);
            KEXPECT_TRUE(klog_has(m2, "the file-system is not R/W-compatible"));
            ufix_umount(&f);
        }
        if (rw != t.rw_err || ro != t.ro_err || !klog_has(mark, t.message))
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: read-write %ld, read-only %ld", t.what, rw, ro);
        KASSERT_EQ(ufix_change_leb(&f, 0, saved, sizeof(saved)), 0);
    }
    // Untouched, it mounts again.
    KEXPECT_EQ(ufix_mount(&f), 0L);
    KEXPECT_TRUE(ufix_destroy(&f));
}

// The superblock flag asking for a free-space fixup: the first read-write
// mount re-writes every LEB with free space once, then clears the flag.
KTEST_STAGE(KTEST_LATE, ubifs_mount, free_space_fixup)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 24), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    static char data[6000];
    for (size_t i = 0; i < sizeof(data); i++)
        data[i] = (char)(i * 7 + i / 300);
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/a", data, sizeof(data)), 0L);
    KASSERT_EQ(ufix_umount(&f), 0L);
    KASSERT_EQ(ufix_edit_sb(&f, [](ubifs_sb_node* s, void*) { s->flags |= UBIFS_FLG_SPACE_FIXUP; }), 0);

    // Read-only mounts leave it for later.
    u64 mark = klog_mark();
    KASSERT_EQ(ufix_mount(&f, MS_RDONLY), 0L);
    KEXPECT_TRUE(ufix_info(&f)->space_fixup);
    KASSERT_EQ(ufix_umount(&f), 0L);
    KEXPECT_FALSE(klog_has(mark, "start fixing up free space"));
    sb_view v;
    KASSERT_EQ(read_sb(&f, &v), 0);
    KEXPECT_TRUE(v.flags & UBIFS_FLG_SPACE_FIXUP);

    KASSERT_EQ(ufix_mount(&f), 0L);
    KEXPECT_TRUE(klog_has(mark, "UBIFS: start fixing up free space"));
    KEXPECT_TRUE(klog_has(mark, "UBIFS: free space fixup complete"));
    KEXPECT_FALSE(ufix_info(&f)->space_fixup);
    static char back[6000];
    KEXPECT_EQ(ufix_read_file("/kt-ubifs/a", back, sizeof(back)), (long)sizeof(back));
    KEXPECT_MEMEQ(back, data, sizeof(data));
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/b", data, 100), 0L);
    KASSERT_EQ(ufix_umount(&f), 0L);
    KASSERT_EQ(read_sb(&f, &v), 0);
    KEXPECT_FALSE(v.flags & UBIFS_FLG_SPACE_FIXUP);
    mark = klog_mark();
    KASSERT_EQ(ufix_mount(&f), 0L);
    KEXPECT_FALSE(klog_has(mark, "fixing up"));
    KEXPECT_EQ(ufix_read_file("/kt-ubifs/b", back, sizeof(back)), 100L);
    KEXPECT_TRUE(ufix_destroy(&f));
}
