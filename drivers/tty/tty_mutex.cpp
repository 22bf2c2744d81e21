// The per-terminal lock: the legacy mutex of a terminal, taken together
// with a reference so that the record outlives the locked section.
#include "tty_internal.h"

#include <drelm/kernel.h>
#include <drelm/printk.h>

extern "C" void tty_lock(tty_struct* tty)
{
    if (tty->magic != TTY_MAGIC) {
        pr_err("L Bad %p\n", (void*)tty);
        WARN_ON(1);
        return;
    }
    tty_kref_get(tty);
    mutex_lock(&tty->legacy_mutex);
}

extern "C" void tty_unlock(tty_struct* tty)
{
    if (tty->magic != TTY_MAGIC) {
        pr_err("U Bad %p\n", (void*)tty);
        WARN_ON(1);
        return;
    }
    mutex_unlock(&tty->legacy_mutex);
    tty_kref_put(tty);
}

// Pairs lock the lower address first; with no peer, or the same terminal
// twice, only one lock is taken.
extern "C" void tty_lock_pair(tty_struct* tty, tty_struct* tty2)
{
    if (tty < tty2) {
        tty_lock(tty);
        tty_lock(tty2);
    } else {
        if (tty2 && tty2 != tty)
            tty_lock(tty2);
        tty_lock(tty);
    }
}

extern "C" void tty_unlock_pair(tty_struct* tty, tty_struct* tty2)
{
    tty_unlock(tty);
    if (tty2 && tty2 != tty)
        tty_unlock(tty2);
}
