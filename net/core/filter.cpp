// The socket filter: the checker that validates a classic packet-filter
// program and translates it to dense internal codes, the interpreter that
// runs it on a packet, and attaching, detaching and reading back.
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/smp.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <drelm/unaligned.h>
#include <net/filter.h>
#include <net/netlink.h>
#include <net/sock.h>

namespace {

// Internal codes; 61 is kept for system-call filters.
enum : u16 {
    BPF_S_RET_K = 1, BPF_S_RET_A, BPF_S_ALU_ADD_K, BPF_S_ALU_ADD_X, BPF_S_ALU_SUB_K, BPF_S_ALU_SUB_X,
    BPF_S_ALU_MUL_K, BPF_S_ALU_MUL_X, BPF_S_ALU_DIV_X, BPF_S_ALU_MOD_K, BPF_S_ALU_MOD_X, BPF_S_ALU_AND_K,
    BPF_S_ALU_AND_X, BPF_S_ALU_OR_K, BPF_S_ALU_OR_X, BPF_S_ALU_XOR_K, BPF_S_ALU_XOR_X, BPF_S_ALU_LSH_K,
    BPF_S_ALU_LSH_X, BPF_S_ALU_RSH_K, BPF_S_ALU_RSH_X, BPF_S_ALU_NEG, BPF_S_LD_W_ABS, BPF_S_LD_H_ABS,
    BPF_S_LD_B_ABS, BPF_S_LD_W_LEN, BPF_S_LD_W_IND, BPF_S_LD_H_IND, BPF_S_LD_B_IND, BPF_S_LD_IMM,
    BPF_S_LDX_W_LEN, BPF_S_LDX_B_MSH, BPF_S_LDX_IMM, BPF_S_MISC_TAX, BPF_S_MISC_TXA, BPF_S_ALU_DIV_K,
    BPF_S_LD_MEM, BPF_S_LDX_MEM, BPF_S_ST, BPF_S_STX, BPF_S_JMP_JA, BPF_S_JMP_JEQ_K, BPF_S_JMP_JEQ_X,
    BPF_S_JMP_JGE_K, BPF_S_JMP_JGE_X, BPF_S_JMP_JGT_K, BPF_S_JMP_JGT_X, BPF_S_JMP_JSET_K, BPF_S_JMP_JSET_X,
    BPF_S_ANC_PROTOCOL, BPF_S_ANC_PKTTYPE, BPF_S_ANC_IFINDEX, BPF_S_ANC_NLATTR, BPF_S_ANC_NLATTR_NEST,
    BPF_S_ANC_MARK, BPF_S_ANC_QUEUE, BPF_S_ANC_HATYPE, BPF_S_ANC_RXHASH, BPF_S_ANC_CPU, BPF_S_ANC_ALU_XOR_X,
    BPF_S_ANC_SECCOMP_LD_W, BPF_S_ANC_VLAN_TAG, BPF_S_ANC_VLAN_TAG_PRESENT,
};

struct code_map {
    u8 classic;
    u8 internal;
};
constexpr code_map code_table[] = {
    {0x06, BPF_S_RET_K},     {0x16, BPF_S_RET_A},      {0x04, BPF_S_ALU_ADD_K},  {0x0c, BPF_S_ALU_ADD_X},
    {0x14, BPF_S_ALU_SUB_K}, {0x1c, BPF_S_ALU_SUB_X},  {0x24, BPF_S_ALU_MUL_K},  {0x2c, BPF_S_ALU_MUL_X},
    {0x3c, BPF_S_ALU_DIV_X}, {0x94, BPF_S_ALU_MOD_K},  {0x9c, BPF_S_ALU_MOD_X},  {0x54, BPF_S_ALU_AND_K},
    {0x5c, BPF_S_ALU_AND_X}, {0x44, BPF_S_ALU_OR_K},   {0x4c, BPF_S_ALU_OR_X},   {0xa4, BPF_S_ALU_XOR_K},
    {0xac, BPF_S_ALU_XOR_X}, {0x64, BPF_S_ALU_LSH_K},  {0x6c, BPF_S_ALU_LSH_X},  {0x74, BPF_S_ALU_RSH_K},
    {0x7c, BPF_S_ALU_RSH_X}, {0x84, BPF_S_ALU_NEG},    {0x20, BPF_S_LD_W_ABS},   {0x28, BPF_S_LD_H_ABS},
    {0x30, BPF_S_LD_B_ABS},  {0x80, BPF_S_LD_W_LEN},   {0x40, BPF_S_LD_W_IND},   {0x48, BPF_S_LD_H_IND},
    {0x50, BPF_S_LD_B_IND},  {0x00, BPF_S_LD_IMM},     {0x81, BPF_S_LDX_W_LEN},  {0xb1, BPF_S_LDX_B_MSH},
    {0x01, BPF_S_LDX_IMM},   {0x07, BPF_S_MISC_TAX},   {0x87, BPF_S_MISC_TXA},   {0x34, BPF_S_ALU_DIV_K},
    {0x60, BPF_S_LD_MEM},    {0x61, BPF_S_LDX_MEM},    {0x02, BPF_S_ST},         {0x03, BPF_S_STX},
    {0x05, BPF_S_JMP_JA},    {0x15, BPF_S_JMP_JEQ_K},  {0x1d, BPF_S_JMP_JEQ_X},  {0x35, BPF_S_JMP_JGE_K},
    {0x3d, BPF_S_JMP_JGE_X}, {0x25, BPF_S_JMP_JGT_K},  {0x2d, BPF_S_JMP_JGT_X},  {0x45, BPF_S_JMP_JSET_K},
    {0x4d, BPF_S_JMP_JSET_X},
};
constexpr unsigned int NR_CLASSIC_CODES = 178;

struct codes_t {
    u8 fwd[NR_CLASSIC_CODES];
    u16 back[64];
};
constexpr codes_t make_codes()
{
    codes_t c{};
    for (const auto& m : code_table) {
        c.fwd[m.classic] = m.internal;
        c.back[m.internal] = m.classic;
    }
    // Ancillary loads read back as byte loads at their offset.
    for (unsigned int i = BPF_S_ANC_PROTOCOL; i <= BPF_S_ANC_VLAN_TAG_PRESENT; i++)
        c.back[i] = 0x30;
    return c;
}
constexpr codes_t codes = make_codes();
static_assert(codes.fwd[0x06] == BPF_S_RET_K && codes.back[BPF_S_ANC_CPU] == 0x30);

struct ancillary {
    u32 offset;
    u16 code;
};
constexpr ancillary ancillary_table[] = {
    {0, BPF_S_ANC_PROTOCOL}, {4, BPF_S_ANC_PKTTYPE},   {8, BPF_S_ANC_IFINDEX},
    {12, BPF_S_ANC_NLATTR},  {16, BPF_S_ANC_NLATTR_NEST}, {20, BPF_S_ANC_MARK},
    {24, BPF_S_ANC_QUEUE},   {28, BPF_S_ANC_HATYPE},   {32, BPF_S_ANC_RXHASH},
    {36, BPF_S_ANC_CPU},     {40, BPF_S_ANC_ALU_XOR_X}, {44, BPF_S_ANC_VLAN_TAG},
    {48, BPF_S_ANC_VLAN_TAG_PRESENT},
};

constexpr u16 VLAN_TAG_PRESENT = 0x1000;

void* load_pointer(const sk_buff* skb, int k, unsigned int size, void* buffer)
{
    if (k >= 0) {
        if (static_cast<unsigned int>(k) + size <= skb_headlen(skb) && size <= skb_headlen(skb))
            return skb->data + k;
        return skb_copy_bits(skb, k, buffer, size) == 0 ? buffer : nullptr;
    }
    return bpf_internal_load_pointer_neg_helper(skb, k, size);
}

// Scratch words must be stored on every path before they are loaded.
int check_load_and_stores(const sock_filter* filter, int flen)
{
    auto* masks = static_cast<u16*>(kmalloc(flen * sizeof(u16), GFP_KERNEL));
    if (!masks)
        return -ENOMEM;
    memset(masks, 0xff, flen * sizeof(u16));
    u16 memvalid = 0;
    int ret = 0;

    for (int pc = 0; pc < flen; pc++) {
        memvalid &= masks[pc];
        switch (filter[pc].code) {
        case BPF_S_ST:
        case BPF_S_STX:
            memvalid |= 1 << filter[pc].k;
            break;
        case BPF_S_LD_MEM:
        case BPF_S_LDX_MEM:
            if (!(memvalid & (1 << filter[pc].k))) {
                ret = -EINVAL;
                goto error;
            }
            break;
        case BPF_S_JMP_JA:
            masks[pc + 1 + filter[pc].k] &= memvalid;
            memvalid = ~0;
            break;
        case BPF_S_JMP_JEQ_K:
        case BPF_S_JMP_JEQ_X:
        case BPF_S_JMP_JGE_K:
        case BPF_S_JMP_JGE_X:
        case BPF_S_JMP_JGT_K:
        case BPF_S_JMP_JGT_X:
        case BPF_S_JMP_JSET_X:
        case BPF_S_JMP_JSET_K:
            masks[pc + 1 + filter[pc].jt] &= memvalid;
            masks[pc + 1 + filter[pc].jf] &= memvalid;
            memvalid = ~0;
            break;
        }
    }
error:
    kfree(masks);
    return ret;
}

void sk_filter_free_rcu(rcu_head* rcu) { kfree(container_of(rcu, sk_filter_rec, rcu)); }

}  // namespace

extern "C" {

void* bpf_internal_load_pointer_neg_helper(const sk_buff* skb, int k, unsigned int size)
{
    u8* ptr = nullptr;
    if (k >= SKF_NET_OFF)
        ptr = skb_network_header(skb) + k - SKF_NET_OFF;
    else if (k >= SKF_LL_OFF)
        ptr = skb_mac_header(skb) + k - SKF_LL_OFF;
    if (ptr && ptr >= skb->head && ptr + size <= skb_tail_pointer(skb))
        return ptr;
    return nullptr;
}

unsigned int sk_run_filter(const sk_buff* skb, const sock_filter* fentry)
{
    void* ptr;
    u32 A = 0, X = 0;
    u32 mem[BPF_MEMWORDS];
    u32 tmp;
    int k;

    for (;; fentry++) {
        const u32 K = fentry->k;
        switch (fentry->code) {
        case BPF_S_ALU_ADD_X: A += X; continue;
        case BPF_S_ALU_ADD_K: A += K; continue;
        case BPF_S_ALU_SUB_X: A -= X; continue;
        case BPF_S_ALU_SUB_K: A -= K; continue;
        case BPF_S_ALU_MUL_X: A *= X; continue;
        case BPF_S_ALU_MUL_K: A *= K; continue;
        case BPF_S_ALU_DIV_X:
            if (X == 0)
                return 0;
            A /= X;
            continue;
        case BPF_S_ALU_DIV_K:
            // K holds the reciprocal; 0 stands for a divisor of 1.
            if (K)
                A = static_cast<u32>((static_cast<u64>(A) * K) >> 32);
            continue;
        case BPF_S_ALU_MOD_X:
            if (X == 0)
                return 0;
            A %= X;
            continue;
        case BPF_S_ALU_MOD_K: A %= K; continue;
        case BPF_S_ALU_AND_X: A &= X; continue;
        case BPF_S_ALU_AND_K: A &= K; continue;
        case BPF_S_ALU_OR_X: A |= X; continue;
        case BPF_S_ALU_OR_K: A |= K; continue;
        case BPF_S_ANC_ALU_XOR_X:
        case BPF_S_ALU_XOR_X: A ^= X; continue;
        case BPF_S_ALU_XOR_K: A ^= K; continue;
        case BPF_S_ALU_LSH_X: A <<= (X & 31); continue;
        case BPF_S_ALU_LSH_K: A <<= (K & 31); continue;
        case BPF_S_ALU_RSH_X: A >>= (X & 31); continue;
        case BPF_S_ALU_RSH_K: A >>= (K & 31); continue;
        case BPF_S_ALU_NEG: A = -A; continue;
        case BPF_S_JMP_JA: fentry += K; continue;
        case BPF_S_JMP_JGT_K: fentry += (A > K) ? fentry->jt : fentry->jf; continue;
        case BPF_S_JMP_JGE_K: fentry += (A >= K) ? fentry->jt : fentry->jf; continue;
        case BPF_S_JMP_JEQ_K: fentry += (A == K) ? fentry->jt : fentry->jf; continue;
        case BPF_S_JMP_JSET_K: fentry += (A & K) ? fentry->jt : fentry->jf; continue;
        case BPF_S_JMP_JGT_X: fentry += (A > X) ? fentry->jt : fentry->jf; continue;
        case BPF_S_JMP_JGE_X: fentry += (A >= X) ? fentry->jt : fentry->jf; continue;
        case BPF_S_JMP_JEQ_X: fentry += (A == X) ? fentry->jt : fentry->jf; continue;
        case BPF_S_JMP_JSET_X: fentry += (A & X) ? fentry->jt : fentry->jf; continue;
        case BPF_S_LD_W_ABS:
            k = K;
        load_w:
            ptr = load_pointer(skb, k, 4, &tmp);
            if (ptr) {
                A = get_unaligned_be32(ptr);
                continue;
            }
            return 0;
        case BPF_S_LD_H_ABS:
            k = K;
        load_h:
            ptr = load_pointer(skb, k, 2, &tmp);
            if (ptr) {
                A = get_unaligned_be16(ptr);
                continue;
            }
            return 0;
        case BPF_S_LD_B_ABS:
            k = K;
        load_b:
            ptr = load_pointer(skb, k, 1, &tmp);
            if (ptr) {
                A = *static_cast<u8*>(ptr);
                continue;
            }
            return 0;
        case BPF_S_LD_W_LEN: A = skb->len; continue;
        case BPF_S_LDX_W_LEN: X = skb->len; continue;
        case BPF_S_LD_W_IND: k = X + K; goto load_w;
        case BPF_S_LD_H_IND: k = X + K; goto load_h;
        case BPF_S_LD_B_IND: k = X + K; goto load_b;
        case BPF_S_LDX_B_MSH:
            ptr = load_pointer(skb, K, 1, &tmp);
            if (ptr) {
                X = (*static_cast<u8*>(ptr) & 0xf) << 2;
                continue;
            }
            return 0;
        case BPF_S_LD_IMM: A = K; continue;
        case BPF_S_LDX_IMM: X = K; continue;
        case BPF_S_LD_MEM: A = mem[K]; continue;
        case BPF_S_LDX_MEM: X = mem[K]; continue;
        case BPF_S_MISC_TAX: X = A; continue;
        case BPF_S_MISC_TXA: A = X; continue;
        case BPF_S_RET_K: return K;
        case BPF_S_RET_A: return A;
        case BPF_S_ST: mem[K] = A; continue;
        case BPF_S_STX: mem[K] = X; continue;
        case BPF_S_ANC_PROTOCOL: A = __builtin_bswap16(skb->protocol); continue;
        case BPF_S_ANC_PKTTYPE: A = skb->pkt_type; continue;
        case BPF_S_ANC_IFINDEX:
            if (!skb->dev)
                return 0;
            A = skb->dev->ifindex;
            continue;
        case BPF_S_ANC_MARK: A = skb->mark; continue;
        case BPF_S_ANC_QUEUE: A = skb->queue_mapping; continue;
        case BPF_S_ANC_HATYPE:
            if (!skb->dev)
                return 0;
            A = skb->dev->type;
            continue;
        case BPF_S_ANC_RXHASH: A = skb->rxhash; continue;
        case BPF_S_ANC_CPU: A = raw_smp_processor_id(); continue;
        case BPF_S_ANC_VLAN_TAG: A = skb->vlan_tci & ~VLAN_TAG_PRESENT; continue;
        case BPF_S_ANC_VLAN_TAG_PRESENT: A = !!(skb->vlan_tci & VLAN_TAG_PRESENT); continue;
        case BPF_S_ANC_NLATTR: {
            if (skb_is_nonlinear(skb))
                return 0;
            if (skb->len < sizeof(nlattr) || A > skb->len - sizeof(nlattr))
                return 0;
            nlattr* nla = nla_find(reinterpret_cast<nlattr*>(&skb->data[A]), skb->len - A, X);
            A = nla ? reinterpret_cast<u8*>(nla) - skb->data : 0;
            continue;
        }
        case BPF_S_ANC_NLATTR_NEST: {
            if (skb_is_nonlinear(skb))
                return 0;
            if (skb->len < sizeof(nlattr) || A > skb->len - sizeof(nlattr))
                return 0;
            nlattr* nla = reinterpret_cast<nlattr*>(&skb->data[A]);
            if (nla->nla_len > skb->len - A)
                return 0;
            nla = nla_find_nested(nla, X);
            A = nla ? reinterpret_cast<u8*>(nla) - skb->data : 0;
            continue;
        }
        default:
            if (net_ratelimit())
                printk(KERN_WARNING "Unknown code:%u jt:%u tf:%u k:%u\n", fentry->code, fentry->jt, fentry->jf,
                       fentry->k);
            return 0;
        }
    }
}

int sk_chk_filter(sock_filter* filter, unsigned int flen)
{
    if (flen == 0 || flen > BPF_MAXINSNS)
        return -EINVAL;

    for (unsigned int pc = 0; pc < flen; pc++) {
        sock_filter* ftest = &filter[pc];
        u16 code = ftest->code;

        if (code >= NR_CLASSIC_CODES)
            return -EINVAL;
        code = codes.fwd[code];
        if (!code)
            return -EINVAL;

        switch (code) {
        case BPF_S_ALU_DIV_K:
            if (ftest->k == 0)
                return -EINVAL;
            // Division becomes a multiplication by ceil(2^32 / k).
            ftest->k = static_cast<u32>(((1ull << 32) + ftest->k - 1) / ftest->k);
            break;
        case BPF_S_ALU_MOD_K:
            if (ftest->k == 0)
                return -EINVAL;
            break;
        case BPF_S_LD_MEM:
        case BPF_S_LDX_MEM:
        case BPF_S_ST:
        case BPF_S_STX:
            if (ftest->k >= BPF_MEMWORDS)
                return -EINVAL;
            break;
        case BPF_S_JMP_JA:
            if (ftest->k >= flen - pc - 1)
                return -EINVAL;
            break;
        case BPF_S_JMP_JEQ_K:
        case BPF_S_JMP_JEQ_X:
        case BPF_S_JMP_JGE_K:
        case BPF_S_JMP_JGE_X:
        case BPF_S_JMP_JGT_K:
        case BPF_S_JMP_JGT_X:
        case BPF_S_JMP_JSET_X:
        case BPF_S_JMP_JSET_K:
            if (pc + ftest->jt + 1 >= flen || pc + ftest->jf + 1 >= flen)
                return -EINVAL;
            break;
        case BPF_S_LD_W_ABS:
        case BPF_S_LD_H_ABS:
        case BPF_S_LD_B_ABS: {
            bool anc = false;
            for (const auto& a : ancillary_table) {
                if (ftest->k == static_cast<u32>(SKF_AD_OFF) + a.offset) {
                    code = a.code;
                    anc = true;
                    break;
                }
            }
            if (!anc && ftest->k >= static_cast<u32>(SKF_AD_OFF))
                return -EINVAL;
            break;
        }
        }
        ftest->code = code;
    }

    switch (filter[flen - 1].code) {
    case BPF_S_RET_K:
    case BPF_S_RET_A:
        return check_load_and_stores(filter, flen);
    }
    return -EINVAL;
}

void sk_filter_release_rcu(rcu_head* rcu) { sk_filter_free_rcu(rcu); }

void sk_filter_charge(sock* sk, sk_filter_rec* fp)
{
    atomic_inc(&fp->refcnt);
    atomic_add(sk_filter_size(fp->len), &sk->sk_omem_alloc);
}

void sk_filter_uncharge(sock* sk, sk_filter_rec* fp)
{
    atomic_sub(sk_filter_size(fp->len), &sk->sk_omem_alloc);
    sk_filter_release(fp);
}

int sk_filter(sock* sk, sk_buff* skb)
{
    int err = 0;

    if (skb->pfmemalloc && !sock_flag(sk, SOCK_MEMALLOC))
        return -ENOMEM;

    rcu_read_lock();
    sk_filter_rec* filter = rcu_dereference(sk->sk_filter_ptr);
    if (filter) {
        unsigned int pkt_len = filter->bpf_func(skb, filter->insns);
        err = pkt_len ? pskb_trim(skb, pkt_len) : -EPERM;
    }
    rcu_read_unlock();
    return err;
}

int sk_unattached_filter_create(sk_filter_rec** pfp, sock_fprog* fprog)
{
    unsigned int fsize = sizeof(sock_filter) * fprog->len;
    if (!fprog->filter)
        return -EINVAL;
    auto* fp = static_cast<sk_filter_rec*>(kmalloc(sk_filter_size(fprog->len), GFP_KERNEL));
    if (!fp)
        return -ENOMEM;
    memcpy(fp->insns, fprog->filter, fsize);
    atomic_set(&fp->refcnt, 1);
    fp->len = fprog->len;
    fp->bpf_func = sk_run_filter;
    int err = sk_chk_filter(fp->insns, fp->len);
    if (err) {
        kfree(fp);
        return err;
    }
    *pfp = fp;
    return 0;
}

void sk_unattached_filter_destroy(sk_filter_rec* fp) { sk_filter_release(fp); }

int sk_attach_filter(sock_fprog* fprog, sock* sk)
{
    unsigned int fsize = sizeof(sock_filter) * fprog->len;
    unsigned int sk_fsize = sk_filter_size(fprog->len);

    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    if (!fprog->filter)
        return -EINVAL;

    auto* fp = static_cast<sk_filter_rec*>(sock_kmalloc(sk, sk_fsize, GFP_KERNEL));
    if (!fp)
        return -ENOMEM;
    if (copy_from_user(fp->insns, fprog->filter, fsize)) {
        sock_kfree_s(sk, fp, sk_fsize);
        return -EFAULT;
    }

    atomic_set(&fp->refcnt, 1);
    fp->len = fprog->len;
    fp->bpf_func = sk_run_filter;

    int err = sk_chk_filter(fp->insns, fp->len);
    if (err) {
        sk_filter_uncharge(sk, fp);
        return err;
    }

    sk_filter_rec* old_fp = rcu_dereference_protected(sk->sk_filter_ptr, sock_owned_by_user(sk));
    rcu_assign_pointer(sk->sk_filter_ptr, fp);
    if (old_fp)
        sk_filter_uncharge(sk, old_fp);
    return 0;
}

int sk_detach_filter(sock* sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    sk_filter_rec* filter = rcu_dereference_protected(sk->sk_filter_ptr, sock_owned_by_user(sk));
    if (!filter)
        return -ENOENT;
    RCU_INIT_POINTER(sk->sk_filter_ptr, nullptr);
    sk_filter_uncharge(sk, filter);
    return 0;
}

int sk_get_filter(sock* sk, sock_filter* ubuf, unsigned int len)
{
    int ret;
    lock_sock(sk);
    sk_filter_rec* filter = rcu_dereference_protected(sk->sk_filter_ptr, sock_owned_by_user(sk));
    ret = 0;
    if (!filter)
        goto out;
    ret = filter->len;
    if (!len)
        goto out;
    ret = -EINVAL;
    if (len < filter->len)
        goto out;

    ret = -EFAULT;
    for (unsigned int i = 0; i < filter->len; i++) {
        sock_filter fb = filter->insns[i];
        if (fb.code == BPF_S_ALU_DIV_K)
            fb.k = fb.k ? static_cast<u32>(((1ull << 32) + fb.k - 1) / fb.k) : 1;
        fb.code = codes.back[fb.code];
        if (copy_to_user(&ubuf[i], &fb, sizeof(fb)))
            goto out;
    }
    ret = filter->len;
out:
    release_sock(sk);
    return ret;
}

}  // extern "C"
