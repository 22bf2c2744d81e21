// What the device-model tests share: a recorder of the device events that
// leave the kernel, and looks at /sys through the tree behind it.
#pragma once

#include "../../../drivers/base/base.h"
#include "../../../fs/sysfs/sysfs.h"
#include "../../../lib/kobject_uevent_internal.h"

#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/string.h>

namespace dmt {

// Records every datagram while it lives; NULs read as '|' in text().
struct [[nodiscard]] uevent_capture {
    static constexpr int MAX = 24;
    static constexpr size_t SIZE = 400;
    // Kept out of the kernel stack, which the records would overflow.
    inline static char buf[MAX][SIZE];
    inline static size_t len[MAX];
    int n = 0;
    inline static uevent_capture* active;

    uevent_capture()
    {
        active = this;
        uevent_kernel_listener = record;
    }
    ~uevent_capture()
    {
        uevent_kernel_listener = nullptr;
        active = nullptr;
    }

    static void record(const char* datagram, size_t l, kobject*)
    {
        uevent_capture* c = active;
        if (!c || c->n >= MAX)
            return;
        size_t k = l < SIZE - 1 ? l : SIZE - 1;
        for (size_t i = 0; i < k; i++)
            c->buf[c->n][i] = datagram[i] ? datagram[i] : '|';
        c->buf[c->n][k] = '\0';
        c->len[c->n] = l;
        c->n++;
    }

    const char* text(int i) const { return i < n ? buf[i] : ""; }

    // The index of the first datagram that starts with the header, or -1.
    int find(const char* header) const
    {
        size_t hl = strlen(header);
        for (int i = 0; i < n; i++)
            if (!strncmp(buf[i], header, hl) && buf[i][hl] == '|')
                return i;
        return -1;
    }

    int count(const char* header) const
    {
        size_t hl = strlen(header);
        int c = 0;
        for (int i = 0; i < n; i++)
            if (!strncmp(buf[i], header, hl) && buf[i][hl] == '|')
                c++;
        return c;
    }
};

// The entry named so in a kobject's directory, or null.
inline sysfs_dirent* entry(kobject* dir, const char* name)
{
    if (!dir || !dir->sd)
        return nullptr;
    sysfs_dirent* sd = sysfs_get_dirent(dir->sd, nullptr, (const unsigned char*)name);
    sysfs_put(sd);
    return sd;
}

inline bool has(kobject* dir, const char* name) { return entry(dir, name) != nullptr; }

// True when the entry is a link to the target's directory.
inline bool links_to(kobject* dir, const char* name, kobject* target)
{
    sysfs_dirent* sd = entry(dir, name);
    return sd && sysfs_type(sd) == SYSFS_KOBJ_LINK && sd->s_symlink.target_sd == target->sd;
}

// Reads or writes an attribute file through the object's sysfs operations,
// as the filesystem does.
inline ssize_t attr_read(kobject* kobj, const char* name, char* page)
{
    sysfs_dirent* sd = entry(kobj, name);
    if (!sd || sysfs_type(sd) != SYSFS_KOBJ_ATTR)
        return -ENOENT;
    memset(page, 0, 4096);
    return kobj->ktype->sysfs_ops->show(kobj, sd->s_attr.attr, page);
}

inline ssize_t attr_write(kobject* kobj, const char* name, const char* text)
{
    sysfs_dirent* sd = entry(kobj, name);
    if (!sd || sysfs_type(sd) != SYSFS_KOBJ_ATTR)
        return -ENOENT;
    return kobj->ktype->sysfs_ops->store(kobj, sd->s_attr.attr, text, strlen(text));
}

// A 4096-byte page for attribute reads.
inline char page[4096];

}  // namespace dmt
