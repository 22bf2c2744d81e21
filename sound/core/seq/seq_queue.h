// Sequencer queues: two priority queues of cells (by tick and by real
// time) per queue, the queue timer that advances both clocks from a sound
// timer instance, and the queue table.
#pragma once

#include "seq_memory.h"
#include <drelm/bitmap.h>
#include <drelm/mutex.h>
#include <drelm/time.h>
#include <sound/timer.h>

extern "C" {

// ---- Priority queues ----

struct snd_seq_prioq {
    // The cell that is taken out first; a dispatch pass stops at a head that is not yet due.
    snd_seq_event_cell* head;
    snd_seq_event_cell* tail;
    int cells;
    spinlock_t lock;
};

snd_seq_prioq* snd_seq_prioq_new(void);
void snd_seq_prioq_delete(snd_seq_prioq** fifo);
// A negative result means the cell was not queued, and snd_seq_enqueue_event passes it back to its
// caller.
int snd_seq_prioq_cell_in(snd_seq_prioq* f, snd_seq_event_cell* cell);
// Takes the head; with a time given, only when the head is due by then.
snd_seq_event_cell* snd_seq_prioq_cell_out(snd_seq_prioq* f, const snd_seq_timestamp* due_by = nullptr);
snd_seq_event_cell* snd_seq_prioq_cell_peek(snd_seq_prioq* f);
int snd_seq_prioq_avail(snd_seq_prioq* f);
// A queue start passes 1 as timestamp, a leaving client passes 0.
void snd_seq_prioq_leave(snd_seq_prioq* f, int client, int timestamp);
void snd_seq_prioq_remove_events(snd_seq_prioq* f, int client, snd_seq_remove_events* info);

// ---- Queue timer ----

struct snd_seq_timer_tick {
    u32 cur_tick;
    // Nanoseconds per tick, derived from tempo and ppq and kept at 1 or more because update_tick
    // divides by it.
    u32 resolution;
    // Nanoseconds not yet making up a whole tick; below resolution after each update.
    u32 fraction;
};

struct snd_seq_timer {
    // While false, the timer callback returns without moving the clocks.
    bool running;
    // Set once ticks has been worked out, so that a continue can resume without a reset.
    bool initialized;
    // Microseconds per quarter note.
    unsigned int tempo;
    // Ticks per quarter note; a divisor, so it must stay positive.
    int ppq;
    // Real time as of the last interrupt, with tv_nsec kept below one second.
    snd_seq_real_time cur_time;
    snd_seq_timer_tick tick;
    int type;
    snd_timer_id core_id;
    // Null while the timer is closed; start, stop and continue then return -EINVAL.
    snd_timer_instance* timeri;
    // Timer ticks asked for per callback.
    unsigned int ticks;
    // Holds a frequency in Hz, with 0 choosing the default.
    unsigned long preferred_resolution;
    // Clock speed as a fraction of skew_base; equal values mean no correction.
    unsigned int skew;
    unsigned int skew_base;
    // Wall clock time of the last update, from which the current time is interpolated.
    timeval last_update;
    spinlock_t lock;
};

struct snd_seq_queue;

snd_seq_timer* snd_seq_timer_new(void);
void snd_seq_timer_delete(snd_seq_timer** tmr);
void snd_seq_timer_defaults(snd_seq_timer* tmr);
void snd_seq_timer_reset(snd_seq_timer* tmr);
int snd_seq_timer_set_tempo(snd_seq_timer* tmr, int tempo);
int snd_seq_timer_set_ppq(snd_seq_timer* tmr, int ppq);
int snd_seq_timer_set_position_tick(snd_seq_timer* tmr, u32 position);
int snd_seq_timer_set_position_time(snd_seq_timer* tmr, snd_seq_real_time position);
int snd_seq_timer_set_skew(snd_seq_timer* tmr, unsigned int skew, unsigned int base);
int snd_seq_timer_open(snd_seq_queue* q);
int snd_seq_timer_close(snd_seq_queue* q);
int snd_seq_timer_start(snd_seq_timer* tmr);
int snd_seq_timer_stop(snd_seq_timer* tmr);
int snd_seq_timer_continue(snd_seq_timer* tmr);
snd_seq_real_time snd_seq_timer_get_cur_time(snd_seq_timer* tmr);
u32 snd_seq_timer_get_cur_tick(snd_seq_timer* tmr);
void snd_seq_info_timer_read(snd_info_entry* entry, snd_info_buffer* buffer);

// ---- Queues ----

struct snd_seq_queue {
    // Index in the queue table, or -1 before the queue is added.
    int queue;
    char name[64];
    snd_seq_prioq* tickq;
    snd_seq_prioq* timeq;
    snd_seq_timer* timer;
    int owner;
    // Set by the owner to keep other clients from controlling the queue.
    bool locked;
    // Busy mark held for the length of a control request; also set when the owner goes away.
    bool klocked;
    // With check_blocked, guarded by check_lock: asks the pass already running for another round.
    bool check_again;
    bool check_blocked;
    unsigned int flags;
    unsigned int info_flags;
    // Guards owner, locked and klocked when access is decided.
    spinlock_t owner_lock;
    spinlock_t check_lock;
    DECLARE_BITMAP(clients_bitmap, SNDRV_SEQ_MAX_CLIENTS);
    // Number of bits set in clients_bitmap; the timer is closed when it falls to zero.
    unsigned int clients;
    mutex timer_mutex;
    // Counts the holders from queueptr, which queue_delete waits for before freeing.
    snd_use_lock_t use_lock;
};

int snd_seq_queues_init(void);
void snd_seq_queues_delete(void);
int snd_seq_queue_get_cur_queues(void);
int snd_seq_queue_alloc(int client, int locked, unsigned int flags);
int snd_seq_queue_delete(int client, int queueid);
void snd_seq_queue_client_termination(int client);
void snd_seq_queue_client_leave(int client);
void snd_seq_queue_client_leave_cells(int client);
void snd_seq_queue_remove_cells(int client, snd_seq_remove_events* info);
int snd_seq_enqueue_event(snd_seq_event_cell* cell, int atomic, int hop);
int snd_seq_queue_check_access(int queueid, int client);
int snd_seq_queue_timer_set_tempo(int queueid, int client, snd_seq_queue_tempo* info);
int snd_seq_queue_set_owner(int queueid, int client, int locked);
int snd_seq_queue_timer_open(int queueid);
int snd_seq_queue_timer_close(int queueid);
int snd_seq_queue_use(int queueid, int client, int use);
int snd_seq_queue_is_used(int queueid, int client);
int snd_seq_control_queue(snd_seq_event* ev, int atomic, int hop);
void snd_seq_check_queue(snd_seq_queue* q, int atomic, int hop);
void snd_seq_info_queues_read(snd_info_entry* entry, snd_info_buffer* buffer);

// The queue with its use lock taken (none for a free slot); every user
// drops it again with queuefree.
snd_seq_queue* queueptr(int queueid);
// Also returns the queue with its use lock held.
snd_seq_queue* snd_seq_queue_find_name(const char* name);
static inline void queuefree(snd_seq_queue* q) { snd_use_lock_free(&q->use_lock); }

}  // extern "C"
