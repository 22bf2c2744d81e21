// I/O control blocks.  Every synchronous read and write builds one on its
// stack and drives the file's asynchronous operation with it.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/uio.h>
#include <drelm/sched.h>

#define KIOCB_SYNC_KEY (~0U)

// ki_state bits.
#define KIF_KICKED 1
#define KIF_CANCELLED 2
// A direct read stopped before a page of its buffer that could not be
// pinned: its short count is the whole answer, and the cache must not be
// asked for the rest.
#define KIF_BUFFER_REFUSED 3

// Results of asynchronous operations that never reach user space: the
// request was queued (it completes later), or it must be run again.
#define EIOCBQUEUED 529
#define EIOCBRETRY 530

extern "C" {
struct file;
struct kioctx;
struct aio_event;
struct task_struct;
struct eventfd_ctx;

struct kiocb {
    list_head ki_run_link;
    unsigned long ki_state;
    int ki_users;
    unsigned int ki_key;
    file* ki_filp;
    kioctx* ki_ctx;
    int (*ki_cancel)(kiocb* iocb, aio_event* ev);
    ssize_t (*ki_retry)(kiocb* iocb);
    void (*ki_destructor)(kiocb* iocb);
    union {
        void* user;
        task_struct* tsk;
    } ki_obj;
    u64 ki_user_data;
    loff_t ki_pos;
    void* ki_private;
    unsigned short ki_opcode;
    size_t ki_nbytes;
    char* ki_buf;
    size_t ki_left;
    iovec ki_inline_vec;
    iovec* ki_iovec;
    unsigned long ki_nr_segs;
    unsigned long ki_cur_seg;
    list_head ki_list;
    list_head ki_batch_link;
    eventfd_ctx* ki_eventfd;
};

ssize_t wait_on_sync_kiocb(kiocb* iocb);
int aio_complete(kiocb* iocb, long res, long res2);
void kick_iocb(kiocb* iocb);
void exit_aio(struct mm_struct* mm);
int aio_put_req(kiocb* iocb);
// The events of every live context, and their limit (fs.aio-nr and
// fs.aio-max-nr).
extern unsigned long aio_nr, aio_max_nr;
}

static inline bool is_sync_kiocb(const kiocb* iocb) { return iocb->ki_key == KIOCB_SYNC_KEY; }

// A synchronous request: one user (the caller), owned by the calling task.
static inline void init_sync_kiocb(kiocb* iocb, file* filp)
{
    *iocb = kiocb{};
    iocb->ki_users = 1;
    iocb->ki_key = KIOCB_SYNC_KEY;
    iocb->ki_filp = filp;
    iocb->ki_obj.tsk = current;
}
