// What the key and capability test programs share besides the common test
// helpers: the system calls of keys, identities and capabilities, and small
// text helpers.
#pragma once

#include "../rt/utest.h"

namespace knr {
// MIPS o32 system call numbers. The namespace keeps them apart from the wrappers of the same name
// below, such as add_key.
constexpr long setuid = 4023, getuid = 4024, setgid = 4046, setreuid = 4070, settimeofday = 4079,
               setgroups = 4081, setfsuid = 4138, setfsgid = 4139, prctl = 4192, capget = 4204, capset = 4205,
               setresuid = 4185, add_key = 4280, request_key = 4281, keyctl = 4282, mkdir = 4039,
               unlink = 4010, umount2 = 4052;
}

// These are the MIPS values; several differ from other platforms. 122, for example, is EOPNOTSUPP
// here but EDQUOT on x86.
constexpr int EPERM = 1, ENOENT = 2, EIO = 5, EACCES = 13, EFAULT = 14, EBUSY = 16, EEXIST = 17, ENOTDIR = 20,
              EINVAL = 22, EDEADLK = 45, ELOOP = 90, EOPNOTSUPP = 122, ENOKEY = 161, EKEYEXPIRED = 162,
              EKEYREVOKED = 163, EKEYREJECTED = 164, EDQUOT = 1133;
// The flags from O_APPEND on are MIPS values as well.
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_APPEND = 0x8, O_CREAT = 0x100, O_TRUNC = 0x200;

// Special keyring serials and keyctl requests.
constexpr int KEY_SPEC_THREAD_KEYRING = -1, KEY_SPEC_PROCESS_KEYRING = -2, KEY_SPEC_SESSION_KEYRING = -3,
              KEY_SPEC_USER_KEYRING = -4, KEY_SPEC_USER_SESSION_KEYRING = -5, KEY_SPEC_GROUP_KEYRING = -6,
              KEY_SPEC_REQKEY_AUTH_KEY = -7, KEY_SPEC_REQUESTOR_KEYRING = -8;
enum {
    KEYCTL_GET_KEYRING_ID = 0,
    KEYCTL_JOIN_SESSION_KEYRING = 1,
    KEYCTL_UPDATE = 2,
    KEYCTL_REVOKE = 3,
    KEYCTL_CHOWN = 4,
    KEYCTL_SETPERM = 5,
    KEYCTL_DESCRIBE = 6,
    KEYCTL_CLEAR = 7,
    KEYCTL_LINK = 8,
    KEYCTL_UNLINK = 9,
    KEYCTL_SEARCH = 10,
    KEYCTL_READ = 11,
    KEYCTL_INSTANTIATE = 12,
    KEYCTL_NEGATE = 13,
    KEYCTL_SET_REQKEY_KEYRING = 14,
    KEYCTL_SET_TIMEOUT = 15,
    KEYCTL_ASSUME_AUTHORITY = 16,
    KEYCTL_GET_SECURITY = 17,
    KEYCTL_SESSION_TO_PARENT = 18,
    KEYCTL_REJECT = 19,
    KEYCTL_INSTANTIATE_IOV = 20,
    KEYCTL_INVALIDATE = 21,
};

// Returns the key's serial or a negative error. The length is passed separately because a payload
// may be binary; ring takes a real serial or one of the negative special ones.
inline long add_key(const char* type, const char* desc, const void* payload, size_t plen, int ring)
{
    return sys(knr::add_key, (long)type, (long)desc, (long)payload, plen, ring);
}
// With a null callout the kernel only searches; with a string it may ask user space to construct a
// missing key.
inline long request_key(const char* type, const char* desc, const char* callout, int dest)
{
    return sys(knr::request_key, (long)type, (long)desc, (long)callout, dest);
}
inline long keyctl(int op, long a = 0, long b = 0, long c = 0, long d = 0)
{
    return sys(knr::keyctl, op, a, b, c, d);
}

inline int setuid(unsigned uid) { return sys(knr::setuid, uid); }
inline int setgid(unsigned gid) { return sys(knr::setgid, gid); }
inline int getuid() { return sys(knr::getuid); }
using utest::close;
using utest::open;

using utest::slurp;

// By default the file must exist and is not truncated. The text goes out in a single write, and
// the result is its byte count or a negative error.
inline int write_file(const char* path, const char* text, int flags = O_WRONLY)
{
    int fd = open(path, flags, 0644);
    if (fd < 0)
        return fd;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

// An s shorter than the prefix fails at its own terminator, so nothing past it is read. An empty
// prefix matches.
inline bool starts_with(const char* s, const char* prefix)
{
    while (*prefix)
        if (*s++ != *prefix++)
            return false;
    return true;
}

inline const char* find_text(const char* haystack, const char* needle)
{
    for (; *haystack; haystack++)
        if (starts_with(haystack, needle))
            return haystack;
    return nullptr;
}

// Stops at the first character that is not a digit, so "42\n" gives 42, and text without a leading
// number gives 0.
inline long parse_long(const char* s)
{
    long v = 0;
    bool neg = *s == '-';
    if (neg)
        s++;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    return neg ? -v : v;
}

inline void sleep_ms(long ms)
{
    struct {
        long sec, nsec;
    } ts = {ms / 1000, (ms % 1000) * 1000000};
    sys(nr::nanosleep, (long)&ts, 0);
}

// Runs fn in a new child and returns the child's wait status.
template <typename Fn>
int in_child(Fn fn)
{
    // The child exits with fn's result and never returns to the caller, so identity or keyring
    // changes made in fn end with it.
    pid_t pid = fork();
    if (pid == 0)
        exit_(fn());
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    // This is the raw wait status: after a normal exit the code sits in bits 8 to 15, so a result
    // of 3 arrives as 0x300. Only a result of 0 gives 0.
    return status;
}

using utest::run_cases;
using utest::test_case;
