// Files without a name in any filesystem (event counters, polling sets,
// ...): all share one inode, the object being the file's private data.
#pragma once

#include <drelm/fs.h>

extern "C" {
file* anon_inode_getfile(const char* name, const file_operations* fops, void* priv, int flags);
int anon_inode_getfd(const char* name, const file_operations* fops, void* priv, int flags);
}
