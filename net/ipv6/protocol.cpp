// The arrays of IPv6 upper protocols and protocol offloads, indexed by
// next-header number; packet paths read them without locks.
#include <drelm/export.h>
#include <drelm/netdevice.h>
#include <net/ipv6.h>

namespace {

template <typename T>
int slot_add(const T** slot, const T* rec)
{
    return __sync_bool_compare_and_swap(slot, nullptr, rec) ? 0 : -1;
}

// The caller may free its record once this returns.
template <typename T>
int slot_del(const T** slot, const T* rec)
{
    int ret = __sync_bool_compare_and_swap(slot, rec, nullptr) ? 0 : -1;
    synchronize_net();
    return ret;
}

}  // namespace

extern "C" {

const inet6_protocol* inet6_protos[MAX_INET6_PROTOS];
const net_offload* inet6_offloads[MAX_INET6_PROTOS];

int inet6_add_protocol(const inet6_protocol* prot, unsigned char protocol)
{
    return slot_add(&inet6_protos[protocol], prot);
}

int inet6_del_protocol(const inet6_protocol* prot, unsigned char protocol)
{
    return slot_del(&inet6_protos[protocol], prot);
}

int inet6_add_offload(const net_offload* prot, unsigned char protocol)
{
    return slot_add(&inet6_offloads[protocol], prot);
}

int inet6_del_offload(const net_offload* prot, unsigned char protocol)
{
    return slot_del(&inet6_offloads[protocol], prot);
}

EXPORT_SYMBOL(inet6_protos);
EXPORT_SYMBOL(inet6_offloads);
EXPORT_SYMBOL(inet6_add_protocol);
EXPORT_SYMBOL(inet6_del_protocol);
EXPORT_SYMBOL(inet6_add_offload);
EXPORT_SYMBOL(inet6_del_offload);

}  // extern "C"
