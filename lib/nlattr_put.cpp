// Appending netlink attributes to a socket buffer under construction.  The
// checked forms leave the buffer unchanged when the tail room is short.
#include <net/netlink.h>
#include <drelm/errno.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>

extern "C" {

// The caller has made sure of the room.
nlattr* __nla_reserve(sk_buff* skb, int attrtype, int attrlen)
{
    nlattr* nla = static_cast<nlattr*>(skb_put(skb, nla_total_size(attrlen)));
    nla->nla_type = attrtype;
    nla->nla_len = nla_attr_size(attrlen);
    memset((unsigned char*)nla + nla->nla_len, 0, nla_padlen(attrlen));
    return nla;
}

void* __nla_reserve_nohdr(sk_buff* skb, int attrlen)
{
    void* start = skb_put(skb, NLA_ALIGN(attrlen));
    memset(start, 0, NLA_ALIGN(attrlen));
    return start;
}

nlattr* nla_reserve(sk_buff* skb, int attrtype, int attrlen)
{
    if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
        return nullptr;
    return __nla_reserve(skb, attrtype, attrlen);
}

void* nla_reserve_nohdr(sk_buff* skb, int attrlen)
{
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return nullptr;
    return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(sk_buff* skb, int attrtype, int attrlen, const void* data)
{
    nlattr* nla = __nla_reserve(skb, attrtype, attrlen);
    memcpy(nla_data(nla), data, attrlen);
}

void __nla_put_nohdr(sk_buff* skb, int attrlen, const void* data)
{
    void* start = __nla_reserve_nohdr(skb, attrlen);
    memcpy(start, data, attrlen);
}

int nla_put(sk_buff* skb, int attrtype, int attrlen, const void* data)
{
    if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
        return -EMSGSIZE;
    __nla_put(skb, attrtype, attrlen, data);
    return 0;
}

int nla_put_nohdr(sk_buff* skb, int attrlen, const void* data)
{
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return -EMSGSIZE;
    __nla_put_nohdr(skb, attrlen, data);
    return 0;
}

// Without header and padding.
int nla_append(sk_buff* skb, int attrlen, const void* data)
{
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return -EMSGSIZE;
    memcpy(skb_put(skb, attrlen), data, attrlen);
    return 0;
}

}  // extern "C"
