// FUSE inside the kernel: the connection of one mount with its request
// queues, the request record, the inode and open-file records, and the
// routines the files of this directory share.
#pragma once

#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/err.h>
#include <drelm/string.h>
#include <drelm/aio.h>
#include <drelm/fuse.h>
#include <drelm/backing-dev.h>
#include <drelm/mutex.h>
#include <drelm/rwsem.h>
#include <drelm/rbtree.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>
#include <drelm/spinlock.h>
#include <drelm/slab.h>
#include <asm/atomic.h>

struct pipe_inode_info;
struct pipe_buffer;
struct iov_iter;

// Pages one request carries at most, and the first control dentries kept.
constexpr unsigned FUSE_MAX_PAGES_PER_REQ = 32;
constexpr unsigned FUSE_CTL_NUM_DENTRIES = 5;
constexpr unsigned FUSE_DEFAULT_MAX_BACKGROUND = 12;
constexpr unsigned FUSE_DEFAULT_CONGESTION_THRESHOLD = FUSE_DEFAULT_MAX_BACKGROUND * 3 / 4;
constexpr unsigned FUSE_DEFAULT_READ_AHEAD_PAGES = 32;
constexpr unsigned FUSE_REQUEST_OBJ_SIZE = 280;
constexpr u32 FUSE_SUPER_MAGIC = 0x65735546;
constexpr u32 FUSE_CTL_SUPER_MAGIC = 0x65735543;
// Mount flags of the connection.
constexpr unsigned FUSE_DEFAULT_PERMISSIONS = 1 << 0;
constexpr unsigned FUSE_ALLOW_OTHER = 1 << 1;
// State bit of a directory inode: READDIRPLUS is advised.
constexpr unsigned FUSE_I_ADVISE_RDPLUS = 0;
// The truncate gate's value added to the write counter.
constexpr int FUSE_NOWRITE = (int)0x80000000;

extern "C" {

struct fuse_conn;
struct fuse_file;

// A node id and lookup count whose FORGET is still to be sent.  One is
// allocated with each inode and each lookup so that forgetting never needs
// memory.
struct fuse_forget_link {
    fuse_forget_one forget_one;
    fuse_forget_link* next;
};

struct fuse_in_arg {
    unsigned size;
    const void* value;
};

struct fuse_arg {
    unsigned size;
    void* value;
};

struct fuse_page_desc {
    unsigned length;
    unsigned offset;
};

enum fuse_req_state {
    FUSE_REQ_INIT = 0,
    FUSE_REQ_PENDING,
    FUSE_REQ_READING,
    FUSE_REQ_SENT,
    FUSE_REQ_WRITING,
    FUSE_REQ_FINISHED,
};

struct fuse_in {
    fuse_in_header h;
    unsigned argpages : 1;
    unsigned numargs;
    fuse_in_arg args[3];
};

struct fuse_out {
    fuse_out_header h;
    unsigned argvar : 1;
    unsigned argpages : 1;
    unsigned page_zeroing : 1;
    unsigned page_replace : 1;
    unsigned numargs;
    fuse_arg args[3];
};

struct fuse_req {
    list_head list;
    list_head intr_entry;
    atomic_t count;
    u64 intr_unique;
    unsigned isreply : 1;
    unsigned force : 1;
    unsigned aborted : 1;
    unsigned background : 1;
    unsigned interrupted : 1;
    unsigned locked : 1;
    unsigned waiting : 1;
    fuse_req_state state;
    fuse_in in;
    fuse_out out;
    wait_queue_head waitq;
    // The fixed records of requests that outlive their caller.
    union {
        fuse_forget_in forget_in;
        struct {
            fuse_release_in in;
            path p;
            work_struct work;
        } release;
        fuse_init_in init_in;
        fuse_init_out init_out;
        struct {
            fuse_read_in in;
            u64 attr_ver;
        } read;
        struct {
            fuse_write_in in;
            fuse_write_out out;
        } write;
        fuse_notify_retrieve_in retrieve_in;
        fuse_lk_in lk_in;
    } misc;
    page** pages;
    fuse_page_desc* page_descs;
    unsigned max_pages;
    page* inline_pages[1];
    fuse_page_desc inline_page_descs[1];
    unsigned num_pages;
    fuse_file* ff;
    inode* inode;
    list_head writepages_entry;
    void (*end)(fuse_conn* fc, fuse_req* req);
    file* stolen_file;
};

struct fuse_conn {
    spinlock_t lock;
    mutex inst_mutex;
    atomic_t count;
    uid_t user_id;
    gid_t group_id;
    unsigned flags;
    unsigned max_read;
    unsigned max_write;
    wait_queue_head waitq;
    list_head pending;
    list_head processing;
    list_head io;
    u64 khctr;
    rb_root polled_files;
    unsigned max_background;
    unsigned congestion_threshold;
    unsigned num_background;
    unsigned active_background;
    list_head bg_queue;
    list_head interrupts;
    fuse_forget_link forget_list_head;
    fuse_forget_link* forget_list_tail;
    int forget_batch;
    int blocked;
    wait_queue_head blocked_waitq;
    wait_queue_head reserved_req_waitq;
    u64 reqctr;
    unsigned connected;
    unsigned conn_error : 1;
    unsigned conn_init : 1;
    unsigned async_read : 1;
    unsigned atomic_o_trunc : 1;
    unsigned export_support : 1;
    unsigned bdi_initialized : 1;
    unsigned no_fsync : 1;
    unsigned no_fsyncdir : 1;
    unsigned no_flush : 1;
    unsigned no_setxattr : 1;
    unsigned no_getxattr : 1;
    unsigned no_listxattr : 1;
    unsigned no_removexattr : 1;
    unsigned no_lock : 1;
    unsigned no_access : 1;
    unsigned no_create : 1;
    unsigned no_interrupt : 1;
    unsigned no_bmap : 1;
    unsigned no_poll : 1;
    unsigned big_writes : 1;
    unsigned dont_mask : 1;
    unsigned no_flock : 1;
    unsigned no_fallocate : 1;
    unsigned auto_inval_data : 1;
    unsigned do_readdirplus : 1;
    unsigned readdirplus_auto : 1;
    atomic_t num_waiting;
    unsigned minor;
    backing_dev_info bdi;
    list_head entry;
    dev_t dev;
    dentry* ctl_dentry[FUSE_CTL_NUM_DENTRIES];
    int ctl_ndents;
    fasync_struct* fasync;
    u32 scramble_key[4];
    fuse_req* destroy_req;
    u64 attr_version;
    void (*release)(fuse_conn* fc);
    super_block* sb;
    rw_semaphore killsb;
};

struct fuse_inode {
    inode vfs_inode;
    u64 nodeid;
    u64 nlookup;
    fuse_forget_link* forget;
    u64 i_time;
    umode_t orig_i_mode;
    u64 orig_ino;
    u64 attr_version;
    list_head write_files;
    list_head queued_writes;
    int writectr;
    wait_queue_head page_waitq;
    list_head writepages;
    unsigned long state;
};

struct fuse_file {
    fuse_conn* fc;
    fuse_req* reserved_req;
    u64 kh;
    u64 fh;
    u64 nodeid;
    atomic_t count;
    u32 open_flags;
    list_head write_entry;
    rb_node polled_node;
    wait_queue_head poll_wait;
    unsigned flock : 1;
};

// The state of one copy between a request and the daemon's buffer.
struct fuse_copy_state {
    fuse_conn* fc;
    int write;  // the kernel writes into the daemon's buffer (a device read)
    fuse_req* req;
    const iovec* iov;
    pipe_buffer* pipebufs;
    pipe_buffer* currbuf;
    pipe_inode_info* pipe;
    unsigned long nr_segs;
    unsigned long seglen;
    unsigned long addr;
    page* pg;
    void* mapaddr;
    void* buf;
    unsigned len;
    unsigned move_pages : 1;
};

static inline fuse_inode* get_fuse_inode(const inode* i)
{
    return container_of(const_cast<inode*>(i), fuse_inode, vfs_inode);
}
static inline fuse_conn* get_fuse_conn_super(const super_block* sb)
{
    return static_cast<fuse_conn*>(sb->s_fs_info);
}
static inline fuse_conn* get_fuse_conn(const inode* i) { return get_fuse_conn_super(i->i_sb); }
static inline u64 get_node_id(const inode* i) { return get_fuse_inode(i)->nodeid; }

// Globals shared by the files of FUSE.
extern list_head fuse_conn_list;
extern mutex fuse_mutex;
extern const file_operations fuse_dev_operations;
extern const dentry_operations fuse_dentry_operations;
extern unsigned max_user_bgreq;
extern unsigned max_user_congthresh;

// Requests and the connection (request.cpp).
fuse_req* fuse_request_alloc(unsigned npages);
fuse_req* fuse_request_alloc_nofs(unsigned npages);
void fuse_request_free(fuse_req* req);
void fuse_request_init(fuse_req* req, page** pages, fuse_page_desc* page_descs, unsigned npages);
fuse_req* fuse_get_req(fuse_conn* fc, unsigned npages);
fuse_req* fuse_get_req_nofail_nopages(fuse_conn* fc, file* f);
void fuse_put_request(fuse_conn* fc, fuse_req* req);
void fuse_request_send(fuse_conn* fc, fuse_req* req);
void fuse_request_send_background(fuse_conn* fc, fuse_req* req);
void fuse_request_send_background_locked(fuse_conn* fc, fuse_req* req);
void fuse_queue_forget(fuse_conn* fc, fuse_forget_link* forget, u64 nodeid, u64 nlookup);
void fuse_force_forget(file* f, u64 nodeid);
void fuse_abort_conn(fuse_conn* fc);
void fuse_conn_init(fuse_conn* fc);
fuse_conn* fuse_conn_get(fuse_conn* fc);
void fuse_conn_put(fuse_conn* fc);
void fuse_conn_kill(fuse_conn* fc);
int fuse_request_cache_init(void);
void fuse_request_cache_destroy(void);
void fuse_sanitize_global_limits(void);
int fuse_dev_init(void);
void fuse_dev_cleanup(void);
int fuse_ctl_init(void);
void fuse_ctl_cleanup(void);

// Used only by the device and request code.
void fuse_request_end(fuse_conn* fc, fuse_req* req);
void fuse_queue_request(fuse_conn* fc, fuse_req* req);
u64 fuse_get_unique(fuse_conn* fc);
void fuse_queue_interrupt(fuse_conn* fc, fuse_req* req);
void fuse_end_queued_requests(fuse_conn* fc);
void fuse_wake_pollers_all(fuse_conn* fc);
bool fuse_forget_pending(const fuse_conn* fc);

// The copy engine (dev.cpp), also used by notifications.
int fuse_copy_one(fuse_copy_state* cs, void* val, unsigned size);
int fuse_copy_page(fuse_copy_state* cs, page** pagep, unsigned offset, unsigned count, int zeroing);
// Ends the copy into or out of the current page: 0, or for a page of the
// daemon's buffer that its filesystem cannot keep dirty, that refusal.
int fuse_copy_finish(fuse_copy_state* cs);
int fuse_notify(fuse_conn* fc, int code, unsigned size, fuse_copy_state* cs);
int fuse_reverse_inval_inode(super_block* sb, u64 nodeid, loff_t offset, loff_t len);
int fuse_reverse_inval_entry(super_block* sb, u64 parent_nodeid, u64 child_nodeid, qstr* name);

// The control filesystem (control.cpp).
int fuse_ctl_add_conn(fuse_conn* fc);
void fuse_ctl_remove_conn(fuse_conn* fc);

// Mount and inodes (inode.cpp).
inode* fuse_iget(super_block* sb, u64 nodeid, int generation, fuse_attr* attr, u64 attr_valid, u64 attr_version);
int fuse_inode_eq(inode* i, void* nodeidp);
int fuse_inode_set(inode* i, void* nodeidp);
void fuse_change_attributes(inode* i, fuse_attr* attr, u64 attr_valid, u64 attr_version);
void fuse_change_attributes_common(inode* i, fuse_attr* attr, u64 attr_valid);
fuse_forget_link* fuse_alloc_forget(void);
bool fuse_allow_current_process(fuse_conn* fc);
inode* fuse_ilookup(super_block* sb, u64 nodeid);
extern const export_operations fuse_export_operations;
int fuse_inode_cache_init(void);
void fuse_inode_cache_destroy(void);
int fuse_fs_register(void);
void fuse_fs_unregister(void);

// Names, attributes and permissions (dir.cpp).
extern const inode_operations fuse_dir_inode_operations;
extern const inode_operations fuse_common_inode_operations;
extern const inode_operations fuse_symlink_inode_operations;
extern const file_operations fuse_dir_operations;
void fuse_init_common(inode* i);
void fuse_init_dir(inode* i);
void fuse_init_symlink(inode* i);
int fuse_lookup_name(super_block* sb, u64 nodeid, qstr* name, fuse_entry_out* outarg, inode** inodep);
dentry* fuse_lookup(inode* dir, dentry* entry, unsigned int flags);
int fuse_valid_type(int m);
u64 entry_attr_timeout(const fuse_entry_out* o);
u64 fuse_time_to_jiffies(u64 sec, u32 nsec);
void fuse_change_entry_timeout(dentry* entry, const fuse_entry_out* o);
void fuse_dentry_settime(dentry* entry, u64 time);
u64 fuse_dentry_time(const dentry* entry);
void fuse_invalidate_attr(inode* i);
void fuse_invalidate_entry_cache(dentry* entry);
void fuse_invalidate_entry(dentry* entry);
u64 fuse_get_attr_version(fuse_conn* fc);
int fuse_do_getattr(inode* i, stat_result* st, file* f);
int fuse_update_attributes(inode* i, stat_result* st, file* f, bool* refreshed);
int fuse_do_setattr(inode* i, iattr* attr, file* f);
void fuse_set_nowrite(inode* i);
void fuse_release_nowrite(inode* i);
int fuse_permission(inode* i, int mask);
void fuse_fillattr(inode* i, fuse_attr* attr, stat_result* st);
bool fuse_is_bad(inode* i);

// Directory changes, reading and extended attributes (dir_ops.cpp).
int fuse_mknod(inode* dir, dentry* entry, umode_t mode, dev_t rdev);
int fuse_create(inode* dir, dentry* entry, umode_t mode, bool excl);
int fuse_atomic_open(inode* dir, dentry* entry, file* f, unsigned flags, umode_t mode, int* opened);
int fuse_mkdir(inode* dir, dentry* entry, umode_t mode);
int fuse_symlink(inode* dir, dentry* entry, const char* link);
int fuse_link(dentry* entry, inode* newdir, dentry* newent);
int fuse_unlink(inode* dir, dentry* entry);
int fuse_rmdir(inode* dir, dentry* entry);
int fuse_rename(inode* olddir, dentry* oldent, inode* newdir, dentry* newent);
void* fuse_follow_link(dentry* d, nameidata* nd);
void fuse_put_link(dentry* d, nameidata* nd, void* cookie);
int fuse_setxattr(dentry* entry, const char* name, const void* value, size_t size, int flags);
ssize_t fuse_getxattr(dentry* entry, const char* name, void* value, size_t size);
ssize_t fuse_listxattr(dentry* entry, char* list, size_t size);
int fuse_removexattr(dentry* entry, const char* name);
int fuse_setattr(dentry* entry, iattr* attr);
int fuse_getattr(vfsmount* mnt, dentry* entry, stat_result* st);

// Open files (file.cpp).
fuse_file* fuse_file_alloc(fuse_conn* fc);
void fuse_file_free(fuse_file* ff);
fuse_file* fuse_file_get(fuse_file* ff);
void fuse_file_put(fuse_file* ff, bool sync);
int fuse_do_open(fuse_conn* fc, u64 nodeid, file* f, bool isdir);
void fuse_finish_open(inode* i, file* f);
int fuse_open_common(inode* i, file* f, bool isdir);
void fuse_release_common(file* f, int opcode);
void fuse_sync_release(fuse_file* ff, int flags);
int fuse_fsync_common(file* f, loff_t start, loff_t end, int datasync, int isdir);
u64 fuse_lock_owner_id(fuse_conn* fc, void* owner);
void fuse_init_file_inode(inode* i);
void fuse_read_fill(fuse_req* req, file* f, loff_t pos, size_t count, int opcode);
size_t fuse_send_read(fuse_req* req, file* f, loff_t pos, size_t count, void* owner);
void fuse_write_fill(fuse_req* req, fuse_file* ff, loff_t pos, size_t count);
void fuse_read_update_size(inode* i, loff_t size, u64 attr_ver);
void fuse_write_update_size(inode* i, loff_t pos);
ssize_t fuse_direct_io(file* f, const iovec* iov, unsigned long nr_segs, size_t count, loff_t* ppos, int write);
ssize_t fuse_direct_IO(int rw, kiocb* iocb, const iovec* iov, loff_t offset, unsigned long nr_segs);
ssize_t fuse_direct_read(file* f, char* buf, size_t count, loff_t* ppos);
ssize_t fuse_direct_write(file* f, const char* buf, size_t count, loff_t* ppos);
void fuse_flush_writepages(inode* i);
int fuse_writepage(page* pg, writeback_control* wbc);
int fuse_launder_page(page* pg);
bool fuse_page_is_writeback(inode* i, pgoff_t index);
int fuse_wait_on_page_writeback(inode* i, pgoff_t index);
int fuse_file_mmap(file* f, vm_area_struct* vma);
int fuse_direct_mmap(file* f, vm_area_struct* vma);
int fuse_file_lock(file* f, int cmd, file_lock* fl);
int fuse_file_flock(file* f, int cmd, file_lock* fl);
long fuse_file_ioctl(file* f, unsigned int cmd, unsigned long arg);
long fuse_file_compat_ioctl(file* f, unsigned int cmd, unsigned long arg);
long fuse_ioctl_common(file* f, unsigned int cmd, unsigned long arg, unsigned flags);
long fuse_do_ioctl(file* f, unsigned int cmd, unsigned long arg, unsigned flags);
unsigned fuse_file_poll(file* f, poll_table* wait);
int fuse_notify_poll_wakeup(fuse_conn* fc, fuse_notify_poll_wakeup_out* outarg);
long fuse_file_fallocate(file* f, int mode, loff_t offset, loff_t length);
sector_t fuse_bmap(address_space* mapping, sector_t block);
extern const file_operations fuse_file_operations;
extern const file_operations fuse_direct_io_file_operations;
extern const address_space_operations fuse_file_aops;
}

// A request's forget link and other small scope-owned allocations.
struct [[nodiscard]] fuse_forget_holder {
    fuse_forget_link* link;
    explicit fuse_forget_holder(fuse_forget_link* l) : link(l) {}
    ~fuse_forget_holder() { kfree(link); }
    fuse_forget_link* release()
    {
        fuse_forget_link* l = link;
        link = nullptr;
        return l;
    }
    fuse_forget_holder(const fuse_forget_holder&) = delete;
    fuse_forget_holder& operator=(const fuse_forget_holder&) = delete;
};
