// Moving pages between files and pipes without copying through user
// memory: filling a pipe from a page set, draining one through an actor.
#pragma once

#include <drelm/pipe_fs_i.h>
#include <drelm/types.h>

#define SPLICE_F_MOVE 0x01
#define SPLICE_F_NONBLOCK 0x02
#define SPLICE_F_MORE 0x04
#define SPLICE_F_GIFT 0x08

extern "C" {
struct file;
struct page;
struct pipe_inode_info;
struct pipe_buffer;
struct pipe_buf_operations;
struct iovec;

struct partial_page {
    unsigned int offset;
    unsigned int len;
    unsigned long private_;
};

// A set of pages to put into a pipe.
struct splice_pipe_desc {
    page** pages;
    partial_page* partial;
    int nr_pages;
    unsigned int nr_pages_max;
    unsigned int flags;
    const pipe_buf_operations* ops;
    void (*spd_release)(splice_pipe_desc* spd, unsigned int i);
};

// The state of draining a pipe.
struct splice_desc {
    unsigned int len;
    unsigned int total_len;
    unsigned int flags;
    union {
        void* userptr;
        file* file;
        void* data;
    } u;
    loff_t pos;
    size_t num_spliced;
    bool need_wakeup;
};

typedef int(splice_actor)(pipe_inode_info* pipe, pipe_buffer* buf, splice_desc* sd);
typedef long(splice_direct_actor)(pipe_inode_info* pipe, splice_desc* sd);

// The buffer tables of page-cache pages, pinned user pages and kernel pages.
extern const pipe_buf_operations page_cache_pipe_buf_ops;
extern const pipe_buf_operations user_page_pipe_buf_ops;
extern const pipe_buf_operations default_pipe_buf_ops;

// Drops the page reference of entry i of a page set that did not go into
// the pipe.
void spd_release_page(splice_pipe_desc* spd, unsigned int i);
int splice_grow_spd(const pipe_inode_info* pipe, splice_pipe_desc* spd);
void splice_shrink_spd(splice_pipe_desc* spd);
ssize_t splice_to_pipe(pipe_inode_info* pipe, splice_pipe_desc* spd);
int splice_from_pipe_feed(pipe_inode_info* pipe, splice_desc* sd, splice_actor* actor);
int splice_from_pipe_next(pipe_inode_info* pipe, splice_desc* sd);
void splice_from_pipe_begin(splice_desc* sd);
void splice_from_pipe_end(pipe_inode_info* pipe, splice_desc* sd);
ssize_t __splice_from_pipe(pipe_inode_info* pipe, splice_desc* sd, splice_actor* actor);
ssize_t splice_from_pipe(pipe_inode_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags,
                         splice_actor* actor);
int pipe_to_file(pipe_inode_info* pipe, pipe_buffer* buf, splice_desc* sd);
int pipe_to_sendpage(pipe_inode_info* pipe, pipe_buffer* buf, splice_desc* sd);
int write_pipe_buf(pipe_inode_info* pipe, pipe_buffer* buf, splice_desc* sd);
ssize_t generic_file_splice_read(file* in, loff_t* ppos, pipe_inode_info* pipe, size_t len, unsigned int flags);
ssize_t default_file_splice_read(file* in, loff_t* ppos, pipe_inode_info* pipe, size_t len, unsigned int flags);
ssize_t generic_file_splice_write(pipe_inode_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags);
ssize_t generic_splice_sendpage(pipe_inode_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags);
ssize_t default_file_splice_write(pipe_inode_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags);
long do_splice_to(file* in, loff_t* ppos, pipe_inode_info* pipe, size_t len, unsigned int flags);
long do_splice_from(pipe_inode_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags);
ssize_t splice_direct_to_actor(file* in, splice_desc* sd, splice_direct_actor* actor);
long do_splice_direct(file* in, loff_t* ppos, file* out, size_t len, unsigned int flags);

long sys_splice(int fd_in, loff_t* off_in, int fd_out, loff_t* off_out, size_t len, unsigned int flags);
long sys_tee(int fdin, int fdout, size_t len, unsigned int flags);
long sys_vmsplice(int fd, const iovec* iov, unsigned long nr_segs, unsigned int flags);
}

// A page set for splice_to_pipe with its first PIPE_DEF_BUFFERS entries on
// the caller's stack; splice_grow_spd makes room for a larger pipe.
struct [[nodiscard]] stack_spd {
    page* pages[PIPE_DEF_BUFFERS];
    partial_page partial[PIPE_DEF_BUFFERS];
    splice_pipe_desc spd;

    stack_spd(unsigned int flags, const pipe_buf_operations* ops)
        : spd{pages, partial, 0, PIPE_DEF_BUFFERS, flags, ops, spd_release_page}
    {
    }
    ~stack_spd() { splice_shrink_spd(&spd); }
    stack_spd(const stack_spd&) = delete;
    stack_spd& operator=(const stack_spd&) = delete;
};
