// HFS Finder attributes: a file's type and creator codes as the extended
// attributes "hfs.type" and "hfs.creator".
#include "hfs_fs.h"

namespace {

constexpr char TYPE_NAME[] = "hfs.type";
constexpr char CREATOR_NAME[] = "hfs.creator";

bool finder_capable(const inode* i) { return S_ISREG(i->i_mode) && !HFS_IS_RSRC(i); }

// Offset of the named code in the file record, or -1.
int code_offset(const char* name)
{
    if (!strcmp(name, TYPE_NAME))
        return __builtin_offsetof(hfs_cat_file, UsrWds.fdType);
    if (!strcmp(name, CREATOR_NAME))
        return __builtin_offsetof(hfs_cat_file, UsrWds.fdCreator);
    return -1;
}

}  // namespace

int hfs_setxattr(dentry* d, const char* name, const void* value, size_t size, int)
{
    inode* i = d->d_inode;
    if (!finder_capable(i))
        return -EOPNOTSUPP;
    hfs_find_guard fd(HFS_SB(i->i_sb)->cat_tree);
    if (fd.error())
        return fd.error();
    fd->search_key->cat = HFS_I(i)->cat_key;
    hfs_cat_rec rec;
    int res = hfs_brec_read(fd.get(), &rec, sizeof(rec));
    if (res)
        return res;
    if (rec.type != HFS_CDR_FIL || fd->entrylength < (int)sizeof(hfs_cat_file))
        return -EIO;
    int off = code_offset(name);
    if (off < 0)
        return -EOPNOTSUPP;
    if (size != 4)
        return -ERANGE;
    memcpy(reinterpret_cast<char*>(&rec.file) + off, value, 4);
    hfs_bnode_write(fd->bnode, &rec.file, fd->entryoffset, sizeof(hfs_cat_file));
    return 0;
}

ssize_t hfs_getxattr(dentry* d, const char* name, void* value, size_t size)
{
    inode* i = d->d_inode;
    if (!finder_capable(i))
        return -EOPNOTSUPP;
    int off = code_offset(name);
    if (off < 0)
        return -ENODATA;
    if (!size)
        return 4;
    if (size < 4)
        return -ERANGE;
    hfs_find_guard fd(HFS_SB(i->i_sb)->cat_tree);
    if (fd.error())
        return fd.error();
    fd->search_key->cat = HFS_I(i)->cat_key;
    hfs_cat_rec rec;
    int res = hfs_brec_read(fd.get(), &rec, sizeof(rec));
    if (res)
        return res;
    if (rec.type != HFS_CDR_FIL || fd->entrylength < (int)sizeof(hfs_cat_file))
        return -EIO;
    memcpy(value, reinterpret_cast<char*>(&rec.file) + off, 4);
    return 4;
}

ssize_t hfs_listxattr(dentry* d, char* buffer, size_t size)
{
    inode* i = d->d_inode;
    if (!finder_capable(i))
        return -EOPNOTSUPP;
    constexpr int len = sizeof(TYPE_NAME) + sizeof(CREATOR_NAME);
    static_assert(len == 21);
    if (!buffer || !size)
        return len;
    if (size < len)
        return -ERANGE;
    memcpy(buffer, TYPE_NAME, sizeof(TYPE_NAME));
    memcpy(buffer + sizeof(TYPE_NAME), CREATOR_NAME, sizeof(CREATOR_NAME));
    return len;
}
