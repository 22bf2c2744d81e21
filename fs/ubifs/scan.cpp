// The LEB scanner: walks a LEB node by node, skipping padding, and tells
// corruption (which recovery may handle) apart from real errors.
#include <drelm/hexdump.h>

#include "ubifs.h"

// Each call to ubifs_scan reads the tail of one LEB into the caller's buffer and builds a list of
// the nodes found there. A cursor of buffer pointer, offset and remaining length moves forward
// together: ubifs_scan_a_node classifies what lies under it, ubifs_add_snod records a valid node,
// and padding is stepped over. The walk stops at empty space, which must start on an I/O unit
// boundary and hold only 0xFF bytes. Results come back as a pointer or an ERR_PTR code, and
// ubifs_scan_destroy releases a result.
static int scan_padding_bytes(const u8* buf, int len)
{
    int pad_len = 0, max_pad_len = min_t(int, UBIFS_PAD_NODE_SZ, len);

    while (pad_len < max_pad_len && *buf++ == UBIFS_PADDING_BYTE)
        pad_len += 1;

    // Padding runs come in multiples of 8 because nodes are 8-byte aligned: 16 bytes are skipped,
    // while 12 (12 & 7 = 4) count as garbage.
    if (!pad_len || (pad_len & 7))
        return SCANNED_GARBAGE;
    return pad_len;
}

// A positive result is a byte count to skip; the SCANNED_* codes must stay non-positive, or
// ubifs_scan would take them for padding.
int ubifs_scan_a_node(const ubifs_info* c, void* buf, int len, int lnum, int offs, int quiet)
{
    ubifs_ch* ch = static_cast<ubifs_ch*>(buf);
    u32 magic = ch->magic;

    if (magic == 0xFFFFFFFF)
        return SCANNED_EMPTY_SPACE;

    if (magic != UBIFS_NODE_MAGIC)
        return scan_padding_bytes(static_cast<u8*>(buf), len);

    // The magic can be present with too little room left for the rest of the header, so check
    // before other fields are read.
    if (len < UBIFS_CH_SZ)
        return SCANNED_GARBAGE;

    if (ubifs_check_node(c, buf, len, lnum, offs, quiet, 1))
        return SCANNED_A_CORRUPT_NODE;

    if (ch->node_type == UBIFS_PAD_NODE) {
        ubifs_pad_node* pad = static_cast<ubifs_pad_node*>(buf);
        int pad_len = pad->pad_len;
        int node_len = ch->len;

        // The node check keeps node_len within the LEB; pad_len comes
        // from the flash and could wrap a sum.
        if (pad_len < 0 || pad_len > c->leb_size - offs - node_len) {
            if (!quiet) {
                ubifs_err("bad pad node at LEB %d:%d", lnum, offs);
                ubifs_dump_node(c, pad, len);
            }
            return SCANNED_A_BAD_PAD_NODE;
        }

        // Header and padding together must leave the cursor 8-byte aligned: 28 + 4 = 32 passes, 28
        // + 6 = 34 does not.
        if ((node_len + pad_len) & 7) {
            if (!quiet)
                ubifs_err("bad padding length %d - %d", offs, offs + node_len + pad_len);
            return SCANNED_A_BAD_PAD_NODE;
        }
        return node_len + pad_len;
    }
    return SCANNED_A_NODE;
}

// sbuf must have room for a whole LEB, since data lands at its own offset within it. Failure is an
// ERR_PTR, never null.
ubifs_scan_leb* ubifs_start_scan(const ubifs_info* c, int lnum, int offs, void* sbuf)
{
    ubifs_scan_leb* sleb = ubifs_alloc<ubifs_scan_leb>(sizeof(ubifs_scan_leb), GFP_NOFS);
    if (!sleb)
        return static_cast<ubifs_scan_leb*>(ERR_PTR(-ENOMEM));

    sleb->lnum = lnum;
    INIT_LIST_HEAD(&sleb->nodes);
    sleb->buf = sbuf;

    int err = ubifs_leb_read(c, lnum, static_cast<u8*>(sbuf) + offs, offs, c->leb_size - offs, 0);
    // -EBADMSG is not fatal here: the scan goes on with ecc set, and the node checks judge the
    // data.
    if (err && err != -EBADMSG) {
        ubifs_err("cannot read %d bytes from LEB %d:%d, error %d", c->leb_size - offs, lnum, offs, err);
        kfree(sleb);
        return static_cast<ubifs_scan_leb*>(ERR_PTR(err));
    }
    if (err == -EBADMSG)
        sleb->ecc = 1;
    return sleb;
}

void ubifs_end_scan(const ubifs_info* c, ubifs_scan_leb* sleb, int, int offs)
{
    ubifs_assert(offs % c->min_io_size == 0);
    sleb->endpt = ALIGN(offs, c->min_io_size);
}

int ubifs_add_snod(const ubifs_info* c, ubifs_scan_leb* sleb, void* buf, int offs)
{
    ubifs_ch* ch = static_cast<ubifs_ch*>(buf);
    ubifs_ino_node* ino = static_cast<ubifs_ino_node*>(buf);
    ubifs_scan_node* snod = static_cast<ubifs_scan_node*>(kmalloc(sizeof(ubifs_scan_node), GFP_NOFS));
    if (!snod)
        return -ENOMEM;

    snod->sqnum = ch->sqnum;
    snod->type = ch->node_type;
    snod->offs = offs;
    snod->len = ch->len;
    // Points into the scan buffer without copying, so the buffer must outlive the list.
    snod->node = buf;

    switch (ch->node_type) {
    case UBIFS_INO_NODE:
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE:
    case UBIFS_DATA_NODE:
        // The key sits at the same place in all these nodes.
        key_read(c, &ino->key, &snod->key);
        break;
    default:
        invalid_key_init(c, &snod->key);
        break;
    }
    // Appending at the tail keeps nodes in the order they were scanned, by rising offset.
    list_add_tail(&snod->list, &sleb->nodes);
    sleb->nodes_cnt += 1;
    return 0;
}

// buf must already point at offs, not at the start of the LEB.
void ubifs_scanned_corruption(const ubifs_info* c, int lnum, int offs, void* buf)
{
    int len;

    ubifs_err("corruption at LEB %d:%d", lnum, offs);
    len = c->leb_size - offs;
    if (len > 8192)
        len = 8192;
    ubifs_err("first %d bytes from LEB %d:%d", len, lnum, offs);
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 4, buf, len, 1);
}

ubifs_scan_leb* ubifs_scan(const ubifs_info* c, int lnum, int offs, void* sbuf, int quiet)
{
    u8* buf = static_cast<u8*>(sbuf) + offs;
    int err, len = c->leb_size - offs;
    ubifs_scan_leb* sleb = ubifs_start_scan(c, lnum, offs, sbuf);
    if (IS_ERR(sleb))
        return sleb;

    // The remainder must at least cover the magic that ubifs_scan_a_node reads first.
    while (len >= 8) {
        ubifs_ch* ch = reinterpret_cast<ubifs_ch*>(buf);
        int node_len, ret;

        cond_resched();

        ret = ubifs_scan_a_node(c, buf, len, lnum, offs, quiet);
        if (ret > 0) {
            // Padding bytes or a padding node.
            offs += ret;
            buf += ret;
            len -= ret;
            continue;
        }

        if (ret == SCANNED_EMPTY_SPACE)
            break;

        switch (ret) {
        case SCANNED_GARBAGE:
            ubifs_err("garbage");
            goto corrupted;
        case SCANNED_A_NODE:
            break;
        case SCANNED_A_CORRUPT_NODE:
        case SCANNED_A_BAD_PAD_NODE:
            ubifs_err("bad node");
            goto corrupted;
        default:
            ubifs_err("unknown");
            err = -EINVAL;
            goto error;
        }

        err = ubifs_add_snod(c, sleb, buf, offs);
        if (err)
            goto error;

        // Node lengths need not be multiples of 8, but the next node starts on one: length 61
        // advances by 64.
        node_len = ALIGN(ch->len, 8);
        offs += node_len;
        buf += node_len;
        len -= node_len;
    }

    // With 2048-byte I/O units, nodes ending at 6144 pass; ending at 5000 leaves 904 over and
    // fails.
    if (offs % c->min_io_size) {
        if (!quiet)
            ubifs_err("empty space starts at non-aligned offset %d", offs);
        goto corrupted;
    }

    // Record the end point now, because the loops below move offs.
    ubifs_end_scan(c, sleb, lnum, offs);

    // Whole words go first for speed; the byte loop takes the last 1 to 4 bytes, or a mismatching
    // word, and pins down the exact bad offset.
    for (; len > 4; offs += 4, buf += 4, len -= 4)
        if (*reinterpret_cast<u32*>(buf) != 0xffffffff)
            break;
    for (; len; offs++, buf++, len--)
        if (*buf != 0xff) {
            if (!quiet)
                ubifs_err("corrupt empty space at LEB %d:%d", lnum, offs);
            goto corrupted;
        }

    return sleb;

corrupted:
    if (!quiet) {
        ubifs_scanned_corruption(c, lnum, offs, buf);
        ubifs_err("LEB %d scanning failed", lnum);
    }
    // -EUCLEAN marks corrupt contents, distinct from the codes that leave through the error label.
    err = -EUCLEAN;
    ubifs_scan_destroy(sleb);
    return static_cast<ubifs_scan_leb*>(ERR_PTR(err));

error:
    ubifs_err("LEB %d scanning failed, error %d", lnum, err);
    ubifs_scan_destroy(sleb);
    return static_cast<ubifs_scan_leb*>(ERR_PTR(err));
}

// Frees the list entries and sleb, but not the scan buffer, which stays with the caller.
void ubifs_scan_destroy(ubifs_scan_leb* sleb)
{
    while (!list_empty(&sleb->nodes)) {
        ubifs_scan_node* node = list_entry(sleb->nodes.next, ubifs_scan_node, list);
        list_del(&node->list);
        kfree(node);
    }
    kfree(sleb);
}
