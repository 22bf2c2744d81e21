// Pipes: a ring of page buffers hung off an inode, shared by anonymous
// pipes, FIFOs, splice and the core-dump pipe.
#pragma once

#include <drelm/types.h>
#include <drelm/wait.h>

extern "C" {
struct page;
struct inode;
struct file;
struct fasync_struct;
struct pipe_buf_operations;
struct ctl_table;
struct vfsmount;
struct file_system_type;
struct file_operations;

#define PIPE_DEF_BUFFERS 16

#define PIPE_BUF_FLAG_LRU 0x01
#define PIPE_BUF_FLAG_ATOMIC 0x02
#define PIPE_BUF_FLAG_GIFT 0x04
#define PIPE_BUF_FLAG_PACKET 0x08

struct pipe_buffer {
    page* page;
    unsigned int offset;
    unsigned int len;
    const pipe_buf_operations* ops;
    unsigned int flags;
    unsigned long private_;
};
static_assert(sizeof(pipe_buffer) == 24);

struct pipe_inode_info {
    wait_queue_head wait;
    unsigned int nrbufs;
    unsigned int curbuf;
    unsigned int buffers;
    unsigned int readers;
    unsigned int writers;
    unsigned int waiting_writers;
    unsigned int r_counter;
    unsigned int w_counter;
    struct page* tmp_page;
    fasync_struct* fasync_readers;
    fasync_struct* fasync_writers;
    struct inode* inode;
    pipe_buffer* bufs;
};

struct pipe_buf_operations {
    int can_merge;
    void* (*map)(pipe_inode_info* pipe, pipe_buffer* buf, int atomic);
    void (*unmap)(pipe_inode_info* pipe, pipe_buffer* buf, void* addr);
    int (*confirm)(pipe_inode_info* pipe, pipe_buffer* buf);
    void (*release)(pipe_inode_info* pipe, pipe_buffer* buf);
    int (*steal)(pipe_inode_info* pipe, pipe_buffer* buf);
    void (*get)(pipe_inode_info* pipe, pipe_buffer* buf);
};

extern unsigned int pipe_max_size;
extern unsigned int pipe_min_size;
extern vfsmount* pipe_mnt;
extern file_system_type pipe_fs_type;
extern const file_operations read_pipefifo_fops;
extern const file_operations write_pipefifo_fops;
extern const file_operations rdwr_pipefifo_fops;

pipe_inode_info* alloc_pipe_info(struct inode* ino);
void free_pipe_info(struct inode* ino);
void __free_pipe_info(pipe_inode_info* pipe);
void pipe_lock(pipe_inode_info* pipe);
void pipe_unlock(pipe_inode_info* pipe);
void pipe_double_lock(pipe_inode_info* p1, pipe_inode_info* p2);
void pipe_wait(pipe_inode_info* pipe);
pipe_inode_info* get_pipe_info(file* f);
int create_pipe_files(file** res, int flags);
int do_pipe_flags(int* fd, int flags);
long pipe_fcntl(file* f, unsigned int cmd, unsigned long arg);
int pipe_proc_fn(ctl_table* table, int write, void* buf, size_t* lenp, loff_t* ppos);
int fifo_open(struct inode* ino, file* f);

void* generic_pipe_buf_map(pipe_inode_info* pipe, pipe_buffer* buf, int atomic);
void generic_pipe_buf_unmap(pipe_inode_info* pipe, pipe_buffer* buf, void* addr);
int generic_pipe_buf_confirm(pipe_inode_info* pipe, pipe_buffer* buf);
void generic_pipe_buf_release(pipe_inode_info* pipe, pipe_buffer* buf);
int generic_pipe_buf_steal(pipe_inode_info* pipe, pipe_buffer* buf);
void generic_pipe_buf_get(pipe_inode_info* pipe, pipe_buffer* buf);

long sys_pipe2(int* fildes, int flags);
long sys_pipe(int* fildes);
}
