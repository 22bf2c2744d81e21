// A task's filesystem context: its root, working directory and creation
// mask.
#pragma once

#include <drelm/path.h>
#include <drelm/spinlock.h>
#include <drelm/seqlock.h>

extern "C" {
struct task_struct;

struct fs_struct {
    int fs_users;
    spinlock_t fs_lock;
    seqcount_t fs_seq;
    int fs_umask;
    int fs_in_exec;
    path fs_root;
    path fs_pwd;
};

extern fs_struct init_fs;

int current_umask(void);
void set_fs_root(fs_struct* fs, const path* p);
void set_fs_pwd(fs_struct* fs, const path* p);
void chroot_fs_refs(const path* old_root, const path* new_root);
fs_struct* copy_fs_struct(fs_struct* old);
void free_fs_struct(fs_struct* fs);
void exit_fs(task_struct* tsk);
int unshare_fs_struct(void);

long sys_chdir(const char* filename);
long sys_fchdir(unsigned int fd);
long sys_chroot(const char* filename);
}

static inline void get_fs_root(fs_struct* fs, path* root)
{
    spin_lock(&fs->fs_lock);
    *root = fs->fs_root;
    path_get(root);
    spin_unlock(&fs->fs_lock);
}

static inline void get_fs_pwd(fs_struct* fs, path* pwd)
{
    spin_lock(&fs->fs_lock);
    *pwd = fs->fs_pwd;
    path_get(pwd);
    spin_unlock(&fs->fs_lock);
}

static inline void get_fs_root_and_pwd(fs_struct* fs, path* root, path* pwd)
{
    spin_lock(&fs->fs_lock);
    *root = fs->fs_root;
    path_get(root);
    *pwd = fs->fs_pwd;
    path_get(pwd);
    spin_unlock(&fs->fs_lock);
}
