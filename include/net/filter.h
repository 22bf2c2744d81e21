// The classic packet filter: programs attached to socks that decide for
// each packet whether to queue it and how many bytes to keep.
#pragma once

#include <drelm/types.h>
#include <drelm/rcupdate.h>
#include <asm/atomic.h>

#define BPF_MAXINSNS 4096
#define BPF_MEMWORDS 16
#define SKF_AD_OFF (-0x1000)
#define SKF_NET_OFF (-0x100000)
#define SKF_LL_OFF (-0x200000)

extern "C" {
struct sock;
struct sk_buff;

struct sock_filter {
    u16 code;
    u8 jt;
    u8 jf;
    u32 k;
};
static_assert(sizeof(sock_filter) == 8);

struct sock_fprog {
    unsigned short len;
    sock_filter* filter;
};
static_assert(sizeof(sock_fprog) == 8 && __builtin_offsetof(sock_fprog, filter) == 4);

struct sk_filter_rec {
    atomic_t refcnt;
    unsigned int len;
    unsigned int (*bpf_func)(const sk_buff* skb, const sock_filter* filter);
    rcu_head rcu;
    sock_filter insns[0];
};
static_assert(sizeof(sk_filter_rec) == 20);

static inline unsigned int sk_filter_size(unsigned int proglen)
{
    return sizeof(sk_filter_rec) + proglen * sizeof(sock_filter);
}

int sk_filter(sock* sk, sk_buff* skb);
unsigned int sk_run_filter(const sk_buff* skb, const sock_filter* filter);
int sk_chk_filter(sock_filter* filter, unsigned int flen);
int sk_attach_filter(sock_fprog* fprog, sock* sk);
int sk_detach_filter(sock* sk);
int sk_get_filter(sock* sk, sock_filter* filter, unsigned int len);
int sk_unattached_filter_create(sk_filter_rec** pfp, sock_fprog* fprog);
void sk_unattached_filter_destroy(sk_filter_rec* fp);
void* bpf_internal_load_pointer_neg_helper(const sk_buff* skb, int k, unsigned int size);
void sk_filter_release_rcu(rcu_head* rcu);
void sk_filter_charge(sock* sk, sk_filter_rec* fp);
void sk_filter_uncharge(sock* sk, sk_filter_rec* fp);
}

static inline void sk_filter_release(sk_filter_rec* fp)
{
    if (atomic_dec_and_test(&fp->refcnt))
        call_rcu(&fp->rcu, sk_filter_release_rcu);
}
