// HFS+ extended attributes: the "osx.", "user.", "trusted." and
// "security." name spaces over the attributes tree, and the Finder
// information of a catalog record as "com.apple.FinderInfo".
#include "hfsplus_fs.h"
#include <drelm/capability.h>
#include <drelm/string.h>
#include <drelm/xattr.h>

namespace {

constexpr char OSX_PREFIX[] = "osx.";
constexpr int OSX_PREFIX_LEN = sizeof(OSX_PREFIX) - 1;
constexpr char FINDER_INFO[] = "com.apple.FinderInfo";
// Setting or removing this attribute also changes HFSPLUS_ACL_EXISTS in the catalog record.
constexpr char SECURITY_NAME[] = "com.apple.system.Security";
constexpr int FINDER_INFO_SIZE = 32;
// Finder information and extended Finder information, one after the other
// at the same offset of folder and file records.
constexpr int FINDER_INFO_OFFSET = __builtin_offsetof(hfsplus_cat_file, user_info);
// These let the code use the file record's offsets for a folder too. Should the layouts part,
// writes would land in the wrong field, so the build stops instead.
static_assert(__builtin_offsetof(hfsplus_cat_folder, user_info) == FINDER_INFO_OFFSET);
static_assert(__builtin_offsetof(hfsplus_cat_folder, flags) == __builtin_offsetof(hfsplus_cat_file, flags));

bool starts_with(const char* name, const char* prefix) { return !strncmp(name, prefix, strlen(prefix)); }

// Names with these prefixes are stored and listed as they are; other stored names are shown with
// "osx." in front.
bool is_known_namespace(const char* name)
{
    return starts_with(name, XATTR_SYSTEM_PREFIX) || starts_with(name, XATTR_USER_PREFIX) ||
           starts_with(name, XATTR_SECURITY_PREFIX) || starts_with(name, XATTR_TRUSTED_PREFIX);
}

// An inode for a resource fork is refused, so attributes are reached through the main inode of the
// file.
bool xattr_capable(const inode* i)
{
    return (S_ISREG(i->i_mode) || S_ISDIR(i->i_mode)) && !HFSPLUS_IS_RSRC(i);
}

int can_set_xattr(const char* name)
{
    if (starts_with(name, XATTR_SYSTEM_PREFIX))
        return -EOPNOTSUPP;
    // "osx.user.x" would be stored as "user.x" and so become a second way to reach that name; it
    // is refused. A plain "osx.x" passes.
    if (starts_with(name, OSX_PREFIX))
        return is_known_namespace(name + OSX_PREFIX_LEN) ? -EOPNOTSUPP : 0;
    if (!starts_with(name, XATTR_TRUSTED_PREFIX) && !starts_with(name, XATTR_SECURITY_PREFIX) &&
        !starts_with(name, XATTR_USER_PREFIX))
        return -EOPNOTSUPP;
    return 0;
}

// The catalog record flags word of a folder or file; -EIO for another
// kind of record.
int update_cat_flags(inode* i, hfsplus_find_data* cat_fd, u16 set, u16 clear)
{
    u16 type = hfsplus_bnode_read_u16(cat_fd->bnode, cat_fd->entryoffset);
    if (type != HFSPLUS_FOLDER && type != HFSPLUS_FILE) {
        pr_err("hfs: invalid catalog entry type\n");
        return -EIO;
    }
    // The file record's offset serves for folders as well, as asserted at the top.
    int off = cat_fd->entryoffset + (int)__builtin_offsetof(hfsplus_cat_file, flags);
    u16 flags = hfsplus_bnode_read_u16(cat_fd->bnode, off);
    flags = (u16)((flags | set) & ~clear);
    hfsplus_bnode_write_u16(cat_fd->bnode, off, flags);
    hfsplus_mark_inode_dirty(i, HFSPLUS_I_CAT_DIRTY);
    return 0;
}

// A result of 0 means a record without Finder information. Callers also compare the size with
// entrylength before they touch the fields, so a short record is not read or written past its end.
int record_size_for(u16 type)
{
    if (type == HFSPLUS_FOLDER)
        return sizeof(hfsplus_cat_folder);
    if (type == HFSPLUS_FILE)
        return sizeof(hfsplus_cat_file);
    return 0;
}

}  // namespace

// The catalog record is found first, so a missing one fails before the attributes tree changes.
// Finder information is then written into that record; other names go to the attributes tree, and
// the record's flags follow once that has worked.
int __hfsplus_setxattr(inode* i, const char* name, const void* value, size_t size, int flags)
{
    if (!xattr_capable(i))
        return -EOPNOTSUPP;
    int err = can_set_xattr(name);
    if (err)
        return err;
    // Mac OS names are stored bare, while "user.", "trusted." and "security." stay part of the
    // stored name. The comparisons further down rely on the stripped form.
    if (starts_with(name, OSX_PREFIX))
        name += OSX_PREFIX_LEN;
    // A null value is stored as an empty attribute, so the calls below get a valid pointer with
    // length 0.
    if (!value) {
        value = "";
        size = 0;
    }

    super_block* sb = i->i_sb;
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    // The guard stays in scope to the end, because update_cat_flags needs its position after the
    // attribute is created.
    hfsplus_find_guard cat_fd(sbi->cat_tree);
    if (cat_fd.error()) {
        pr_err("hfs: can't init xattr find struct\n");
        return cat_fd.error();
    }
    err = hfsplus_find_cat(sb, (u32)i->i_ino, cat_fd.get());
    if (err) {
        pr_err("hfs: catalog searching failed\n");
        return err;
    }

    // The refusals of the flags are the caller's answers, not the volume's
    // news: no line.  The Finder information always exists.
    if (!strcmp(name, FINDER_INFO)) {
        if (flags & XATTR_CREATE)
            return -EEXIST;
        u16 type = hfsplus_bnode_read_u16(cat_fd->bnode, cat_fd->entryoffset);
        int rec_size = record_size_for(type);
        if (!rec_size || cat_fd->entrylength < rec_size)
            return -EOPNOTSUPP;
        // The field has a fixed size in the record, so a shorter or longer value is refused rather
        // than padded or cut.
        if (size != FINDER_INFO_SIZE)
            return -ERANGE;
        hfsplus_bnode_write(cat_fd->bnode, value, cat_fd->entryoffset + FINDER_INFO_OFFSET, FINDER_INFO_SIZE);
        hfsplus_mark_inode_dirty(i, HFSPLUS_I_CAT_DIRTY);
        return 0;
    }

    if (!sbi->attr_tree)
        return -EOPNOTSUPP;
    // The result has three meanings: negative is an error, 0 is absent, and above 0 is present.
    // The error must be taken out first, or it would pass for a found attribute.
    int exists = hfsplus_attr_exists(i, name);
    if (exists < 0)
        return exists;
    // A replacement is a delete followed by a create, so the new value may have a different
    // length.
    if (exists) {
        if (flags & XATTR_CREATE)
            return -EEXIST;
        err = hfsplus_delete_attr(i, name);
        if (err)
            return err;
    } else if (flags & XATTR_REPLACE) {
        return -ENODATA;
    }
    err = hfsplus_create_attr(i, name, value, size);
    if (err)
        return err;
    // The flags are set after the create has succeeded, so a failed one does not announce a new
    // attribute. strcmp gives 0 for a match, which is why the ACL flag sits in the second branch.
    return update_cat_flags(i, cat_fd.get(), HFSPLUS_XATTR_EXISTS | (strcmp(name, SECURITY_NAME) ? 0 : HFSPLUS_ACL_EXISTS),
                            0);
}

namespace {

ssize_t hfsplus_getxattr_finder_info(inode* i, void* value, size_t size)
{
    // A size of 0 asks for the length, which is fixed, so it is answered without a catalog search.
    // A buffer of 1 to 31 bytes is too small, as the value is not handed out in part.
    if (size && size < FINDER_INFO_SIZE)
        return -ERANGE;
    if (!size)
        return FINDER_INFO_SIZE;
    super_block* sb = i->i_sb;
    hfsplus_find_guard fd(HFSPLUS_SB(sb)->cat_tree);
    if (fd.error()) {
        pr_err("hfs: can't init xattr find struct\n");
        return fd.error();
    }
    int err = hfsplus_find_cat(sb, (u32)i->i_ino, fd.get());
    if (err)
        return err;
    u16 type = hfsplus_bnode_read_u16(fd->bnode, fd->entryoffset);
    int rec_size = record_size_for(type);
    if (!rec_size || fd->entrylength < rec_size)
        return -EOPNOTSUPP;
    hfsplus_bnode_read(fd->bnode, value, fd->entryoffset + FINDER_INFO_OFFSET, FINDER_INFO_SIZE);
    return FINDER_INFO_SIZE;
}

}  // namespace

// Prefix handling mirrors __hfsplus_setxattr, so that a name is read back under the form it was
// set with. The value is read into a temporary entry, checked for size on the way, and then copied
// out.
ssize_t hfsplus_getxattr(dentry* d, const char* name, void* value, size_t size)
{
    inode* i = d->d_inode;
    if (!xattr_capable(i))
        return -EOPNOTSUPP;
    if (starts_with(name, OSX_PREFIX)) {
        // Setting such a name is refused too, so each stored name has one outside form.
        if (is_known_namespace(name + OSX_PREFIX_LEN))
            return -EOPNOTSUPP;
        name += OSX_PREFIX_LEN;
    }
    if (!strcmp(name, FINDER_INFO))
        return hfsplus_getxattr_finder_info(i, value, size);

    super_block* sb = i->i_sb;
    hfsplus_btree* tree = HFSPLUS_SB(sb)->attr_tree;
    if (!tree)
        return -EOPNOTSUPP;
    auto* entry = static_cast<hfsplus_attr_inline_data*>(hfsplus_alloc_attr_entry());
    if (!entry) {
        pr_err("hfs: can't allocate xattr entry\n");
        return -ENOMEM;
    }
    // This frees the entry on the many returns below. It is declared before the search guard and
    // so runs after it, when the search has ended.
    struct [[nodiscard]] entry_release {
        void* p;
        explicit entry_release(void* e) : p(e) {}
        ~entry_release() { hfsplus_destroy_attr_entry(p); }
        entry_release(const entry_release&) = delete;
        entry_release& operator=(const entry_release&) = delete;
    } release{entry};
    hfsplus_find_guard fd(tree);
    if (fd.error()) {
        pr_err("hfs: can't init xattr find struct\n");
        return fd.error();
    }
    int res = hfsplus_find_attr(sb, (u32)i->i_ino, name, fd.get());
    if (res) {
        // Callers of the attribute interface expect -ENODATA for a missing name. It is an ordinary
        // answer and is not logged, unlike the other failures.
        if (res == -ENOENT)
            return -ENODATA;
        pr_err("hfs: xattr searching failed\n");
        return res;
    }
    __be32 record_type;
    // The type comes first in the record and decides how the rest is laid out, so it is checked
    // before length is read.
    hfsplus_bnode_read(fd->bnode, &record_type, fd->entryoffset, sizeof(record_type));
    switch (be32_to_cpu(record_type)) {
    case HFSPLUS_ATTR_INLINE_DATA:
        break;
    case HFSPLUS_ATTR_FORK_DATA:
    case HFSPLUS_ATTR_EXTENTS:
        pr_err("hfs: only inline data xattr are supported\n");
        return -EOPNOTSUPP;
    default:
        pr_err("hfs: invalid xattr record\n");
        return -EIO;
    }
    int length = hfsplus_bnode_read_u16(fd->bnode,
                                        fd->entryoffset + (int)__builtin_offsetof(hfsplus_attr_inline_data, length));
    // The length comes from disk and needs both limits: the first bounds the copy by the format's
    // largest inline value, the second keeps the read inside this record.
    if (length > HFSPLUS_MAX_INLINE_DATA_SIZE || HFSPLUS_ATTR_INLINE_HDR + length > fd->entrylength) {
        pr_err("hfs: invalid xattr record size\n");
        return -EIO;
    }
    // The length query is answered after the checks, so a damaged record gives an error here as
    // well.
    if (!size)
        return length;
    if (size < (size_t)length)
        return -ERANGE;
    hfsplus_bnode_read(fd->bnode, entry, fd->entryoffset, HFSPLUS_ATTR_INLINE_HDR + length);
    memcpy(value, entry->raw_bytes, length);
    return length;
}

namespace {

// Trusted names are hidden from callers without the capability, and the listing goes on without
// them.
bool can_list(const char* name)
{
    return !starts_with(name, XATTR_TRUSTED_PREFIX) || capable(CAP_SYS_ADMIN);
}

// Bytes a name takes in the list, with "osx." before Mac OS names.
int listed_len(const char* name, int len) { return is_known_namespace(name) ? len + 1 : OSX_PREFIX_LEN + len + 1; }

// The return value must equal listed_len for the same name, since the caller checks the space with
// that one. "com.apple.x" takes 4 + 11 + 1 = 16 bytes, "user.x" takes 6 + 1 = 7.
int copy_listed(char* buffer, const char* name, int len)
{
    int off = 0;
    if (!is_known_namespace(name)) {
        memcpy(buffer, OSX_PREFIX, OSX_PREFIX_LEN);
        off = OSX_PREFIX_LEN;
    }
    memcpy(buffer + off, name, len);
    buffer[off + len] = 0;
    return off + len + 1;
}

ssize_t hfsplus_listxattr_finder_info(inode* i, char* buffer, size_t size)
{
    super_block* sb = i->i_sb;
    hfsplus_find_guard fd(HFSPLUS_SB(sb)->cat_tree);
    if (fd.error()) {
        pr_err("hfs: can't init xattr find struct\n");
        return fd.error();
    }
    int err = hfsplus_find_cat(sb, (u32)i->i_ino, fd.get());
    if (err)
        return err;
    u16 type = hfsplus_bnode_read_u16(fd->bnode, fd->entryoffset);
    int rec_size = record_size_for(type);
    if (!rec_size || fd->entrylength < rec_size)
        return -EOPNOTSUPP;
    u8 info[FINDER_INFO_SIZE];
    hfsplus_bnode_read(fd->bnode, info, fd->entryoffset + FINDER_INFO_OFFSET, FINDER_INFO_SIZE);
    // The field exists in each folder and file record, so it is listed only when at least one byte
    // is set. All zeros add nothing and return 0, which is no error.
    bool found = false;
    for (u8 b : info)
        found |= b != 0;
    if (!found)
        return 0;
    // sizeof counts the terminator, so this is 4 + 21 = 25 bytes and the copy below ends the name
    // by itself.
    int len = OSX_PREFIX_LEN + (int)sizeof(FINDER_INFO);
    if (!buffer || !size)
        return len;
    if (size < (size_t)len)
        return -ERANGE;
    memcpy(buffer, OSX_PREFIX, OSX_PREFIX_LEN);
    memcpy(buffer + OSX_PREFIX_LEN, FINDER_INFO, sizeof(FINDER_INFO));
    return len;
}

}  // namespace

// The list is Finder information first, then the attribute records of the file in tree order. res
// is both the running total and the next free position in buffer; without a buffer the same walk
// just adds up lengths.
ssize_t hfsplus_listxattr(dentry* d, char* buffer, size_t size)
{
    inode* i = d->d_inode;
    if (!xattr_capable(i))
        return -EOPNOTSUPP;
    ssize_t res = hfsplus_listxattr_finder_info(i, buffer, size);
    if (res < 0)
        return res;
    super_block* sb = i->i_sb;
    hfsplus_btree* tree = HFSPLUS_SB(sb)->attr_tree;
    // Without an attributes tree the Finder information can still make up the whole list.
    if (!tree)
        return res ? res : -EOPNOTSUPP;

    hfsplus_find_guard fd(tree);
    if (fd.error()) {
        pr_err("hfs: can't init xattr find struct\n");
        return fd.error();
    }
    // No name is given, so the search is for the file's attributes as such, and the loop steps on
    // from the record it lands on.
    int err = hfsplus_find_attr(sb, (u32)i->i_ino, nullptr, fd.get());
    if (err) {
        if (err == -ENOENT)
            return res ? res : -ENODATA;
        return err;
    }
    char strbuf[HFSPLUS_ATTR_MAX_STRLEN + 1];
    for (;;) {
        if (!fd->bnode)
            return -EIO;
        int key_len = hfsplus_bnode_read_u16(fd->bnode, fd->keyoffset);
        // The key length comes from disk and is checked before the key fields are trusted for the
        // comparison and the copy.
        if (key_len == 0 || key_len > (int)fd->tree->max_key_len) {
            pr_err("hfs: invalid xattr key length: %d\n", key_len);
            return -EIO;
        }
        // The identifier leads the key, so a different one means the records of this file are
        // finished.
        if (be32_to_cpu(fd->key->attr.cnid) != i->i_ino)
            break;
        // The name, at most the format's 127 units, as a catalog-style name.
        hfsplus_unistr name;
        int units = be16_to_cpu(fd->key->attr.key_name.length);
        // The clamp keeps the copy inside both name arrays when the length on disk is damaged. The
        // units stay big-endian, as hfsplus_uni2asc expects.
        if (units > HFSPLUS_ATTR_MAX_STRLEN)
            units = HFSPLUS_ATTR_MAX_STRLEN;
        name.length = cpu_to_be16((u16)units);
        memcpy(name.unicode, fd->key->attr.key_name.unicode, 2 * units);
        int len = HFSPLUS_ATTR_MAX_STRLEN;
        if (hfsplus_uni2asc(sb, &name, strbuf, &len)) {
            pr_err("hfs: unicode conversion failed\n");
            return -EIO;
        }
        // hfsplus_uni2asc writes no terminator; len is now the converted length, and strbuf has
        // one byte to spare for it.
        strbuf[len] = 0;
        if (can_list(strbuf)) {
            int need = listed_len(strbuf, len);
            if (!buffer || !size) {
                res += need;
            } else {
                // The space is checked before each copy. On -ERANGE the names already copied stay
                // in the buffer, but no length is returned for them.
                if (size < (size_t)(res + need))
                    return -ERANGE;
                res += copy_listed(buffer + res, strbuf, len);
            }
        }
        if (hfsplus_brec_goto(fd.get(), 1))
            break;
    }
    return res;
}

// The order is search the catalog, delete the attribute, see whether others are left, then clear
// flags in the catalog record, which the guard still holds in position.
int hfsplus_removexattr(dentry* d, const char* name)
{
    inode* i = d->d_inode;
    if (!xattr_capable(i))
        return -EOPNOTSUPP;
    super_block* sb = i->i_sb;
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    if (!sbi->attr_tree)
        return -EOPNOTSUPP;
    int err = can_set_xattr(name);
    if (err)
        return err;
    if (starts_with(name, OSX_PREFIX))
        name += OSX_PREFIX_LEN;
    // Finder information is a fixed part of the catalog record, so there is no attribute to
    // delete.
    if (!strcmp(name, FINDER_INFO))
        return -EOPNOTSUPP;

    hfsplus_find_guard cat_fd(sbi->cat_tree);
    if (cat_fd.error()) {
        pr_err("hfs: can't init xattr find struct\n");
        return cat_fd.error();
    }
    err = hfsplus_find_cat(sb, (u32)i->i_ino, cat_fd.get());
    if (err) {
        pr_err("hfs: catalog searching failed\n");
        return err;
    }
    err = hfsplus_delete_attr(i, name);
    if (err)
        return err;
    bool acl_deleted = !strcmp(name, SECURITY_NAME);
    // The attribute is gone whatever the search finds; a search that
    // fails leaves the flag that others may remain, and is reported.
    int left = hfsplus_attr_exists(i, nullptr);
    // A negative result is not zero, so a failed search counts as "others may remain". With the
    // security attribute gone and others left, just the ACL flag is cleared.
    bool all_deleted = !left;
    if (acl_deleted || all_deleted)
        err = update_cat_flags(i, cat_fd.get(), 0,
                               (u16)((acl_deleted ? HFSPLUS_ACL_EXISTS : 0) | (all_deleted ? HFSPLUS_XATTR_EXISTS : 0)));
    // The error of the search goes before that of the flag update, which may have run in the same
    // call.
    return left < 0 ? left : err;
}

// New inodes get no security attribute, and creation goes on as after a success.
int hfsplus_init_security(inode*, inode*, const qstr*) { return 0; }

namespace {

// The handlers get names without their prefix and pass the whole name on.
template <const char* Prefix>
int prefixed_get(dentry* d, const char* name, void* buffer, size_t size, int)
{
    size_t plen = strlen(Prefix);
    if (!*name)
        return -EINVAL;
    // The prefix is stored with these names, so it counts towards the limit of 127: "user." leaves
    // 122 bytes. The check also makes the strcpy below fit, terminator included.
    if (plen + strlen(name) > HFSPLUS_ATTR_MAX_STRLEN)
        return -EOPNOTSUPP;
    char full[HFSPLUS_ATTR_MAX_STRLEN + 16];
    memcpy(full, Prefix, plen);
    strcpy(full + plen, name);
    return (int)hfsplus_getxattr(d, full, buffer, size);
}

template <const char* Prefix>
int prefixed_set(dentry* d, const char* name, const void* buffer, size_t size, int flags, int)
{
    size_t plen = strlen(Prefix);
    if (!*name)
        return -EINVAL;
    // Same limit as in prefixed_get, so a name that can be set can also be read.
    if (plen + strlen(name) > HFSPLUS_ATTR_MAX_STRLEN)
        return -EOPNOTSUPP;
    char full[HFSPLUS_ATTR_MAX_STRLEN + 16];
    memcpy(full, Prefix, plen);
    strcpy(full + plen, name);
    return __hfsplus_setxattr(d->d_inode, full, buffer, size, flags);
}

// The "osx." names: Mac OS names, measured without the prefix.
int osx_get(dentry* d, const char* name, void* buffer, size_t size, int)
{
    if (!*name)
        return -EINVAL;
    // "osx." is not stored, so the name alone may use all 127 bytes. The buffer's 16 extra bytes
    // hold the prefix and the terminator.
    if (strlen(name) > HFSPLUS_ATTR_MAX_STRLEN)
        return -EOPNOTSUPP;
    char full[HFSPLUS_ATTR_MAX_STRLEN + 16];
    memcpy(full, OSX_PREFIX, OSX_PREFIX_LEN);
    strcpy(full + OSX_PREFIX_LEN, name);
    return (int)hfsplus_getxattr(d, full, buffer, size);
}

int osx_set(dentry* d, const char* name, const void* buffer, size_t size, int flags, int)
{
    if (!*name)
        return -EINVAL;
    // The limit must match osx_get. The prefix is put back because __hfsplus_setxattr tells Mac OS
    // names by it.
    if (strlen(name) > HFSPLUS_ATTR_MAX_STRLEN)
        return -EOPNOTSUPP;
    char full[HFSPLUS_ATTR_MAX_STRLEN + 16];
    memcpy(full, OSX_PREFIX, OSX_PREFIX_LEN);
    strcpy(full + OSX_PREFIX_LEN, name);
    return __hfsplus_setxattr(d->d_inode, full, buffer, size, flags);
}

// Listing goes through hfsplus_listxattr, which walks the records once for all prefixes. The error
// is a negative number carried in size_t.
size_t list_refused(dentry*, char*, size_t, const char*, size_t, int) { return (size_t)-EOPNOTSUPP; }

// A string literal cannot be a template argument, so the prefixes need arrays with static storage
// to name in prefixed_get and prefixed_set.
constexpr char USER_PREFIX[] = XATTR_USER_PREFIX;
constexpr char TRUSTED_PREFIX[] = XATTR_TRUSTED_PREFIX;
constexpr char SECURITY_PREFIX[] = XATTR_SECURITY_PREFIX;

const xattr_handler hfsplus_xattr_osx_handler = {OSX_PREFIX, 0, list_refused, osx_get, osx_set};
const xattr_handler hfsplus_xattr_user_handler = {USER_PREFIX, 0, list_refused, prefixed_get<USER_PREFIX>,
                                                  prefixed_set<USER_PREFIX>};
const xattr_handler hfsplus_xattr_trusted_handler = {TRUSTED_PREFIX, 0, list_refused, prefixed_get<TRUSTED_PREFIX>,
                                                     prefixed_set<TRUSTED_PREFIX>};
const xattr_handler hfsplus_xattr_security_handler = {SECURITY_PREFIX, 0, list_refused,
                                                      prefixed_get<SECURITY_PREFIX>, prefixed_set<SECURITY_PREFIX>};

}  // namespace

// The null entry ends the table for code that walks it, so new handlers go before it.
const xattr_handler* hfsplus_xattr_handlers[] = {
    &hfsplus_xattr_osx_handler,
    &hfsplus_xattr_user_handler,
    &hfsplus_xattr_trusted_handler,
    &hfsplus_xattr_security_handler,
    nullptr,
};
