// Capabilities: the privileges a task's credentials carry, numbered 0-36.
#pragma once

#include <drelm/types.h>

// Numbers the privileges and keeps sets of them as bits in two 32-bit words, with inline helpers
// to test, change and compare sets. The helpers find a bit through CAP_TO_INDEX and CAP_TO_MASK.
// User programs exchange sets through sys_capget and sys_capset, in records that start from a
// version number.
#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_DRELM_IMMUTABLE 9
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_BROADCAST 11
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_IPC_LOCK 14
#define CAP_IPC_OWNER 15
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_PACCT 20
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SYS_TTY_CONFIG 26
#define CAP_MKNOD 27
#define CAP_LEASE 28
#define CAP_AUDIT_WRITE 29
#define CAP_AUDIT_CONTROL 30
#define CAP_SETFCAP 31
#define CAP_MAC_OVERRIDE 32
#define CAP_MAC_ADMIN 33
#define CAP_SYSLOG 34
#define CAP_WAKE_ALARM 35
#define CAP_BLOCK_SUSPEND 36
#define CAP_LAST_CAP CAP_BLOCK_SUSPEND
// The unsigned cast also rejects negative numbers: -1 becomes 4294967295, far above 36.
#define cap_valid(x) ((unsigned)(x) <= CAP_LAST_CAP)

#define CAPABILITY_ABI_VERSION_1 0x19980330
// Version 1 carries one word per set, so it can express only capabilities 0 to 31; the later
// versions carry two.
#define CAPABILITY_ABI_U32S_1 1
#define CAPABILITY_ABI_VERSION_2 0x20071026
#define CAPABILITY_ABI_U32S_2 2
#define CAPABILITY_ABI_VERSION_3 0x20080522
#define CAPABILITY_ABI_U32S_3 2
#define _KERNEL_CAPABILITY_U32S 2

extern "C" {
struct task_struct;
struct user_namespace;
struct inode;
struct file;

// Capability n lives in word n / 32 at bit n mod 32.
struct kernel_cap_t {
    u32 cap[_KERNEL_CAPABILITY_U32S];
};

struct __user_cap_header_struct {
    u32 version;
    int pid;
};
typedef __user_cap_header_struct* cap_user_header_t;

// Holds one word of each of the three sets, so a two-word version needs an array of two of these,
// the first for capabilities 0 to 31.
struct __user_cap_data_struct {
    u32 effective;
    u32 permitted;
    u32 inheritable;
};
typedef __user_cap_data_struct* cap_user_data_t;

static_assert(sizeof(__user_cap_header_struct) == 8 && sizeof(__user_cap_data_struct) == 12);

extern int file_caps_enabled;
extern user_namespace init_user_ns;

bool capable(int cap);
bool ns_capable(user_namespace* ns, int cap);
bool nsown_capable(int cap);
bool inode_capable(const inode* inode, int cap);
bool file_ns_capable(const file* file, user_namespace* ns, int cap);
bool file_writer_capable(const file* file, int cap);
bool has_ns_capability(task_struct* t, user_namespace* ns, int cap);
bool has_capability(task_struct* t, int cap);
bool has_ns_capability_noaudit(task_struct* t, user_namespace* ns, int cap);
bool has_capability_noaudit(task_struct* t, int cap);
long sys_capget(cap_user_header_t header, cap_user_data_t dataptr);
long sys_capset(cap_user_header_t header, const cap_user_data_t data);
}

#define CAP_EMPTY_SET {{0, 0}}
// Every valid capability: word 1 holds the numbers 32 to CAP_LAST_CAP.
#define CAP_LAST_U32_VALID_MASK (CAP_TO_MASK(CAP_LAST_CAP + 1) - 1)
// For a last capability of 36 the second word is (1 << 5) - 1 = 0x1f, the bits of 32 to 36; the
// unused bits above stay clear.
#define CAP_FULL_SET {{~0u, CAP_LAST_U32_VALID_MASK}}
// Capability 34, for example, is in word 34 >> 5 = 1 under mask 1 << 2 = 4.
#define CAP_TO_INDEX(x) ((x) >> 5)
#define CAP_TO_MASK(x) (1u << ((x) & 31))

// The flag is not range-checked here, so it must already satisfy cap_valid; the same holds for
// cap_raise and cap_lower.
static inline bool cap_raised(kernel_cap_t c, int flag)
{
    return c.cap[CAP_TO_INDEX(flag)] & CAP_TO_MASK(flag);
}
static inline void cap_raise(kernel_cap_t& c, int flag) { c.cap[CAP_TO_INDEX(flag)] |= CAP_TO_MASK(flag); }
static inline void cap_lower(kernel_cap_t& c, int flag) { c.cap[CAP_TO_INDEX(flag)] &= ~CAP_TO_MASK(flag); }
// True when no bit of a is absent from set, so an empty a always passes and equal sets do too.
// Both words are written out by hand and must follow any change of _KERNEL_CAPABILITY_U32S.
static inline bool cap_issubset(kernel_cap_t a, kernel_cap_t set)
{
    return !(a.cap[0] & ~set.cap[0]) && !(a.cap[1] & ~set.cap[1]);
}
