// The bit-packed format of the LEB-properties tree: geometry, node packing
// and unpacking with their CRC-16, validation, and the default tree written
// when an empty volume is formatted.
#include <drelm/bitops.h>
#include <drelm/crc16.h>
#include <drelm/log2.h>
#include <drelm/math64.h>
#include <drelm/vmalloc.h>

#include "ubifs.h"

// Returns the position of the highest set bit counted from 1, so fls_(8) is 4 and fls_(7) is 3.
// Zero is caught first because __builtin_clz(0) is undefined. Hence fls_(n) bits hold the values
// up to and including n, while fls_(n - 1) bits hold the values below n; the field widths in
// do_calc_lpt_geom depend on that difference.
static inline int fls_(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }

// Derives tree height, node counts, field widths, node sizes and total size from the LEB counts,
// leb_size, min_io_size, lsave_cnt and big_lpt already in c. The pack and unpack functions read
// these widths, so a change in any input calls for another run before a node is packed or parsed.
void do_calc_lpt_geom(ubifs_info* c)
{
    int i, n, bits, per_leb_wastage, max_pnode_cnt;
    long long sz, tot_wastage;

    // The height is sized for the main area after growth to max_leb_cnt, whereas pnode_cnt below
    // counts the pnodes of the current main area. The tree therefore keeps its height when the
    // volume grows.
    n = c->main_lebs + c->max_leb_cnt - c->leb_cnt;
    max_pnode_cnt = DIV_ROUND_UP(n, UBIFS_LPT_FANOUT);

    c->lpt_hght = 1;
    n = UBIFS_LPT_FANOUT;
    // Each extra level multiplies the reach by the fanout. With a fanout of 4 and 17 pnodes, n
    // goes 4, 16, 64 and the height becomes 3.
    while (n < max_pnode_cnt) {
        c->lpt_hght += 1;
        n <<= UBIFS_LPT_FANOUT_SHIFT;
    }

    c->pnode_cnt = DIV_ROUND_UP(c->main_lebs, UBIFS_LPT_FANOUT);

    n = DIV_ROUND_UP(c->pnode_cnt, UBIFS_LPT_FANOUT);
    c->nnode_cnt = n;
    // Adds up the nnodes from the lowest level to the root. For 17 pnodes and height 3 that is 5 +
    // 2 + 1 = 8. Once a level has one node, the levels above it add one each.
    for (i = 1; i < c->lpt_hght; i++) {
        n = DIV_ROUND_UP(n, UBIFS_LPT_FANOUT);
        c->nnode_cnt += n;
    }

    // Free and dirty bytes of main LEBs are stored in units of 8, which saves three bits. With a
    // leb_size of 131072, fls_ gives 18 and space_bits is 15, just enough for the value 131072 >>
    // 3 = 16384 of an empty LEB.
    c->space_bits = fls_(c->leb_size) - 3;
    // Sized for the value lpt_lebs itself, not just for indexes below it, because ubifs_pack_nnode
    // uses that one extra value to mark an absent branch.
    c->lpt_lnum_bits = fls_(c->lpt_lebs);
    c->lpt_offs_bits = fls_(c->leb_size - 1);
    // The ltab stores plain byte counts up to and including leb_size, so this field is one bit
    // wider than lpt_offs_bits when leb_size is a power of two.
    c->lpt_spc_bits = fls_(c->leb_size);

    n = DIV_ROUND_UP(c->max_leb_cnt, UBIFS_LPT_FANOUT);
    c->pcnt_bits = fls_(n - 1);

    c->lnum_bits = fls_(c->max_leb_cnt - 1);

    // The node number takes space only in the big model. The sum must match field for field what
    // ubifs_pack_pnode writes: CRC, type, optional number, then two space values and one index bit
    // per LEB.
    bits = UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + (c->big_lpt ? c->pcnt_bits : 0) +
           (c->space_bits * 2 + 1) * UBIFS_LPT_FANOUT;
    c->pnode_sz = (bits + 7) / 8;

    bits = UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + (c->big_lpt ? c->pcnt_bits : 0) +
           (c->lpt_lnum_bits + c->lpt_offs_bits) * UBIFS_LPT_FANOUT;
    c->nnode_sz = (bits + 7) / 8;

    bits = UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + c->lpt_lebs * c->lpt_spc_bits * 2;
    c->ltab_sz = (bits + 7) / 8;

    bits = UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + c->lnum_bits * c->lsave_cnt;
    c->lsave_sz = (bits + 7) / 8;

    // The minimum LPT size.
    c->lpt_sz = (long long)c->pnode_cnt * c->pnode_sz;
    c->lpt_sz += (long long)c->nnode_cnt * c->nnode_sz;
    c->lpt_sz += c->ltab_sz;
    if (c->big_lpt)
        c->lpt_sz += c->lsave_sz;

    // Add wastage: a node never crosses a LEB.
    sz = c->lpt_sz;
    // The largest tail that can stay unused at the end of a LEB is taken as just under one pnode
    // or nnode, whichever is larger, and a full node size is charged for each LEB.
    per_leb_wastage = max_t(int, c->pnode_sz, c->nnode_sz);
    sz += per_leb_wastage;
    tot_wastage = per_leb_wastage;
    // Each pass fills one LEB and charges its wastage. With lpt_sz 2500, leb_size 1000 and a
    // wastage of 10, sz runs 2510, 1520, 530 and tot_wastage ends at 30. The part left in the last
    // LEB is then padded to min_io_size.
    while (sz > c->leb_size) {
        sz += per_leb_wastage;
        sz -= c->leb_size;
        tot_wastage += per_leb_wastage;
    }
    tot_wastage += ALIGN(sz, c->min_io_size) - sz;
    c->lpt_sz += tot_wastage;
}

// Computes the geometry for an LPT area whose size is already fixed in c->lpt_lebs and rejects it
// when it is too small. Unlike calc_dflt_lpt_geom, it never changes lpt_lebs, main_lebs or the
// model.
int ubifs_calc_lpt_geom(ubifs_info* c)
{
    int lebs_needed;
    long long sz;

    do_calc_lpt_geom(c);

    // Twice the LPT size must fit, so that a copy can always be written.
    sz = c->lpt_sz * 2;
    lebs_needed = div_u64(sz + c->leb_size - 1, c->leb_size);
    if (lebs_needed > c->lpt_lebs) {
        ubifs_err("too few LPT LEBs");
        return -EINVAL;
    }

    // The ltab is a single node and a node does not cross a LEB, so it has to fit in one.
    if (c->ltab_sz > c->leb_size) {
        ubifs_err("LPT ltab too big");
        return -EINVAL;
    }

    c->check_lpt_free = c->big_lpt;
    return 0;
}

// Chooses the LPT size and model for a new volume. On entry *main_lebs counts the LEBs to be
// shared by the LPT and the main area; on success it holds the main area alone. Neither output is
// written on failure, though the fields of c have changed by then.
static int calc_dflt_lpt_geom(ubifs_info* c, int* main_lebs, int* big_lpt)
{
    int i, lebs_needed;
    long long sz;

    c->lpt_lebs = UBIFS_MIN_LPT_LEBS;
    c->main_lebs = *main_lebs - c->lpt_lebs;
    if (c->main_lebs <= 0)
        return -EINVAL;

    c->big_lpt = 0;
    do_calc_lpt_geom(c);

    // The small model is kept only if the whole LPT fits in one LEB. Switching to the big model
    // adds node numbers and the lsave table, so all sizes must be computed again.
    if (c->lpt_sz > c->leb_size) {
        c->big_lpt = 1;
        do_calc_lpt_geom(c);
    }

    // Taking LEBs for the LPT shrinks the main area and so the pnode count, but enlarges the ltab
    // and may widen the branch fields. The sizes are recomputed until four times the LPT fits.
    // lpt_lebs only grows in this loop, and the pass limit turns a search that does not settle
    // into -EINVAL.
    for (i = 0; i < 64; i++) {
        sz = c->lpt_sz * 4;
        lebs_needed = div_u64(sz + c->leb_size - 1, c->leb_size);
        if (lebs_needed > c->lpt_lebs) {
            c->lpt_lebs = lebs_needed;
            c->main_lebs = *main_lebs - c->lpt_lebs;
            if (c->main_lebs <= 0)
                return -EINVAL;
            do_calc_lpt_geom(c);
            continue;
        }
        if (c->ltab_sz > c->leb_size) {
            ubifs_err("LPT ltab too big");
            return -EINVAL;
        }
        *main_lebs = c->main_lebs;
        *big_lpt = c->big_lpt;
        return 0;
    }
    return -EINVAL;
}

// Appends the low nrbits of val at bit *pos of **addr, lowest bits first, and moves both past
// them. Ten bits of 0x2AB at position 5 put the low three bits into the top of the current byte
// and 0x55 into the next, leaving *pos at 7.
void ubifs_pack_bits(uint8_t** addr, int* pos, uint32_t val, int nrbits)
{
    uint8_t* p = *addr;
    int b = *pos;

    ubifs_assert(nrbits > 0);
    ubifs_assert(nrbits <= 32);
    ubifs_assert(*pos >= 0);
    ubifs_assert(*pos < 8);
    // A value wider than its field would spill ones into the bits of the next field, which are
    // later merged with an OR. The test for 32 is needed because shifting a 32-bit value by 32 is
    // undefined.
    ubifs_assert((val >> nrbits) == 0 || nrbits == 32);
    // Inside a byte the new bits are ORed in, which relies on the bits above *pos being zero. They
    // are, because each byte is first written by a whole assignment of a value that fits its
    // field. For the same reason the buffer need not be cleared when packing starts on a byte
    // boundary.
    if (b) {
        *p |= (static_cast<uint8_t>(val)) << b;
        nrbits += b;
        if (nrbits > 8) {
            *++p = static_cast<uint8_t>(val >>= (8 - b));
            if (nrbits > 16) {
                *++p = static_cast<uint8_t>(val >>= 8);
                if (nrbits > 24) {
                    *++p = static_cast<uint8_t>(val >>= 8);
                    if (nrbits > 32)
                        *++p = static_cast<uint8_t>(val >>= 8);
                }
            }
        }
    } else {
        *p = static_cast<uint8_t>(val);
        if (nrbits > 8) {
            *++p = static_cast<uint8_t>(val >>= 8);
            if (nrbits > 16) {
                *++p = static_cast<uint8_t>(val >>= 8);
                if (nrbits > 24)
                    *++p = static_cast<uint8_t>(val >>= 8);
            }
        }
    }
    // p still points at the last byte touched. It moves on only when that byte is full, so that
    // *pos stays within 0 to 7.
    b = nrbits & 7;
    if (b == 0)
        p++;
    *addr = p;
    *pos = b;
}

// Reads back what ubifs_pack_bits wrote and advances *addr and *pos by nrbits. Reader and writer
// must use the same widths in the same order, since nothing in the stream separates the fields.
uint32_t ubifs_unpack_bits(uint8_t** addr, int* pos, int nrbits)
{
    const int k = 32 - nrbits;
    uint8_t* p = *addr;
    int b = *pos;
    uint32_t val = 0;
    // Counts the bytes the field touches, so none beyond it is read. Ten bits at position 5 give
    // (10 + 5 + 7) >> 3 = 2 bytes. A 32-bit field that starts inside a byte can touch five.
    const int bytes = (nrbits + b + 7) >> 3;

    ubifs_assert(nrbits > 0);
    ubifs_assert(nrbits <= 32);
    ubifs_assert(*pos >= 0);
    ubifs_assert(*pos < 8);
    // The bytes after the first are gathered, shifted up by 8 - b to make room, and joined with
    // the top bits of the first byte. If the field ends within its first byte, no case matches and
    // val comes from *p alone.
    if (b) {
        switch (bytes) {
        case 2:
            val = p[1];
            break;
        case 3:
            val = p[1] | ((uint32_t)p[2] << 8);
            break;
        case 4:
            val = p[1] | ((uint32_t)p[2] << 8) | ((uint32_t)p[3] << 16);
            break;
        case 5:
            val = p[1] | ((uint32_t)p[2] << 8) | ((uint32_t)p[3] << 16) | ((uint32_t)p[4] << 24);
        }
        val <<= (8 - b);
        val |= *p >> b;
        nrbits += b;
    } else {
        switch (bytes) {
        case 1:
            val = p[0];
            break;
        case 2:
            val = p[0] | ((uint32_t)p[1] << 8);
            break;
        case 3:
            val = p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16);
            break;
        case 4:
            val = p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
            break;
        }
    }
    // Shifting up and down by 32 - nrbits clears the bits of the following field that came in with
    // the last byte.
    val <<= k;
    val >>= k;
    b = nrbits & 7;
    p += nrbits >> 3;
    *addr = p;
    *pos = b;
    ubifs_assert((val >> nrbits) == 0 || nrbits - b == 32);
    return val;
}

// Seals a node by storing the CRC-16 of everything behind the CRC field in its first bytes. It has
// to run after the payload is packed, and len must be the full node size, as check_lpt_crc
// computes over the same range.
static void pack_crc(uint8_t* buf, int len)
{
    uint8_t* addr = buf;
    int pos = 0;
    uint16_t crc = crc16(-1, buf + UBIFS_LPT_CRC_BYTES, len - UBIFS_LPT_CRC_BYTES);
    ubifs_pack_bits(&addr, &pos, crc, UBIFS_LPT_CRC_BITS);
}

void ubifs_pack_pnode(ubifs_info* c, void* buf, ubifs_pnode* pnode)
{
    uint8_t* addr = static_cast<uint8_t*>(buf) + UBIFS_LPT_CRC_BYTES;
    int i, pos = 0;

    ubifs_pack_bits(&addr, &pos, UBIFS_LPT_PNODE, UBIFS_LPT_TYPE_BITS);
    if (c->big_lpt)
        ubifs_pack_bits(&addr, &pos, pnode->num, c->pcnt_bits);
    for (i = 0; i < UBIFS_LPT_FANOUT; i++) {
        // The shift drops the low three bits, so free and dirty must be multiples of 8 to survive
        // the round trip. Of the flags only LPROPS_INDEX is stored; ubifs_unpack_pnode works out
        // the category again.
        ubifs_pack_bits(&addr, &pos, pnode->lprops[i].free >> 3, c->space_bits);
        ubifs_pack_bits(&addr, &pos, pnode->lprops[i].dirty >> 3, c->space_bits);
        ubifs_pack_bits(&addr, &pos, (pnode->lprops[i].flags & LPROPS_INDEX) ? 1 : 0, 1);
    }
    pack_crc(static_cast<uint8_t*>(buf), c->pnode_sz);
}

void ubifs_pack_nnode(ubifs_info* c, void* buf, ubifs_nnode* nnode)
{
    uint8_t* addr = static_cast<uint8_t*>(buf) + UBIFS_LPT_CRC_BYTES;
    int i, pos = 0;

    ubifs_pack_bits(&addr, &pos, UBIFS_LPT_NNODE, UBIFS_LPT_TYPE_BITS);
    if (c->big_lpt)
        ubifs_pack_bits(&addr, &pos, nnode->num, c->pcnt_bits);
    for (i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int lnum = nnode->nbranch[i].lnum;

        // In memory a missing child has LEB number 0. On the medium numbers are relative to
        // lpt_first, where 0 is a real LEB, so the marker becomes lpt_last + 1, stored as
        // lpt_lebs. ubifs_unpack_nnode turns it back into 0.
        if (lnum == 0)
            lnum = c->lpt_last + 1;
        ubifs_pack_bits(&addr, &pos, lnum - c->lpt_first, c->lpt_lnum_bits);
        ubifs_pack_bits(&addr, &pos, nnode->nbranch[i].offs, c->lpt_offs_bits);
    }
    pack_crc(static_cast<uint8_t*>(buf), c->nnode_sz);
}

void ubifs_pack_ltab(ubifs_info* c, void* buf, ubifs_lpt_lprops* ltab)
{
    uint8_t* addr = static_cast<uint8_t*>(buf) + UBIFS_LPT_CRC_BYTES;
    int i, pos = 0;

    ubifs_pack_bits(&addr, &pos, UBIFS_LPT_LTAB, UBIFS_LPT_TYPE_BITS);
    for (i = 0; i < c->lpt_lebs; i++) {
        ubifs_pack_bits(&addr, &pos, ltab[i].free, c->lpt_spc_bits);
        ubifs_pack_bits(&addr, &pos, ltab[i].dirty, c->lpt_spc_bits);
    }
    pack_crc(static_cast<uint8_t*>(buf), c->ltab_sz);
}

void ubifs_pack_lsave(ubifs_info* c, void* buf, int* lsave)
{
    uint8_t* addr = static_cast<uint8_t*>(buf) + UBIFS_LPT_CRC_BYTES;
    int i, pos = 0;

    ubifs_pack_bits(&addr, &pos, UBIFS_LPT_LSAVE, UBIFS_LPT_TYPE_BITS);
    for (i = 0; i < c->lsave_cnt; i++)
        ubifs_pack_bits(&addr, &pos, lsave[i], c->lnum_bits);
    pack_crc(static_cast<uint8_t*>(buf), c->lsave_sz);
}

// Accounts for LPT bytes that have become obsolete in LEB lnum. An lnum of 0, the marker of an
// absent branch, is ignored, so callers can pass a branch's LEB number without testing it. It
// changes dirty only and leaves free alone.
void ubifs_add_lpt_dirt(ubifs_info* c, int lnum, int dirty)
{
    if (!dirty || !lnum)
        return;
    ubifs_assert(lnum >= c->lpt_first && lnum <= c->lpt_last);
    c->ltab[lnum - c->lpt_first].dirty += dirty;
}

void ubifs_set_ltab(ubifs_info* c, int lnum, int free, int dirty)
{
    ubifs_assert(lnum >= c->lpt_first && lnum <= c->lpt_last);
    c->ltab[lnum - c->lpt_first].free = free;
    c->ltab[lnum - c->lpt_first].dirty = dirty;
}

// Marks the present on-media copy of an nnode as obsolete. Its place is recorded in the parent's
// branch, or in c->lpt_lnum for the root.
void ubifs_add_nnode_dirt(ubifs_info* c, ubifs_nnode* nnode)
{
    ubifs_nnode* np = nnode->parent;

    if (np)
        ubifs_add_lpt_dirt(c, np->nbranch[nnode->iip].lnum, c->nnode_sz);
    else {
        ubifs_add_lpt_dirt(c, c->lpt_lnum, c->nnode_sz);
        // The ltab is charged together with the root. The flag makes sure its size is added as
        // dirt once, however often this path runs while the flag is set.
        if (!(c->lpt_drty_flgs & LTAB_DIRTY)) {
            c->lpt_drty_flgs |= LTAB_DIRTY;
            ubifs_add_lpt_dirt(c, c->ltab_lnum, c->ltab_sz);
        }
    }
}

// The number of the nnode at position i of a level, counted r levels below
// the root: the base-4 digits of the path, the root's choice lowest.
static int calc_nnode_num(int row, int col)
{
    int num, bits;

    // The leading 1 marks where the digits begin, so that nodes on different levels get different
    // numbers. For row 2, col 6 the digits 2 and 1 are appended in turn: 1, 6, 25.
    num = 1;
    while (row--) {
        bits = (col & (UBIFS_LPT_FANOUT - 1));
        col >>= UBIFS_LPT_FANOUT_SHIFT;
        num <<= UBIFS_LPT_FANOUT_SHIFT;
        num |= bits;
    }
    return num;
}

int ubifs_calc_nnode_num_from_parent(const ubifs_info* c, const ubifs_nnode* parent, int iip)
{
    int num, shft;

    if (!parent)
        return 1;
    // Gives the same number as calc_nnode_num without walking the path. For parent number 5 one
    // level below the root, shft is 2: the marker is removed (5 ^ 4 = 1), and the marker and
    // branch 2 go in above (6 << 2), giving 25.
    shft = (c->lpt_hght - parent->level) * UBIFS_LPT_FANOUT_SHIFT;
    num = parent->num ^ (1 << shft);
    num |= (UBIFS_LPT_FANOUT + iip) << shft;
    return num;
}

int ubifs_calc_pnode_num_from_parent(const ubifs_info* c, const ubifs_nnode* parent, int iip)
{
    int i, n = c->lpt_hght - 1, pnum = parent->num, num = 0;

    // An nnode number has the root's choice in its lowest digit, but pnodes are counted from left
    // to right, so the digits are reversed. In a tree of height 3, parent 25 yields digits 1 and
    // 2, thus 6, and branch 3 gives pnode 6 * 4 + 3 = 27. The marker bit is never reached.
    for (i = 0; i < n; i++) {
        num <<= UBIFS_LPT_FANOUT_SHIFT;
        num |= pnum & (UBIFS_LPT_FANOUT - 1);
        pnum >>= UBIFS_LPT_FANOUT_SHIFT;
    }
    num <<= UBIFS_LPT_FANOUT_SHIFT;
    num |= iip;
    return num;
}

// Writes a complete LPT for an empty volume through one LEB-sized buffer: pnodes first, then
// nnodes up to the root, then lsave in the big model, and the ltab last. Children come before
// parents so that their positions are known. The resulting geometry and positions stay in c.
int ubifs_create_dflt_lpt(ubifs_info* c, int* main_lebs, int lpt_first, int* lpt_lebs, int* big_lpt)
{
    int lnum, err = 0, node_sz, iopos, i, j, cnt, len, alen, row;
    int blnum, boffs, bsz, bcnt;
    ubifs_pnode* pnode = nullptr;
    ubifs_nnode* nnode = nullptr;
    void* buf = nullptr;
    u8* p;
    ubifs_lpt_lprops* ltab = nullptr;
    int* lsave = nullptr;

    err = calc_dflt_lpt_geom(c, main_lebs, big_lpt);
    if (err)
        return err;
    *lpt_lebs = c->lpt_lebs;

    c->lpt_first = lpt_first;
    c->lpt_last = lpt_first + c->lpt_lebs - 1;
    c->main_first = c->leb_cnt - *main_lebs;

    lsave = static_cast<int*>(kmalloc(sizeof(int) * c->lsave_cnt, GFP_KERNEL));
    pnode = static_cast<ubifs_pnode*>(kzalloc(sizeof(ubifs_pnode), GFP_KERNEL));
    nnode = static_cast<ubifs_nnode*>(kzalloc(sizeof(ubifs_nnode), GFP_KERNEL));
    buf = vmalloc(c->leb_size);
    ltab = static_cast<ubifs_lpt_lprops*>(vmalloc(sizeof(ubifs_lpt_lprops) * c->lpt_lebs));
    if (!pnode || !nnode || !buf || !ltab || !lsave) {
        err = -ENOMEM;
        goto out;
    }

    ubifs_assert(!c->ltab);
    // ubifs_set_ltab works on c->ltab, so the temporary table is attached while the tree is being
    // written and detached again at the end.
    c->ltab = ltab;

    for (i = 0; i < c->lpt_lebs; i++) {
        ltab[i].free = c->leb_size;
        ltab[i].dirty = 0;
        ltab[i].tgc = 0;
        ltab[i].cmt = 0;
    }

    lnum = c->lpt_first;
    p = static_cast<u8*>(buf);
    len = 0;

    // The first pnode describes the root index LEB and the root inode LEB.
    node_sz = ALIGN(ubifs_idx_node_sz(c, 1), 8);
    iopos = ALIGN(node_sz, c->min_io_size);
    pnode->lprops[0].free = c->leb_size - iopos;
    pnode->lprops[0].dirty = iopos - node_sz;
    pnode->lprops[0].flags = LPROPS_INDEX;

    node_sz = UBIFS_INO_NODE_SZ;
    iopos = ALIGN(node_sz, c->min_io_size);
    pnode->lprops[1].free = c->leb_size - iopos;
    pnode->lprops[1].dirty = iopos - node_sz;

    for (i = 2; i < UBIFS_LPT_FANOUT; i++)
        pnode->lprops[i].free = c->leb_size;

    ubifs_pack_pnode(c, p, pnode);
    p += c->pnode_sz;
    len += c->pnode_sz;

    // The rest of the pnodes describe empty LEBs.
    pnode->lprops[0].free = c->leb_size;
    pnode->lprops[0].dirty = 0;
    pnode->lprops[0].flags = 0;

    pnode->lprops[1].free = c->leb_size;
    pnode->lprops[1].dirty = 0;

    c->lpt_lnum = c->nhead_lnum = lnum;
    c->lpt_offs = c->nhead_offs = 0;

    for (i = 1; i < c->pnode_cnt; i++) {
        // The next node does not fit, so the LEB is finished. A len of 4000 with 2048-byte I/O
        // units is written as 4096 bytes: the 96 bytes of padding count as dirty and the rest of
        // the LEB as free. The ltab entry uses lnum and must be set before lnum is advanced.
        if (len + c->pnode_sz > c->leb_size) {
            alen = ALIGN(len, c->min_io_size);
            ubifs_set_ltab(c, lnum, c->leb_size - alen, alen - len);
            memset(p, 0xff, alen - len);
            err = ubifs_leb_change(c, lnum++, buf, alen);
            if (err)
                goto out;
            p = static_cast<u8*>(buf);
            len = 0;
        }
        pnode->num = i;
        ubifs_pack_pnode(c, p, pnode);
        p += c->pnode_sz;
        len += c->pnode_sz;
        // The pnode numbers of the big model are stored; the first pnode's
        // number 0 is what the zeroed record held.
    }

    // The nnodes, level by level up to the root.
    bcnt = c->pnode_cnt;
    bsz = c->pnode_sz;
    row = c->lpt_hght - 1;
    // The branches point at the nodes of the level below in write order.
    blnum = c->lpt_first;
    boffs = 0;
    while (1) {
        int next_blnum, next_boffs, this_bcnt;
        cnt = DIV_ROUND_UP(bcnt, UBIFS_LPT_FANOUT);
        if (cnt == 0)
            cnt = 1;
        // Remembers where the first nnode of this level lands. It is taken after the check for a
        // full LEB, since that check may move the node to the next one.
        next_blnum = -1;
        next_boffs = 0;
        this_bcnt = bcnt;
        for (i = 0; i < cnt; i++) {
            if (len + c->nnode_sz > c->leb_size) {
                alen = ALIGN(len, c->min_io_size);
                ubifs_set_ltab(c, lnum, c->leb_size - alen, alen - len);
                memset(p, 0xff, alen - len);
                err = ubifs_leb_change(c, lnum++, buf, alen);
                if (err)
                    goto out;
                p = static_cast<u8*>(buf);
                len = 0;
            }
            if (next_blnum == -1) {
                next_blnum = lnum;
                next_boffs = len;
            }
            // Only one nnode at this level: it is the root.
            if (cnt == 1) {
                c->lpt_lnum = lnum;
                c->lpt_offs = len;
            }
            for (j = 0; j < UBIFS_LPT_FANOUT; j++) {
                if (this_bcnt) {
                    // Child positions are not stored but replayed: nodes of a level have equal
                    // size and lie in sequence, so applying the writer's own rule for a full LEB
                    // gives the same addresses. If the two rules differed, branches would point
                    // into the wrong places.
                    if (boffs + bsz > c->leb_size) {
                        blnum += 1;
                        boffs = 0;
                    }
                    nnode->nbranch[j].lnum = blnum;
                    nnode->nbranch[j].offs = boffs;
                    boffs += bsz;
                    this_bcnt -= 1;
                } else {
                    nnode->nbranch[j].lnum = 0;
                    nnode->nbranch[j].offs = 0;
                }
            }
            nnode->num = calc_nnode_num(row, i);
            ubifs_pack_nnode(c, p, nnode);
            p += c->nnode_sz;
            len += c->nnode_sz;
        }
        if (cnt == 1)
            break;
        bcnt = cnt;
        bsz = c->nnode_sz;
        row -= 1;
        blnum = next_blnum;
        boffs = next_boffs;
    }

    if (*big_lpt) {
        if (len + c->lsave_sz > c->leb_size) {
            alen = ALIGN(len, c->min_io_size);
            ubifs_set_ltab(c, lnum, c->leb_size - alen, alen - len);
            memset(p, 0xff, alen - len);
            err = ubifs_leb_change(c, lnum++, buf, alen);
            if (err)
                goto out;
            p = static_cast<u8*>(buf);
            len = 0;
        }

        c->lsave_lnum = lnum;
        c->lsave_offs = len;

        for (i = 0; i < c->lsave_cnt && i < *main_lebs; i++)
            lsave[i] = c->main_first + i;
        // When there are fewer main LEBs than lsave slots, the rest are filled with main_first,
        // because ubifs_unpack_lsave rejects a number outside the main area.
        for (; i < c->lsave_cnt; i++)
            lsave[i] = c->main_first;

        ubifs_pack_lsave(c, p, lsave);
        p += c->lsave_sz;
        len += c->lsave_sz;
    }

    if (len + c->ltab_sz > c->leb_size) {
        alen = ALIGN(len, c->min_io_size);
        ubifs_set_ltab(c, lnum, c->leb_size - alen, alen - len);
        memset(p, 0xff, alen - len);
        err = ubifs_leb_change(c, lnum++, buf, alen);
        if (err)
            goto out;
        p = static_cast<u8*>(buf);
        len = 0;
    }

    c->ltab_lnum = lnum;
    c->ltab_offs = len;

    // The ltab describes its own LEB too.
    len += c->ltab_sz;
    alen = ALIGN(len, c->min_io_size);
    // This entry has to be set before the table is packed; otherwise the stored ltab would still
    // show its own LEB as it was initialised, entirely free.
    ubifs_set_ltab(c, lnum, c->leb_size - alen, alen - len);

    ubifs_pack_ltab(c, p, ltab);
    p += c->ltab_sz;

    memset(p, 0xff, alen - len);
    err = ubifs_leb_change(c, lnum, buf, alen);
    if (err)
        goto out;

    // Later LPT writes continue at the first unused I/O unit behind the ltab.
    c->nhead_lnum = lnum;
    c->nhead_offs = ALIGN(len, c->min_io_size);

// Success and failure both pass here. c->ltab is cleared because the table it points to is freed,
// and kfree and vfree accept the null pointers left by a failed allocation.
out:
    c->ltab = nullptr;
    kfree(lsave);
    vfree(ltab);
    vfree(buf);
    kfree(nnode);
    kfree(pnode);
    return err;
}

static int check_lpt_type(uint8_t** addr, int* pos, int type)
{
    int node_type = ubifs_unpack_bits(addr, pos, UBIFS_LPT_TYPE_BITS);
    if (node_type != type) {
        ubifs_err("invalid type (%d) in LPT node type %d", node_type, type);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

static int check_lpt_crc(void* buf, int len)
{
    int pos = 0;
    uint8_t* addr = static_cast<uint8_t*>(buf);
    uint16_t crc, calc_crc;

    crc = ubifs_unpack_bits(&addr, &pos, UBIFS_LPT_CRC_BITS);
    calc_crc = crc16(-1, static_cast<uint8_t*>(buf) + UBIFS_LPT_CRC_BYTES, len - UBIFS_LPT_CRC_BYTES);
    if (crc != calc_crc) {
        ubifs_err("invalid crc in LPT node: crc %hx calc %hx", crc, calc_crc);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

// Checks the type first and the CRC last, so pnode has already been overwritten when a bad CRC is
// reported and must not be used then. Field ranges are left to ubifs_validate_pnode.
int ubifs_unpack_pnode(const ubifs_info* c, void* buf, ubifs_pnode* pnode)
{
    uint8_t* addr = static_cast<uint8_t*>(buf) + UBIFS_LPT_CRC_BYTES;
    int i, pos = 0, err;

    err = check_lpt_type(&addr, &pos, UBIFS_LPT_PNODE);
    if (err)
        return err;
    if (c->big_lpt)
        pnode->num = ubifs_unpack_bits(&addr, &pos, c->pcnt_bits);
    for (i = 0; i < UBIFS_LPT_FANOUT; i++) {
        ubifs_lprops* lprops = &pnode->lprops[i];

        lprops->free = ubifs_unpack_bits(&addr, &pos, c->space_bits);
        lprops->free <<= 3;
        lprops->dirty = ubifs_unpack_bits(&addr, &pos, c->space_bits);
        lprops->dirty <<= 3;

        if (ubifs_unpack_bits(&addr, &pos, 1))
            lprops->flags = LPROPS_INDEX;
        else
            lprops->flags = 0;
        // The category depends on the free, dirty and index values, so it is worked out after all
        // three have been read.
        lprops->flags |= ubifs_categorize_lprops(c, lprops);
    }
    return check_lpt_crc(buf, c->pnode_sz);
}

int ubifs_unpack_nnode(const ubifs_info* c, void* buf, ubifs_nnode* nnode)
{
    uint8_t* addr = static_cast<uint8_t*>(buf) + UBIFS_LPT_CRC_BYTES;
    int i, pos = 0, err;

    err = check_lpt_type(&addr, &pos, UBIFS_LPT_NNODE);
    if (err)
        return err;
    if (c->big_lpt)
        nnode->num = ubifs_unpack_bits(&addr, &pos, c->pcnt_bits);
    for (i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int lnum;

        lnum = ubifs_unpack_bits(&addr, &pos, c->lpt_lnum_bits) + c->lpt_first;
        if (lnum == c->lpt_last + 1)
            lnum = 0;
        nnode->nbranch[i].lnum = lnum;
        nnode->nbranch[i].offs = ubifs_unpack_bits(&addr, &pos, c->lpt_offs_bits);
    }
    return check_lpt_crc(buf, c->nnode_sz);
}

int ubifs_unpack_ltab(const ubifs_info* c, void* buf)
{
    uint8_t* addr = static_cast<uint8_t*>(buf) + UBIFS_LPT_CRC_BYTES;
    int i, pos = 0, err;

    err = check_lpt_type(&addr, &pos, UBIFS_LPT_LTAB);
    if (err)
        return err;
    for (i = 0; i < c->lpt_lebs; i++) {
        int free = ubifs_unpack_bits(&addr, &pos, c->lpt_spc_bits);
        int dirty = ubifs_unpack_bits(&addr, &pos, c->lpt_spc_bits);

        // Checked entry by entry before storing. A failure partway leaves the earlier entries of
        // c->ltab replaced, and so does a CRC mismatch at the end.
        if (free < 0 || free > c->leb_size || dirty < 0 || dirty > c->leb_size || free + dirty > c->leb_size)
            return -EINVAL;

        c->ltab[i].free = free;
        c->ltab[i].dirty = dirty;
        c->ltab[i].tgc = 0;
        c->ltab[i].cmt = 0;
    }
    return check_lpt_crc(buf, c->ltab_sz);
}

int ubifs_unpack_lsave(const ubifs_info* c, void* buf)
{
    uint8_t* addr = static_cast<uint8_t*>(buf) + UBIFS_LPT_CRC_BYTES;
    int i, pos = 0, err;

    err = check_lpt_type(&addr, &pos, UBIFS_LPT_LSAVE);
    if (err)
        return err;
    for (i = 0; i < c->lsave_cnt; i++) {
        int lnum = ubifs_unpack_bits(&addr, &pos, c->lnum_bits);

        if (lnum < c->main_first || lnum >= c->leb_cnt)
            return -EINVAL;
        c->lsave[i] = lnum;
    }
    return check_lpt_crc(buf, c->lsave_sz);
}

// Checks an unpacked nnode against its place in the tree. A null parent means the root, which has
// number 1 and level lpt_hght; otherwise the level is one below the parent's.
int ubifs_validate_nnode(const ubifs_info* c, const ubifs_nnode* nnode, const ubifs_nnode* parent, int iip)
{
    int i, lvl, max_offs;

    if (c->big_lpt) {
        int num = ubifs_calc_nnode_num_from_parent(c, parent, iip);

        if (nnode->num != num)
            return -EINVAL;
    }
    lvl = parent ? parent->level - 1 : c->lpt_hght;
    if (lvl < 1)
        return -EINVAL;
    // Level 1 nnodes point at pnodes and higher ones at nnodes, so the last offset at which a
    // child still fits in its LEB depends on the level.
    if (lvl == 1)
        max_offs = c->leb_size - c->pnode_sz;
    else
        max_offs = c->leb_size - c->nnode_sz;
    for (i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int lnum = nnode->nbranch[i].lnum;
        int offs = nnode->nbranch[i].offs;

        if (lnum == 0) {
            if (offs != 0)
                return -EINVAL;
            continue;
        }
        if (lnum < c->lpt_first || lnum > c->lpt_last)
            return -EINVAL;
        if (offs < 0 || offs > max_offs)
            return -EINVAL;
    }
    return 0;
}

// Checks an unpacked pnode. In the big model the stored number must match the one derived from the
// position, so parent must not be null there. Free space must also be a multiple of min_io_size,
// since LEBs are written in such units.
int ubifs_validate_pnode(const ubifs_info* c, const ubifs_pnode* pnode, const ubifs_nnode* parent, int iip)
{
    int i;

    if (c->big_lpt) {
        int num = ubifs_calc_pnode_num_from_parent(c, parent, iip);

        if (pnode->num != num)
            return -EINVAL;
    }
    for (i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int free = pnode->lprops[i].free;
        int dirty = pnode->lprops[i].dirty;

        if (free < 0 || free > c->leb_size || free % c->min_io_size || (free & 7))
            return -EINVAL;
        if (dirty < 0 || dirty > c->leb_size || (dirty & 7))
            return -EINVAL;
        if (dirty + free > c->leb_size)
            return -EINVAL;
    }
    return 0;
}

// The node type at a position, and the node number that follows it.
int ubifs_lpt_node_type(const ubifs_info* c, u8* buf, int* node_num)
{
    uint8_t* addr = buf + UBIFS_LPT_CRC_BYTES;
    int pos = 0, node_type;

    // Reads the type without looking at the CRC; ubifs_lpt_is_a_node is the function that checks
    // it.
    node_type = ubifs_unpack_bits(&addr, &pos, UBIFS_LPT_TYPE_BITS);
    *node_num = ubifs_unpack_bits(&addr, &pos, c->pcnt_bits);
    return node_type;
}

static int get_lpt_node_len(const ubifs_info* c, int node_type)
{
    switch (node_type) {
    case UBIFS_LPT_NNODE:
        return c->nnode_sz;
    case UBIFS_LPT_PNODE:
        return c->pnode_sz;
    case UBIFS_LPT_LTAB:
        return c->ltab_sz;
    case UBIFS_LPT_LSAVE:
        return c->lsave_sz;
    }
    return 0;
}

// Tells whether buf begins with an intact LPT node. The type gives the length and the length gives
// the range of the CRC, so the tests must run in this order. An unknown type has length 0 and is
// refused before the CRC range is computed.
int ubifs_lpt_is_a_node(const ubifs_info* c, u8* buf, int len)
{
    uint8_t* addr = buf + UBIFS_LPT_CRC_BYTES;
    int pos = 0, node_type, node_len;
    uint16_t crc, calc_crc;

    if (len < UBIFS_LPT_CRC_BYTES + (UBIFS_LPT_TYPE_BITS + 7) / 8)
        return 0;
    node_type = ubifs_unpack_bits(&addr, &pos, UBIFS_LPT_TYPE_BITS);
    if (node_type == UBIFS_LPT_NOT_A_NODE)
        return 0;
    node_len = get_lpt_node_len(c, node_type);
    if (!node_len || node_len > len)
        return 0;
    pos = 0;
    addr = buf;
    crc = ubifs_unpack_bits(&addr, &pos, UBIFS_LPT_CRC_BITS);
    calc_crc = crc16(-1, buf + UBIFS_LPT_CRC_BYTES, node_len - UBIFS_LPT_CRC_BYTES);
    if (crc != calc_crc)
        return 0;
    return 1;
}

int ubifs_lpt_node_len(const ubifs_info* c, int node_type) { return get_lpt_node_len(c, node_type); }
