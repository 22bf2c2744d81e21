// Diagnostics: printable names, the key formatter, and the dumps of nodes,
// inodes, LEB properties, budgeting state, LPT geometry, index nodes and
// whole LEBs that the error paths print; the free-space check around
// remounts.
#include <drelm/hexdump.h>
#include <drelm/sprintf.h>

#include "ubifs.h"

// Keeps the lines of one dump together when several threads print. A spinlock is not recursive, so
// a function that holds it must not call another that takes it; dump_ch and dbg_snprintf_key
// therefore leave it alone. Where space_lock is needed too, ubifs_dump_budg takes that one first.
static DEFINE_SPINLOCK(dbg_lock);

// Prints one whole line at error level. The level and the newline are joined to fmt by the
// preprocessor, so fmt must be a string literal. Lines built from several pieces use printk with
// KERN_CONT instead.
#define dbg_line(fmt, ...) printk(KERN_ERR fmt "\n", ##__VA_ARGS__)

// Names the key format of a superblock node. The value comes from flash and may be damaged, so an
// unknown one gets a text and no error.
static const char* get_key_fmt(int fmt)
{
    switch (fmt) {
    case UBIFS_SIMPLE_KEY_FMT:
        return "simple";
    default:
        return "unknown/invalid format";
    }
}

// Names the hash stored in a superblock node. Like the other name functions it returns a string
// constant, which the caller must not free.
static const char* get_key_hash(int hash)
{
    switch (hash) {
    case UBIFS_KEY_HASH_R5:
        return "R5";
    case UBIFS_KEY_HASH_TEST:
        return "test";
    default:
        return "unknown/invalid name hash";
    }
}

// Called only by dbg_snprintf_key, and only for types it has already matched, so the default text
// does not show up in its output.
static const char* get_key_type(int type)
{
    switch (type) {
    case UBIFS_INO_KEY:
        return "inode";
    case UBIFS_DENT_KEY:
        return "direntry";
    case UBIFS_XENT_KEY:
        return "xentry";
    case UBIFS_DATA_KEY:
        return "data";
    case UBIFS_TRUN_KEY:
        return "truncate";
    default:
        return "unknown/invalid key";
    }
}

// Names the type of a directory entry in the listing of ubifs_dump_inode. ubifs_dump_node prints
// the same field as a bare number.
static const char* get_dent_type(int type)
{
    switch (type) {
    case UBIFS_ITYPE_REG:
        return "file";
    case UBIFS_ITYPE_DIR:
        return "dir";
    case UBIFS_ITYPE_LNK:
        return "symlink";
    case UBIFS_ITYPE_BLK:
        return "blkdev";
    case UBIFS_ITYPE_CHR:
        return "char dev";
    case UBIFS_ITYPE_FIFO:
        return "fifo";
    case UBIFS_ITYPE_SOCK:
        return "socket";
    default:
        return "unknown/invalid type";
    }
}

// Formats a key into the caller's buffer and returns that buffer, so two keys in one print call
// need two buffers. With the simple format, block 3 of inode 65 gives "(65, data, 3)", and a
// directory entry of that inode with hash 0x1a2b gives "(65, direntry, 0x001a2b)".
const char* dbg_snprintf_key(const ubifs_info* c, const ubifs_key* key, char* buffer, int len)
{
    char* p = buffer;
    int type = key_type(c, key);
    int n;

    if (c->key_fmt == UBIFS_SIMPLE_KEY_FMT) {
        switch (type) {
        case UBIFS_INO_KEY:
            n = snprintf(p, len, "(%lu, %s)", (unsigned long)key_inum(c, key), get_key_type(type));
            break;
        case UBIFS_DENT_KEY:
        case UBIFS_XENT_KEY:
            n = snprintf(p, len, "(%lu, %s, %#08x)", (unsigned long)key_inum(c, key), get_key_type(type),
                         key_hash(c, key));
            break;
        case UBIFS_DATA_KEY:
            n = snprintf(p, len, "(%lu, %s, %u)", (unsigned long)key_inum(c, key), get_key_type(type),
                         key_block(c, key));
            break;
        case UBIFS_TRUN_KEY:
            n = snprintf(p, len, "(%lu, %s)", (unsigned long)key_inum(c, key), get_key_type(type));
            break;
        default:
            // The type is not known, so the fields cannot be told apart and the first two raw
            // words are shown.
            n = snprintf(p, len, "(bad key type: %#08x, %#08x)", key->u32[0], key->u32[1]);
        }
    } else
        n = snprintf(p, len, "bad key format %d", c->key_fmt);
    // snprintf returns the length the full text needs, not counting the final zero, so n >= len
    // means the text was cut off. The buffers in this file have DBG_KEY_BUF_LEN bytes.
    ubifs_assert(n < len);
    return p;
}

// Names a node type from the common header. It must accept any number, since dump_ch calls it
// before the type has been checked.
const char* dbg_ntype(int type)
{
    switch (type) {
    case UBIFS_PAD_NODE:
        return "padding node";
    case UBIFS_SB_NODE:
        return "superblock node";
    case UBIFS_MST_NODE:
        return "master node";
    case UBIFS_REF_NODE:
        return "reference node";
    case UBIFS_INO_NODE:
        return "inode node";
    case UBIFS_DENT_NODE:
        return "direntry node";
    case UBIFS_XENT_NODE:
        return "xentry node";
    case UBIFS_DATA_NODE:
        return "data node";
    case UBIFS_TRUN_NODE:
        return "truncate node";
    case UBIFS_IDX_NODE:
        return "indexing node";
    case UBIFS_CS_NODE:
        return "commit start node";
    case UBIFS_ORPH_NODE:
        return "orphan node";
    default:
        return "unknown node";
    }
}

// Names the group field of the common header, which tells whether a node belongs to a group and
// whether it is the last one in it.
static const char* dbg_gtype(int type)
{
    switch (type) {
    case UBIFS_NO_NODE_GROUP:
        return "no node group";
    case UBIFS_IN_NODE_GROUP:
        return "in node group";
    case UBIFS_LAST_OF_NODE_GROUP:
        return "last of node group";
    default:
        return "unknown";
    }
}

// The two running states differ only in urgency: a background commit turns into a required one
// when somebody starts to wait for it or ubifs_commit_required is called. ubifs_dump_budg prints
// the bare number and not this name.
const char* dbg_cstate(int cmt_state)
{
    switch (cmt_state) {
    case COMMIT_RESTING:
        return "commit resting";
    case COMMIT_BACKGROUND:
        return "background commit requested";
    case COMMIT_REQUIRED:
        return "commit required";
    case COMMIT_RUNNING_BACKGROUND:
        return "BACKGROUND commit running";
    case COMMIT_RUNNING_REQUIRED:
        return "commit running and required";
    case COMMIT_BROKEN:
        return "broken commit";
    default:
        return "unknown commit state";
    }
}

// The text holds the head's number as well as its name. Callers pass either the jhead field of a
// write-buffer or bud, or the index into c->jheads.
const char* dbg_jhead(int jhead)
{
    switch (jhead) {
    case GC_HEAD:
        return "0 (GC)";
    case BASEHD:
        return "1 (base)";
    case DATAHD:
        return "2 (data)";
    default:
        return "unknown journal head";
    }
}

// Prints the header that all node types share. The caller must hold dbg_lock and must have made
// sure that a full header is present.
static void dump_ch(const ubifs_ch* ch)
{
    dbg_line("\tmagic          %#x", ch->magic);
    dbg_line("\tcrc            %#x", ch->crc);
    dbg_line("\tnode_type      %d (%s)", ch->node_type, dbg_ntype(ch->node_type));
    dbg_line("\tgroup_type     %d (%s)", ch->group_type, dbg_gtype(ch->group_type));
    dbg_line("\tsqnum          %llu", (unsigned long long)ch->sqnum);
    dbg_line("\tlen            %u", ch->len);
}

// Prints the VFS fields next to the file system's own, so that pairs such as i_size and ui_size
// can be compared. For a directory it then walks the entries through the index, which can sleep
// and read flash; this is why dbg_lock is not taken here.
void ubifs_dump_inode(ubifs_info* c, const inode* i)
{
    const ubifs_inode* ui = ubifs_inode(i);
    qstr nm = {};
    ubifs_key key;
    ubifs_dent_node *dent, *pdent = nullptr;
    int count = 2;

    dbg_line("Dump in-memory inode:");
    dbg_line("\tinode          %lu", i->i_ino);
    dbg_line("\tsize           %llu", (unsigned long long)i->i_size);
    dbg_line("\tnlink          %u", i->i_nlink);
    dbg_line("\tuid            %u", (unsigned int)i->i_uid);
    dbg_line("\tgid            %u", (unsigned int)i->i_gid);
    // The part after the dot is the plain nanosecond count without leading zeros: 5 seconds and 7
    // nanoseconds print as 5.7.
    dbg_line("\tatime          %u.%u", (unsigned int)i->i_atime.tv_sec, (unsigned int)i->i_atime.tv_nsec);
    dbg_line("\tmtime          %u.%u", (unsigned int)i->i_mtime.tv_sec, (unsigned int)i->i_mtime.tv_nsec);
    dbg_line("\tctime          %u.%u", (unsigned int)i->i_ctime.tv_sec, (unsigned int)i->i_ctime.tv_nsec);
    dbg_line("\tcreat_sqnum    %llu", ui->creat_sqnum);
    dbg_line("\txattr_size     %u", ui->xattr_size);
    dbg_line("\txattr_cnt      %u", ui->xattr_cnt);
    dbg_line("\txattr_names    %u", ui->xattr_names);
    dbg_line("\tdirty          %u", ui->dirty);
    dbg_line("\txattr          %u", ui->xattr);
    dbg_line("\tbulk_read      %u", ui->bulk_read);
    dbg_line("\tsynced_i_size  %llu", (unsigned long long)ui->synced_i_size);
    dbg_line("\tui_size        %llu", (unsigned long long)ui->ui_size);
    dbg_line("\tflags          %d", ui->flags);
    dbg_line("\tcompr_type     %d", ui->compr_type);
    dbg_line("\tlast_page_read %lu", ui->last_page_read);
    dbg_line("\tread_in_a_row  %lu", ui->read_in_a_row);
    dbg_line("\tdata_len       %d", ui->data_len);

    if (!S_ISDIR(i->i_mode))
        return;

    dbg_line("List of directory entries:");
    // The walk below looks entries up in the index, so it must not start while tnc_mutex is held.
    ubifs_assert(!mutex_is_locked(&c->tnc_mutex));

    // Starts at the smallest possible entry key of this inode, with an empty name, so that the
    // first lookup finds the first entry.
    lowest_dent_key(c, &key, i->i_ino);
    while (1) {
        dent = ubifs_tnc_next_ent(c, &key, &nm);
        if (IS_ERR(dent)) {
            // -ENOENT is the normal end of the listing. Other errors are printed, and they end the
            // walk as well.
            if (PTR_ERR(dent) != -ENOENT)
                dbg_line("error %ld", PTR_ERR(dent));
            break;
        }

        dbg_line("\t%d: %s (%s)", count++, dent->name, get_dent_type(dent->type));

        // The next lookup continues from this key and name. nm.name points into dent, so the entry
        // has to stay allocated until that lookup is done.
        nm.name = dent->name;
        nm.len = dent->nlen;
        // Frees the entry before this one, which nm no longer refers to. The current entry becomes
        // pdent and is freed one round later.
        kfree(pdent);
        pdent = dent;
        key_read(c, &dent->key, &key);
    }
    // Frees the last entry found. For an empty directory pdent is still null, which kfree accepts.
    kfree(pdent);
}

// The fixed part of a node of each type, which its dump prints field by field.
static int node_fixed_sz(int type)
{
    switch (type) {
    case UBIFS_INO_NODE:
        return UBIFS_INO_NODE_SZ;
    case UBIFS_DATA_NODE:
        return UBIFS_DATA_NODE_SZ;
    // Both entry types share one layout, ubifs_dent_node, and so one size.
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE:
        return UBIFS_DENT_NODE_SZ;
    case UBIFS_TRUN_NODE:
        return UBIFS_TRUN_NODE_SZ;
    case UBIFS_PAD_NODE:
        return UBIFS_PAD_NODE_SZ;
    case UBIFS_SB_NODE:
        return UBIFS_SB_NODE_SZ;
    case UBIFS_MST_NODE:
        return UBIFS_MST_NODE_SZ;
    case UBIFS_REF_NODE:
        return UBIFS_REF_NODE_SZ;
    case UBIFS_IDX_NODE:
        return UBIFS_IDX_NODE_SZ;
    case UBIFS_CS_NODE:
        return UBIFS_CS_NODE_SZ;
    case UBIFS_ORPH_NODE:
        return UBIFS_ORPH_NODE_SZ;
    // An unknown type needs no more than the common header. ubifs_dump_node has already checked
    // that much, so such a node gets as far as the message in its default case.
    default:
        return UBIFS_CH_SZ;
    }
}

// len: the bytes the caller holds at node.  A damaged header may claim more
// than were read, so nothing past them is printed.
void ubifs_dump_node(const ubifs_info* c, const void* node, int len)
{
    int i, n;
    ubifs_key key;
    const ubifs_ch* ch = static_cast<const ubifs_ch*>(node);
    char key_buf[DBG_KEY_BUF_LEN];

    // If the magic is incorrect, just hexdump the first bytes.
    if (len < UBIFS_CH_SZ || ch->magic != UBIFS_NODE_MAGIC) {
        // With less than a header at hand only len bytes are shown; otherwise the dump stops after
        // one header's worth. The test above checks len first, so the magic is not read from a
        // buffer that is too short for it.
        n = len < UBIFS_CH_SZ ? len : UBIFS_CH_SZ;
        dbg_line("Not a node, first %zu bytes:", (size_t)n);
        print_hex_dump(KERN_ERR, "", DUMP_PREFIX_OFFSET, 32, 1, node, n, 1);
        return;
    }

    // Held until the function returns, on the early return below too, because the guard releases
    // it. The key formatter used by the cases does not take the lock itself.
    spin_lock_guard g(&dbg_lock);
    dump_ch(ch);

    // Passing this test lets each case read its fixed fields without further checks. Only the
    // variable parts, such as names, data, branches and inode numbers, still need limits of their
    // own.
    if (len < node_fixed_sz(ch->node_type)) {
        dbg_line("\tonly %d bytes of the node at hand", len);
        return;
    }

    switch (ch->node_type) {
    case UBIFS_PAD_NODE: {
        const ubifs_pad_node* pad = static_cast<const ubifs_pad_node*>(node);

        dbg_line("\tpad_len        %u", pad->pad_len);
        break;
    }
    case UBIFS_SB_NODE: {
        const ubifs_sb_node* sup = static_cast<const ubifs_sb_node*>(node);
        unsigned int sup_flags = sup->flags;

        dbg_line("\tkey_hash       %d (%s)", (int)sup->key_hash, get_key_hash(sup->key_hash));
        dbg_line("\tkey_fmt        %d (%s)", (int)sup->key_fmt, get_key_fmt(sup->key_fmt));
        dbg_line("\tflags          %#x", sup_flags);
        // The double negation turns a masked bit into 0 or 1, whatever the position of the bit.
        dbg_line("\t  big_lpt      %u", !!(sup_flags & UBIFS_FLG_BIGLPT));
        dbg_line("\t  space_fixup  %u", !!(sup_flags & UBIFS_FLG_SPACE_FIXUP));
        dbg_line("\tmin_io_size    %u", sup->min_io_size);
        dbg_line("\tleb_size       %u", sup->leb_size);
        dbg_line("\tleb_cnt        %u", sup->leb_cnt);
        dbg_line("\tmax_leb_cnt    %u", sup->max_leb_cnt);
        dbg_line("\tmax_bud_bytes  %llu", (unsigned long long)sup->max_bud_bytes);
        dbg_line("\tlog_lebs       %u", sup->log_lebs);
        dbg_line("\tlpt_lebs       %u", sup->lpt_lebs);
        dbg_line("\torph_lebs      %u", sup->orph_lebs);
        dbg_line("\tjhead_cnt      %u", sup->jhead_cnt);
        dbg_line("\tfanout         %u", sup->fanout);
        dbg_line("\tlsave_cnt      %u", sup->lsave_cnt);
        dbg_line("\tdefault_compr  %u", (int)sup->default_compr);
        dbg_line("\trp_size        %llu", (unsigned long long)sup->rp_size);
        dbg_line("\trp_uid         %u", sup->rp_uid);
        dbg_line("\trp_gid         %u", sup->rp_gid);
        dbg_line("\tfmt_version    %u", sup->fmt_version);
        dbg_line("\ttime_gran      %u", sup->time_gran);
        // %pUB is the kernel's printk format for a 16-byte UUID in upper case, so the argument is
        // a pointer to the bytes and not a string.
        dbg_line("\tUUID           %pUB", sup->uuid);
        break;
    }
    case UBIFS_MST_NODE: {
        const ubifs_mst_node* mst = static_cast<const ubifs_mst_node*>(node);

        // These fields are the ones do_commit fills in, along with a few that it leaves alone,
        // such as highest_inum, gc_lnum and leb_cnt. A dump can be compared with the totals that
        // ubifs_dump_lstats prints.
        dbg_line("\thighest_inum   %llu", (unsigned long long)mst->highest_inum);
        dbg_line("\tcommit number  %llu", (unsigned long long)mst->cmt_no);
        dbg_line("\tflags          %#x", mst->flags);
        dbg_line("\tlog_lnum       %u", mst->log_lnum);
        dbg_line("\troot_lnum      %u", mst->root_lnum);
        dbg_line("\troot_offs      %u", mst->root_offs);
        dbg_line("\troot_len       %u", mst->root_len);
        dbg_line("\tgc_lnum        %u", mst->gc_lnum);
        dbg_line("\tihead_lnum     %u", mst->ihead_lnum);
        dbg_line("\tihead_offs     %u", mst->ihead_offs);
        dbg_line("\tindex_size     %llu", (unsigned long long)mst->index_size);
        dbg_line("\tlpt_lnum       %u", mst->lpt_lnum);
        dbg_line("\tlpt_offs       %u", mst->lpt_offs);
        dbg_line("\tnhead_lnum     %u", mst->nhead_lnum);
        dbg_line("\tnhead_offs     %u", mst->nhead_offs);
        dbg_line("\tltab_lnum      %u", mst->ltab_lnum);
        dbg_line("\tltab_offs      %u", mst->ltab_offs);
        dbg_line("\tlsave_lnum     %u", mst->lsave_lnum);
        dbg_line("\tlsave_offs     %u", mst->lsave_offs);
        dbg_line("\tlscan_lnum     %u", mst->lscan_lnum);
        dbg_line("\tleb_cnt        %u", mst->leb_cnt);
        dbg_line("\tempty_lebs     %u", mst->empty_lebs);
        dbg_line("\tidx_lebs       %u", mst->idx_lebs);
        dbg_line("\ttotal_free     %llu", (unsigned long long)mst->total_free);
        dbg_line("\ttotal_dirty    %llu", (unsigned long long)mst->total_dirty);
        dbg_line("\ttotal_used     %llu", (unsigned long long)mst->total_used);
        dbg_line("\ttotal_dead     %llu", (unsigned long long)mst->total_dead);
        dbg_line("\ttotal_dark     %llu", (unsigned long long)mst->total_dark);
        break;
    }
    case UBIFS_REF_NODE: {
        const ubifs_ref_node* ref = static_cast<const ubifs_ref_node*>(node);

        dbg_line("\tlnum           %u", ref->lnum);
        dbg_line("\toffs           %u", ref->offs);
        dbg_line("\tjhead          %u", ref->jhead);
        break;
    }
    case UBIFS_INO_NODE: {
        const ubifs_ino_node* ino = static_cast<const ubifs_ino_node*>(node);

        // Copies the key out of the node into the in-memory form, which is what dbg_snprintf_key
        // expects.
        key_read(c, &ino->key, &key);
        dbg_line("\tkey            %s", dbg_snprintf_key(c, &key, key_buf, DBG_KEY_BUF_LEN));
        dbg_line("\tcreat_sqnum    %llu", (unsigned long long)ino->creat_sqnum);
        dbg_line("\tsize           %llu", (unsigned long long)ino->size);
        dbg_line("\tnlink          %u", ino->nlink);
        dbg_line("\tatime          %lld.%u", (long long)ino->atime_sec, ino->atime_nsec);
        dbg_line("\tmtime          %lld.%u", (long long)ino->mtime_sec, ino->mtime_nsec);
        dbg_line("\tctime          %lld.%u", (long long)ino->ctime_sec, ino->ctime_nsec);
        dbg_line("\tuid            %u", ino->uid);
        dbg_line("\tgid            %u", ino->gid);
        // The mode is printed in decimal: a regular file with octal mode 100644 appears as 33188.
        dbg_line("\tmode           %u", ino->mode);
        dbg_line("\tflags          %#x", ino->flags);
        dbg_line("\txattr_cnt      %u", ino->xattr_cnt);
        dbg_line("\txattr_size     %u", ino->xattr_size);
        dbg_line("\txattr_names    %u", ino->xattr_names);
        dbg_line("\tcompr_type     %#x", (int)ino->compr_type);
        dbg_line("\tdata len       %u", ino->data_len);
        break;
    }
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE: {
        const ubifs_dent_node* dent = static_cast<const ubifs_dent_node*>(node);
        int nlen = dent->nlen;

        key_read(c, &dent->key, &key);
        dbg_line("\tkey            %s", dbg_snprintf_key(c, &key, key_buf, DBG_KEY_BUF_LEN));
        dbg_line("\tinum           %llu", (unsigned long long)dent->inum);
        dbg_line("\ttype           %d", (int)dent->type);
        // Shows the length as stored, before it is cut down to the bytes at hand, so a damaged
        // value stays visible.
        dbg_line("\tnlen           %d", nlen);
        printk(KERN_ERR "\tname           ");

        if (nlen > UBIFS_MAX_NLEN)
            printk(KERN_CONT "(bad name length, not printing, bad or corrupted node)");
        else {
            // A length within the limit can still reach beyond the bytes the caller holds. With 20
            // bytes left after the fixed part and a stored length of 50, at most 20 characters are
            // printed.
            if (nlen > len - UBIFS_DENT_NODE_SZ)
                nlen = len - UBIFS_DENT_NODE_SZ;
            // Also stops at a zero byte, so a name that contains one appears shorter than nlen.
            for (i = 0; i < nlen && dent->name[i]; i++)
                printk(KERN_CONT "%c", dent->name[i]);
        }
        printk(KERN_CONT "\n");

        break;
    }
    case UBIFS_DATA_NODE: {
        const ubifs_data_node* dn = static_cast<const ubifs_data_node*>(node);
        // The payload size the header claims. It can be negative when ch->len is smaller than the
        // fixed part; the hex dump is then left out.
        int dlen = ch->len - UBIFS_DATA_NODE_SZ;

        key_read(c, &dn->key, &key);
        dbg_line("\tkey            %s", dbg_snprintf_key(c, &key, key_buf, DBG_KEY_BUF_LEN));
        dbg_line("\tsize           %u", dn->size);
        dbg_line("\tcompr_typ      %d", (int)dn->compr_type);
        dbg_line("\tdata size      %d", dlen);
        dbg_line("\tdata:");
        // Limits the hex dump but not the size printed above. If the header claims 4096 bytes of
        // data and only 1000 are at hand, the dump reports 4096 and shows 1000.
        if (dlen > len - UBIFS_DATA_NODE_SZ)
            dlen = len - UBIFS_DATA_NODE_SZ;
        if (dlen > 0)
            print_hex_dump(KERN_ERR, "\t", DUMP_PREFIX_OFFSET, 32, 1, (void*)&dn->data, dlen, 0);
        break;
    }
    case UBIFS_TRUN_NODE: {
        const ubifs_trun_node* trun = static_cast<const ubifs_trun_node*>(node);

        dbg_line("\tinum           %u", trun->inum);
        dbg_line("\told_size       %llu", (unsigned long long)trun->old_size);
        dbg_line("\tnew_size       %llu", (unsigned long long)trun->new_size);
        break;
    }
    case UBIFS_IDX_NODE: {
        const ubifs_idx_node* idx = static_cast<const ubifs_idx_node*>(node);

        n = idx->child_cnt;
        dbg_line("\tchild_cnt      %d", n);
        dbg_line("\tlevel          %d", (int)idx->level);
        dbg_line("\tBranches:");

        // Branch i is read only if an index node with i + 1 branches fits into len, so a child
        // count that is too large cannot lead past the buffer.
        for (i = 0; i < n && i < c->fanout - 1 && ubifs_idx_node_sz(c, i + 1) <= len; i++) {
            const ubifs_branch* br;

            br = ubifs_idx_branch(c, idx, i);
            key_read(c, &br->key, &key);
            dbg_line("\t%d: LEB %d:%d len %d key %s", i, br->lnum, br->offs, br->len,
                     dbg_snprintf_key(c, &key, key_buf, DBG_KEY_BUF_LEN));
        }
        break;
    }
    // Nothing beyond the common header is printed for this type.
    case UBIFS_CS_NODE:
        break;
    case UBIFS_ORPH_NODE: {
        const ubifs_orph_node* orph = static_cast<const ubifs_orph_node*>(node);

        // The top bit of cmt_no is a flag that marks the last orphan node, and the other 63 bits
        // are the commit number. The mask removes the flag here, and the shift by 63 on the next
        // line isolates it.
        dbg_line("\tcommit number  %llu", (unsigned long long)orph->cmt_no & LLONG_MAX);
        dbg_line("\tlast node flag %llu", (unsigned long long)orph->cmt_no >> 63);
        // Each inode number takes 8 bytes, hence the shift by 3: 24 bytes after the fixed part
        // make 3 numbers.
        n = (ch->len - UBIFS_ORPH_NODE_SZ) >> 3;
        dbg_line("\t%d orphan inode numbers:", n);
        // The count printed above comes from the header. The loop is limited to the whole numbers
        // that the bytes at hand can hold.
        if (n > (len - UBIFS_ORPH_NODE_SZ) >> 3)
            n = (len - UBIFS_ORPH_NODE_SZ) >> 3;
        for (i = 0; i < n; i++)
            dbg_line("\t  ino %llu", (unsigned long long)orph->inos[i]);
        break;
    }
    default:
        dbg_line("node type %d was not recognized", (int)ch->node_type);
    }
}

// Prints the request as the caller filled it in: first the counts of new and changed objects, then
// the growth figures for index and data. Nothing is calculated or changed here.
void ubifs_dump_budget_req(const ubifs_budget_req* req)
{
    spin_lock_guard g(&dbg_lock);
    dbg_line("Budgeting request: new_ino %d, dirtied_ino %d", req->new_ino, req->dirtied_ino);
    dbg_line("\tnew_ino_d   %d, dirtied_ino_d %d", req->new_ino_d, req->dirtied_ino_d);
    dbg_line("\tnew_page    %d, dirtied_page %d", req->new_page, req->dirtied_page);
    dbg_line("\tnew_dent    %d, mod_dent     %d", req->new_dent, req->mod_dent);
    dbg_line("\tidx_growth  %d", req->idx_growth);
    dbg_line("\tdata_growth %d dd_growth     %d", req->data_growth, req->dd_growth);
}

// Works on whatever copy it is given, so dbg_check_space_info can print the saved and the current
// statistics with it. It takes dbg_lock itself, so the caller must not hold that lock.
void ubifs_dump_lstats(const ubifs_lp_stats* lst)
{
    spin_lock_guard g(&dbg_lock);
    dbg_line("(pid %d) Lprops statistics: empty_lebs %d, idx_lebs  %d", current->tid, lst->empty_lebs,
             lst->idx_lebs);
    dbg_line("\ttaken_empty_lebs %d, total_free %lld, total_dirty %lld", lst->taken_empty_lebs, lst->total_free,
             lst->total_dirty);
    dbg_line("\ttotal_used %lld, total_dark %lld, total_dead %lld", lst->total_used, lst->total_dark,
             lst->total_dead);
}

// Prints either the live state, when bi is &c->bi, or a copy saved earlier. It takes space_lock
// itself, so it must be called without that lock.
void ubifs_dump_budg(ubifs_info* c, const ubifs_budg_info* bi)
{
    int i;
    rb_node* rb;
    ubifs_bud* bud;
    ubifs_gced_idx_leb* idx_gc;
    long long available, outstanding, free;

    // space_lock comes first and dbg_lock second, and they are released in reverse order. The
    // first keeps the counters and the bud tree steady while they are printed.
    spin_lock(&c->space_lock);
    spin_lock(&dbg_lock);
    // The data sum is data plus dd growth, and the total adds index growth. With 4096, 1024 and
    // 2048 the line shows 5120 and 7168.
    dbg_line("(pid %d) Budgeting info: data budget sum %lld, total budget sum %lld", current->tid,
             bi->data_growth + bi->dd_growth, bi->data_growth + bi->dd_growth + bi->idx_growth);
    dbg_line("\tbudg_data_growth %lld, budg_dd_growth %lld, budg_idx_growth %lld", bi->data_growth, bi->dd_growth,
             bi->idx_growth);
    dbg_line("\tmin_idx_lebs %d, old_idx_sz %llu, uncommitted_idx %lld", bi->min_idx_lebs, bi->old_idx_sz,
             bi->uncommitted_idx);
    dbg_line("\tpage_budget %d, inode_budget %d, dent_budget %d", bi->page_budget, bi->inode_budget,
             bi->dent_budget);
    dbg_line("\tnospace %u, nospace_rp %u", bi->nospace, bi->nospace_rp);
    dbg_line("\tdark_wm %d, dead_wm %d, max_idx_node_sz %d", c->dark_wm, c->dead_wm, c->max_idx_node_sz);

    if (bi != &c->bi)
        // The saved copy has no more information.
        goto out_unlock;

    dbg_line("\tfreeable_cnt %d, calc_idx_sz %lld, idx_gc_cnt %d", c->freeable_cnt, c->calc_idx_sz,
             c->idx_gc_cnt);
    dbg_line("\tdirty_pg_cnt %ld, dirty_zn_cnt %ld, clean_zn_cnt %ld", atomic_long_read(&c->dirty_pg_cnt),
             atomic_long_read(&c->dirty_zn_cnt), atomic_long_read(&c->clean_zn_cnt));
    dbg_line("\tgc_lnum %d, ihead_lnum %d", c->gc_lnum, c->ihead_lnum);

    // If we are in R/O mode, journal heads do not exist.
    if (c->jheads)
        for (i = 0; i < c->jhead_cnt; i++)
            dbg_line("\tjhead %s\t LEB %d", dbg_jhead(c->jheads[i].wbuf.jhead), c->jheads[i].wbuf.lnum);
    // Buds in use are kept in a tree, and old buds in the separate list walked after it. Both are
    // printed so that each LEB the journal still refers to can be found.
    for (rb = rb_first(&c->buds); rb; rb = rb_next(rb)) {
        bud = rb_entry(rb, ubifs_bud, rb);
        dbg_line("\tbud LEB %d", bud->lnum);
    }
    list_for_each_entry(bud, &c->old_buds, list) dbg_line("\told bud LEB %d", bud->lnum);
    list_for_each_entry(idx_gc, &c->idx_gc, list)
        dbg_line("\tGC'ed idx LEB %d unmap %d", idx_gc->lnum, idx_gc->unmap);
    dbg_line("\tcommit state %d", c->cmt_state);

    // Print budgeting predictions.
    available = ubifs_calc_available(c, c->bi.min_idx_lebs);
    // From here on bi is known to be &c->bi, so reading c->bi directly gives the same values as
    // those printed above.
    outstanding = c->bi.data_growth + c->bi.dd_growth;
    // The variant without locking is used because space_lock is already held; taking it again
    // would deadlock.
    free = ubifs_get_free_space_nolock(c);
    dbg_line("Budgeting predictions:");
    dbg_line("\tavailable: %lld, outstanding %lld, free %lld", available, outstanding, free);
out_unlock:
    spin_unlock(&dbg_lock);
    spin_unlock(&c->space_lock);
}

// Builds one line out of several printk calls: the first opens a bracket, the following ones add
// the category and the journal or GC role, and the last closes it. It does not take dbg_lock, so
// output of other threads can come in between.
void ubifs_dump_lprop(const ubifs_info* c, const ubifs_lprops* lp)
{
    int i, spc, dark = 0, dead = 0;
    rb_node* rb;
    ubifs_bud* bud;

    // Everything that is neither free nor dirty counts as used. In a LEB of 126976 bytes with 4096
    // free and 2048 dirty, spc is 6144 and 120832 bytes are used.
    spc = lp->free + lp->dirty;
    // Below the dead watermark all the space counts as dead. From the watermark on none of it is
    // dead, and ubifs_calc_dark decides how much is dark, so at most one of the two is non-zero.
    if (spc < c->dead_wm)
        dead = spc;
    else
        dark = ubifs_calc_dark(c, spc);

    // For an index LEB the dark and dead figures and the node count are left out. The count for
    // other LEBs is a whole-number division by the largest node size, so it is what fits in the
    // worst case.
    if (lp->flags & LPROPS_INDEX)
        printk(KERN_ERR "LEB %-7d free %-8d dirty %-8d used %-8d free + dirty %-8d flags %#x (", lp->lnum,
               lp->free, lp->dirty, c->leb_size - spc, spc, lp->flags);
    else
        printk(KERN_ERR "LEB %-7d free %-8d dirty %-8d used %-8d free + dirty %-8d dark %-4d dead %-4d nodes fit "
                        "%-3d flags %#-4x (",
               lp->lnum, lp->free, lp->dirty, c->leb_size - spc, spc, dark, dead, (int)(spc / UBIFS_MAX_NODE_SZ),
               lp->flags);

    // A taken LEB shows no category, only whether it belongs to the index.
    if (lp->flags & LPROPS_TAKEN) {
        if (lp->flags & LPROPS_INDEX)
            printk(KERN_CONT "index, taken");
        else
            printk(KERN_CONT "taken");
    } else {
        const char* s;

        if (lp->flags & LPROPS_INDEX) {
            // Categories are values within a mask and not separate bits, so the masked value is
            // compared as a whole.
            switch (lp->flags & LPROPS_CAT_MASK) {
            case LPROPS_DIRTY_IDX:
                s = "dirty index";
                break;
            case LPROPS_FRDI_IDX:
                s = "freeable index";
                break;
            default:
                s = "index";
            }
        } else {
            switch (lp->flags & LPROPS_CAT_MASK) {
            case LPROPS_UNCAT:
                s = "not categorized";
                break;
            case LPROPS_DIRTY:
                s = "dirty";
                break;
            case LPROPS_FREE:
                s = "free";
                break;
            case LPROPS_EMPTY:
                s = "empty";
                break;
            case LPROPS_FREEABLE:
                s = "freeable";
                break;
            default:
                s = nullptr;
                break;
            }
        }
        printk(KERN_CONT "%s", s);
    }

    // Looks for this LEB among the buds. The const_cast is needed because rb_first takes a
    // non-const root; the tree is only read.
    for (rb = rb_first(const_cast<rb_root*>(&c->buds)); rb; rb = rb_next(rb)) {
        bud = rb_entry(rb, ubifs_bud, rb);
        if (bud->lnum == lp->lnum) {
            // Tells a LEB that a journal head is writing to now from one that is merely a bud of
            // that head. In the second case, and when no heads exist, the head's number is taken
            // from the bud.
            int head = 0;
            for (i = 0; i < c->jhead_cnt; i++) {
                // The journal heads may not exist during a read-only mount.
                if (c->jheads && lp->lnum == c->jheads[i].wbuf.lnum) {
                    printk(KERN_CONT ", jhead %s", dbg_jhead(i));
                    head = 1;
                }
            }
            if (!head)
                printk(KERN_CONT ", bud of jhead %s", dbg_jhead(bud->jhead));
        }
    }
    if (lp->lnum == c->gc_lnum)
        printk(KERN_CONT ", GC LEB");
    printk(KERN_CONT ")\n");
}

// Prints the totals first and then one line for each LEB of the main area. The reads may fail or
// sleep, so no spinlock is held across the loop.
void ubifs_dump_lprops(ubifs_info* c)
{
    int lnum, err;
    ubifs_lprops lp;
    ubifs_lp_stats lst;

    printk(KERN_ERR "(pid %d) start dumping LEB properties\n", current->tid);
    ubifs_calc_lp_stats(c, &lst);
    ubifs_dump_lstats(&lst);

    // The main area runs from main_first up to, but not including, leb_cnt. One unreadable entry
    // is reported and passed over, so the rest is still shown.
    for (lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
        err = ubifs_read_one_lp(c, lnum, &lp);
        if (err) {
            ubifs_err("cannot read lprops for LEB %d", lnum);
            continue;
        }

        ubifs_dump_lprop(c, &lp);
    }
    printk(KERN_ERR "(pid %d) finish dumping LEB properties\n", current->tid);
}

// Prints sizes, counts and bit widths first, then the positions of the tree's parts as LEB:offset,
// and last the space table of the LPT area. All of it comes from memory, so no flash read happens
// under dbg_lock.
void ubifs_dump_lpt_info(ubifs_info* c)
{
    int i;

    spin_lock_guard g(&dbg_lock);
    dbg_line("(pid %d) dumping LPT information", current->tid);
    dbg_line("\tlpt_sz:        %lld", c->lpt_sz);
    dbg_line("\tpnode_sz:      %d", c->pnode_sz);
    dbg_line("\tnnode_sz:      %d", c->nnode_sz);
    dbg_line("\tltab_sz:       %d", c->ltab_sz);
    dbg_line("\tlsave_sz:      %d", c->lsave_sz);
    dbg_line("\tbig_lpt:       %d", c->big_lpt);
    dbg_line("\tlpt_hght:      %d", c->lpt_hght);
    dbg_line("\tpnode_cnt:     %d", c->pnode_cnt);
    dbg_line("\tnnode_cnt:     %d", c->nnode_cnt);
    dbg_line("\tdirty_pn_cnt:  %d", c->dirty_pn_cnt);
    dbg_line("\tdirty_nn_cnt:  %d", c->dirty_nn_cnt);
    dbg_line("\tlsave_cnt:     %d", c->lsave_cnt);
    dbg_line("\tspace_bits:    %d", c->space_bits);
    dbg_line("\tlpt_lnum_bits: %d", c->lpt_lnum_bits);
    dbg_line("\tlpt_offs_bits: %d", c->lpt_offs_bits);
    dbg_line("\tlpt_spc_bits:  %d", c->lpt_spc_bits);
    dbg_line("\tpcnt_bits:     %d", c->pcnt_bits);
    dbg_line("\tlnum_bits:     %d", c->lnum_bits);
    dbg_line("\tLPT root is at %d:%d", c->lpt_lnum, c->lpt_offs);
    dbg_line("\tLPT head is at %d:%d", c->nhead_lnum, c->nhead_offs);
    dbg_line("\tLPT ltab is at %d:%d", c->ltab_lnum, c->ltab_offs);
    // The lsave table is printed only for the big model, as its position has a meaning only there.
    if (c->big_lpt)
        dbg_line("\tLPT lsave is at %d:%d", c->lsave_lnum, c->lsave_offs);
    // ltab is indexed from zero, while LEB numbers start at lpt_first: with lpt_first 7, entry 2
    // describes LEB 9.
    for (i = 0; i < c->lpt_lebs; i++)
        dbg_line("\tLPT LEB %d free %d dirty %d tgc %d cmt %d", i + c->lpt_first, c->ltab[i].free,
                 c->ltab[i].dirty, c->ltab[i].tgc, c->ltab[i].cmt);
}

// Prints the nodes of a scan that the caller already has and does not free it. ubifs_dump_leb does
// the same for a LEB that still has to be read.
void ubifs_dump_sleb(const ubifs_info* c, const ubifs_scan_leb* sleb, int)
{
    ubifs_scan_node* snod;

    printk(KERN_ERR "(pid %d) start dumping scanned data from LEB %d:%d\n", current->tid, sleb->lnum, 0);

    list_for_each_entry(snod, &sleb->nodes, list)
    {
        // Rescheduling is allowed here because ubifs_dump_node takes and releases dbg_lock for
        // each node, so no spinlock is held between two of them.
        cond_resched();
        printk(KERN_ERR "Dumping node at LEB %d:%d len %d\n", sleb->lnum, snod->offs, snod->len);
        ubifs_dump_node(c, snod->node, snod->len);
    }
}

// Reads the whole LEB again and scans it, so it needs a buffer of leb_size bytes and may sleep.
// When memory runs out or the scan fails it prints a message and returns, since its callers get no
// result.
void ubifs_dump_leb(const ubifs_info* c, int lnum)
{
    ubifs_scan_leb* sleb;
    ubifs_scan_node* snod;
    void* buf;

    printk(KERN_ERR "(pid %d) start dumping LEB %d\n", current->tid, lnum);

    buf = vmalloc(c->leb_size);
    if (!buf) {
        ubifs_err("cannot allocate memory for dumping LEB %d", lnum);
        return;
    }

    sleb = ubifs_scan(c, lnum, 0, buf, 0);
    if (IS_ERR(sleb)) {
        ubifs_err("scan error %d", (int)PTR_ERR(sleb));
        // sleb is an error pointer here and must not be passed to ubifs_scan_destroy; only the
        // buffer is left to free.
        goto out;
    }

    printk(KERN_ERR "LEB %d has %d nodes ending at %d\n", lnum, sleb->nodes_cnt, sleb->endpt);

    list_for_each_entry(snod, &sleb->nodes, list)
    {
        cond_resched();
        printk(KERN_ERR "Dumping node at LEB %d:%d len %d\n", lnum, snod->offs, snod->len);
        ubifs_dump_node(c, snod->node, snod->len);
    }

    printk(KERN_ERR "(pid %d) finish dumping LEB %d\n", current->tid, lnum);
    // The scan result goes before the buffer it was made from.
    ubifs_scan_destroy(sleb);

out:
    vfree(buf);
}

void ubifs_dump_znode(const ubifs_info* c, const ubifs_znode* znode)
{
    int n;
    const ubifs_zbranch* zbr;
    char key_buf[DBG_KEY_BUF_LEN];

    spin_lock_guard g(&dbg_lock);
    // A znode does not hold its own position on flash; the branch that points to it does. That is
    // slot iip of the parent, or c->zroot for the root, which has no parent.
    if (znode->parent)
        zbr = &znode->parent->zbranch[znode->iip];
    else
        zbr = &c->zroot;

    printk(KERN_ERR "znode %p, LEB %d:%d len %d parent %p iip %d level %d child_cnt %d flags %lx\n", znode,
           zbr->lnum, zbr->offs, zbr->len, znode->parent, znode->iip, znode->level, znode->child_cnt,
           znode->flags);

    // Stops before the branches if the count cannot be right, since a damaged count would send the
    // loop past the array.
    if (znode->child_cnt <= 0 || znode->child_cnt > c->fanout)
        return;

    printk(KERN_ERR "zbranches:\n");
    for (n = 0; n < znode->child_cnt; n++) {
        zbr = &znode->zbranch[n];
        // Above level 0 the pointer in a branch leads to a child znode. At level 0 the branches
        // refer to leaf nodes, and the same pointer is labelled LNC.
        if (znode->level > 0)
            printk(KERN_ERR "\t%d: znode %p LEB %d:%d len %d key %s\n", n, zbr->znode, zbr->lnum, zbr->offs,
                   zbr->len, dbg_snprintf_key(c, &zbr->key, key_buf, DBG_KEY_BUF_LEN));
        else
            printk(KERN_ERR "\t%d: LNC %p LEB %d:%d len %d key %s\n", n, zbr->znode, zbr->lnum, zbr->offs,
                   zbr->len, dbg_snprintf_key(c, &zbr->key, key_buf, DBG_KEY_BUF_LEN));
    }
}

// Prints the array slot next to the hpos stored in each entry, so a mismatch between heap and
// entry can be seen. The caller must keep the heap from changing, as no lock is taken here.
void ubifs_dump_heap(ubifs_info*, ubifs_lpt_heap* heap, int cat)
{
    int i;

    printk(KERN_ERR "(pid %d) start dumping heap cat %d (%d elements)\n", current->tid, cat, heap->cnt);
    for (i = 0; i < heap->cnt; i++) {
        ubifs_lprops* lprops = heap->arr[i];

        printk(KERN_ERR "\t%d. LEB %d hpos %d free %d dirty %d flags %d\n", i, lprops->lnum, lprops->hpos,
               lprops->free, lprops->dirty, lprops->flags);
    }
    printk(KERN_ERR "(pid %d) finish dumping heap\n", current->tid);
}

// parent is passed in and only its address is printed, so it may be null or stale. The loop always
// prints UBIFS_LPT_FANOUT entries, including those at the end of the tree that stand for no LEB.
void ubifs_dump_pnode(ubifs_info*, ubifs_pnode* pnode, ubifs_nnode* parent, int)
{
    int i;

    printk(KERN_ERR "(pid %d) dumping pnode:\n", current->tid);
    printk(KERN_ERR "\taddress %zx parent %zx cnext %zx\n", (size_t)pnode, (size_t)parent, (size_t)pnode->cnext);
    printk(KERN_ERR "\tflags %lu iip %d level %d num %d\n", pnode->flags, pnode->iip, pnode->level, pnode->num);
    for (i = 0; i < UBIFS_LPT_FANOUT; i++) {
        ubifs_lprops* lp = &pnode->lprops[i];

        printk(KERN_ERR "\t%d: free %d dirty %d flags %d lnum %d\n", i, lp->free, lp->dirty, lp->flags, lp->lnum);
    }
}

// Both callers hold space_lock, which hides the temporary zero in c->freeable_cnt from other users
// of the counter. The old value must be put back before the lock is dropped.
static void calc_free_for_check(ubifs_info* c, long long* free)
{
    int freeable_cnt = c->freeable_cnt;

    // Freeable LEBs become free at commit: count without them.
    c->freeable_cnt = 0;
    *free = ubifs_get_free_space_nolock(c);
    c->freeable_cnt = freeable_cnt;
}

// Takes the snapshot that dbg_check_space_info compares with later. Statistics, budget and free
// space are read under one hold of space_lock, so they belong to the same moment.
int dbg_save_space_info(ubifs_info* c)
{
    ubifs_debug_info* d = c->dbg;

    spin_lock_guard g(&c->space_lock);
    memcpy(&d->saved_lst, &c->lst, sizeof(ubifs_lp_stats));
    memcpy(&d->saved_budg, &c->bi, sizeof(ubifs_budg_info));
    d->saved_idx_gc_cnt = c->idx_gc_cnt;
    calc_free_for_check(c, &d->saved_free);
    return 0;
}

// Only the free space figure decides the result. The other saved values are there to be printed
// next to the current ones when it differs, and the result is then -EINVAL.
int dbg_check_space_info(ubifs_info* c)
{
    ubifs_debug_info* d = c->dbg;
    ubifs_lp_stats lst;
    long long free;

    spin_lock(&c->space_lock);
    calc_free_for_check(c, &free);
    // Dropped before the dumps, because ubifs_dump_budg takes space_lock itself.
    spin_unlock(&c->space_lock);

    if (free != d->saved_free) {
        ubifs_err("free space changed from %lld to %lld", d->saved_free, free);
        ubifs_msg("saved lprops statistics dump");
        ubifs_dump_lstats(&d->saved_lst);
        ubifs_msg("saved budgeting info dump");
        ubifs_dump_budg(c, &d->saved_budg);
        ubifs_msg("saved idx_gc_cnt %d", d->saved_idx_gc_cnt);
        ubifs_msg("current lprops statistics dump");
        ubifs_calc_lp_stats(c, &lst);
        ubifs_dump_lstats(&lst);
        ubifs_msg("current budgeting info dump");
        // Passing the live structure also prints the buds, journal heads and predictions, which
        // the dump of the saved copy leaves out.
        ubifs_dump_budg(c, &c->bi);
        dump_stack();
        return -EINVAL;
    }

    return 0;
}

// Must run before anything that uses c->dbg, such as dbg_save_space_info or
// dbg_old_index_check_init, since they do not test the pointer. The memory starts zeroed.
int ubifs_debugging_init(ubifs_info* c)
{
    c->dbg = static_cast<ubifs_debug_info*>(kzalloc(sizeof(ubifs_debug_info), GFP_KERNEL));
    if (!c->dbg)
        return -ENOMEM;
    return 0;
}

// May be called twice or after a failed init, since kfree accepts null and the pointer is cleared
// afterwards.
void ubifs_debugging_exit(ubifs_info* c)
{
    kfree(c->dbg);
    c->dbg = nullptr;
}
