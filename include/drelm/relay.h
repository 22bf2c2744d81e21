// Relay channels: per-CPU rings of fixed-size sub-buffers that kernel code
// fills without locks and user space drains through files of the client's
// choosing (read, poll, mmap, splice).
#pragma once

#include <drelm/cpumask.h>
#include <drelm/kref.h>
#include <drelm/list.h>
#include <drelm/timer.h>
#include <drelm/types.h>
#include <drelm/wait.h>

extern "C" {
struct dentry;
struct file;
struct page;
struct file_operations;

#define RELAYFS_CHANNEL_VERSION 7

struct rchan;

// One CPU's ring (or the only one of a global channel).
struct rchan_buf {
    void* start;
    void* data;            // start of the sub-buffer being written
    size_t offset;         // write offset in it; subbuf_size + 1 when full
    size_t subbufs_produced;
    size_t subbufs_consumed;
    rchan* chan;
    wait_queue_head read_wait;
    timer_list timer;      // wakes readers a jiffy after a switch
    dentry* dentry;
    kref kref;
    page** page_array;
    unsigned int page_count;
    unsigned int finalized;
    size_t* padding;       // unused bytes at the end of each sub-buffer
    size_t prev_padding;
    size_t bytes_consumed; // of the sub-buffer being read
    size_t early_bytes;    // produced before the buffer had a file
    unsigned int cpu;
};

struct rchan_callbacks {
    // Returns 1 to start writing at subbuf, 0 to drop records instead.
    int (*subbuf_start)(rchan_buf* buf, void* subbuf, void* prev_subbuf, size_t prev_padding);
    void (*buf_mapped)(rchan_buf* buf, file* filp);
    void (*buf_unmapped)(rchan_buf* buf, file* filp);
    // Creates the file serving buf with relay_file_operations and buf as
    // the inode's private pointer; sets *is_global for one shared buffer.
    dentry* (*create_buf_file)(const char* filename, dentry* parent, umode_t mode, rchan_buf* buf,
                               int* is_global);
    int (*remove_buf_file)(dentry* d);
};

struct rchan {
    u32 version;
    size_t subbuf_size;
    size_t n_subbufs;
    size_t alloc_size;
    rchan_callbacks* cb;
    kref kref;
    void* private_data;
    size_t last_toobig;
    rchan_buf* buf[NR_CPUS];
    int is_global;
    list_head list;
    dentry* parent;
    int has_base_filename;
    char base_filename[255];
};

rchan* relay_open(const char* base_filename, dentry* parent, size_t subbuf_size, size_t n_subbufs,
                  rchan_callbacks* cb, void* private_data);
int relay_late_setup_files(rchan* chan, const char* base_filename, dentry* parent);
void relay_close(rchan* chan);
void relay_flush(rchan* chan);
void relay_reset(rchan* chan);
void relay_subbufs_consumed(rchan* chan, unsigned int cpu, size_t consumed);
int relay_buf_full(rchan_buf* buf);
size_t relay_switch_subbuf(rchan_buf* buf, size_t length);

extern const file_operations relay_file_operations;
}
