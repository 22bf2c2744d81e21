// Signals read from a descriptor as fixed records instead of running
// handlers.
#pragma once

#include <drelm/types.h>

extern "C" {
struct sighand_struct;
struct sigset_t;

// The record read: 128 bytes whatever the kind of signal.
struct signalfd_siginfo {
    u32 ssi_signo;
    s32 ssi_errno;
    s32 ssi_code;
    u32 ssi_pid;
    u32 ssi_uid;
    s32 ssi_fd;
    u32 ssi_tid;
    u32 ssi_band;
    u32 ssi_overrun;
    u32 ssi_trapno;
    s32 ssi_status;
    s32 ssi_int;
    u64 ssi_ptr;
    u64 ssi_utime;
    u64 ssi_stime;
    u64 ssi_addr;
    u16 ssi_addr_lsb;
    u8 pad[46];
};
static_assert(sizeof(signalfd_siginfo) == 128 && __builtin_offsetof(signalfd_siginfo, ssi_ptr) == 48 &&
              __builtin_offsetof(signalfd_siginfo, ssi_addr_lsb) == 80);

void signalfd_cleanup(sighand_struct* sighand);
long sys_signalfd4(int ufd, sigset_t* user_mask, size_t sizemask, int flags);
long sys_signalfd(int ufd, sigset_t* user_mask, size_t sizemask);
}
