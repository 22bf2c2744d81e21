// Event cells, the per-client pools they come from, the input FIFO of a
// user client, and the use lock by which the sequencer waits for the
// users of an object before freeing it.
#pragma once

#include <sound/info.h>
#include <sound/seq_kernel.h>
#include <drelm/spinlock.h>
#include <drelm/wait.h>
#include <asm/atomic.h>

extern "C" {

// ---- Use lock ----

typedef atomic_t snd_use_lock_t;
static inline void snd_use_lock_init(snd_use_lock_t* lock) { atomic_set(lock, 0); }
static inline void snd_use_lock_use(snd_use_lock_t* lock) { atomic_inc(lock); }
static inline void snd_use_lock_free(snd_use_lock_t* lock) { atomic_dec(lock); }
void snd_use_lock_sync_helper(snd_use_lock_t* lock, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// ---- Cells and pools ----

struct snd_seq_pool;
struct snd_seq_event_cell {
    snd_seq_event event;
    snd_seq_pool* pool;
    snd_seq_event_cell* next;
};

struct snd_seq_pool {
    snd_seq_event_cell* ptr;
    snd_seq_event_cell* free;
    int total_elements;
    atomic_t counter;
    int size;
    int room;
    int closing;
    int max_used;
    int event_alloc_failures;
    int event_alloc_success;
    wait_queue_head output_sleep;
    spinlock_t lock;
};

static inline int snd_seq_unused_cells(snd_seq_pool* pool)
{
    return pool ? pool->total_elements - atomic_read(&pool->counter) : 0;
}
static inline int snd_seq_total_cells(snd_seq_pool* pool) { return pool ? pool->total_elements : 0; }

snd_seq_pool* snd_seq_pool_new(int poolsize);
int snd_seq_pool_init(snd_seq_pool* pool);
int snd_seq_pool_done(snd_seq_pool* pool);
// Refuses further cells and wakes the writers waiting for one, ahead of a
// pool_done; cleared again by pool_done or by set_closing(pool, 0).
void snd_seq_pool_set_closing(snd_seq_pool* pool, int closing);
int snd_seq_pool_delete(snd_seq_pool** pool);
void snd_seq_cell_free(snd_seq_event_cell* cell);
int snd_seq_event_dup(snd_seq_pool* pool, snd_seq_event* event, snd_seq_event_cell** cellp, int nonblock);
int snd_seq_pool_poll_wait(snd_seq_pool* pool, file* f, poll_table* wait);
void snd_seq_info_pool(snd_info_buffer* buffer, snd_seq_pool* pool, const char* space);

// ---- Input FIFO ----

struct snd_seq_fifo {
    snd_seq_pool* pool;
    snd_seq_event_cell* head;
    snd_seq_event_cell* tail;
    int cells;
    spinlock_t lock;
    snd_use_lock_t use_lock;
    wait_queue_head input_sleep;
    atomic_t overflow;
};

snd_seq_fifo* snd_seq_fifo_new(int poolsize);
void snd_seq_fifo_delete(snd_seq_fifo** f);
void snd_seq_fifo_clear(snd_seq_fifo* f);
int snd_seq_fifo_event_in(snd_seq_fifo* f, snd_seq_event* event);
int snd_seq_fifo_cell_out(snd_seq_fifo* f, snd_seq_event_cell** cellp, int nonblock);
void snd_seq_fifo_cell_putback(snd_seq_fifo* f, snd_seq_event_cell* cell);
int snd_seq_fifo_poll_wait(snd_seq_fifo* f, file* file, poll_table* wait);
int snd_seq_fifo_resize(snd_seq_fifo* f, int poolsize);

}  // extern "C"

// Calls fn with the FIFO's current pool, which a resize does not free
// meanwhile.
template <class Fn>
void snd_seq_fifo_with_pool(snd_seq_fifo* f, Fn fn)
{
    snd_use_lock_use(&f->use_lock);
    snd_seq_pool* pool;
    {
        spin_lock_irqsave_guard g(&f->lock);
        pool = f->pool;
    }
    fn(pool);
    snd_use_lock_free(&f->use_lock);
}
