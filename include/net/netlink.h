// Netlink attributes: type-length-value records, 4-byte aligned, validated
// against per-type policies and appended to socket buffers.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>
#include <drelm/skbuff.h>

extern "C" {
struct nlattr {
    u16 nla_len;   // header and payload, without padding
    u16 nla_type;  // type in the low 14 bits; the top two are flags
};
static_assert(sizeof(nlattr) == 4);

// Policy types.
enum {
    NLA_UNSPEC,
    NLA_U8,
    NLA_U16,
    NLA_U32,
    NLA_U64,
    NLA_STRING,
    NLA_FLAG,
    NLA_MSECS,
    NLA_NESTED,
    NLA_NESTED_COMPAT,
    NLA_NUL_STRING,
    NLA_BINARY,
    NLA_S8,
    NLA_S16,
    NLA_S32,
    NLA_S64,
    __NLA_TYPE_MAX,
};
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)

struct nla_policy {
    u16 type;
    u16 len;  // meaning depends on the type; 0: no explicit limit
};

struct sk_buff;

int nla_validate(const nlattr* head, int len, int maxtype, const nla_policy* policy);
int nla_parse(nlattr** tb, int maxtype, const nlattr* head, int len, const nla_policy* policy);
int nla_policy_len(const nla_policy* p, int n);
nlattr* nla_find(const nlattr* head, int len, int attrtype);
size_t nla_strlcpy(char* dst, const nlattr* nla, size_t dstsize);
int nla_memcpy(void* dest, const nlattr* src, int count);
int nla_memcmp(const nlattr* nla, const void* data, size_t size);
int nla_strcmp(const nlattr* nla, const char* str);
nlattr* __nla_reserve(sk_buff* skb, int attrtype, int attrlen);
void* __nla_reserve_nohdr(sk_buff* skb, int attrlen);
nlattr* nla_reserve(sk_buff* skb, int attrtype, int attrlen);
void* nla_reserve_nohdr(sk_buff* skb, int attrlen);
void __nla_put(sk_buff* skb, int attrtype, int attrlen, const void* data);
void __nla_put_nohdr(sk_buff* skb, int attrlen, const void* data);
int nla_put(sk_buff* skb, int attrtype, int attrlen, const void* data);
int nla_put_nohdr(sk_buff* skb, int attrlen, const void* data);
int nla_append(sk_buff* skb, int attrlen, const void* data);
}

#define NLA_F_NESTED (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK (~(NLA_F_NESTED | NLA_F_NET_BYTEORDER))

#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(nlattr)))

static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
static inline int nla_type(const nlattr* nla) { return nla->nla_type & NLA_TYPE_MASK; }
static inline void* nla_data(const nlattr* nla) { return (char*)nla + NLA_HDRLEN; }
static inline int nla_len(const nlattr* nla) { return nla->nla_len - NLA_HDRLEN; }

// Whether the attribute at the walk's position lies wholly in the
// remaining bytes.
static inline bool nla_ok(const nlattr* nla, int remaining)
{
    return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) && nla->nla_len <= remaining;
}

static inline nlattr* nla_next(const nlattr* nla, int* remaining)
{
    int totlen = NLA_ALIGN(nla->nla_len);
    *remaining -= totlen;
    return (nlattr*)((char*)nla + totlen);
}

#define nla_for_each_attr(pos, head, len, rem) \
    for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))

#define nla_for_each_nested(pos, nla, rem) nla_for_each_attr(pos, (nlattr*)nla_data(nla), nla_len(nla), rem)

static inline nlattr* nla_find_nested(const nlattr* nla, int attrtype)
{
    return nla_find((nlattr*)nla_data(nla), nla_len(nla), attrtype);
}

static inline int nla_parse_nested(nlattr* tb[], int maxtype, const nlattr* nla, const nla_policy* policy)
{
    return nla_parse(tb, maxtype, (nlattr*)nla_data(nla), nla_len(nla), policy);
}

static inline u8 nla_get_u8(const nlattr* nla) { return *(u8*)nla_data(nla); }
static inline u16 nla_get_u16(const nlattr* nla) { return *(u16*)nla_data(nla); }
static inline u32 nla_get_u32(const nlattr* nla) { return *(u32*)nla_data(nla); }
static inline u64 nla_get_u64(const nlattr* nla)
{
    u64 tmp;
    nla_memcpy(&tmp, nla, sizeof(tmp));
    return tmp;
}
static inline s8 nla_get_s8(const nlattr* nla) { return *(s8*)nla_data(nla); }
static inline s16 nla_get_s16(const nlattr* nla) { return *(s16*)nla_data(nla); }
static inline s32 nla_get_s32(const nlattr* nla) { return *(s32*)nla_data(nla); }
static inline s64 nla_get_s64(const nlattr* nla) { return (s64)nla_get_u64(nla); }
static inline bool nla_get_flag(const nlattr* nla) { return !!nla; }

static inline int nla_put_u8(sk_buff* skb, int attrtype, u8 value) { return nla_put(skb, attrtype, sizeof(u8), &value); }
static inline int nla_put_u16(sk_buff* skb, int attrtype, u16 value) { return nla_put(skb, attrtype, sizeof(u16), &value); }
static inline int nla_put_u32(sk_buff* skb, int attrtype, u32 value) { return nla_put(skb, attrtype, sizeof(u32), &value); }
static inline int nla_put_u64(sk_buff* skb, int attrtype, u64 value) { return nla_put(skb, attrtype, sizeof(u64), &value); }
static inline int nla_put_s32(sk_buff* skb, int attrtype, s32 value) { return nla_put(skb, attrtype, sizeof(s32), &value); }
static inline int nla_put_flag(sk_buff* skb, int attrtype) { return nla_put(skb, attrtype, 0, nullptr); }

// Nested attributes: the nest's length is set when it is closed.
static inline nlattr* nla_nest_start(sk_buff* skb, int attrtype)
{
    nlattr* start = reinterpret_cast<nlattr*>(skb_tail_pointer(skb));
    if (nla_put(skb, attrtype, 0, nullptr) < 0)
        return nullptr;
    return start;
}
static inline int nla_nest_end(sk_buff* skb, nlattr* start)
{
    start->nla_len = skb_tail_pointer(skb) - reinterpret_cast<unsigned char*>(start);
    return skb->len;
}
static inline void nla_nest_cancel(sk_buff* skb, nlattr* start)
{
    skb_trim(skb, reinterpret_cast<unsigned char*>(start) - skb->data);
}
static inline int nla_put_string(sk_buff* skb, int attrtype, const char* str)
{
    return nla_put(skb, attrtype, __builtin_strlen(str) + 1, str);
}
