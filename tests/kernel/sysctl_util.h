// Reads and writes of the registered sysctl entries from in-kernel tests,
// as reads and writes of their files under /proc/sys drive them.
#pragma once

#include <drelm/kernel.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/sysctl.h>
#include <asm/uaccess.h>

namespace ksysctl {

// The entry at a path such as "vm/drop_caches" in the main tree (or in
// another set of entries, such as a network namespace's), or null.
inline ctl_table* find(const char* path, ctl_dir* dir = &sysctl_table_root.default_set.dir)
{
    for (;;) {
        const char* slash = strchr(path, '/');
        int len = slash ? slash - path : strlen(path);
        ctl_table_header* head;
        ctl_table* e = sysctl_lookup_entry(&head, dir, path, len);
        if (!e)
            return nullptr;
        sysctl_head_finish(head);
        if (!slash)
            return e;
        if (!S_ISDIR(e->mode))
            return nullptr;
        dir = container_of(head, ctl_dir, header);
        path = slash + 1;
    }
}

// One write of the text through the entry's handler: its result, or
// -ENOENT when the entry does not exist.
inline int write(const char* path, const char* text)
{
    ctl_table* t = find(path);
    if (!t)
        return -ENOENT;
    static char buf[128];
    strlcpy(buf, text, sizeof(buf));
    size_t len = strlen(buf);
    loff_t pos = 0;
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    int ret = t->proc_handler(t, 1, buf, &len, &pos);
    set_fs(old);
    return ret;
}

// Reads the entry's text into buf (terminated); the handler's result.
inline int read(const char* path, char* buf, size_t size)
{
    ctl_table* t = find(path);
    if (!t)
        return -ENOENT;
    memset(buf, 0, size);
    size_t len = size - 1;
    loff_t pos = 0;
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    int ret = t->proc_handler(t, 0, buf, &len, &pos);
    set_fs(old);
    return ret;
}

}  // namespace ksysctl
