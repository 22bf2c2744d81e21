// File events read from a descriptor.
#pragma once

#include <drelm/types.h>

extern "C" {
long sys_inotify_init1(int flags);
long sys_inotify_init(void);
long sys_inotify_add_watch(int fd, const char* pathname, u32 mask);
long sys_inotify_rm_watch(int fd, s32 wd);
}
