// The flash filesystem's pure pieces: name hashes and keys, padding and
// node checks, the LEB-properties tree geometry and bit packing, dark
// space and categories, budgets, and the compressors' thresholds.
#include <drelm/crc16.h>
#include <drelm/ktest.h>

#include "../../../fs/ubifs/ubifs.h"
#include "../klog.h"

namespace {

// A filesystem record with the geometry of the product's volume.
ubifs_info* geometry()
{
    static ubifs_info c;
    memset(&c, 0, sizeof(c));
    c.leb_size = 126976;
    c.min_io_size = 2048;
    c.max_write_size = 2048;
    c.leb_cnt = 1010;
    c.max_leb_cnt = 2048;
    c.main_lebs = 1000;
    c.lpt_lebs = 2;
    c.lsave_cnt = 256;
    c.key_len = UBIFS_SK_LEN;
    c.fanout = 8;
    c.dead_wm = ALIGN(MIN_WRITE_SZ, c.min_io_size);
    c.dark_wm = ALIGN(UBIFS_MAX_NODE_SZ, c.min_io_size);
    c.min_idx_node_sz = ALIGN(ubifs_idx_node_sz(&c, 1), 8);
    c.max_idx_node_sz = ALIGN(ubifs_idx_node_sz(&c, c.fanout), 8);
    c.key_hash = key_r5_hash;
    c.ranges[UBIFS_PAD_NODE][0] = UBIFS_PAD_NODE_SZ;
    c.ranges[UBIFS_INO_NODE][0] = UBIFS_INO_NODE_SZ;
    c.ranges[UBIFS_INO_NODE][1] = UBIFS_MAX_INO_NODE_SZ;
    return &c;
}

}  // namespace

KTEST_STAGE(KTEST_CORE, ubifs, name_hashes)
{
    // The empty name hashes to 3; the test hash takes at most four bytes.
    KEXPECT_EQ(key_r5_hash("", 0), 3u);
    KEXPECT_EQ(key_test_hash("ab", 2), (u32)('a' | 'b' << 8));
    KEXPECT_EQ(key_test_hash("abcdefghi", 9), key_test_hash("abcdxxxxx", 9));
    // Masked values 0, 1 and 2 move up by 3.
    KEXPECT_EQ(key_mask_hash(0x20000000), 3u);
    KEXPECT_EQ(key_mask_hash(0x20000002), 5u);
    KEXPECT_EQ(key_mask_hash(7), 7u);
    // Bytes count as signed: a high byte changes the hash.
    KEXPECT_NE(key_r5_hash("\xff", 1), key_r5_hash("\x7f", 1));
}

KTEST_STAGE(KTEST_CORE, ubifs, keys)
{
    ubifs_info* c = geometry();
    ubifs_key a, b;

    data_key_init(c, &a, 77, 5);
    KEXPECT_EQ(key_type(c, &a), UBIFS_DATA_KEY);
    KEXPECT_EQ(key_block(c, &a), 5u);
    KEXPECT_EQ(key_inum(c, &a), 77u);
    ino_key_init(c, &b, 77);
    KEXPECT_LT(keys_cmp(c, &b, &a), 0);
    data_key_init(c, &b, 76, 0x1fffffff);
    KEXPECT_GT(keys_cmp(c, &a, &b), 0);
    invalid_key_init(c, &a);
    KEXPECT_EQ(a.u32[0], 0xDEADBEAFu);
    KEXPECT_EQ(a.u32[1], 4u);
    qstr nm = QSTR_INIT("name", 4);
    dent_key_init(c, &a, 1, &nm);
    KEXPECT_TRUE(is_hash_key(c, &a));
    KEXPECT_EQ(key_hash(c, &a), key_r5_hash("name", 4));
}

KTEST_STAGE(KTEST_CORE, ubifs, padding_and_node_check)
{
    ubifs_info* c = geometry();
    static u8 buf[64];

    // A gap of 24 bytes is pad bytes, one of 32 a padding node.
    memset(buf, 0, sizeof(buf));
    ubifs_pad(c, buf, 24);
    for (int i = 0; i < 24; i++)
        KEXPECT_EQ(buf[i], UBIFS_PADDING_BYTE);
    ubifs_pad(c, buf, 32);
    ubifs_pad_node* pad = reinterpret_cast<ubifs_pad_node*>(buf);
    KEXPECT_EQ(pad->ch.magic, (u32)UBIFS_NODE_MAGIC);
    KEXPECT_EQ(pad->ch.node_type, UBIFS_PAD_NODE);
    KEXPECT_EQ(pad->pad_len, 4u);
    KEXPECT_EQ(pad->ch.sqnum, 0ull);
    // The padding node passes the check; a changed byte fails the CRC, a
    // bad magic or type is refused, and so is a node longer than the
    // bytes at hand.
    c->leb_cnt = 20;
    KEXPECT_EQ(ubifs_check_node(c, buf, sizeof(buf), 5, 0, 1, 1), 0);
    KEXPECT_EQ(ubifs_check_node(c, buf, UBIFS_PAD_NODE_SZ - 1, 5, 0, 1, 1), -EINVAL);
    buf[26] ^= 1;
    KEXPECT_EQ(ubifs_check_node(c, buf, sizeof(buf), 5, 0, 1, 1), -EUCLEAN);
    buf[26] ^= 1;
    pad->ch.node_type = 12;
    KEXPECT_EQ(ubifs_check_node(c, buf, sizeof(buf), 5, 0, 1, 1), -EINVAL);
    pad->ch.magic = 0;
    KEXPECT_EQ(ubifs_check_node(c, buf, sizeof(buf), 5, 0, 1, 1), -EUCLEAN);
}

// A journal head's write-buffer holding two data nodes of LEB 5 at offset
// 4096, followed in its memory by a stale third one: reads through it get
// what it holds and refuse any node reaching past that, before anything is
// copied or dumped.
KTEST_STAGE(KTEST_CORE, ubifs, wbuf_read_bounds)
{
    ubifs_info* c = geometry();
    static ubifs_jhead jhead;
    static ubifs_bud bud;
    ubifs_wbuf* wbuf = &jhead.wbuf;
    constexpr int NODE = UBIFS_DATA_NODE_SZ + 16, AT = 4096, HELD = 2 * NODE;

    c->leb_cnt = 20;
    c->ranges[UBIFS_DATA_NODE][0] = UBIFS_DATA_NODE_SZ;
    c->ranges[UBIFS_DATA_NODE][1] = UBIFS_MAX_DATA_NODE_SZ;
    spin_lock_init(&c->cnt_lock);
    spin_lock_init(&c->buds_lock);
    memset(&jhead, 0, sizeof(jhead));
    wbuf->c = c;
    wbuf->buf = kmalloc(c->max_write_size, GFP_KERNEL);
    u8* dst = static_cast<u8*>(kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_KERNEL));
    bu_info* bu = static_cast<bu_info*>(kzalloc(sizeof(*bu), GFP_KERNEL));
    KASSERT_TRUE(wbuf->buf && dst && bu);
    spin_lock_init(&wbuf->lock);
    wbuf->lnum = 5;
    wbuf->offs = AT;
    wbuf->used = HELD;
    bud.lnum = 5;
    bud.jhead = 0;
    c->buds = RB_ROOT;
    rb_link_node(&bud.rb, nullptr, &c->buds.rb_node);
    rb_insert_color(&bud.rb, &c->buds);
    c->jheads = &jhead;

    ubifs_key keys[3];
    u8* held = static_cast<u8*>(wbuf->buf);
    for (int k = 0; k < 3; k++) {
        auto* dn = reinterpret_cast<ubifs_data_node*>(held + k * NODE);
        memset(dn, 0x30 + k, NODE);
        data_key_init(c, &keys[k], 77, k);
        key_write(c, &keys[k], dn->key);
        dn->ch.node_type = UBIFS_DATA_NODE;
        dn->size = 16;
        dn->compr_type = UBIFS_COMPR_NONE;
        ubifs_prepare_node(c, dn, NODE, 0);
    }

    static const struct {
        int offs, len, err;
    } cases[] = {
        {AT, NODE, 0},                      // the first node held
        {AT + NODE, NODE, 0},               // the node ending where the held bytes end
        {AT + HELD, NODE, -EINVAL},         // the stale node past them
        {AT + NODE + 8, NODE, -EINVAL},     // reaching 8 bytes past them
        {AT + 2048 + 1024, NODE, -EINVAL},  // past the buffer itself
    };
    for (const auto& t : cases) {
        u64 mark = klog_mark();
        memset(dst, 0xa5, UBIFS_MAX_DATA_NODE_SZ);
        KEXPECT_EQ(ubifs_read_node_wbuf(wbuf, dst, UBIFS_MAX_DATA_NODE_SZ, UBIFS_DATA_NODE, t.len, 5, t.offs), t.err);
        if (!t.err) {
            KEXPECT_MEMEQ(dst, held + t.offs - AT, t.len);
            continue;
        }
        int untouched = 1;
        for (int i = 0; i < UBIFS_MAX_DATA_NODE_SZ; i++)
            untouched &= dst[i] == 0xa5;
        KEXPECT_TRUE(untouched);
        KEXPECT_TRUE(klog_has(mark, "bad node at LEB 5:"));
        KEXPECT_FALSE(klog_has(mark, "Not a node") || klog_has(mark, "\tmagic"));

        // The bulk read of the same span refuses it as well.
        memset(bu, 0, sizeof(*bu));
        bu->zbranch[0].key = keys[2];
        bu->zbranch[0].lnum = 5;
        bu->zbranch[0].offs = t.offs;
        bu->zbranch[0].len = t.len;
        bu->cnt = 1;
        bu->buf = dst;
        bu->buf_len = UBIFS_MAX_DATA_NODE_SZ;
        memset(dst, 0xa5, UBIFS_MAX_DATA_NODE_SZ);
        mark = klog_mark();
        KEXPECT_EQ(ubifs_tnc_bulk_read(c, bu), -EINVAL);
        untouched = 1;
        for (int i = 0; i < UBIFS_MAX_DATA_NODE_SZ; i++)
            untouched &= dst[i] == 0xa5;
        KEXPECT_TRUE(untouched);
        KEXPECT_FALSE(klog_has(mark, "Not a node") || klog_has(mark, "\tmagic"));
    }

    // Both held nodes in one bulk read.
    memset(bu, 0, sizeof(*bu));
    for (int k = 0; k < 2; k++) {
        bu->zbranch[k].key = keys[k];
        bu->zbranch[k].lnum = 5;
        bu->zbranch[k].offs = AT + k * NODE;
        bu->zbranch[k].len = NODE;
    }
    bu->cnt = 2;
    bu->buf = dst;
    bu->buf_len = UBIFS_MAX_DATA_NODE_SZ;
    KEXPECT_EQ(ubifs_tnc_bulk_read(c, bu), 0);
    KEXPECT_MEMEQ(dst, held, HELD);

    c->jheads = nullptr;
    kfree(bu);
    kfree(dst);
    kfree(wbuf->buf);
}

KTEST_STAGE(KTEST_CORE, ubifs, lpt_geometry)
{
    ubifs_info* c = geometry();

    c->big_lpt = 0;
    do_calc_lpt_geom(c);
    KEXPECT_EQ(c->lpt_hght, 5);
    KEXPECT_EQ(c->pnode_cnt, 250);
    KEXPECT_EQ(c->nnode_cnt, 85);
    KEXPECT_EQ(c->space_bits, 14);
    KEXPECT_EQ(c->lpt_lnum_bits, 2);
    KEXPECT_EQ(c->lpt_offs_bits, 17);
    KEXPECT_EQ(c->lpt_spc_bits, 17);
    KEXPECT_EQ(c->pcnt_bits, 9);
    KEXPECT_EQ(c->lnum_bits, 11);
    KEXPECT_EQ(c->pnode_sz, 17);
    KEXPECT_EQ(c->nnode_sz, 12);
    KEXPECT_EQ(c->ltab_sz, 11);
    KEXPECT_EQ(c->lsave_sz, 355);
    KEXPECT_EQ(c->lpt_sz, 6144ll);
    c->big_lpt = 1;
    do_calc_lpt_geom(c);
    KEXPECT_EQ(c->pnode_sz, 19);
    KEXPECT_EQ(c->nnode_sz, 14);
    KEXPECT_EQ(c->lpt_sz, 8192ll);
}

KTEST_STAGE(KTEST_CORE, ubifs, lpt_nodes)
{
    ubifs_info* c = geometry();
    static u8 buf[64];
    static ubifs_pnode p, q;
    static ubifs_nnode n, m;

    KEXPECT_EQ(crc16(0xffff, reinterpret_cast<const u8*>("123456789"), 9), 0x4B37);
    c->big_lpt = 0;
    do_calc_lpt_geom(c);
    c->lpt_first = 5;
    c->lpt_last = 6;
    c->main_first = 10;

    // A pnode packs and unpacks with its free, dirty and index bits.
    memset(&p, 0, sizeof(p));
    p.lprops[0].free = 126976 - 4096;
    p.lprops[0].dirty = 8;
    p.lprops[0].flags = LPROPS_INDEX;
    p.lprops[1].free = 126976;
    p.lprops[3].dirty = 126976;
    memset(buf, 0, sizeof(buf));
    ubifs_pack_pnode(c, buf, &p);
    memset(&q, 0, sizeof(q));
    KEXPECT_EQ(ubifs_unpack_pnode(c, buf, &q), 0);
    KEXPECT_EQ(q.lprops[0].free, 126976 - 4096);
    KEXPECT_EQ(q.lprops[0].dirty, 8);
    KEXPECT_TRUE(q.lprops[0].flags & LPROPS_INDEX);
    KEXPECT_EQ(q.lprops[1].free, 126976);
    KEXPECT_EQ(q.lprops[3].dirty, 126976);
    // A branch to no child packs as the LEB after the area and reads back
    // as LEB 0.
    memset(&n, 0, sizeof(n));
    n.nbranch[0].lnum = 6;
    n.nbranch[0].offs = 100;
    memset(buf, 0, sizeof(buf));
    ubifs_pack_nnode(c, buf, &n);
    KEXPECT_EQ(ubifs_unpack_nnode(c, buf, &m), 0);
    KEXPECT_EQ(m.nbranch[0].lnum, 6);
    KEXPECT_EQ(m.nbranch[0].offs, 100);
    KEXPECT_EQ(m.nbranch[1].lnum, 0);
    KEXPECT_EQ(m.nbranch[1].offs, 0);
    KEXPECT_TRUE(ubifs_lpt_is_a_node(c, buf, c->nnode_sz));
    // A changed bit fails the CRC; erased flash is no node.
    buf[3] ^= 0x10;
    KEXPECT_EQ(ubifs_unpack_nnode(c, buf, &m), -EINVAL);
    memset(buf, 0xff, sizeof(buf));
    KEXPECT_FALSE(ubifs_lpt_is_a_node(c, buf, c->nnode_sz));
    // Validation: a branch to LEB 0 with an offset, free space not a
    // multiple of the I/O unit.
    m.level = 0;
    n.nbranch[1].offs = 8;
    c->lpt_hght = 1;
    KEXPECT_EQ(ubifs_validate_nnode(c, &n, nullptr, 0), -EINVAL);
    q.lprops[2].free = 100;
    KEXPECT_EQ(ubifs_validate_pnode(c, &q, &n, 0), -EINVAL);
}

KTEST_STAGE(KTEST_CORE, ubifs, dark_space_and_categories)
{
    ubifs_info* c = geometry();
    c->dark_wm = 4256;

    KEXPECT_EQ(ubifs_calc_dark(c, 4256), 4200);
    KEXPECT_EQ(ubifs_calc_dark(c, 4312), 4256);
    KEXPECT_EQ(ubifs_calc_dark(c, 4000), 4000);

    ubifs_lprops lp = {};
    lp.free = c->leb_size;
    KEXPECT_EQ(ubifs_categorize_lprops(c, &lp), LPROPS_EMPTY);
    lp.flags = LPROPS_TAKEN;
    KEXPECT_EQ(ubifs_categorize_lprops(c, &lp), LPROPS_UNCAT);
    lp.flags = 0;
    lp.free = 1024;
    lp.dirty = c->dead_wm;
    KEXPECT_EQ(ubifs_categorize_lprops(c, &lp), LPROPS_DIRTY);
    lp.free = lp.dirty;
    KEXPECT_EQ(ubifs_categorize_lprops(c, &lp), LPROPS_FREE);
    lp.flags = LPROPS_INDEX;
    lp.free = 0;
    lp.dirty = c->min_idx_node_sz - 8;
    KEXPECT_EQ(ubifs_categorize_lprops(c, &lp), LPROPS_UNCAT);
    lp.dirty = c->min_idx_node_sz;
    KEXPECT_EQ(ubifs_categorize_lprops(c, &lp), LPROPS_DIRTY_IDX);
    lp.free = c->leb_size - lp.dirty;
    KEXPECT_EQ(ubifs_categorize_lprops(c, &lp), LPROPS_FRDI_IDX);
}

KTEST_STAGE(KTEST_CORE, ubifs, budgets)
{
    ubifs_info* c = geometry();
    c->bi.page_budget = UBIFS_MAX_DATA_NODE_SZ;
    c->bi.inode_budget = UBIFS_INO_NODE_SZ;
    c->bi.dent_budget = UBIFS_MAX_DENT_NODE_SZ;
    c->idx_leb_size = c->leb_size - c->max_idx_node_sz;
    c->main_lebs = 100;
    c->main_bytes = 100ll * c->leb_size;
    c->jhead_cnt = 3;
    c->lst.empty_lebs = 90;
    spin_lock_init(&c->space_lock);

    // An empty index still needs two LEBs.
    KEXPECT_EQ(ubifs_calc_min_idx_lebs(c), 2);
    // A request with nothing in it changes nothing.
    ubifs_budget_req none = {};
    KEXPECT_EQ(ubifs_budget_space(c, &none), 0);
    KEXPECT_EQ(c->bi.data_growth, 0ll);
    // File creation: a new inode and entry and the dirtied directory.
    ubifs_budget_req req = {};
    req.new_ino = 1;
    req.new_dent = 1;
    req.dirtied_ino = 1;
    KEXPECT_EQ(ubifs_budget_space(c, &req), 0);
    KEXPECT_EQ(req.data_growth, 160 + 312);
    KEXPECT_EQ(req.dd_growth, 160);
    KEXPECT_EQ(req.idx_growth, 2 * c->max_idx_node_sz);
    ubifs_release_budget(c, &req);
    KEXPECT_EQ(c->bi.data_growth + c->bi.dd_growth + c->bi.idx_growth, 0ll);
    // Dirtied inodes cost a doubling each.
    ubifs_budget_req four = {};
    four.dirtied_ino = 4;
    four.fast = 1;
    KEXPECT_EQ(ubifs_budget_space(c, &four), 0);
    KEXPECT_EQ(four.dd_growth, 8 * 160);
    ubifs_release_budget(c, &four);
    // A release that recalculates gives back what the fields describe.
    ubifs_budget_req pg = {};
    pg.new_page = 1;
    KEXPECT_EQ(ubifs_budget_space(c, &pg), 0);
    ubifs_budget_req back = {};
    back.new_page = 1;
    back.recalculate = 1;
    ubifs_release_budget(c, &back);
    KEXPECT_EQ(c->bi.data_growth + c->bi.idx_growth, 0ll);
    // Nothing fits a full filesystem: a fast request fails at once.
    c->lst.total_used = c->main_bytes;
    ubifs_budget_req big = {};
    big.new_page = 1;
    big.fast = 1;
    KEXPECT_EQ(ubifs_budget_space(c, &big), -ENOSPC);
    KEXPECT_EQ(c->bi.data_growth, 0ll);
}

// The compressors come from the crypto layer, there by the late tests.
KTEST_STAGE(KTEST_LATE, ubifs, compression)
{
    static u8 in[4096], out[8192], back[4096];
    int len, type;

    if (!ubifs_compressors[0])
        KEXPECT_EQ(ubifs_compressors_init(), 0);

    // Short data stays as it is whatever the inode asks for.
    u32 seed = 1;
    for (int i = 0; i < 4096; i++) {
        seed = seed * 1103515245 + 12345;
        in[i] = (u8)(seed >> 24);
    }
    len = sizeof(out);
    type = UBIFS_COMPR_LZO;
    ubifs_compress(in, 127, out, &len, &type);
    KEXPECT_EQ(len, 127);
    KEXPECT_EQ(type, UBIFS_COMPR_NONE);
    KEXPECT_MEMEQ(out, in, 127);
    // Data that does not shrink by 64 bytes is stored uncompressed.
    len = sizeof(out);
    type = UBIFS_COMPR_ZLIB;
    ubifs_compress(in, 4096, out, &len, &type);
    KEXPECT_EQ(type, UBIFS_COMPR_NONE);
    KEXPECT_EQ(len, 4096);
    // Text shrinks and comes back byte for byte, with both compressors.
    for (int i = 0; i < 4096; i++)
        in[i] = "flash filesystem "[i % 17];
    for (int t : {UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB}) {
        len = sizeof(out);
        type = t;
        ubifs_compress(in, 4096, out, &len, &type);
        KEXPECT_EQ(type, t);
        KEXPECT_LT(len, 4096 - 64);
        int blen = sizeof(back);
        KEXPECT_EQ(ubifs_decompress(out, len, back, &blen, t), 0);
        KEXPECT_EQ(blen, 4096);
        KEXPECT_MEMEQ(back, in, 4096);
    }
    len = 7;
    KEXPECT_EQ(ubifs_decompress(in, 7, out, &len, UBIFS_COMPR_NONE), 0);
    KEXPECT_EQ(len, 7);
    KEXPECT_EQ(ubifs_decompress(in, 7, out, &len, 3), -EINVAL);
}
