// The tree node cache: lookups down to level 0, reading leaves through the
// index (with the garbage-collection race check), name lookups among
// colliding hashed keys, the leaf node cache and directory iteration.
#include "ubifs.h"

static unsigned long tnc_seconds(void) { return get_seconds(); }

int ubifs_validate_entry(ubifs_info* c, const ubifs_dent_node* dent)
{
    int key_type_v = key_type_flash(c, dent->key);
    int nlen = dent->nlen;

    // With nlen 5 the node length must be UBIFS_DENT_NODE_SZ + 6, the extra byte being the
    // terminator. The order of the tests matters: nlen is held against UBIFS_MAX_NLEN before it is
    // used as an index into the name. strnlen comes up short when a zero byte sits inside the
    // name, and the last test refuses inode numbers that need more than 32 bits.
    if ((int)dent->ch.len != nlen + UBIFS_DENT_NODE_SZ + 1 || dent->type >= UBIFS_ITYPES_CNT ||
        nlen > UBIFS_MAX_NLEN || dent->name[nlen] != 0 ||
        strnlen(reinterpret_cast<const char*>(dent->name), nlen) != (size_t)nlen ||
        (dent->inum >> 32) != 0) {
        if (key_type_v == UBIFS_DENT_KEY)
            ubifs_err("bad %s node", "directory entry");
        else
            ubifs_err("bad %s node", "extended attribute entry");
        return -EINVAL;
    }

    if (key_type_v != UBIFS_DENT_KEY && key_type_v != UBIFS_XENT_KEY) {
        ubifs_err("bad key type %d", key_type_v);
        return -EINVAL;
    }
    return 0;
}

// Hangs a private copy of an entry node on its branch.
int lnc_add_directly(ubifs_info* c, ubifs_zbranch* zbr, void* node)
{
    int err;

    // The slot must be empty, because overwriting a leaf that hangs here would leak it.
    ubifs_assert(!zbr->leaf);
    ubifs_assert(zbr->len != 0);
    ubifs_assert(is_hash_key(c, &zbr->key));

    err = ubifs_validate_entry(c, static_cast<ubifs_dent_node*>(node));
    if (err) {
        dump_stack();
        ubifs_dump_node(c, node, zbr->len);
        return err;
    }

    // The branch takes over the caller's buffer itself, so it must come from kmalloc: lnc_free
    // passes it to kfree. On the error return above the buffer stays with the caller, and both
    // name matchers free it there.
    zbr->leaf = node;
    return 0;
}

// Caches a duplicate of node, for callers whose buffer belongs to someone else. A return of 0 does
// not prove that a leaf now hangs on the branch.
static int lnc_add(ubifs_info* c, ubifs_zbranch* zbr, const void* node)
{
    int err;
    void* lnc_node;

    ubifs_assert(!zbr->leaf);
    ubifs_assert(zbr->len != 0);
    ubifs_assert(is_hash_key(c, &zbr->key));

    err = ubifs_validate_entry(c, static_cast<const ubifs_dent_node*>(node));
    if (err) {
        dump_stack();
        ubifs_dump_node(c, node, zbr->len);
        return err;
    }

    lnc_node = kmalloc(zbr->len, GFP_NOFS);
    if (!lnc_node)
        // Caching is only an optimisation.
        return 0;

    memcpy(lnc_node, node, zbr->len);
    zbr->leaf = lnc_node;
    return 0;
}

// Clearing the pointer makes the next access read the flash again, and lets the slot pass the
// empty-leaf assertions when it is refilled.
void lnc_free(ubifs_zbranch* zbr)
{
    if (!zbr->leaf)
        return;
    kfree(zbr->leaf);
    zbr->leaf = nullptr;
}

// Serves an entry from the leaf cached on its branch, or reads it and leaves a copy there. As it
// may set zbr->leaf, zbr has to be the branch inside the tree and not a local copy, and the
// callers here hold tnc_mutex.
int tnc_read_node_nm(ubifs_info* c, ubifs_zbranch* zbr, void* node, int buf_len)
{
    int err;

    ubifs_assert(is_hash_key(c, &zbr->key));

    if (zbr->leaf) {
        ubifs_assert(zbr->len != 0);
        memcpy(node, zbr->leaf, zbr->len);
        return 0;
    }

    err = ubifs_tnc_read_node(c, zbr, node, buf_len);
    if (err)
        return err;

    // An entry that fails validation makes the whole read fail, although node is already filled.
    err = lnc_add(c, zbr, node);
    return err;
}

// Reads a node that may no longer exist where the branch says: 1 when a
// valid node with the branch's key was read, 0 when not.
static int try_read_node(const ubifs_info* c, void* buf, int type, int len, int lnum, int offs)
{
    int err, node_len;
    ubifs_ch* ch = static_cast<ubifs_ch*>(buf);
    u32 crc, node_crc;

    // A failed read is a third outcome beside 1 and 0. ubifs_tnc_locate answers it with another
    // try under the mutex, while fallible_matches_name hands it to its caller.
    err = ubifs_leb_read(c, lnum, buf, offs, len, 1);
    if (err) {
        ubifs_err("cannot read node type %d from LEB %d:%d, error %d", type, lnum, offs, err);
        return err;
    }

    // From here on a mismatch is an expected result, since the space may hold something else by
    // now. It gives 0 without a message.
    if (ch->magic != UBIFS_NODE_MAGIC)
        return 0;

    if (ch->node_type != type)
        return 0;

    // The length in the header must equal the branch's length, which also keeps the checksum below
    // within the bytes just read.
    node_len = ch->len;
    if (node_len != len)
        return 0;

    // With this option a data node is accepted on its magic, type and length alone. While mounting
    // or remounting read-write the checksum is computed in spite of the option.
    if (type == UBIFS_DATA_NODE && c->no_chk_data_crc && !c->mounting && !c->remounting_rw)
        return 1;

    // The first 8 bytes hold the magic and the checksum itself, so they stay outside the sum: a
    // node of 160 bytes is summed over 152.
    crc = crc32(UBIFS_CRC32_INIT, static_cast<u8*>(buf) + 8, node_len - 8);
    node_crc = ch->crc;
    if (crc != node_crc)
        return 0;

    return 1;
}

// Adds a key comparison to try_read_node. A valid node of the same type and length may have taken
// the place of the wanted one, and then only its key tells them apart.
static int fallible_read_node(ubifs_info* c, const ubifs_key* key, ubifs_zbranch* zbr, void* node)
{
    int ret;

    ret = try_read_node(c, node, key_type(c, key), zbr->len, zbr->lnum, zbr->offs);
    if (ret == 1) {
        ubifs_key node_key;
        ubifs_dent_node* dent = static_cast<ubifs_dent_node*>(node);

        // The entry type serves just to reach the key, and nodes of other types come through here
        // too. That works because the key lies at the same offset in each keyed node type.
        key_read(c, &dent->key, &node_key);
        if (keys_cmp(c, key, &node_key) != 0)
            ret = 0;
    }
    return ret;
}

// Tells where the branch's name stands relative to nm: NAME_LESS means that the branch's name
// sorts first. An absent leaf is loaded and left on the branch, so tnc_mutex must be held. Errors
// are negative and callers test for them before they look at the NAME_ values.
static int matches_name(ubifs_info* c, ubifs_zbranch* zbr, const qstr* nm)
{
    ubifs_dent_node* dent;
    int nlen, err;

    if (!zbr->leaf) {
        dent = static_cast<ubifs_dent_node*>(kmalloc(zbr->len, GFP_NOFS));
        if (!dent)
            return -ENOMEM;

        err = ubifs_tnc_read_node(c, zbr, dent, zbr->len);
        if (err)
            goto out_free;

        // Once this succeeds the branch owns dent, so no later path may go to out_free.
        err = lnc_add_directly(c, zbr, dent);
        if (err)
            goto out_free;
    } else
        dent = static_cast<ubifs_dent_node*>(zbr->leaf);

    // The common prefix is compared first and the length breaks a tie. A branch named "ab" against
    // "abc" compares 2 bytes as equal, and 2 < 3 gives NAME_LESS; "b" against "abc" differs in the
    // first byte and gives NAME_GREATER.
    nlen = dent->nlen;
    err = memcmp(dent->name, nm->name, min_t(int, nlen, nm->len));
    if (err == 0) {
        if (nlen == (int)nm->len)
            return NAME_MATCHES;
        else if (nlen < (int)nm->len)
            return NAME_LESS;
        else
            return NAME_GREATER;
    } else if (err < 0)
        return NAME_LESS;
    else
        return NAME_GREATER;

out_free:
    kfree(dent);
    return err;
}

// The counterpart of matches_name for branches whose node may be gone. Such a branch yields
// NOT_ON_MEDIA_ instead of an error and gets no leaf, so each later visit reads the flash again.
static int fallible_matches_name(ubifs_info* c, ubifs_zbranch* zbr, const qstr* nm)
{
    ubifs_dent_node* dent;
    int nlen, err;

    if (!zbr->leaf) {
        dent = static_cast<ubifs_dent_node*>(kmalloc(zbr->len, GFP_NOFS));
        if (!dent)
            return -ENOMEM;

        err = fallible_read_node(c, &zbr->key, zbr, dent);
        if (err < 0)
            goto out_free;
        if (err == 0) {
            // The node was not there: a dangling branch.
            err = NOT_ON_MEDIA_;
            goto out_free;
        }
        ubifs_assert(err == 1);

        err = lnc_add_directly(c, zbr, dent);
        if (err)
            goto out_free;
    } else
        dent = static_cast<ubifs_dent_node*>(zbr->leaf);

    nlen = dent->nlen;
    err = memcmp(dent->name, nm->name, min_t(int, nlen, nm->len));
    if (err == 0) {
        if (nlen == (int)nm->len)
            return NAME_MATCHES;
        else if (nlen < (int)nm->len)
            return NAME_LESS;
        else
            return NAME_GREATER;
    } else if (err < 0)
        return NAME_LESS;
    else
        return NAME_GREATER;

out_free:
    kfree(dent);
    return err;
}

// Steps to the next level 0 branch: up until a parent has a slot right of the one just left, then
// down through slot 0. The position is written back only on success, so after -ENOENT or a load
// error the caller still has its old one. A starting slot of -1 leads to slot 0 of the same znode.
int tnc_next(ubifs_info* c, ubifs_znode** zn, int* n)
{
    ubifs_znode* znode = *zn;
    int nn = *n;

    nn += 1;
    if (nn < znode->child_cnt) {
        *n = nn;
        return 0;
    }
    while (1) {
        ubifs_znode* zp = znode->parent;

        if (!zp)
            return -ENOENT;
        // Coming from slot 2 of a parent with 3 children gives 3, which is not below child_cnt, so
        // the climb goes on one level higher.
        nn = znode->iip + 1;
        znode = zp;
        if (nn < znode->child_cnt) {
            znode = ubifs_load_or_get(c, znode, nn);
            if (IS_ERR(znode))
                return PTR_ERR(znode);
            while (znode->level != 0) {
                znode = ubifs_load_or_get(c, znode, 0);
                if (IS_ERR(znode))
                    return PTR_ERR(znode);
            }
            nn = 0;
            break;
        }
    }
    *zn = znode;
    *n = nn;
    return 0;
}

// Mirror of tnc_next: up to a parent with a slot to the left, then down through the last children.
// Slots 0 and -1 both lead to the znode on the left, which ubifs_lookup_level0 relies on. At the
// left edge the position stays as it was, and callers set -1 themselves.
int tnc_prev(ubifs_info* c, ubifs_znode** zn, int* n)
{
    ubifs_znode* znode = *zn;
    int nn = *n;

    if (nn > 0) {
        *n = nn - 1;
        return 0;
    }
    while (1) {
        ubifs_znode* zp;

        zp = znode->parent;
        if (!zp)
            return -ENOENT;
        nn = znode->iip - 1;
        znode = zp;
        if (nn >= 0) {
            znode = znode->zbranch[nn].znode;
            if (!znode) {
                znode = ubifs_load_znode(c, &zp->zbranch[nn], zp, nn);
                if (IS_ERR(znode))
                    return PTR_ERR(znode);
            }
            while (znode->level != 0) {
                nn = znode->child_cnt - 1;
                // The parent is kept because znode becomes null when the child is not in memory,
                // and loading it needs both parent and slot.
                zp = znode;
                znode = znode->zbranch[nn].znode;
                if (!znode) {
                    znode = ubifs_load_znode(c, &zp->zbranch[nn], zp, nn);
                    if (IS_ERR(znode))
                        return PTR_ERR(znode);
                }
            }
            nn = znode->child_cnt - 1;
            break;
        }
    }
    *zn = znode;
    *n = nn;
    return 0;
}

// The znode to the left on the same level, or none at the left edge.
ubifs_znode* left_znode(ubifs_info* c, ubifs_znode* znode)
{
    int level = znode->level;

    while (1) {
        int n = znode->iip - 1;

        znode = znode->parent;
        if (!znode)
            return nullptr;
        if (n >= 0) {
            znode = ubifs_load_or_get(c, znode, n);
            if (IS_ERR(znode))
                return znode;
            // The climb may have passed several levels. Going down through the last children ends
            // at the right-hand end of the left subtree, on the starting level.
            while (znode->level != level) {
                n = znode->child_cnt - 1;
                znode = ubifs_load_or_get(c, znode, n);
                if (IS_ERR(znode))
                    return znode;
            }
            break;
        }
    }
    return znode;
}

// The child in slot n of znode, loaded when not in memory.
ubifs_znode* ubifs_load_or_get(ubifs_info* c, ubifs_znode* znode, int n)
{
    ubifs_zbranch* zbr = &znode->zbranch[n];
    if (zbr->znode)
        return zbr->znode;
    return ubifs_load_znode(c, zbr, znode, n);
}

// Climbs to the first ancestor with a slot further right and goes down through slot 0 to the
// starting level. The result is null at the right edge and an error pointer when a load fails, so
// callers need both tests.
ubifs_znode* right_znode(ubifs_info* c, ubifs_znode* znode)
{
    int level = znode->level;

    while (1) {
        int n = znode->iip + 1;

        znode = znode->parent;
        if (!znode)
            return nullptr;
        if (n < znode->child_cnt) {
            znode = ubifs_load_or_get(c, znode, n);
            if (IS_ERR(znode))
                return znode;
            while (znode->level != level) {
                znode = ubifs_load_or_get(c, znode, 0);
                if (IS_ERR(znode))
                    return znode;
            }
            break;
        }
    }
    return znode;
}

// Returns 1 when the key is found, 0 when it is not, or a negative error. On 0 the position is the
// closest branch before the key, with *n at -1 when the key sorts before the whole znode. For a
// hashed key, 1 means only that some entry with this hash exists; the name is still to be
// compared.
int ubifs_lookup_level0(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n)
{
    int err, exact;
    ubifs_znode* znode;
    unsigned long time = tnc_seconds();

    znode = c->zroot.znode;
    if (unlikely(!znode)) {
        znode = ubifs_load_znode(c, &c->zroot, nullptr, 0);
        if (IS_ERR(znode))
            return PTR_ERR(znode);
    }

    znode->time = time;

    while (1) {
        ubifs_zbranch* zbr;

        exact = ubifs_search_zbranch(c, znode, key, n);

        if (znode->level == 0)
            break;

        // A key below the first branch of an inner znode still goes down the leftmost child, so
        // that the search ends at level 0 with a usable insertion point.
        if (*n < 0)
            *n = 0;
        zbr = &znode->zbranch[*n];

        if (zbr->znode) {
            znode->time = time;
            znode = zbr->znode;
            continue;
        }

        znode = ubifs_load_znode(c, zbr, znode, *n);
        if (IS_ERR(znode))
            return PTR_ERR(znode);
    }

    *zn = znode;
    // Only hashed keys can occur more than once, so only they need the look to the left. Say key 7
    // ended in a znode holding 9 and 12, with *n at -1. If the last branch of the left neighbour
    // has key 7, that branch is the result; otherwise *n returns to -1 and *zn still names the
    // znode with 9 and 12.
    if (exact || !is_hash_key(c, key) || *n != -1)
        return exact;

    // A hashed key below every branch may equal the last key of the
    // znode to the left.
    err = tnc_prev(c, &znode, n);
    if (err == -ENOENT) {
        *n = -1;
        return 0;
    }
    if (unlikely(err < 0))
        return err;
    if (keys_cmp(c, key, &znode->zbranch[*n].key)) {
        *n = -1;
        return 0;
    }

    *zn = znode;
    return 1;
}

// Walks the run of equal keys, which is kept in name order, starting from any member. It returns 1
// with the position on nm, or 0 with the position on the entry after which nm would go. With names
// a, c, e and a start at c, looking for d goes right, meets e as greater and returns 0 on c.
int resolve_collision(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n, const qstr* nm)
{
    int err;

    err = matches_name(c, &(*zn)->zbranch[*n], nm);
    if (unlikely(err < 0))
        return err;
    if (err == NAME_MATCHES)
        return 1;

    if (err == NAME_GREATER) {
        // Look left.
        while (1) {
            err = tnc_prev(c, zn, n);
            if (err == -ENOENT) {
                // tnc_prev reports the left edge only from the first slot and leaves *n untouched,
                // hence the assertion.
                ubifs_assert(*n == 0);
                *n = -1;
                return 0;
            }
            if (err < 0)
                return err;
            if (keys_cmp(c, &(*zn)->zbranch[*n].key, key)) {
                // The colliding keys end here. When this is the last
                // branch of its znode, the insertion point is at the
                // start of the next znode, which holds the colliding keys.
                if (*n == (*zn)->child_cnt - 1) {
                    err = tnc_next(c, zn, n);
                    if (err) {
                        ubifs_assert(0);
                        if (err == -ENOENT)
                            err = -EINVAL;
                        return err;
                    }
                    ubifs_assert(*n == 0);
                    *n = -1;
                }
                return 0;
            }
            err = matches_name(c, &(*zn)->zbranch[*n], nm);
            if (err < 0)
                return err;
            // The walk left has met the first smaller name, so the position already is the
            // insertion point.
            if (err == NAME_LESS)
                return 0;
            if (err == NAME_MATCHES)
                return 1;
            ubifs_assert(err == NAME_GREATER);
        }
    } else {
        int nn = *n;
        // The walk right uses its own cursor. The caller's position moves only after a comparison,
        // so it never rests on an entry that sorts after nm.
        ubifs_znode* znode = *zn;

        // Look right.
        while (1) {
            err = tnc_next(c, &znode, &nn);
            if (err == -ENOENT)
                return 0;
            if (err < 0)
                return err;
            if (keys_cmp(c, &znode->zbranch[nn].key, key))
                return 0;
            err = matches_name(c, &znode->zbranch[nn], nm);
            if (err < 0)
                return err;
            if (err == NAME_GREATER)
                return 0;
            *zn = znode;
            *n = nn;
            if (err == NAME_MATCHES)
                return 1;
            ubifs_assert(err == NAME_LESS);
        }
    }
}

// The same walk for a tree in which branches may dangle. With adding set it looks for the
// insertion point and never matches a dangling branch. With adding zero it searches both
// directions, and when no readable entry has the name it returns 1 with a dangling branch of the
// same key. A return of 1 therefore does not prove that the name was compared.
int fallible_resolve_collision(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n, const qstr* nm,
                               int adding)
{
    ubifs_znode *o_znode = nullptr, *znode = *zn;
    int o_n = 0, err, cmp, unsure = 0, nn = *n;

    cmp = fallible_matches_name(c, &znode->zbranch[nn], nm);
    if (unlikely(cmp < 0))
        return cmp;
    if (cmp == NAME_MATCHES)
        return 1;
    if (cmp == NOT_ON_MEDIA_) {
        // Only one dangling branch is remembered; a later find replaces an earlier one.
        o_znode = znode;
        o_n = nn;
        // The direction is unknown: look both ways.
        unsure = 1;
    } else if (!adding)
        unsure = 1;

    if (cmp == NAME_GREATER || unsure) {
        // Look left.
        while (1) {
            err = tnc_prev(c, zn, n);
            if (err == -ENOENT) {
                ubifs_assert(*n == 0);
                *n = -1;
                break;
            }
            if (err < 0)
                return err;
            if (keys_cmp(c, &(*zn)->zbranch[*n].key, key)) {
                if (*n == (*zn)->child_cnt - 1) {
                    err = tnc_next(c, zn, n);
                    if (err) {
                        ubifs_assert(0);
                        if (err == -ENOENT)
                            err = -EINVAL;
                        return err;
                    }
                    ubifs_assert(*n == 0);
                    *n = -1;
                }
                break;
            }
            err = fallible_matches_name(c, &(*zn)->zbranch[*n], nm);
            if (err < 0)
                return err;
            if (err == NAME_MATCHES)
                return 1;
            if (err == NOT_ON_MEDIA_) {
                o_znode = *zn;
                o_n = *n;
                continue;
            }
            // When not adding, a smaller name is no reason to stop: a dangling branch further left
            // may be the one wanted, so the walk goes on to the end of the equal keys.
            if (!adding)
                continue;
            // This matters when the start was a dangling branch. A smaller name here means that
            // the place lies to the right of it, so unsure stays set for the second loop. A
            // greater name means that the place is further left, and clearing unsure skips that
            // loop. With b, a dangling branch and f, adding d from the middle meets b, then f on
            // the right, and ends on the dangling branch.
            if (err == NAME_LESS)
                break;
            else
                unsure = 0;
        }
    }

    if (cmp == NAME_LESS || unsure) {
        // Look right.
        *zn = znode;
        *n = nn;
        // The walk right begins again at the first branch, because the walk left has moved the
        // caller's position.
        while (1) {
            err = tnc_next(c, &znode, &nn);
            if (err == -ENOENT)
                break;
            if (err < 0)
                return err;
            if (keys_cmp(c, &znode->zbranch[nn].key, key))
                break;
            err = fallible_matches_name(c, &znode->zbranch[nn], nm);
            if (err < 0)
                return err;
            if (err == NAME_GREATER)
                break;
            *zn = znode;
            *n = nn;
            if (err == NAME_MATCHES)
                return 1;
            if (err == NOT_ON_MEDIA_) {
                o_znode = znode;
                o_n = nn;
            }
        }
    }

    // Never match a dangling entry when adding.
    if (adding || !o_znode)
        return 0;

    *zn = o_znode;
    *n = o_n;
    return 1;
}

// Reads a leaf after dropping the mutex may have raced with GC moving it:
// 1 when the read can be trusted.
int ubifs_tnc_locate_gc_ok(ubifs_info* c, int gc_seq1, int lnum)
{
    int gc_seq2, gced_lnum;

    // The LEB number is read before the counter, and the barrier keeps that order. With gc_seq1 at
    // 5, a counter of 5 means no collection since the sample, and 6 means exactly one, whose LEB
    // can be compared. At 7 only the latest LEB number is known, so the read is not accepted.
    gced_lnum = c->gc_moved_lnum;
    smp_rmb();
    gc_seq2 = c->gc_seq;
    if (gc_seq1 == gc_seq2)
        return 1;
    if (gc_seq1 + 1 != gc_seq2)
        return 0;
    // The number is read a second time. If it changed, it cannot be paired with the counter value
    // seen above, and the answer is 0.
    smp_rmb();
    if (gced_lnum != c->gc_moved_lnum)
        return 0;
    if (gced_lnum == lnum)
        return 0;
    return 1;
}

// The callers of ubifs_tnc_locate and ubifs_tnc_lookup_nm hand a buffer of
// the largest node of the key's type.
static int largest_node(const ubifs_info* c, const ubifs_key* key)
{
    int type = key_type(c, key);

    // A zero in the second slot marks a type without a separate maximum, so the first slot gives
    // the size.
    return c->ranges[type][1] ? c->ranges[type][1] : c->ranges[type][0];
}

// Finds a key and reads its node into a buffer of the size largest_node gives. For a hashed key
// the node may be that of another name with the same hash, so the caller has to compare names.
// Other keys are read without the mutex and checked afterwards; at most one repeat follows, since
// safely makes the second pass finish under the mutex.
int ubifs_tnc_locate(ubifs_info* c, const ubifs_key* key, void* node, int* lnum, int* offs)
{
    int found, n, err, safely = 0, gc_seq1;
    ubifs_znode* znode;
    ubifs_zbranch zbr, *zt;

again:
    mutex_lock(&c->tnc_mutex);
    found = ubifs_lookup_level0(c, key, &znode, &n);
    if (!found) {
        err = -ENOENT;
        goto out;
    } else if (found < 0) {
        err = found;
        goto out;
    }
    zt = &znode->zbranch[n];
    // Only lnum is tested, so a caller that passes it must pass offs too.
    if (lnum) {
        *lnum = zt->lnum;
        *offs = zt->offs;
    }
    if (is_hash_key(c, key)) {
        // Hashed keys are read under the mutex (leaf node cache).
        err = tnc_read_node_nm(c, zt, node, largest_node(c, key));
        goto out;
    }
    if (safely) {
        err = ubifs_tnc_read_node(c, zt, node, largest_node(c, key));
        goto out;
    }
    // Drop the mutex while reading from flash.
    zbr = znode->zbranch[n];
    // The branch copy and the counter must both be taken before the unlock. Afterwards the znode
    // may change or go away, and a collection that finished before a later sample would go
    // unnoticed.
    gc_seq1 = c->gc_seq;
    mutex_unlock(&c->tnc_mutex);

    if (ubifs_get_wbuf(c, zbr.lnum)) {
        // The node may still be in a write-buffer.
        err = ubifs_tnc_read_node(c, &zbr, node, largest_node(c, key));
        return err;
    }

    err = fallible_read_node(c, key, &zbr, node);
    // A read error in this pass is not final either: the pass under the mutex decides what the
    // caller gets.
    if (err <= 0 || !ubifs_tnc_locate_gc_ok(c, gc_seq1, zbr.lnum)) {
        // The node may have moved: read it again under the mutex.
        safely = 1;
        goto again;
    }
    return 0;

out:
    mutex_unlock(&c->tnc_mutex);
    return err;
}

// The slow path for colliding names. It searches from the root again, because ubifs_tnc_locate has
// released the mutex and its position is no longer valid.
static int do_lookup_nm(ubifs_info* c, const ubifs_key* key, void* node, const qstr* nm)
{
    int found, n, err;
    ubifs_znode* znode;

    mutex_guard g(&c->tnc_mutex);
    found = ubifs_lookup_level0(c, key, &znode, &n);
    if (!found) {
        err = -ENOENT;
        return err;
    } else if (found < 0) {
        err = found;
        return err;
    }

    ubifs_assert(n >= 0);

    err = resolve_collision(c, key, &znode, &n, nm);
    if (unlikely(err < 0))
        return err;
    if (err == 0)
        return -ENOENT;

    // The match has left the entry cached on this branch, so this is a copy from memory and not a
    // second flash read.
    err = tnc_read_node_nm(c, &znode->zbranch[n], node, largest_node(c, key));

    return err;
}

int ubifs_tnc_lookup_nm(ubifs_info* c, const ubifs_key* key, void* node, const qstr* nm)
{
    int err, len;
    const ubifs_dent_node* dent = static_cast<const ubifs_dent_node*>(node);

    // Most names do not collide: try the plain lookup first.
    err = ubifs_tnc_locate(c, key, node, nullptr, nullptr);
    if (err)
        return err;

    // Equal lengths are required before memcmp runs, which keeps it within both names. If the hash
    // belonged to a different name, the full lookup overwrites node.
    len = dent->nlen;
    if ((int)nm->len == len && !memcmp(dent->name, nm->name, len))
        return 0;

    return do_lookup_nm(c, key, node, nm);
}

// Directory iteration: the caller passes the key and name of the previous entry, or a null name to
// start at the key itself. The returned node is a fresh allocation that the caller must free. The
// end is reported as an error pointer holding -ENOENT.
ubifs_dent_node* ubifs_tnc_next_ent(ubifs_info* c, ubifs_key* key, const qstr* nm)
{
    int n, err, type = key_type(c, key);
    ubifs_znode* znode;
    ubifs_dent_node* dent;
    ubifs_zbranch* zbr;
    ubifs_key* dkey;

    ubifs_assert(is_hash_key(c, key));

    mutex_lock(&c->tnc_mutex);
    err = ubifs_lookup_level0(c, key, &znode, &n);
    if (unlikely(err < 0))
        goto out_unlock;

    if (nm->name) {
        // The previous entry may have been removed meanwhile. If its key is absent, the lookup
        // already stands on the branch before it; if only the name is, resolve_collision returns 0
        // on the entry before it. With a, c, e and c gone, the position is a and the step below
        // gives e.
        if (err) {
            // Find the entry of this name among the colliding ones.
            err = resolve_collision(c, key, &znode, &n, nm);
            if (unlikely(err < 0))
                goto out_unlock;
        }

        // Now find the next one.
        err = tnc_next(c, &znode, &n);
        if (unlikely(err))
            goto out_unlock;
    } else {
        // The key itself or the next one.
        if (!err) {
            err = tnc_next(c, &znode, &n);
            if (err)
                goto out_unlock;
        }
    }

    zbr = &znode->zbranch[n];
    dent = static_cast<ubifs_dent_node*>(kmalloc(zbr->len, GFP_NOFS));
    if (unlikely(!dent)) {
        err = -ENOMEM;
        goto out_unlock;
    }

    dkey = &zbr->key;
    // The tree holds the keys of all inodes in one order, so the next branch may belong to another
    // inode or to another key type. Either one ends the iteration.
    if (key_inum(c, dkey) != key_inum(c, key) || key_type(c, dkey) != type) {
        err = -ENOENT;
        goto out_free;
    }

    err = tnc_read_node_nm(c, zbr, dent, zbr->len);
    if (unlikely(err))
        goto out_free;

    mutex_unlock(&c->tnc_mutex);
    return dent;

out_free:
    kfree(dent);
out_unlock:
    mutex_unlock(&c->tnc_mutex);
    return static_cast<ubifs_dent_node*>(ERR_PTR(err));
}

static void tnc_destroy_cnext(ubifs_info* c)
{
    ubifs_znode* cnext;

    if (!c->cnext)
        return;
    // A commit list may be left over only when a commit failed.
    ubifs_assert(c->cmt_state == COMMIT_BROKEN);
    cnext = c->cnext;
    do {
        ubifs_znode* znode = cnext;

        // The link is read before the znode may be freed. The loop ends on a null link or on
        // return to the head, whose address is only compared, as the head itself may be gone by
        // then.
        cnext = cnext->cnext;
        // Obsolete znodes are no longer part of the tree, so nothing else would free them. The
        // others are left for the destruction of the tree.
        if (ubifs_zn_obsolete(znode))
            kfree(znode);
    } while (cnext && cnext != c->cnext);
}

void ubifs_tnc_close(ubifs_info* c)
{
    // A failed commit leaves znodes that it wrote marked clean but not yet
    // counted: the counts agree only after complete commits.
    bool counted = !c->cnext;

    // This has to come before the tree is destroyed, because the list also runs through znodes
    // that are still in the tree.
    tnc_destroy_cnext(c);
    if (c->zroot.znode) {
        long n, freed;

        n = atomic_long_read(&c->clean_zn_cnt);
        freed = ubifs_destroy_tnc_subtree(c->zroot.znode);
        ubifs_assert(!counted || freed == n);
        // The global counter covers more than this filesystem, so its share n is taken out here.
        atomic_long_sub(n, &ubifs_clean_zn_cnt);
        c->zroot.znode = nullptr;
    }
    kfree(c->gap_lebs);
    c->gap_lebs = nullptr;
    kfree(c->ilebs);
    c->ilebs = nullptr;
    destroy_old_idx(c);
}
