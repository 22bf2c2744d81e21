// IPv6 address classification and the chain of IPv6 address events.
#include <drelm/export.h>
#include <drelm/notifier.h>
#include <net/ipv6.h>

namespace {

constexpr u32 scope_type(u32 scope) { return scope << 16; }

// A multicast scope as type bits; the three scopes with a unicast
// counterpart carry its bit too.
u32 ipv6_addr_scope2type(u32 scope)
{
    switch (scope) {
    case IPV6_ADDR_SCOPE_NODELOCAL:
        return scope_type(IPV6_ADDR_SCOPE_NODELOCAL) | IPV6_ADDR_LOOPBACK;
    case IPV6_ADDR_SCOPE_LINKLOCAL:
        return scope_type(IPV6_ADDR_SCOPE_LINKLOCAL) | IPV6_ADDR_LINKLOCAL;
    case IPV6_ADDR_SCOPE_SITELOCAL:
        return scope_type(IPV6_ADDR_SCOPE_SITELOCAL) | IPV6_ADDR_SITELOCAL;
    }
    return scope_type(scope);
}

ATOMIC_NOTIFIER_HEAD(inet6addr_chain);

}  // namespace

extern "C" {

int __ipv6_addr_type(const in6_addr* addr)
{
    __be32 st = addr->s6_addr32[0];
    constexpr u32 global = IPV6_ADDR_UNICAST | scope_type(IPV6_ADDR_SCOPE_GLOBAL);

    // Everything but 000/3 and 111/3 is global unicast.
    if ((st & htonl(0xE0000000)) != htonl(0x00000000) && (st & htonl(0xE0000000)) != htonl(0xE0000000))
        return global;

    if ((st & htonl(0xFF000000)) == htonl(0xFF000000))
        return IPV6_ADDR_MULTICAST | ipv6_addr_scope2type(addr->s6_addr[1] & 0x0f);

    if ((st & htonl(0xFFC00000)) == htonl(0xFE800000))
        return IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST | scope_type(IPV6_ADDR_SCOPE_LINKLOCAL);
    if ((st & htonl(0xFFC00000)) == htonl(0xFEC00000))
        return IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST | scope_type(IPV6_ADDR_SCOPE_SITELOCAL);
    if ((st & htonl(0xFE000000)) == htonl(0xFC000000))
        return global;

    if ((addr->s6_addr32[0] | addr->s6_addr32[1]) == 0) {
        if (addr->s6_addr32[2] == 0) {
            if (addr->s6_addr32[3] == 0)
                return IPV6_ADDR_ANY;
            // The loopback address is reported with link-local scope.
            if (addr->s6_addr32[3] == htonl(0x00000001))
                return IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST | scope_type(IPV6_ADDR_SCOPE_LINKLOCAL);
            return IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST | scope_type(IPV6_ADDR_SCOPE_GLOBAL);
        }
        if (addr->s6_addr32[2] == htonl(0x0000ffff))
            return IPV6_ADDR_MAPPED | scope_type(IPV6_ADDR_SCOPE_GLOBAL);
    }
    return global;
}

int register_inet6addr_notifier(notifier_block* nb) { return atomic_notifier_chain_register(&inet6addr_chain, nb); }

int unregister_inet6addr_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_unregister(&inet6addr_chain, nb);
}

int inet6addr_notifier_call_chain(unsigned long val, void* v)
{
    return atomic_notifier_call_chain(&inet6addr_chain, val, v);
}

EXPORT_SYMBOL(__ipv6_addr_type);
EXPORT_SYMBOL(register_inet6addr_notifier);
EXPORT_SYMBOL(unregister_inet6addr_notifier);
EXPORT_SYMBOL(inet6addr_notifier_call_chain);

}  // extern "C"
