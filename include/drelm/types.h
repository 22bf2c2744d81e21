// Basic fixed-size and kernel-wide types.
#pragma once

#include <stdint.h>
#include <stddef.h>
#include <stdarg.h>

typedef int8_t s8;
typedef uint8_t u8;
typedef int16_t s16;
typedef uint16_t u16;
typedef int32_t s32;
typedef uint32_t u32;
typedef int64_t s64;
typedef uint64_t u64;

typedef u16 __le16;
typedef u16 __be16;
typedef u32 __le32;
typedef u32 __be32;
typedef u64 __le64;
typedef u64 __be64;
typedef u16 __sum16;
typedef u32 __wsum;

typedef long ssize_t;
typedef long long loff_t;
typedef long off_t;
typedef u32 dev_t;
typedef int pid_t;
typedef u32 uid_t;
typedef u32 gid_t;
typedef u16 umode_t;
typedef u32 mode_t;
typedef u32 nlink_t;
typedef unsigned long ino_t;
typedef long time_t;
typedef long clock_t;
typedef int clockid_t;
typedef int timer_t;
typedef unsigned int gfp_t;
typedef u32 phys_addr_t;
typedef u32 dma_addr_t;
typedef u32 resource_size_t;
typedef u64 sector_t;
typedef u64 blkcnt_t;
typedef unsigned long pgoff_t;
typedef unsigned int fmode_t;
typedef int key_serial_t;

typedef struct {
    int counter;
} atomic_t;

typedef struct {
    long counter;
} atomic_long_t;

// Circular doubly linked list node, embedded in the records it links.
struct list_head {
    list_head* next;
    list_head* prev;
};

// Hash bucket: one pointer; the nodes keep a back link to the pointer that
// points at them so that they can be removed without the bucket.
struct hlist_node {
    hlist_node* next;
    hlist_node** pprev;
};
struct hlist_head {
    hlist_node* first;
};

struct callback_head {
    callback_head* next;
    void (*func)(callback_head* head);
};
#define rcu_head callback_head

static_assert(sizeof(long) == 4 && sizeof(void*) == 4, "o32 only");
