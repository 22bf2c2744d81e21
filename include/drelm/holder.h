// The shapes of the kernel's scope holders.  Whatever a routine takes and
// must give back (a lock, a buffer reference, kmalloc memory, a journal
// handle) is held by one of these, so that every return gives it back once.
// The owners' headers name the instances: bh_ref in buffer_head.h,
// kmalloc_ptr in slab.h, the lock guards in spinlock.h, mutex.h and rwsem.h.
//
// Holders are move-only: a copy would give the same thing back twice.  Plain
// lock guards do not move at all; an owner of memory or a reference, and a
// relock_guard, move, and the source then holds nothing.  Holders are
// [[nodiscard]]: one made as an unnamed temporary would give back at once
// what it took.  Every holder compiles to the calls it replaces.
#pragma once

#include <drelm/bug.h>
#include <drelm/cpp.h>

// Tag for a relock_guard that starts without its lock.
struct defer_lock_t {
    explicit constexpr defer_lock_t() = default;
};
inline constexpr defer_lock_t defer_lock{};

// Owns a pointer and gives it back with Release()(p) (a stateless function
// object); release() hands the pointer on without giving it back.
template <class T, class Release>
class [[nodiscard]] unique_holder {
public:
    constexpr unique_holder() = default;
    constexpr explicit unique_holder(T* p) : p_(p) {}
    constexpr unique_holder(unique_holder&& o) : p_(o.p_) { o.p_ = nullptr; }
    unique_holder& operator=(unique_holder&& o)
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~unique_holder()
    {
        if (p_)
            Release()(p_);
    }
    unique_holder(const unique_holder&) = delete;
    unique_holder& operator=(const unique_holder&) = delete;

    constexpr T* get() const { return p_; }
    constexpr explicit operator bool() const { return p_ != nullptr; }
    template <class U = T, class = std::enable_if_t<!std::is_same_v<U, void>>>
    constexpr U* operator->() const
    {
        return p_;
    }
    template <class U = T, class = std::enable_if_t<!std::is_same_v<U, void>>>
    constexpr U& operator[](size_t n) const
    {
        return p_[n];
    }

    // Hands the pointer on: the holder no longer gives it back.
    [[nodiscard]] constexpr T* release()
    {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    // Gives back what is held and holds p instead.
    void reset(T* p = nullptr)
    {
        T* old = p_;
        p_ = p;
        if (old)
            Release()(old);
    }

private:
    T* p_ = nullptr;
};

// Holds a lock for the life of a scope: Take(lock) on entry, Give(lock) on
// every exit.  It neither copies nor moves.
template <class Lock, void (*Take)(Lock*), void (*Give)(Lock*)>
class [[nodiscard]] lock_guard {
public:
    explicit lock_guard(Lock* l) : l_(l) { Take(l_); }
    ~lock_guard() { Give(l_); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    Lock* l_;
};

// Keeps a state for the life of a scope that has no object of its own (a
// read section, bottom halves off, a global lock): Enter() on entry,
// Leave() on every exit.  It neither copies nor moves.
template <void (*Enter)(), void (*Leave)()>
class [[nodiscard]] scope_guard {
public:
    scope_guard() { Enter(); }
    ~scope_guard() { Leave(); }
    scope_guard(const scope_guard&) = delete;
    scope_guard& operator=(const scope_guard&) = delete;
};

// Holds a lock taken with the interrupt state saved (Take returns it) and
// given back with that state restored.
template <class Lock, unsigned long (*Take)(Lock*), void (*Give)(Lock*, unsigned long)>
class [[nodiscard]] irqsave_lock_guard {
public:
    explicit irqsave_lock_guard(Lock* l) : l_(l), flags_(Take(l)) {}
    ~irqsave_lock_guard() { Give(l_, flags_); }
    irqsave_lock_guard(const irqsave_lock_guard&) = delete;
    irqsave_lock_guard& operator=(const irqsave_lock_guard&) = delete;

private:
    Lock* l_;
    unsigned long flags_;
};

// A lock guard that can drop its lock and take it again in the middle of a
// scope, start without it (defer_lock), and hand a held lock on: by moving
// into another relock_guard, or by release(), after which the receiver
// gives it back.  It gives the lock back at the end of the scope only if it
// holds it then.
template <class Lock, void (*Take)(Lock*), void (*Give)(Lock*)>
class [[nodiscard]] relock_guard {
public:
    constexpr relock_guard() = default;
    explicit relock_guard(Lock* l) : l_(l), held_(true) { Take(l_); }
    constexpr relock_guard(Lock* l, defer_lock_t) : l_(l) {}
    constexpr relock_guard(relock_guard&& o) : l_(o.l_), held_(o.held_) { o.held_ = false; }
    relock_guard& operator=(relock_guard&& o)
    {
        if (this != &o) {
            unlock();
            l_ = o.l_;
            held_ = o.held_;
            o.held_ = false;
        }
        return *this;
    }
    ~relock_guard() { unlock(); }
    relock_guard(const relock_guard&) = delete;
    relock_guard& operator=(const relock_guard&) = delete;

    // Takes the lock.  A guard that holds it already keeps it as it is:
    // taking it a second time would never return.
    void lock()
    {
        if (WARN_ON_ONCE(held_))
            return;
        Take(l_);
        held_ = true;
    }
    void unlock()
    {
        if (held_) {
            held_ = false;
            Give(l_);
        }
    }
    constexpr bool owns_lock() const { return held_; }
    // Hands the held lock on: whoever receives it gives it back.  A guard
    // that does not hold it has nothing to hand on (null).
    [[nodiscard]] Lock* release()
    {
        if (WARN_ON_ONCE(!held_))
            return nullptr;
        held_ = false;
        return l_;
    }

private:
    Lock* l_ = nullptr;
    bool held_ = false;
};

// Holds a lock whose taking can fail (it returns 0 or a negative error, as
// an interruptible sleep does): check error() before relying on the lock.
template <class Lock, int (*Take)(Lock*), void (*Give)(Lock*)>
class [[nodiscard]] checked_lock_guard {
public:
    explicit checked_lock_guard(Lock* l) : l_(l), err_(Take(l)) {}
    ~checked_lock_guard()
    {
        if (!err_)
            Give(l_);
    }
    checked_lock_guard(const checked_lock_guard&) = delete;
    checked_lock_guard& operator=(const checked_lock_guard&) = delete;

    // 0 when the lock is held, else the error of taking it.
    [[nodiscard]] int error() const { return err_; }

private:
    Lock* l_;
    int err_;
};

// A holder neither copies nor gives back twice; one that moves leaves its
// source empty.
template <class H>
inline constexpr bool is_scope_holder_v = !std::is_copy_constructible_v<H> && !std::is_copy_assignable_v<H>;
