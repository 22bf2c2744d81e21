// The HFS+ attributes tree: keys of (file ID, name), inline-data records,
// and finding, creating and deleting them.
#include "hfsplus_fs.h"
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// Stores extended attributes as records of one B-tree shared by the volume, ordered by file ID and
// then by name. An operation opens a search context on the tree, builds the wanted key in its
// search_key, runs the search, and then inserts or removes at the position found. Changes mark the
// inode with HFSPLUS_I_ATTR_DIRTY. Record buffers for creation come from a slab cache, which must
// be created before the first attribute is written.
kmem_cache* hfsplus_attr_tree_cachep;

// The stored length comes from disk, so it is cut to the array's size before anything indexes or
// copies by it.
int attr_name_len(const hfsplus_attr_unistr* s)
{
    int len = be16_to_cpu(s->length);
    return len > HFSPLUS_ATTR_MAX_STRLEN ? HFSPLUS_ATTR_MAX_STRLEN : len;
}

// Compares 16-bit units in CPU order, without case folding. When one name is the start of the
// other, the shorter sorts first: "ab" comes before "abc".
int attr_strcmp(const hfsplus_attr_unistr* s1, const hfsplus_attr_unistr* s2)
{
    int len1 = attr_name_len(s1), len2 = attr_name_len(s2);
    for (int k = 0; k < len1 && k < len2; k++) {
        u16 c1 = be16_to_cpu(s1->unicode[k]), c2 = be16_to_cpu(s2->unicode[k]);
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
    }
    return len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
}

// Returns the record's length in the tree, rounded up to even: 5 value bytes count as 6. The sixth
// is zero because the whole entry is cleared first. The size test must precede both the narrowing
// to u16 and the copy.
int build_inline_record(hfsplus_attr_inline_data* entry, const void* value, size_t size)
{
    if (size > HFSPLUS_MAX_INLINE_DATA_SIZE)
        return -EINVAL;
    memset(entry, 0, sizeof(*entry));
    entry->record_type = cpu_to_be32(HFSPLUS_ATTR_INLINE_DATA);
    entry->length = cpu_to_be16((u16)size);
    memcpy(entry->raw_bytes, value, size);
    return HFSPLUS_ATTR_INLINE_HDR + (int)((size + 1) & ~(size_t)1);
}

hfsplus_btree* attr_tree_of(super_block* sb)
{
    hfsplus_btree* tree = HFSPLUS_SB(sb)->attr_tree;
    if (!tree)
        pr_err("hfs: attributes file doesn't exist\n");
    return tree;
}

}  // namespace

int hfsplus_create_attr_tree_cache(void)
{
    if (hfsplus_attr_tree_cachep)
        return -EEXIST;
    hfsplus_attr_tree_cachep = kmem_cache_create("hfsplus_attr_cache", sizeof(hfsplus_attr_inline_data), 0,
                                                 SLAB_HWCACHE_ALIGN, nullptr);
    return hfsplus_attr_tree_cachep ? 0 : -ENOMEM;
}

void hfsplus_destroy_attr_tree_cache(void)
{
    if (hfsplus_attr_tree_cachep)
        kmem_cache_destroy(hfsplus_attr_tree_cachep);
    // Clearing the pointer lets the cache be created again, since creation refuses while it is
    // set.
    hfsplus_attr_tree_cachep = nullptr;
}

void* hfsplus_alloc_attr_entry(void) { return kmem_cache_alloc(hfsplus_attr_tree_cachep, GFP_KERNEL); }

void hfsplus_destroy_attr_entry(void* entry)
{
    if (entry)
        kmem_cache_free(hfsplus_attr_tree_cachep, entry);
}

int hfsplus_attr_bin_cmp_key(const hfsplus_btree_key* k1, const hfsplus_btree_key* k2)
{
    u32 c1 = be32_to_cpu(k1->attr.cnid), c2 = be32_to_cpu(k2->attr.cnid);
    if (c1 != c2)
        return c1 < c2 ? -1 : 1;
    return attr_strcmp(&k1->attr.key_name, &k2->attr.key_name);
}

// A null name gives an empty one, which sorts before every named attribute of the same file; that
// form cannot fail. The name limit is tested on the input's bytes, before conversion.
int hfsplus_attr_build_key(super_block* sb, hfsplus_btree_key* key, u32 cnid, const char* name)
{
    memset(key, 0, HFSPLUS_ATTR_KEYLEN);
    key->attr.cnid = cpu_to_be32(cnid);
    int len = 0;
    if (name) {
        int bytes = (int)strlen(name);
        if (bytes > HFSPLUS_ATTR_MAX_STRLEN) {
            pr_err("hfs: invalid xattr name's length\n");
            return -EINVAL;
        }
        hfsplus_asc2uni(sb, reinterpret_cast<hfsplus_unistr*>(&key->attr.key_name), HFSPLUS_ATTR_MAX_STRLEN, name,
                        bytes);
        len = be16_to_cpu(key->attr.key_name.length);
    }
    // The stored key length leaves out its own two bytes: an empty name gives 12, a name of 4
    // units gives 20.
    key->key_len = cpu_to_be16((u16)(12 + 2 * len));
    return 0;
}

void hfsplus_attr_build_key_uni(hfsplus_btree_key* key, u32 cnid, const hfsplus_attr_unistr* name)
{
    memset(key, 0, HFSPLUS_ATTR_KEYLEN);
    int len = attr_name_len(name);
    key->attr.cnid = cpu_to_be32(cnid);
    key->attr.key_name.length = cpu_to_be16((u16)len);
    memcpy(key->attr.key_name.unicode, name->unicode, 2 * len);
    key->key_len = cpu_to_be16((u16)(12 + 2 * len));
}

// With a name, finds that exact record; without one, finds the file's first attribute. On success
// fd stands on the record, ready to be read or removed.
int hfsplus_find_attr(super_block* sb, u32 cnid, const char* name, hfsplus_find_data* fd)
{
    if (!attr_tree_of(sb))
        return -EINVAL;
    if (name) {
        int err = hfsplus_attr_build_key(sb, fd->search_key, cnid, name);
        if (err)
            return err;
        return hfsplus_brec_find(fd, hfs_find_rec_by_key);
    }
    hfsplus_attr_build_key(sb, fd->search_key, cnid, nullptr);
    int err = hfsplus_brec_find(fd, hfs_find_1st_rec_by_cnid);
    if (err)
        return err;
    // The index levels lead to the first child that starts with this file
    // ID; earlier records of it may end the child before.  Step back to
    // the first of them.
    __be32 want = cpu_to_be32(cnid);
    // Moves back one record at a time until the file ID changes, then forward by one. -ENOENT
    // means the tree's first record was reached, and fd still stands on it. The leaf_count bound
    // ends the walk even on a damaged chain.
    for (u32 steps = 0; steps <= fd->tree->leaf_count; steps++) {
        err = hfsplus_brec_goto(fd, -1);
        if (err == -ENOENT)
            break;
        if (err)
            return err;
        if (fd->key->attr.cnid != want) {
            err = hfsplus_brec_goto(fd, 1);
            if (err)
                return err == -ENOENT ? -EIO : err;
            break;
        }
    }
    return fd->bnode && fd->key->attr.cnid == want ? 0 : -ENOENT;
}

// Returns 1 if found, 0 if not, or a negative error, so callers must not treat the result as a
// plain boolean. A volume without an attributes tree simply has none, and nothing is logged.
int hfsplus_attr_exists(inode* i, const char* name)
{
    super_block* sb = i->i_sb;
    hfsplus_btree* tree = HFSPLUS_SB(sb)->attr_tree;
    if (!tree)
        return 0;
    hfsplus_find_guard fd(tree);
    if (fd.error())
        return fd.error();
    int err = hfsplus_find_attr(sb, (u32)i->i_ino, name, fd.get());
    return err == -ENOENT ? 0 : err ? err : 1;
}

int hfsplus_create_attr(inode* i, const char* name, const void* value, size_t size)
{
    super_block* sb = i->i_sb;
    hfsplus_btree* tree = attr_tree_of(sb);
    if (!tree)
        return -EINVAL;
    if (!name)
        return -EINVAL;
    auto* entry = static_cast<hfsplus_attr_inline_data*>(hfsplus_alloc_attr_entry());
    if (!entry)
        return -ENOMEM;
    // Frees the buffer on every return below, success included. It is declared before fd, so it is
    // destroyed after it.
    struct [[nodiscard]] entry_release {
        void* p;
        explicit entry_release(void* e) : p(e) {}
        ~entry_release() { hfsplus_destroy_attr_entry(p); }
        entry_release(const entry_release&) = delete;
        entry_release& operator=(const entry_release&) = delete;
    } release{entry};

    hfsplus_find_guard fd(tree);
    if (fd.error())
        return fd.error();
    int err = hfsplus_attr_build_key(sb, fd->search_key, (u32)i->i_ino, name);
    if (err)
        return err;
    // An oversized value is refused here, before the tree has been touched.
    int entry_size = build_inline_record(entry, value, size);
    if (entry_size < 0)
        return entry_size;
    err = hfsplus_brec_find(fd.get(), hfs_find_rec_by_key);
    // Only -ENOENT lets the insert go on: it leaves fd on the last record below the new key. A
    // search that succeeds means the name is taken.
    if (err != -ENOENT)
        return err ? err : -EEXIST;
    err = hfsplus_brec_insert(fd.get(), entry, entry_size);
    if (err)
        return err;
    hfsplus_mark_inode_dirty(i, HFSPLUS_I_ATTR_DIRTY);
    return 0;
}

namespace {

// Removes the record fd stands on, so a successful search must come first. The file ID is checked
// again so that another file's attribute is never removed.
int __hfsplus_delete_attr(inode* i, u32 cnid, hfsplus_find_data* fd)
{
    if (fd->key->attr.cnid != cpu_to_be32(cnid))
        return -ENOENT;
    __be32 record_type;
    hfsplus_bnode_read(fd->bnode, &record_type, fd->entryoffset, sizeof(record_type));
    // Only inline records hold their whole value in the tree; the other two known kinds are
    // refused and left in place.
    switch (be32_to_cpu(record_type)) {
    case HFSPLUS_ATTR_INLINE_DATA:
        break;
    case HFSPLUS_ATTR_FORK_DATA:
    case HFSPLUS_ATTR_EXTENTS:
        pr_err("hfs: only inline data xattr are supported\n");
        return -EOPNOTSUPP;
    default:
        pr_err("hfs: invalid extended attribute record\n");
        return -ENOENT;
    }
    int err = hfsplus_brec_remove(fd);
    if (err)
        return err;
    hfsplus_mark_inode_dirty(i, HFSPLUS_I_ATTR_DIRTY);
    return 0;
}

}  // namespace

int hfsplus_delete_attr(inode* i, const char* name)
{
    super_block* sb = i->i_sb;
    hfsplus_btree* tree = attr_tree_of(sb);
    if (!tree)
        return -EINVAL;
    if (!name) {
        pr_err("hfs: invalid extended attribute name\n");
        return -EINVAL;
    }
    hfsplus_find_guard fd(tree);
    if (fd.error())
        return fd.error();
    int err = hfsplus_attr_build_key(sb, fd->search_key, (u32)i->i_ino, name);
    if (err)
        return err;
    err = hfsplus_brec_find(fd.get(), hfs_find_rec_by_key);
    if (err)
        return err;
    return __hfsplus_delete_attr(i, (u32)i->i_ino, fd.get());
}

// cnid names the file losing its attributes, while dir supplies the volume and is the inode marked
// dirty.
int hfsplus_delete_all_attrs(inode* dir, u32 cnid)
{
    super_block* sb = dir->i_sb;
    hfsplus_btree* tree = attr_tree_of(sb);
    if (!tree)
        return -EINVAL;
    hfsplus_find_guard fd(tree);
    if (fd.error())
        return fd.error();
    // Each pass searches again from the root, because a removal shifts records and may drop a
    // node. The loop never returns 0: -ENOENT from the search is the normal end, and callers must
    // expect it.
    for (;;) {
        int err = hfsplus_find_attr(sb, cnid, nullptr, fd.get());
        if (err) {
            if (err != -ENOENT)
                pr_err("hfs: xattr search failed.\n");
            return err;
        }
        err = __hfsplus_delete_attr(dir, cnid, fd.get());
        if (err)
            return err;
    }
}
