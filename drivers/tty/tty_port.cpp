// Terminal ports: the per-line object that outlives single opens, with the
// generic blocking open (waiting for carrier), close (draining output) and
// hangup that drivers build their operations on.
#include "tty_internal.h"

#include <drelm/jiffies.h>
#include <asm/delay.h>
#include <drelm/gfp.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/bitops.h>

// Keeps count of the openers of a terminal line and starts and stops its hardware through the
// driver's port operations. An open counts itself, links the terminal to the port, activates the
// hardware under port_mutex if needed and then waits for carrier; the last close drains output,
// shuts the hardware down and wakes waiting openers. The spinlock guards changes to the counts and
// the terminal pointer, while port_mutex serialises activation and shutdown, which may sleep.
// Blocked openers test ASYNC_INITIALIZED and ASYNC_CLOSING after each wakeup to learn what a close
// or hangup did meanwhile.
extern "C" void tty_port_init(tty_port* port)
{
    memset(port, 0, sizeof(*port));
    tty_buffer_init(port);
    init_waitqueue_head(&port->open_wait);
    init_waitqueue_head(&port->close_wait);
    init_waitqueue_head(&port->delta_msr_wait);
    mutex_init(&port->port_mutex);
    mutex_init(&port->buf_mutex);
    spin_lock_init(&port->lock);
    // Half a second of pause before blocked openers are woken by a close, and up to thirty seconds
    // for output to drain. drain_delay stays 0 from the memset, so the extra pause in
    // tty_port_close_start is off until a driver sets it.
    port->close_delay = (50 * HZ) / 100;
    port->closing_wait = (3000 * HZ) / 100;
    // The creator holds this first reference; tty_port_put frees the port when the last one goes.
    atomic_set(&port->kref, 1);
}

extern "C" void tty_port_link_device(tty_port* port, tty_driver* driver, unsigned index)
{
    // An index outside the driver's range only warns and leaves the array untouched; callers get
    // no error back.
    if (WARN_ON(index >= driver->num))
        return;
    driver->ports[index] = port;
}

extern "C" device* tty_port_register_device(tty_port* port, tty_driver* driver, unsigned index,
                                            device* dev)
{
    // Linked first, because the device can be opened as soon as it is registered.
    tty_port_link_device(port, driver, index);
    return tty_register_device(driver, index, dev);
}

extern "C" device* tty_port_register_device_attr(tty_port* port, tty_driver* driver,
                                                 unsigned index, device* dev, void* drvdata,
                                                 const attribute_group** attr_grp)
{
    tty_port_link_device(port, driver, index);
    return tty_register_device_attr(driver, index, dev, drvdata, attr_grp);
}

extern "C" int tty_port_alloc_xmit_buf(tty_port* port)
{
    // buf_mutex makes the test and the allocation one step, so two callers cannot both allocate a
    // page. A page already present is kept and counts as success.
    mutex_lock(&port->buf_mutex);
    if (!port->xmit_buf)
        port->xmit_buf = reinterpret_cast<unsigned char*>(get_zeroed_page(GFP_KERNEL));
    mutex_unlock(&port->buf_mutex);
    if (!port->xmit_buf)
        return -ENOMEM;
    return 0;
}

extern "C" void tty_port_free_xmit_buf(tty_port* port)
{
    mutex_lock(&port->buf_mutex);
    if (port->xmit_buf) {
        free_page(reinterpret_cast<unsigned long>(port->xmit_buf));
        // Cleared so that neither a second call nor tty_port_put frees the page again, and a later
        // allocation gets a new one.
        port->xmit_buf = nullptr;
    }
    mutex_unlock(&port->buf_mutex);
}

extern "C" void tty_port_destroy(tty_port* port) { tty_buffer_free_all(port); }

extern "C" void tty_port_put(tty_port* port)
{
    if (!port || !atomic_dec_and_test(&port->kref))
        return;
    if (port->xmit_buf)
        free_page(reinterpret_cast<unsigned long>(port->xmit_buf));
    tty_port_destroy(port);
    // A destruct operation takes over releasing the memory; without one the port must be a kmalloc
    // allocation of its own.
    if (port->ops && port->ops->destruct)
        port->ops->destruct(port);
    else
        kfree(port);
}

extern "C" tty_struct* tty_port_tty_get(tty_port* port)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    // The reference is taken under the lock, because a hangup could otherwise drop the port's own
    // reference between the read of the pointer and its use. The caller must give it back with
    // tty_kref_put.
    tty_struct* tty = tty_kref_get(port->tty);
    spin_unlock_irqrestore(&port->lock, flags);
    return tty;
}

// The port owns one reference to its current terminal: the old one is dropped and the new one
// taken in one locked step, so tty_port_tty_get sees either terminal but no stale pointer.
extern "C" void tty_port_tty_set(tty_port* port, tty_struct* tty)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    if (port->tty)
        tty_kref_put(port->tty);
    port->tty = tty_kref_get(tty);
    spin_unlock_irqrestore(&port->lock, flags);
}

// Stops the hardware at most once per activation, as test_and_clear_bit lets just one of a racing
// close and hangup through. The bit is tested last, so a console port, or one without a shutdown
// operation, stays initialized and the next open does not activate it again.
static void tty_port_shutdown(tty_port* port)
{
    mutex_lock(&port->port_mutex);
    if (port->ops->shutdown && !port->console &&
        test_and_clear_bit(ASYNCB_INITIALIZED, &port->flags))
        port->ops->shutdown(port);
    mutex_unlock(&port->port_mutex);
}

extern "C" void tty_port_hangup(tty_port* port)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    // Files open at the hangup stop counting here; their later closes leave tty_port_close_start
    // early and do not decrement.
    port->count = 0;
    port->flags &= ~ASYNC_NORMAL_ACTIVE;
    if (port->tty) {
        // Set before the put, which may drop the last reference.
        set_bit(TTY_IO_ERROR, &port->tty->flags);
        tty_kref_put(port->tty);
    }
    port->tty = nullptr;
    spin_unlock_irqrestore(&port->lock, flags);
    // Sleepers in tty_port_block_til_ready wake, find their file hung up and give up.
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->delta_msr_wait);
    // Called after the spinlock is released, since it takes a mutex and may sleep.
    tty_port_shutdown(port);
}

// A line without a carrier operation counts as ready, so opens on it do not wait for a carrier.
extern "C" int tty_port_carrier_raised(tty_port* port)
{
    if (!port->ops->carrier_raised)
        return 1;
    return port->ops->carrier_raised(port);
}

extern "C" void tty_port_raise_dtr_rts(tty_port* port)
{
    if (port->ops->dtr_rts)
        port->ops->dtr_rts(port, 1);
}

extern "C" void tty_port_lower_dtr_rts(tty_port* port)
{
    if (port->ops->dtr_rts)
        port->ops->dtr_rts(port, 0);
}

// Called with the terminal lock held; the lock is dropped while sleeping and held again on return.
// Returns 0 once the line is usable, or an error that tells the opener to fail or retry.
extern "C" int tty_port_block_til_ready(tty_port* port, tty_struct* tty, file* filp)
{
    int do_clocal = 0;
    int retval;
    unsigned long flags;
    wait_queue wait;

    // An open during a close, or of a hung-up file, waits for the close and
    // then asks the opener to retry.
    if (tty_hung_up_p(filp) || port->flags & ASYNC_CLOSING) {
        wait_event_interruptible_tty(tty, port->close_wait, !(port->flags & ASYNC_CLOSING));
        if (port->flags & ASYNC_HUP_NOTIFY)
            return -EAGAIN;
        return -ERESTARTSYS;
    }

    // With an I/O error flagged, or for a non-blocking open, there is no wait for carrier.
    if (tty->flags & (1 << TTY_IO_ERROR)) {
        port->flags |= ASYNC_NORMAL_ACTIVE;
        return 0;
    }
    if (filp->f_flags & O_NONBLOCK) {
        if (tty->termios.c_cflag & CBAUD)
            tty_port_raise_dtr_rts(port);
        port->flags |= ASYNC_NORMAL_ACTIVE;
        return 0;
    }

    if (C_CLOCAL(tty))
        do_clocal = 1;

    retval = 0;
    // A waiting opener is moved from count to blocked_open, so it does not hide the last close.
    // With one active and one waiting opener count is 1, and the active one's close brings it to 0
    // and shuts the port down.
    spin_lock_irqsave(&port->lock, flags);
    if (!tty_hung_up_p(filp))
        port->count--;
    port->blocked_open++;
    spin_unlock_irqrestore(&port->lock, flags);

    init_waitqueue_entry(&wait, current);
    for (;;) {
        // Raised again on each pass, because a close during the sleep may have lowered the lines.
        if (tty->termios.c_cflag & CBAUD)
            tty_port_raise_dtr_rts(port);

        // Queued before the conditions are tested, so a wakeup between the tests and schedule() is
        // not lost.
        prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
        if (tty_hung_up_p(filp) || !(port->flags & ASYNC_INITIALIZED)) {
            retval = (port->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
            break;
        }
        if (!(port->flags & ASYNC_CLOSING) && (do_clocal || tty_port_carrier_raised(port)))
            break;
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        // Released for the sleep, so that a close or hangup needing this lock can go on.
        tty_unlock(tty);
        schedule();
        tty_lock(tty);
    }
    finish_wait(&port->open_wait, &wait);

    spin_lock_irqsave(&port->lock, flags);
    // Mirrors the decrement above; after a hangup, count was zeroed and this file must not be
    // added back.
    if (!tty_hung_up_p(filp))
        port->count++;
    port->blocked_open--;
    if (retval == 0)
        port->flags |= ASYNC_NORMAL_ACTIVE;
    spin_unlock_irqrestore(&port->lock, flags);
    return retval;
}

// Waits drain_delay * 10 / bps seconds, but at least a tenth of a second: a drain_delay of 256
// gives about 0.27 s at 9600 bps, while at 115200 bps the 0.02 s is raised to 0.1 s. At 1200 bps
// or less it is a flat two seconds.
static void tty_port_drain_delay(tty_port* port, tty_struct* tty)
{
    unsigned int bps = tty_get_baud_rate(tty);
    long timeout;
    if (bps > 1200)
        timeout = max_t(long, (HZ * 10 * port->drain_delay) / bps, HZ / 10);
    else
        timeout = 2 * HZ;
    schedule_timeout_interruptible(timeout);
}

// Returns 1 only for the last close. The caller must then finish with tty_port_close_end, or
// ASYNC_CLOSING stays set and new openers wait on it.
extern "C" int tty_port_close_start(tty_port* port, tty_struct* tty, file* filp)
{
    unsigned long flags;

    spin_lock_irqsave(&port->lock, flags);
    if (tty_hung_up_p(filp)) {
        spin_unlock_irqrestore(&port->lock, flags);
        return 0;
    }

    // The terminal's own count is taken as the truth: one user left there means this is the last
    // close, whatever the port has counted.
    if (tty->count == 1 && port->count != 1) {
        printk(KERN_WARNING "%s: tty->count = 1 port count = %d.\n", __func__, port->count);
        port->count = 1;
    }
    if (--port->count < 0) {
        printk(KERN_WARNING "%s: count = %d\n", __func__, port->count);
        port->count = 0;
    }

    if (port->count) {
        spin_unlock_irqrestore(&port->lock, flags);
        if (port->ops->drop)
            port->ops->drop(port);
        return 0;
    }
    set_bit(ASYNCB_CLOSING, &port->flags);
    tty->closing = 1;
    spin_unlock_irqrestore(&port->lock, flags);

    // Output stopped by TCOOFF would never drain.
    if (tty->flow_stopped)
        tty_driver_flush_buffer(tty);
    // A closing_wait of 65535 skips the wait. The terminal lock is dropped around both waits, as
    // they can take long.
    if (test_bit(ASYNCB_INITIALIZED, &port->flags) && port->closing_wait != 65535) {
        tty_unlock(tty);
        tty_wait_until_sent(tty, port->closing_wait);
        tty_lock(tty);
    }
    if (port->drain_delay) {
        tty_unlock(tty);
        tty_port_drain_delay(port, tty);
        tty_lock(tty);
    }
    tty_ldisc_flush(tty);

    if (tty->termios.c_cflag & HUPCL)
        tty_port_lower_dtr_rts(port);
    return 1;
}

extern "C" void tty_port_close_end(tty_port* port, tty_struct* tty)
{
    unsigned long flags;

    spin_lock_irqsave(&port->lock, flags);
    tty->closing = 0;

    // The pause comes before the wakeup and outside the spinlock, since it sleeps.
    if (port->blocked_open) {
        spin_unlock_irqrestore(&port->lock, flags);
        if (port->close_delay)
            schedule_timeout_interruptible(port->close_delay);
        spin_lock_irqsave(&port->lock, flags);
        wake_up_interruptible(&port->open_wait);
    }
    port->flags &= ~(ASYNC_NORMAL_ACTIVE | ASYNC_CLOSING);
    wake_up_interruptible(&port->close_wait);
    spin_unlock_irqrestore(&port->lock, flags);
}

extern "C" void tty_port_close(tty_port* port, tty_struct* tty, file* filp)
{
    if (tty_port_close_start(port, tty, filp) == 0)
        return;
    // The hardware stops while ASYNC_CLOSING is still set, so new openers stay on close_wait until
    // shutdown is complete.
    tty_port_shutdown(port);
    set_bit(TTY_IO_ERROR, &tty->flags);
    tty_port_close_end(port, tty);
    tty_port_tty_set(port, nullptr);
}

extern "C" int tty_port_install(tty_port* port, tty_driver* driver, tty_struct* tty)
{
    tty->port = port;
    return tty_standard_install(driver, tty);
}

extern "C" int tty_port_open(tty_port* port, tty_struct* tty, file* filp)
{
    spin_lock_irq(&port->lock);
    if (!tty_hung_up_p(filp))
        ++port->count;
    spin_unlock_irq(&port->lock);
    tty_port_tty_set(port, tty);

    // Activation may sleep (memory allocation), hence the port mutex and
    // not the spinlock.
    mutex_lock(&port->port_mutex);
    if (!test_bit(ASYNCB_INITIALIZED, &port->flags)) {
        // Cleared before activate, so that the driver can set it again to let the open succeed
        // without waiting for carrier.
        clear_bit(TTY_IO_ERROR, &tty->flags);
        if (port->ops->activate) {
            int retval = port->ops->activate(port, tty);
            // INITIALIZED stays clear on failure, so the next open tries the activation again.
            if (retval) {
                mutex_unlock(&port->port_mutex);
                return retval;
            }
        }
        set_bit(ASYNCB_INITIALIZED, &port->flags);
    }
    mutex_unlock(&port->port_mutex);
    return tty_port_block_til_ready(port, tty, filp);
}
