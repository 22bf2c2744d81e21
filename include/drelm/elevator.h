// I/O schedulers: the registry of scheduler types and the per-queue instance.
#pragma once

#include <drelm/blkdev.h>
#include <drelm/sysfs.h>

struct io_cq;
struct module;

extern "C" {

// Merge results.
enum { ELEVATOR_NO_MERGE = 0, ELEVATOR_FRONT_MERGE = 1, ELEVATOR_BACK_MERGE = 2 };

// Insertion points of __elv_add_request.
enum {
    ELEVATOR_INSERT_FRONT = 1,
    ELEVATOR_INSERT_BACK = 2,
    ELEVATOR_INSERT_SORT = 3,
    ELEVATOR_INSERT_REQUEUE = 4,
    ELEVATOR_INSERT_FLUSH = 5,
    ELEVATOR_INSERT_SORT_MERGE = 6,
};

// may_queue answers.
enum { ELV_MQUEUE_MAY = 0, ELV_MQUEUE_NO = 1, ELV_MQUEUE_MUST = 2 };

struct elevator_queue;

struct elevator_ops {
    int (*elevator_merge_fn)(request_queue*, request**, bio*);
    void (*elevator_merged_fn)(request_queue*, request*, int);
    void (*elevator_merge_req_fn)(request_queue*, request*, request*);
    int (*elevator_allow_merge_fn)(request_queue*, request*, bio*);
    void (*elevator_bio_merged_fn)(request_queue*, request*, bio*);
    int (*elevator_dispatch_fn)(request_queue*, int);
    void (*elevator_add_req_fn)(request_queue*, request*);
    void (*elevator_activate_req_fn)(request_queue*, request*);
    void (*elevator_deactivate_req_fn)(request_queue*, request*);
    void (*elevator_completed_req_fn)(request_queue*, request*);
    request* (*elevator_former_req_fn)(request_queue*, request*);
    request* (*elevator_latter_req_fn)(request_queue*, request*);
    void (*elevator_init_icq_fn)(io_cq*);
    void (*elevator_exit_icq_fn)(io_cq*);
    int (*elevator_set_req_fn)(request_queue*, request*, bio*, gfp_t);
    void (*elevator_put_req_fn)(request*);
    int (*elevator_may_queue_fn)(request_queue*, int);
    int (*elevator_init_fn)(request_queue*);
    void (*elevator_exit_fn)(elevator_queue*);
};

struct elv_fs_entry {
    attribute attr;
    ssize_t (*show)(elevator_queue*, char*);
    ssize_t (*store)(elevator_queue*, const char*, size_t);
};

constexpr int ELV_NAME_MAX = 16;

struct elevator_type {
    kmem_cache* icq_cache;
    elevator_ops ops;
    size_t icq_size;
    size_t icq_align;
    elv_fs_entry* elevator_attrs;
    char elevator_name[ELV_NAME_MAX];
    module* elevator_owner;
    char icq_cache_name[ELV_NAME_MAX + 5];
    list_head list;
};

constexpr int ELV_HASH_BITS = 6;

struct elevator_queue {
    elevator_type* type;
    void* elevator_data;
    kobject kobj;
    mutex sysfs_lock;
    unsigned int registered : 1;
    hlist_head hash[1 << ELV_HASH_BITS];
};

extern char chosen_elevator[ELV_NAME_MAX];

int elv_register(elevator_type* e);
void elv_unregister(elevator_type* e);
int elevator_init(request_queue* q, const char* name);
void elevator_exit(elevator_queue* e);
int elevator_change(request_queue* q, const char* name);
ssize_t elv_iosched_show(request_queue* q, char* page);
ssize_t elv_iosched_store(request_queue* q, const char* page, size_t count);
int elv_register_queue(request_queue* q);
void elv_unregister_queue(request_queue* q);
void load_default_elevator_module(void);

int elv_merge(request_queue* q, request** req, bio* b);
void elv_merged_request(request_queue* q, request* rq, int type);
void elv_merge_requests(request_queue* q, request* rq, request* next);
void elv_bio_merged(request_queue* q, request* rq, bio* b);
bool elv_rq_merge_ok(request* rq, bio* b);
bool elv_attempt_insert_merge(request_queue* q, request* rq);

void __elv_add_request(request_queue* q, request* rq, int where);
void elv_add_request(request_queue* q, request* rq, int where);
void elv_requeue_request(request_queue* q, request* rq);
void elv_drain_elevator(request_queue* q);
void elv_abort_queue(request_queue* q);

void elv_dispatch_sort(request_queue* q, request* rq);
void elv_dispatch_add_tail(request_queue* q, request* rq);
void elv_rb_add(rb_root* root, request* rq);
void elv_rb_del(rb_root* root, request* rq);
request* elv_rb_find(rb_root* root, sector_t sector);
request* elv_rb_former_request(request_queue* q, request* rq);
request* elv_rb_latter_request(request_queue* q, request* rq);

request* elv_former_request(request_queue* q, request* rq);
request* elv_latter_request(request_queue* q, request* rq);
int elv_set_request(request_queue* q, request* rq, bio* b, gfp_t gfp_mask);
void elv_put_request(request_queue* q, request* rq);
int elv_may_queue(request_queue* q, int rw);
void elv_completed_request(request_queue* q, request* rq);

}  // extern "C"

static inline request* rb_entry_rq(rb_node* node) { return rb_entry(node, request, rb_node); }
