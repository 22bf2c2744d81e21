// Looking open files up by descriptor and giving them back.
#pragma once

#include <drelm/types.h>

extern "C" {
struct file;
struct files_struct;

file* fget(unsigned int fd);
file* fget_raw(unsigned int fd);
file* fget_light(unsigned int fd, int* fput_needed);
file* fget_raw_light(unsigned int fd, int* fput_needed);
void fput(file* f);

// A number reserved here has no file behind it until fd_install; a caller that fails before that
// step returns it with put_unused_fd.
int get_unused_fd_flags(unsigned flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, file* f);
int replace_fd(unsigned fd, file* f, unsigned flags);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);
int f_dupfd(unsigned int from, file* f, unsigned flags);
int __close_fd(files_struct* files, unsigned int fd);
int iterate_fd(files_struct* files, unsigned n, int (*f)(const void*, file*, unsigned),
               const void* p);

long sys_dup(unsigned int fildes);
long sys_dup2(unsigned int oldfd, unsigned int newfd);
long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
}

// Passes no flags, so O_CLOEXEC is not requested for the descriptor.
static inline int get_unused_fd(void) { return get_unused_fd_flags(0); }

// Takes the fput_needed value that fget_light or fget_raw_light stored for this file; with 0 the
// count stays untouched, so an unconditional fput would drop a reference the lookup never took.
static inline void fput_light(file* f, int fput_needed)
{
    if (fput_needed)
        fput(f);
}
