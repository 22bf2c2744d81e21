// The path walk: its state record, lookup flags and the kernel's entry
// points for resolving names.
#pragma once

#include <drelm/errno.h>
#include <drelm/dcache.h>
#include <drelm/path.h>

// Lookup flags.
#define LOOKUP_FOLLOW 0x1
#define LOOKUP_DIRECTORY 0x2
#define LOOKUP_AUTOMOUNT 0x4
#define LOOKUP_PARENT 0x10
#define LOOKUP_REVAL 0x20
#define LOOKUP_RCU 0x40
#define LOOKUP_OPEN 0x100
#define LOOKUP_CREATE 0x200
#define LOOKUP_EXCL 0x400
#define LOOKUP_RENAME_TARGET 0x800
#define LOOKUP_JUMPED 0x1000
#define LOOKUP_ROOT 0x2000
#define LOOKUP_EMPTY 0x4000

// Types of the last component.
enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT, LAST_BIND };

#define MAX_NESTED_LINKS 8

extern "C" {
struct inode;
struct file;
struct vfsmount;

// The state of one walk; it lives on the caller's stack.
struct nameidata {
    path nd_path;
    qstr nd_last;
    path nd_root;
    inode* nd_inode;
    unsigned int nd_flags;
    unsigned int nd_seq;
    int nd_last_type;
    unsigned int nd_depth;
    char* nd_saved_names[MAX_NESTED_LINKS + 1];
};

// The kernel copy of a user path name.
struct filename {
    const char* fn_name;
    const char* fn_uptr;
    bool fn_separate;
};

filename* getname(const char* filename);
filename* getname_flags(const char* filename, int flags, int* empty);
void final_putname(filename* name);
static inline void putname(filename* name) { final_putname(name); }

int kern_path(const char* name, unsigned int flags, path* p);
int user_path_at(int dfd, const char* name, unsigned flags, path* p);
int user_path_at_empty(int dfd, const char* name, unsigned flags, path* p, int* empty);
int vfs_path_lookup(dentry* d, vfsmount* mnt, const char* name, unsigned int flags, path* p);
dentry* lookup_one_len(const char* name, dentry* base, int len);
dentry* kern_path_create(int dfd, const char* pathname, path* p, unsigned int lookup_flags);
dentry* user_path_create(int dfd, const char* pathname, path* p, unsigned int lookup_flags);
void done_path_create(path* p, dentry* d);
dentry* kern_path_locked(const char* name, path* p);

int follow_up(path* p);
int follow_down_one(path* p);
int follow_down(path* p);
int vfs_follow_link(nameidata* nd, const char* link);
void nd_jump_link(nameidata* nd, path* p);
}

static inline void nd_set_link(nameidata* nd, char* link) { nd->nd_saved_names[nd->nd_depth] = link; }
static inline char* nd_get_link(nameidata* nd) { return nd->nd_saved_names[nd->nd_depth]; }

static inline int user_path(const char* name, path* p) { return user_path_at(-100, name, LOOKUP_FOLLOW, p); }
static inline int user_lpath(const char* name, path* p) { return user_path_at(-100, name, 0, p); }
static inline int user_path_dir(const char* name, path* p)
{
    return user_path_at(-100, name, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, p);
}

// A stale handle seen by the step after the walk is retried once with
// revalidation of every component.
static inline bool retry_estale(long error, unsigned int flags)
{
    return error == -ESTALE && !(flags & LOOKUP_REVAL);
}
