// Event counters: a 64-bit count that writers and the kernel add to and a
// reader takes, usable with poll.
#pragma once

#include <drelm/fs.h>
#include <drelm/wait.h>

#define EFD_SEMAPHORE 0x1
#define EFD_CLOEXEC O_CLOEXEC
#define EFD_NONBLOCK O_NONBLOCK
#define EFD_SHARED_FCNTL_FLAGS (O_CLOEXEC | O_NONBLOCK)
#define EFD_FLAGS_SET (EFD_SHARED_FCNTL_FLAGS | EFD_SEMAPHORE)

extern "C" {
struct eventfd_ctx;

file* eventfd_file_create(unsigned int count, int flags);
eventfd_ctx* eventfd_ctx_get(eventfd_ctx* ctx);
void eventfd_ctx_put(eventfd_ctx* ctx);
file* eventfd_fget(int fd);
eventfd_ctx* eventfd_ctx_fdget(int fd);
eventfd_ctx* eventfd_ctx_fileget(file* f);
u64 eventfd_signal(eventfd_ctx* ctx, u64 n);
ssize_t eventfd_ctx_read(eventfd_ctx* ctx, int no_wait, u64* cnt);
int eventfd_ctx_remove_wait_queue(eventfd_ctx* ctx, wait_queue* wait, u64* cnt);
long sys_eventfd2(unsigned int count, int flags);
long sys_eventfd(unsigned int count);
}
