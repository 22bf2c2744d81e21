// The system-call fuzzer: a campaign process (fuzz.cpp) runs workers
// (worker.cpp) that make random calls from a table (calls.cpp) with hostile
// arguments.  Everything a worker does follows from the campaign's seed,
// the worker's slot and its life number, so a printed seed replays a run.
#pragma once

#include "../rt/ulib.h"

namespace fuzz {

// A small generator of our own (xorshift128): the same seed gives the same
// calls on every build.
struct rng {
    u32 s[4];

    void seed(u32 a, u32 b, u32 c)
    {
        s[0] = a ^ 0x9e3779b9;
        s[1] = b * 0x85ebca6b + 0x6a09e667;
        s[2] = c * 0xc2b2ae35 + 0xbb67ae85;
        s[3] = (a + b + c) | 1;
        for (int i = 0; i < 16; i++)
            next();
    }
    u32 next()
    {
        u32 t = s[3];
        u32 x = s[0];
        s[3] = s[2];
        s[2] = s[1];
        s[1] = x;
        t ^= t << 11;
        t ^= t >> 8;
        s[0] = t ^ x ^ (x >> 19);
        return s[0];
    }
    u32 below(u32 n) { return n ? next() % n : 0; }
    bool one_in(u32 n) { return below(n) == 0; }
    template <typename T, unsigned N> T pick(const T (&a)[N]) { return a[below(N)]; }
};

// What an argument is, so that the generator can make it plausible or
// hostile in ways that matter for that argument.
enum class arg : unsigned char {
    none,
    any,      // any word, biased to boundary values
    fd,       // a descriptor of the worker's pool, or a bad one
    path,     // a path name, or a bad pointer in its place
    buf,      // a buffer the kernel reads or writes, or a bad pointer
    len,      // a byte count
    oflags,   // open flags
    mode,     // file mode bits
    pid,      // a process, group or special id
    sig,      // a signal number
    addr,     // an address for mapping calls
    id,       // a user or group id
    ioctl,    // an ioctl command
    iov,      // an iovec array
    count,    // a small count (vectors, groups, how many)
    how,      // a small selector (which, how, whence, resource, command)
    flags,    // a bit mask
    off,      // a file offset word
    time,     // a short time value record, or a bad pointer
    argv,     // a string vector
    fstype,   // a filesystem type name
    dev,      // a device number
    zero,     // padding word of 64-bit argument pairs
    sock,     // a socket of the worker's own, or any descriptor
    msg,      // message headers: vectors, an address and a chain of control records
};

struct call {
    short nr;
    unsigned char weight;  // relative frequency; 0 never
    const char* name;
    arg a[6];
};

extern const call calls[];
extern const unsigned ncalls;
const call* find_call(const char* name);

// Shared with the campaign: one record per worker slot, in a shared
// mapping.  Workers may scribble over it; the campaign reads it warily.
struct slot_state {
    volatile u32 calls;     // calls made in this life
    volatile u32 nr;        // the call in progress (0: none)
    volatile u32 args[6];
    volatile u32 pid;
};

enum class users : unsigned char { root, nobody, mixed };

// Where the campaign's reports go: the console (UART 0), UART 2 (which the
// workers never reach), or the kernel log.
enum class channel : unsigned char { console, uart2, kmsg };

struct settings {
    u32 seed = 1;
    u32 seeds = 1;
    u32 calls = 20000;
    u32 workers = 4;
    u32 life = 1000;
    users who = users::mixed;
    bool trace = false;
    channel log = channel::console;
    // Calls the worker may choose (an index into calls[] per bit).
    u32 allowed[16] = {};
    unsigned long avoid = 0;  // avoid_* bits
    bool bt = false;          // Bluetooth sockets and the bt_* calls
    bool shuffle = false;     // the set-up opens the nodes in an order of the worker's own
};

// Argument families that a known, separately tracked kernel fault would
// turn into a report on every campaign; the campaign names them when they
// are skipped.
constexpr unsigned long avoid_namelen = 1;   // path names of 4084 bytes or more
constexpr unsigned long avoid_umountroot = 2; // unmounting "/"
constexpr unsigned long avoid_sharedmap = 4;  // buffers in a shared file mapping
constexpr unsigned long avoid_sigqueue = 8;   // queued signals with codes the kernel may take for its own
constexpr unsigned long avoid_bigcache = 16;  // page cache of more than 1 MB in one call

inline bool allowed(const settings& s, unsigned i) { return s.allowed[i / 32] & (1u << (i % 32)); }

// Bluetooth-shaped socket calls (bluetooth.cpp): a worker of a campaign
// with fuzz_bt=1 keeps its Bluetooth sockets here, and the bt_* calls of
// the table, chosen only then, are shaped for them.
struct bt_pool {
    int fd[12];
    int proto[12];
    unsigned n;
    int chosen;  // the protocol of the socket the last call was aimed at
};
bool bt_call(const call& c);
void bt_open_sockets(rng& r, bt_pool& pool);
// rec: 128 bytes of the worker's data region for addresses and values.
void bt_shape(rng& r, bt_pool& pool, const call& c, u32* a, unsigned char* rec);
void bt_remember(rng& r, bt_pool& pool, const call& c, const u32* a, long ret);

// Runs one worker life and never returns.
[[noreturn]] void worker(const settings& s, unsigned slot, u32 life, slot_state* state, int log_fd);

}  // namespace fuzz
