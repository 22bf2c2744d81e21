// Flip buffers: received bytes and their flags travel from the driver (often
// in interrupt context) to the line discipline (in a worker) through a queue
// of chunks per port, capped at 64 KB, with small chunks recycled.
#include "tty_internal.h"

#include <drelm/preempt.h>
#include <drelm/irqflags.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/wait.h>
#include <asm/bitops.h>

static constexpr int TTY_BUFFER_MEMORY_LIMIT = 65536;
static constexpr int TTY_CHUNK_REQUEST_MAX = 1792;
static constexpr int TTY_SMALL_CHUNK = 512;

static void tty_buffer_reset(tty_buffer* p, size_t size)
{
    p->used = 0;
    p->size = size;
    p->next = nullptr;
    p->commit = 0;
    p->read = 0;
    p->char_buf_ptr = reinterpret_cast<char*>(p->data);
    p->flag_buf_ptr = reinterpret_cast<unsigned char*>(p->char_buf_ptr) + size;
}

// Allocates a chunk when the port's total stays within the cap.  Called
// with the buffer lock held.
static tty_buffer* tty_buffer_alloc(tty_port* port, size_t size)
{
    if (port->buf.memory_used + (int)size > TTY_BUFFER_MEMORY_LIMIT)
        return nullptr;
    auto* p = static_cast<tty_buffer*>(kmalloc(sizeof(tty_buffer) + 2 * size, GFP_ATOMIC));
    if (!p)
        return nullptr;
    tty_buffer_reset(p, size);
    port->buf.memory_used += size;
    return p;
}

static void tty_buffer_free(tty_port* port, tty_buffer* b)
{
    tty_bufhead* buf = &port->buf;
    buf->memory_used -= b->size;
    WARN_ON(buf->memory_used < 0);
    if (b->size >= TTY_SMALL_CHUNK) {
        kfree(b);
    } else {
        b->next = buf->free;
        buf->free = b;
    }
}

extern "C" void tty_buffer_free_all(tty_port* port)
{
    tty_bufhead* buf = &port->buf;
    tty_buffer* thead;

    while ((thead = buf->head) != nullptr) {
        buf->head = thead->next;
        kfree(thead);
    }
    while ((thead = buf->free) != nullptr) {
        buf->free = thead->next;
        kfree(thead);
    }
    buf->tail = nullptr;
    buf->memory_used = 0;
}

// Discards every committed byte; the caller holds the buffer lock.
static void __tty_buffer_flush(tty_port* port)
{
    tty_bufhead* buf = &port->buf;
    if (!buf->head)
        return;
    while (buf->head->next) {
        tty_buffer* thead = buf->head;
        buf->head = thead->next;
        tty_buffer_free(port, thead);
    }
    WARN_ON(buf->head != buf->tail);
    buf->head->read = buf->head->commit;
}

extern "C" void tty_buffer_flush(tty_struct* tty)
{
    tty_port* port = tty->port;
    tty_bufhead* buf = &port->buf;
    unsigned long flags;

    spin_lock_irqsave(&buf->lock, flags);

    // A running consumer discards for us and wakes the readers.
    if (test_bit(TTYP_FLUSHING, &port->iflags)) {
        set_bit(TTYP_FLUSHPENDING, &port->iflags);
        spin_unlock_irqrestore(&buf->lock, flags);
        wait_event(tty->read_wait, test_bit(TTYP_FLUSHPENDING, &port->iflags) == 0);
        return;
    }
    __tty_buffer_flush(port);
    spin_unlock_irqrestore(&buf->lock, flags);
}

// Finds a free chunk of at least the size or makes one.  Buffer lock held.
static tty_buffer* tty_buffer_find(tty_port* port, size_t size)
{
    tty_buffer** tbh = &port->buf.free;
    while (*tbh) {
        tty_buffer* t = *tbh;
        if ((size_t)t->size >= size) {
            *tbh = t->next;
            t->next = nullptr;
            t->used = 0;
            t->commit = 0;
            t->read = 0;
            port->buf.memory_used += t->size;
            return t;
        }
        tbh = &((*tbh)->next);
    }
    size = (size + 0xFF) & ~0xFF;
    return tty_buffer_alloc(port, size);
}

static int __tty_buffer_request_room(tty_port* port, size_t size)
{
    tty_bufhead* buf = &port->buf;
    tty_buffer* b = buf->tail;
    size_t left = b ? b->size - b->used : 0;

    if (left < size) {
        tty_buffer* n = tty_buffer_find(port, size);
        if (n) {
            if (b) {
                b->next = n;
                b->commit = b->used;
            } else {
                buf->head = n;
            }
            buf->tail = n;
        } else {
            size = left;
        }
    }
    return size;
}

extern "C" int tty_buffer_request_room(tty_port* port, size_t size)
{
    unsigned long flags;
    spin_lock_irqsave(&port->buf.lock, flags);
    int length = __tty_buffer_request_room(port, size);
    spin_unlock_irqrestore(&port->buf.lock, flags);
    return length;
}

extern "C" int tty_insert_flip_string_fixed_flag(tty_port* port, const unsigned char* chars,
                                                 char flag, size_t size)
{
    int copied = 0;
    do {
        int goal = min_t(size_t, size - copied, TTY_CHUNK_REQUEST_MAX);
        unsigned long flags;
        spin_lock_irqsave(&port->buf.lock, flags);
        int space = __tty_buffer_request_room(port, goal);
        tty_buffer* tb = port->buf.tail;
        if (unlikely(space == 0)) {
            spin_unlock_irqrestore(&port->buf.lock, flags);
            break;
        }
        memcpy(tb->char_buf_ptr + tb->used, chars, space);
        memset(tb->flag_buf_ptr + tb->used, flag, space);
        tb->used += space;
        spin_unlock_irqrestore(&port->buf.lock, flags);
        copied += space;
        chars += space;
    } while (unlikely(size > (size_t)copied));
    return copied;
}

extern "C" int tty_insert_flip_string_flags(tty_port* port, const unsigned char* chars,
                                            const char* flags, size_t size)
{
    int copied = 0;
    do {
        int goal = min_t(size_t, size - copied, TTY_CHUNK_REQUEST_MAX);
        unsigned long irqflags;
        spin_lock_irqsave(&port->buf.lock, irqflags);
        int space = __tty_buffer_request_room(port, goal);
        tty_buffer* tb = port->buf.tail;
        if (unlikely(space == 0)) {
            spin_unlock_irqrestore(&port->buf.lock, irqflags);
            break;
        }
        memcpy(tb->char_buf_ptr + tb->used, chars, space);
        memcpy(tb->flag_buf_ptr + tb->used, flags, space);
        tb->used += space;
        spin_unlock_irqrestore(&port->buf.lock, irqflags);
        copied += space;
        chars += space;
        flags += space;
    } while (unlikely(size > (size_t)copied));
    return copied;
}

extern "C" void tty_schedule_flip(tty_port* port)
{
    tty_bufhead* buf = &port->buf;
    unsigned long flags;
    WARN_ON(port->low_latency);

    spin_lock_irqsave(&buf->lock, flags);
    if (buf->tail)
        buf->tail->commit = buf->tail->used;
    spin_unlock_irqrestore(&buf->lock, flags);
    schedule_work(&buf->work);
}

extern "C" int tty_prepare_flip_string(tty_port* port, unsigned char** chars, size_t size)
{
    unsigned long flags;
    spin_lock_irqsave(&port->buf.lock, flags);
    int space = __tty_buffer_request_room(port, size);
    if (likely(space)) {
        tty_buffer* tb = port->buf.tail;
        *chars = reinterpret_cast<unsigned char*>(tb->char_buf_ptr) + tb->used;
        memset(tb->flag_buf_ptr + tb->used, TTY_NORMAL, space);
        tb->used += space;
    }
    spin_unlock_irqrestore(&port->buf.lock, flags);
    return space;
}

extern "C" int tty_prepare_flip_string_flags(tty_port* port, unsigned char** chars, char** flags,
                                             size_t size)
{
    unsigned long irqflags;
    spin_lock_irqsave(&port->buf.lock, irqflags);
    int space = __tty_buffer_request_room(port, size);
    if (likely(space)) {
        tty_buffer* tb = port->buf.tail;
        *chars = reinterpret_cast<unsigned char*>(tb->char_buf_ptr) + tb->used;
        *flags = reinterpret_cast<char*>(tb->flag_buf_ptr) + tb->used;
        tb->used += space;
    }
    spin_unlock_irqrestore(&port->buf.lock, irqflags);
    return space;
}

// Hands committed bytes to the line discipline as fast as its receive room
// allows.  The work is not queued again for lack of room: the discipline
// or the next push does that when room opens.
static void flush_to_ldisc(work_struct* work)
{
    tty_port* port = container_of(work, tty_port, buf.work);
    tty_bufhead* buf = &port->buf;
    unsigned long flags;

    tty_struct* tty = port->itty;
    if (!tty)
        return;

    tty_ldisc* disc = tty_ldisc_ref(tty);
    if (!disc)
        return;

    spin_lock_irqsave(&buf->lock, flags);

    if (!test_and_set_bit(TTYP_FLUSHING, &port->iflags)) {
        tty_buffer* head;
        while ((head = buf->head) != nullptr) {
            int count = head->commit - head->read;
            if (!count) {
                if (!head->next)
                    break;
                buf->head = head->next;
                tty_buffer_free(port, head);
                continue;
            }
            if (test_bit(TTYP_FLUSHPENDING, &port->iflags))
                break;
            if (!tty->receive_room)
                break;
            if ((unsigned int)count > tty->receive_room)
                count = tty->receive_room;
            char* char_buf = head->char_buf_ptr + head->read;
            auto* flag_buf = reinterpret_cast<char*>(head->flag_buf_ptr) + head->read;
            head->read += count;
            spin_unlock_irqrestore(&buf->lock, flags);
            disc->ops->receive_buf(tty, reinterpret_cast<unsigned char*>(char_buf), flag_buf,
                                   count);
            spin_lock_irqsave(&buf->lock, flags);
        }
        clear_bit(TTYP_FLUSHING, &port->iflags);
    }

    // A flush that came while the bytes were being handed over is done
    // here, and its waiter woken.
    if (test_bit(TTYP_FLUSHPENDING, &port->iflags)) {
        __tty_buffer_flush(port);
        clear_bit(TTYP_FLUSHPENDING, &port->iflags);
        wake_up(&tty->read_wait);
    }
    spin_unlock_irqrestore(&buf->lock, flags);

    tty_ldisc_deref(disc);
}

// Waits for queued bytes to reach the line discipline.  A low-latency
// port queues them too when they arrive in an interrupt.
extern "C" void tty_flush_to_ldisc(tty_struct* tty) { flush_work(&tty->port->buf.work); }

extern "C" void tty_flip_buffer_push(tty_port* port)
{
    tty_bufhead* buf = &port->buf;
    unsigned long flags;

    spin_lock_irqsave(&buf->lock, flags);
    if (buf->tail)
        buf->tail->commit = buf->tail->used;
    spin_unlock_irqrestore(&buf->lock, flags);

    // The line discipline may sleep (echo takes the output mutex) and
    // writes back to the port: a low-latency port hands its bytes over at
    // once only from process context.  From an interrupt handler the
    // worker does it, or the handler would sleep with interrupts off.
    if (port->low_latency && !in_interrupt() && !irqs_disabled())
        flush_to_ldisc(&buf->work);
    else
        schedule_work(&buf->work);
}

extern "C" void tty_buffer_init(tty_port* port)
{
    tty_bufhead* buf = &port->buf;
    spin_lock_init(&buf->lock);
    buf->head = nullptr;
    buf->tail = nullptr;
    buf->free = nullptr;
    buf->memory_used = 0;
    INIT_WORK(&buf->work, flush_to_ldisc);
}
