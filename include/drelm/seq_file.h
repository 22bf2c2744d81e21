// Sequential record files: an iterator turned into ordinary read and
// lseek behaviour, with the formatting primitives its show step uses.
#pragma once

#include <drelm/types.h>
#include <drelm/mutex.h>
#include <drelm/list.h>
#include <drelm/path.h>

extern "C" {
struct file;
struct inode;
struct dentry;
struct seq_operations;

struct seq_file {
    char* seq_buf;
    size_t seq_size;
    size_t seq_from;
    size_t seq_count;
    loff_t seq_index;
    loff_t seq_read_pos;
    u64 seq_version;
    mutex lock;
    const seq_operations* seq_op;
    int seq_poll_event;
    void* seq_private;
};

struct seq_operations {
    void* (*start)(seq_file* m, loff_t* pos);
    void (*stop)(seq_file* m, void* v);
    void* (*next)(seq_file* m, void* v, loff_t* pos);
    int (*show)(seq_file* m, void* v);
};

#define SEQ_SKIP 1

int seq_open(file* f, const seq_operations* op);
ssize_t seq_read(file* f, char* buf, size_t size, loff_t* ppos);
loff_t seq_lseek(file* f, loff_t offset, int whence);
int seq_release(inode* i, file* f);
int seq_open_private(file* f, const seq_operations* op, int psize);
void* __seq_open_private(file* f, const seq_operations* op, int psize);
int seq_release_private(inode* i, file* f);
int single_open(file* f, int (*show)(seq_file*, void*), void* data);
int single_release(inode* i, file* f);

__printf(2, 3) int seq_printf(seq_file* m, const char* fmt, ...);
int seq_vprintf(seq_file* m, const char* fmt, va_list args);
int seq_puts(seq_file* m, const char* s);
int seq_write(seq_file* m, const void* data, size_t len);
int seq_putc(seq_file* m, char c);
int seq_escape(seq_file* m, const char* s, const char* esc);
char* mangle_path(char* s, const char* p, const char* esc);
int seq_path(seq_file* m, const path* p, const char* esc);
int seq_path_root(seq_file* m, const path* p, const path* root, const char* esc);
int seq_dentry(seq_file* m, dentry* d, const char* esc);
int seq_put_decimal_ull(seq_file* m, char delimiter, unsigned long long num);
int seq_put_decimal_ll(seq_file* m, char delimiter, long long num);
int seq_bitmap(seq_file* m, const unsigned long* bits, unsigned int nr_bits);
int seq_bitmap_list(seq_file* m, const unsigned long* bits, unsigned int nr_bits);

list_head* seq_list_start(list_head* head, loff_t pos);
list_head* seq_list_start_head(list_head* head, loff_t pos);
list_head* seq_list_next(void* v, list_head* head, loff_t* ppos);
hlist_node* seq_hlist_start(hlist_head* head, loff_t pos);
void* seq_hlist_start_head(hlist_head* head, loff_t pos);
hlist_node* seq_hlist_next(void* v, hlist_head* head, loff_t* ppos);
hlist_node* seq_hlist_start_rcu(hlist_head* head, loff_t pos);
void* seq_hlist_start_head_rcu(hlist_head* head, loff_t pos);
hlist_node* seq_hlist_next_rcu(void* v, hlist_head* head, loff_t* ppos);
}

#define SEQ_START_TOKEN ((void*)1)
