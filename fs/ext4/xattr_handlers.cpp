// The attribute name spaces ext4 offers user programs: "user." (only on
// mounts with user_xattr) and "trusted." (listed only for
// administrators; the generic code checks the privilege to read and
// write them).
#include "xattr.h"
#include <drelm/capability.h>
#include <drelm/string.h>

namespace {

// Builds one listing entry as prefix, name and a closing NUL, and returns its full length whether
// or not it was written. For "user." and the name "abc" that is 5 + 3 + 1 = 9.
size_t list_one(const char* prefix, size_t prefix_len, char* list, size_t list_size, const char* name,
                size_t name_len)
{
    const size_t total_len = prefix_len + name_len + 1;

    // A null list only asks for the length. An entry that does not fit is left out whole, so the
    // caller must compare the returned length with the room it offered.
    if (list && total_len <= list_size) {
        memcpy(list, prefix, prefix_len);
        memcpy(list + prefix_len, name, name_len);
        // The name is copied by its length, so the terminator has to be added here.
        list[prefix_len + name_len] = '\0';
    }
    return total_len;
}

size_t ext4_xattr_user_list(dentry* d, char* list, size_t list_size, const char* name, size_t name_len, int)
{
    // Zero length means the attribute is hidden, not that listing failed.
    if (!test_opt(d->d_sb, XATTR_USER))
        return 0;
    return list_one(XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN, list, list_size, name, name_len);
}

int ext4_xattr_user_get(dentry* d, const char* name, void* buffer, size_t size, int)
{
    // Tested before the mount option, so an empty name gives -EINVAL even where user attributes
    // are off.
    if (strcmp(name, "") == 0)
        return -EINVAL;
    if (!test_opt(d->d_sb, XATTR_USER))
        return -EOPNOTSUPP;
    return ext4_xattr_get(d->d_inode, EXT4_XATTR_INDEX_USER, name, buffer, size);
}

int ext4_xattr_user_set(dentry* d, const char* name, const void* value, size_t size, int flags, int)
{
    if (strcmp(name, "") == 0)
        return -EINVAL;
    if (!test_opt(d->d_sb, XATTR_USER))
        return -EOPNOTSUPP;
    return ext4_xattr_set(d->d_inode, EXT4_XATTR_INDEX_USER, name, value, size, flags);
}

size_t ext4_xattr_trusted_list(dentry*, char* list, size_t list_size, const char* name, size_t name_len, int)
{
    // Other callers see no entry at all, not even its length in a size query.
    if (!capable(CAP_SYS_ADMIN))
        return 0;
    return list_one(XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN, list, list_size, name, name_len);
}

int ext4_xattr_trusted_get(dentry* d, const char* name, void* buffer, size_t size, int)
{
    if (strcmp(name, "") == 0)
        return -EINVAL;
    return ext4_xattr_get(d->d_inode, EXT4_XATTR_INDEX_TRUSTED, name, buffer, size);
}

int ext4_xattr_trusted_set(dentry* d, const char* name, const void* value, size_t size, int flags, int)
{
    if (strcmp(name, "") == 0)
        return -EINVAL;
    return ext4_xattr_set(d->d_inode, EXT4_XATTR_INDEX_TRUSTED, name, value, size, flags);
}

}  // namespace

extern "C" {

const xattr_handler ext4_xattr_user_handler = {
    .prefix = XATTR_USER_PREFIX,
    .flags = 0,
    .list = ext4_xattr_user_list,
    .get = ext4_xattr_user_get,
    .set = ext4_xattr_user_set,
};

const xattr_handler ext4_xattr_trusted_handler = {
    .prefix = XATTR_TRUSTED_PREFIX,
    .flags = 0,
    .list = ext4_xattr_trusted_list,
    .get = ext4_xattr_trusted_get,
    .set = ext4_xattr_trusted_set,
};

// The null entry ends the table, so new handlers go before it.
const xattr_handler* ext4_xattr_handlers[] = {
    &ext4_xattr_user_handler,
    &ext4_xattr_trusted_handler,
    nullptr,
};

// The position must equal the EXT4_XATTR_INDEX_ value: user is 1, trusted is 4. Null slots have no
// handler here, and indexes 5 to 7 lie past the end, so check the range before indexing.
const xattr_handler* const ext4_xattr_handler_map[EXT4_XATTR_HANDLER_MAP_SIZE] = {
    nullptr,
    &ext4_xattr_user_handler,
    nullptr,
    nullptr,
    &ext4_xattr_trusted_handler,
};

}  // extern "C"
