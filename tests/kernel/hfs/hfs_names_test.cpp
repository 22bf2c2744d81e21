// HFS names and the volume bitmap inside the kernel: the Macintosh case
// order, the name cache's hash and comparison, translation between
// character sets, and the bitmap allocator's runs, wrap-around and
// refusals.
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/nls.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include "../../../fs/hfs/hfs_fs.h"

namespace {

// HFS: names by their Macintosh case order.
KTEST_STAGE(KTEST_LATE, hfs_names, case_order_hash_and_compare)
{
    const unsigned char* a = (const unsigned char*)"ReadMe";
    const unsigned char* b = (const unsigned char*)"README";
    KEXPECT_EQ(hfs_strcmp(a, 6, b, 6), 0);
    KEXPECT_LT(hfs_strcmp(a, 6, (const unsigned char*)"ReadMe2", 7), 0);
    KEXPECT_LT(hfs_strcmp((const unsigned char*)"a", 1, (const unsigned char*)"B", 1), 0);
    // Accented letters weigh like their other case.
    KEXPECT_EQ(hfs_strcmp((const unsigned char*)"\x8e", 1, (const unsigned char*)"\x83", 1), 0);

    qstr x = QSTR_INIT("a-forty-byte-name-agreeing-in-31-bytes-X", 40);
    qstr y = QSTR_INIT("A-FORTY-BYTE-NAME-AGREEING-IN-31-bytes-Y", 40);
    hfs_hash_dentry(nullptr, nullptr, &x);
    hfs_hash_dentry(nullptr, nullptr, &y);
    KEXPECT_EQ(x.hash, y.hash);
    KEXPECT_EQ(hfs_compare_dentry(nullptr, nullptr, nullptr, nullptr, x.len, (const char*)x.name, &y), 0);
    qstr z = QSTR_INIT("short", 5);
    KEXPECT_EQ(hfs_compare_dentry(nullptr, nullptr, nullptr, nullptr, 6, "SHORT!", &z), 1);
}

// The bitmap is too large for a kernel stack.
__be32 test_bitmap[HFS_BITMAP_SIZE / 4];

struct hfs_volume {
    super_block sb{};
    hfs_volume_info vol{};
    __be32* bitmap = test_bitmap;
    hfs_volume()
    {
        memset(test_bitmap, 0, sizeof(test_bitmap));
        sb.s_fs_info = &vol;
        sb.s_flags = MS_RDONLY;  // no delayed write-back of a volume that is not there
        vol.bitmap = bitmap;
        mutex_init(&vol.bitmap_lock);
    }
};

KTEST_STAGE(KTEST_LATE, hfs_names, translation_between_sets)
{
    hfs_volume v;
    hfs_name mac{};
    qstr colon = QSTR_INIT("x:y", 3);
    hfs_asc2mac(&v.sb, &mac, &colon);
    KEXPECT_EQ(mac.len, 3);
    KEXPECT_EQ(mac.name[1], '/');
    char out[HFS_MAX_NAMELEN];
    KEXPECT_EQ(hfs_mac2asc(&v.sb, out, &mac), 3);
    KEXPECT_EQ(out[1], ':');
    qstr longname = QSTR_INIT("0123456789012345678901234567890123456789", 40);
    hfs_asc2mac(&v.sb, &mac, &longname);
    KEXPECT_EQ(mac.len, HFS_NAMELEN);

    v.vol.nls_io = load_nls("utf8");
    mac.len = 1;
    mac.name[0] = 0xa5;
    KEXPECT_EQ(hfs_mac2asc(&v.sb, out, &mac), 2);
    KEXPECT_EQ((unsigned char)out[0], 0xc2);
    KEXPECT_EQ((unsigned char)out[1], 0xa5);
    qstr euro = QSTR_INIT("\xe2\x82\xac", 3);
    hfs_asc2mac(&v.sb, &mac, &euro);
    KEXPECT_EQ(mac.len, 1);
    KEXPECT_EQ(mac.name[0], '?');
    unload_nls(v.vol.nls_io);
}

KTEST_STAGE(KTEST_LATE, hfs_bitmap, runs_wrap_and_refusals)
{
    hfs_volume v;
    v.vol.fs_ablocks = 100;
    v.vol.free_ablocks = 100;
    // Blocks 0-89 used except 10-14; 90-99 used too.
    for (int b = 0; b < 100; b++)
        if (b < 10 || b >= 15)
            v.bitmap[b / 32] |= cpu_to_be32(0x80000000u >> (b % 32));
    v.vol.free_ablocks = 5;
    // From a goal past the last free run, the search wraps and returns the
    // first run, shorter than asked.
    u32 count = 16;
    KEXPECT_EQ(hfs_vbm_search_free(&v.sb, 50, &count), 10u);
    KEXPECT_EQ(count, 5u);
    KEXPECT_EQ(v.vol.free_ablocks, 0);
    count = 5;
    hfs_vbm_search_free(&v.sb, 0, &count);
    KEXPECT_EQ(count, 0u);  // full
    KEXPECT_EQ(hfs_clear_vbm_bits(&v.sb, 98, 5), -ENOENT);
    KEXPECT_EQ(hfs_clear_vbm_bits(&v.sb, 0, 0), 0);
    KEXPECT_EQ(hfs_clear_vbm_bits(&v.sb, 12, 40), 0);
    // The run waits for the next commit before it is free.
    KEXPECT_EQ(v.vol.free_ablocks, 0);
    KEXPECT_EQ(hfs_pending_frees(&v.sb), 1u);
    hfs_apply_pending_frees(&v.sb, 1);
    KEXPECT_EQ(hfs_pending_frees(&v.sb), 0u);
    KEXPECT_EQ(v.vol.free_ablocks, 40);
    count = 64;
    KEXPECT_EQ(hfs_vbm_search_free(&v.sb, 0, &count), 12u);
    KEXPECT_EQ(count, 40u);
    kfree(v.vol.pending_frees);
}

}  // namespace
