// The user runtime: string routines, formatted output, memory, what C++
// code needs of its runtime, and the start of every program.
#include "ulib.h"

// The compiler's 64-bit division and shift helpers, the kernel's own: a
// program built with this file alone (as the README shows) links them too.
#include "../../../lib/cc_helpers.cpp"

extern "C" {

void* memcpy(void* d, const void* s, size_t n)
{
    char* dp = static_cast<char*>(d);
    const char* sp = static_cast<const char*>(s);
    while (n--)
        *dp++ = *sp++;
    return d;
}

void* memset(void* d, int c, size_t n)
{
    char* dp = static_cast<char*>(d);
    while (n--)
        *dp++ = (char)c;
    return d;
}

void* memmove(void* d, const void* s, size_t n)
{
    char* dp = static_cast<char*>(d);
    const char* sp = static_cast<const char*>(s);
    if (dp <= sp || dp >= sp + n)
        return memcpy(d, s, n);
    while (n--)
        dp[n] = sp[n];
    return d;
}

int memcmp(const void* a, const void* b, size_t n)
{
    const unsigned char* x = static_cast<const unsigned char*>(a);
    const unsigned char* y = static_cast<const unsigned char*>(b);
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x - *y;
    return 0;
}

size_t strlen(const char* s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

int strcmp(const char* a, const char* b)
{
    while (*a && *a == *b)
        a++, b++;
    return (unsigned char)*a - (unsigned char)*b;
}

char* strchr(const char* s, int c)
{
    for (;; s++) {
        if (*s == (char)c)
            return const_cast<char*>(s);
        if (!*s)
            return nullptr;
    }
}

char* strstr(const char* hay, const char* needle)
{
    size_t len = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, len))
            return const_cast<char*>(hay);
    return len ? nullptr : const_cast<char*>(hay);
}

}

namespace {

// Threads of one program share the runtime's lists.
struct spin_guard {
    int* lock;
    explicit spin_guard(int* l) : lock(l)
    {
        while (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE))
            sched_yield();
    }
    ~spin_guard() { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }
};

[[noreturn]] void die(const char* why)
{
    write(2, why, strlen(why));
    kill(getpid(), SIGABRT);
    exit_(127);
    __builtin_unreachable();
}

// Blocks of 2^k bytes, k from 4 to 16, are cut from 64 KiB mappings and go
// back to a list of their size when freed; larger ones are mappings of their
// own.  A block's first word is its k, or its mapping's length; the next
// word starts what malloc hands out, 8-aligned.
constexpr unsigned MIN_SHIFT = 4, MAX_SHIFT = 16, HEADER = 8, PAGE = 4096;
void* free_blocks[MAX_SHIFT + 1];
char* chunk_next;
char* chunk_end;
int heap_lock;

void* map(size_t len)
{
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mmap_failed(p) ? nullptr : p;
}

void put_block(char* block, unsigned k)
{
    *reinterpret_cast<void**>(block) = free_blocks[k];
    free_blocks[k] = block;
}

struct at_exit {
    void (*fn)(void*);
    void* arg;
    at_exit* next;
};
at_exit* at_exits;
int exit_lock;

}  // namespace

extern "C" {

void* malloc(size_t n)
{
    if (n > (size_t)-1 / 2)
        return nullptr;
    unsigned k = MIN_SHIFT;
    while (k <= MAX_SHIFT && (1u << k) < n + HEADER)
        k++;
    char* block;
    if (k > MAX_SHIFT) {
        size_t len = (n + HEADER + PAGE - 1) & ~(PAGE - 1);
        block = static_cast<char*>(map(len));
        if (!block)
            return nullptr;
        *reinterpret_cast<size_t*>(block) = len;
        return block + HEADER;
    }
    spin_guard g(&heap_lock);
    block = static_cast<char*>(free_blocks[k]);
    if (block) {
        free_blocks[k] = *reinterpret_cast<void**>(block);
    } else {
        if ((size_t)(chunk_end - chunk_next) < (1u << k)) {
            char* chunk = static_cast<char*>(map(1u << MAX_SHIFT));
            if (!chunk)
                return nullptr;
            // What is left of the old mapping goes to the lists.
            for (unsigned s = MAX_SHIFT; s >= MIN_SHIFT; s--)
                if ((size_t)(chunk_end - chunk_next) >= (1u << s)) {
                    put_block(chunk_next, s);
                    chunk_next += 1u << s;
                }
            chunk_next = chunk;
            chunk_end = chunk + (1u << MAX_SHIFT);
        }
        block = chunk_next;
        chunk_next += 1u << k;
    }
    *reinterpret_cast<size_t*>(block) = k;
    return block + HEADER;
}

void free(void* p)
{
    if (!p)
        return;
    char* block = static_cast<char*>(p) - HEADER;
    size_t k = *reinterpret_cast<size_t*>(block);
    if (k > MAX_SHIFT) {
        munmap(block, k);
        return;
    }
    spin_guard g(&heap_lock);
    put_block(block, k);
}

// Destructors of static objects, registered as each object is made; exit
// runs them, the last made first.  The address of the registering module
// is not needed in a static program.
int __cxa_atexit(void (*fn)(void*), void* arg, void*)
{
    at_exit* e = static_cast<at_exit*>(malloc(sizeof(at_exit)));
    if (!e)
        return -1;
    spin_guard g(&exit_lock);
    *e = {fn, arg, at_exits};
    at_exits = e;
    return 0;
}

void exit(int code)
{
    for (;;) {
        at_exit* e;
        {
            spin_guard g(&exit_lock);
            e = at_exits;
            if (e)
                at_exits = e->next;
        }
        if (!e)
            break;
        e->fn(e->arg);
        free(e);
    }
    exit_(code);
    __builtin_unreachable();
}

// A function-local static object: the guard's first byte says it is made
// (the compiler's code reads it first); its second word is held by the
// thread making it, so others wait.
int __cxa_guard_acquire(u64* guard)
{
    unsigned char* made = reinterpret_cast<unsigned char*>(guard);
    int* busy = reinterpret_cast<int*>(guard) + 1;
    if (__atomic_load_n(made, __ATOMIC_ACQUIRE))
        return 0;
    while (__atomic_exchange_n(busy, 1, __ATOMIC_ACQUIRE))
        sched_yield();
    if (*made) {
        __atomic_store_n(busy, 0, __ATOMIC_RELEASE);
        return 0;
    }
    return 1;
}

void __cxa_guard_release(u64* guard)
{
    __atomic_store_n(reinterpret_cast<unsigned char*>(guard), 1, __ATOMIC_RELEASE);
    __atomic_store_n(reinterpret_cast<int*>(guard) + 1, 0, __ATOMIC_RELEASE);
}

void __cxa_guard_abort(u64* guard) { __atomic_store_n(reinterpret_cast<int*>(guard) + 1, 0, __ATOMIC_RELEASE); }

void __cxa_pure_virtual() { die("pure virtual function called\n"); }

// The constructors of static objects, which the link script gathers.
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();

// The program's first C code: main's result is the exit status.
void __user_start(int argc, char** argv, char** envp)
{
    for (void (**f)() = __init_array_start; f < __init_array_end; f++)
        (*f)();
    exit(main(argc, argv, envp));
}
}

void* operator new(size_t n)
{
    void* p = malloc(n);
    if (!p)
        die("out of memory\n");
    return p;
}

void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace {

struct out {
    char* buf;
    size_t size;
    size_t len;
    void put(char c)
    {
        if (len + 1 < size)
            buf[len] = c;
        len++;
    }
};

void put_number(out& o, unsigned long long v, unsigned base, bool neg, int width, bool zero)
{
    char tmp[24];
    int n = 0;
    do {
        unsigned d = v % base;
        v /= base;
        tmp[n++] = d < 10 ? '0' + d : 'a' + d - 10;
    } while (v);
    if (neg)
        width--;
    if (neg && zero)
        o.put('-');
    for (int pad = width - n; pad > 0; pad--)
        o.put(zero ? '0' : ' ');
    if (neg && !zero)
        o.put('-');
    while (n)
        o.put(tmp[--n]);
}

}  // namespace

int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap)
{
    out o{buf, size, 0};
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            o.put(*fmt);
            continue;
        }
        fmt++;
        bool zero = false;
        int width = 0;
        int longs = 0;
        if (*fmt == '0') {
            zero = true;
            fmt++;
        }
        while (*fmt >= '0' && *fmt <= '9')
            width = width * 10 + (*fmt++ - '0');
        while (*fmt == 'l') {
            longs++;
            fmt++;
        }
        switch (*fmt) {
        case 'd':
        case 'i': {
            long long v = longs == 2 ? va_arg(ap, long long) : va_arg(ap, long);
            put_number(o, v < 0 ? -(unsigned long long)v : v, 10, v < 0, width, zero);
            break;
        }
        case 'u':
        case 'x': {
            unsigned long long v = longs == 2 ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned long);
            put_number(o, v, *fmt == 'x' ? 16 : 10, false, width, zero);
            break;
        }
        case 'p':
            o.put('0');
            o.put('x');
            put_number(o, (unsigned long)va_arg(ap, void*), 16, false, 8, true);
            break;
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (!s)
                s = "(null)";
            int n = strlen(s);
            for (int pad = width - n; pad > 0; pad--)
                o.put(' ');
            while (*s)
                o.put(*s++);
            break;
        }
        case 'c':
            o.put((char)va_arg(ap, int));
            break;
        case '%':
            o.put('%');
            break;
        default:
            o.put('%');
            o.put(*fmt);
            break;
        }
    }
    if (size)
        buf[o.len < size ? o.len : size - 1] = 0;
    return o.len;
}

int snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int printf(const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    write(1, buf, n < (int)sizeof(buf) ? n : sizeof(buf) - 1);
    // The serial line is slow: wait until the text is out (TCSBRK with a
    // non-zero argument drains), so that a report line is not cut by
    // kernel messages the program's next step may cause.  The terminal
    // stops a background job that drains it with SIGTTOU unless the job
    // blocks that signal, while it lets the job write: blocked for the
    // drain, a job of a shell's in the background prints and goes on.
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &old);
    sys(4054, 1, 0x5405, 1);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return n;
}
