// Concatenation of RAM-backed banks: geometry and erase regions, refused
// combinations, reads and erases split at the bank boundary with their
// counters and failure addresses.
#include "ramflash.h"

#include <drelm/errno.h>
#include <drelm/mtd/concat.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uio.h>

namespace {

constexpr u32 MiB = 1 << 20;

ramflash_geometry nor_bank(u32 eb_size)
{
    return {.eb_size = eb_size, .page_size = 1, .oob_size = 0, .nr_blocks = MiB / eb_size,
            .ecc_strength = 0, .type = MTD_TYPE_NOR, .no_bad_blocks = true};
}

struct [[nodiscard]] banks {
    ramflash *a, *b;
    mtd_info* subdev[2];
    int err;
    banks(ramflash_geometry ga, ramflash_geometry gb)
    {
        a = ramflash_new(ga, "kt-bank0");
        b = ramflash_new(gb, "kt-bank1");
        err = a && b ? 0 : -ENOMEM;
        subdev[0] = a ? &a->mtd : nullptr;
        subdev[1] = b ? &b->mtd : nullptr;
    }
    ~banks()
    {
        ramflash_free(a);
        ramflash_free(b);
    }
};

int callbacks;
void count_callback(erase_info*) { callbacks++; }

// A vector write of a bank: the vectors gathered into one program.
int bank_writev(mtd_info* mtd, const kvec* v, unsigned long n, u64 to, size_t* retlen)
{
    size_t total = 0;
    for (unsigned long i = 0; i < n; i++)
        total += v[i].iov_len;
    u8* buf = static_cast<u8*>(kmalloc(total, GFP_KERNEL));
    size_t pos = 0;
    for (unsigned long i = 0; i < n; i++) {
        memcpy(buf + pos, v[i].iov_base, v[i].iov_len);
        pos += v[i].iov_len;
    }
    int err = mtd->write(mtd, to, total, retlen, buf);
    kfree(buf);
    return err;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, mtd_concat, uniform_banks_and_split_reads)
{
    banks bk(nor_bank(0x20000), nor_bank(0x20000));
    KASSERT_EQ(bk.err, 0);
    mtd_info* c = mtd_concat_create(bk.subdev, 2, "kt-concat");
    KASSERT_TRUE(c != nullptr);
    KEXPECT_EQ(c->size, (u64)2 * MiB);
    KEXPECT_EQ(c->erasesize, 0x20000u);
    KEXPECT_EQ(c->numeraseregions, 0);

    memset(ramflash_block(bk.a, 7) + 0x20000 - 16, 'a', 16);
    memset(ramflash_block(bk.b, 0), 'b', 16);
    char buf[33] = {};
    size_t retlen;
    KEXPECT_EQ(mtd_read(c, MiB - 16, 32, &retlen, (u8*)buf), 0);
    KEXPECT_EQ(retlen, 32u);
    KEXPECT_STREQ(buf, "aaaaaaaaaaaaaaaabbbbbbbbbbbbbbbb");

    // An erase across both banks, completed with one callback.
    callbacks = 0;
    erase_info ei = {};
    ei.mtd = c;
    ei.addr = MiB - 0x20000;
    ei.len = 0x40000;
    ei.callback = count_callback;
    KEXPECT_EQ(mtd_erase(c, &ei), 0);
    KEXPECT_EQ(callbacks, 1);
    KEXPECT_EQ(ei.state, ERASE_STATE_DONE);
    KEXPECT_EQ(ramflash_block(bk.b, 0)[0], 0xFF);
    KEXPECT_EQ(ramflash_block(bk.a, 7)[0x1FFFF], 0xFF);

    // A failing block of the second bank is reported in the joined space.
    ramflash_add_fault(bk.b, ramflash_fault::ERASE_FAIL, 2, 1);
    ei.addr = MiB - 0x20000;
    ei.len = 0x80000;
    KEXPECT_EQ(mtd_erase(c, &ei), -EIO);
    KEXPECT_EQ(ei.fail_addr, (u64)MiB + 0x40000);
    KEXPECT_EQ(callbacks, 1);

    // Misaligned erases are refused before any bank is touched.
    ei.addr = 0x1000;
    ei.len = 0x20000;
    KEXPECT_EQ(mtd_erase(c, &ei), -EINVAL);
    mtd_concat_destroy(c);
}

KTEST_STAGE(KTEST_LATE, mtd_concat, mixed_block_sizes_give_regions)
{
    banks bk(nor_bank(0x10000), nor_bank(0x20000));
    KASSERT_EQ(bk.err, 0);
    mtd_info* c = mtd_concat_create(bk.subdev, 2, "kt-regions");
    KASSERT_TRUE(c != nullptr);
    KEXPECT_EQ(c->erasesize, 0x20000u);
    KASSERT_EQ(c->numeraseregions, 2);
    KEXPECT_EQ(c->eraseregions[0].offset, 0ull);
    KEXPECT_EQ(c->eraseregions[0].erasesize, 0x10000u);
    KEXPECT_EQ(c->eraseregions[0].numblocks, 16u);
    KEXPECT_EQ(c->eraseregions[1].offset, (u64)MiB);
    KEXPECT_EQ(c->eraseregions[1].erasesize, 0x20000u);
    KEXPECT_EQ(c->eraseregions[1].numblocks, 8u);

    // Alignment follows the region at each end.
    erase_info ei = {};
    ei.mtd = c;
    ei.addr = 0x10000;
    ei.len = 0x10000;
    KEXPECT_EQ(mtd_erase(c, &ei), 0);
    ei.addr = MiB + 0x10000;
    KEXPECT_EQ(mtd_erase(c, &ei), -EINVAL);
    mtd_concat_destroy(c);
}

KTEST_STAGE(KTEST_LATE, mtd_concat, refused_and_permission_mixes)
{
    banks bk(nor_bank(0x20000), nor_bank(0x20000));
    KASSERT_EQ(bk.err, 0);
    bk.b->mtd.type = MTD_TYPE_NAND;
    KEXPECT_TRUE(mtd_concat_create(bk.subdev, 2, "kt-bad-type") == nullptr);
    bk.b->mtd.type = MTD_TYPE_NOR;
    bk.b->mtd.flags |= MTD_FLAG_NO_ERASE;
    KEXPECT_TRUE(mtd_concat_create(bk.subdev, 2, "kt-bad-flags") == nullptr);
    bk.b->mtd.flags &= ~MTD_FLAG_NO_ERASE;
    bk.b->mtd.writesize = 2;
    KEXPECT_TRUE(mtd_concat_create(bk.subdev, 2, "kt-bad-oob") == nullptr);
    bk.b->mtd.writesize = 1;

    // A read-only bank joins a writeable one; writes to it still fail.
    bk.a->mtd.flags &= ~MTD_FLAG_WRITEABLE;
    mtd_info* c = mtd_concat_create(bk.subdev, 2, "kt-mixed");
    KASSERT_TRUE(c != nullptr);
    KEXPECT_TRUE(c->flags & MTD_FLAG_WRITEABLE);
    u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    size_t retlen;
    KEXPECT_EQ(mtd_write(c, MiB + 8, 8, &retlen, data), 0);
    KEXPECT_EQ(ramflash_block(bk.b, 0)[15], 8);
    KEXPECT_EQ(mtd_write(c, 8, 8, &retlen, data), -EROFS);
    mtd_concat_destroy(c);
}

KTEST_STAGE(KTEST_LATE, mtd_concat, ecc_results_and_vector_alignment)
{
    ramflash_geometry g = {.eb_size = 0x4000, .page_size = 512, .oob_size = 16, .nr_blocks = 4,
                           .ecc_strength = 1};
    banks bk(g, g);
    KASSERT_EQ(bk.err, 0);
    bk.a->mtd.bitflip_threshold = bk.b->mtd.bitflip_threshold = 1;
    bk.a->mtd.writev = bk.b->mtd.writev = bank_writev;
    mtd_info* c = mtd_concat_create(bk.subdev, 2, "kt-ecc");
    KASSERT_TRUE(c != nullptr);
    ramflash_add_fault(bk.a, ramflash_fault::READ_FLIPS, 127, 1, 1);
    ramflash_add_fault(bk.b, ramflash_fault::READ_ECC, 0, 1);
    u8* buf = static_cast<u8*>(kmalloc(1024, GFP_KERNEL));
    size_t retlen;
    c->ecc_strength = 1;
    c->bitflip_threshold = 1;
    KEXPECT_EQ(mtd_read(c, 0x10000 - 512, 1024, &retlen, buf), -EBADMSG);
    KEXPECT_EQ(retlen, 1024u);
    KEXPECT_EQ(c->ecc_stats.corrected, 1u);
    KEXPECT_EQ(c->ecc_stats.failed, 1u);

    // Vectors split at the boundary: the straddling one is cut in two.
    for (int i = 0; i < 1024; i++)
        buf[i] = (u8)i;
    kvec v[2] = {{buf, 100}, {buf + 100, 924}};
    KEXPECT_EQ(mtd_writev(c, v, 2, 100, &retlen), -EINVAL);
    kvec odd[1] = {{buf, 600}};
    KEXPECT_EQ(mtd_writev(c, odd, 1, 0, &retlen), -EINVAL);
    memset(ramflash_block(bk.a, 3) + 0x4000 - 512, 0xFF, 512);
    memset(ramflash_block(bk.b, 0), 0xFF, 512);
    KEXPECT_EQ(mtd_writev(c, v, 2, 0x10000 - 512, &retlen), 0);
    KEXPECT_EQ(retlen, 1024u);
    KEXPECT_MEMEQ(ramflash_block(bk.a, 3) + 0x4000 - 512, buf, 512);
    KEXPECT_MEMEQ(ramflash_block(bk.b, 0), buf + 512, 512);
    kfree(buf);
    mtd_concat_destroy(c);
}
