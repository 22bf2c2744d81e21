// The /proc entry tree as other subsystems use it: files and links made at
// start-up, and the inode numbers /proc hands out to namespaces.
#pragma once

#include <drelm/types.h>

extern "C" {
struct proc_dir_entry;
struct file_operations;

proc_dir_entry* proc_create_data(const char* name, umode_t mode, proc_dir_entry* parent,
                                 const file_operations* proc_fops, void* data);
proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* dest);
int proc_alloc_inum(unsigned int* inum);
void proc_free_inum(unsigned int inum);
}

static inline proc_dir_entry* proc_create(const char* name, umode_t mode, proc_dir_entry* parent,
                                          const file_operations* proc_fops)
{
    return proc_create_data(name, mode, parent, proc_fops, nullptr);
}
