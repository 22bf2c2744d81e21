// The root filesystem: its device, mount flags, the conversion of device
// names from the command line, and the mount that makes it "/".
#pragma once

#include <drelm/types.h>

extern "C" {
extern dev_t ROOT_DEV;
extern int real_root_dev;
extern unsigned long root_mountflags;

dev_t name_to_dev_t(const char* name);
void prepare_namespace(void);
void mount_root(void);
void mount_block_root(const char* name, int flags);
int initrd_load(void);
}
