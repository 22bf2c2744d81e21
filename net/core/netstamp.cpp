// The count of socks that want received packets stamped, and the stamp
// itself.
#include <drelm/netdevice.h>
#include <drelm/skbuff.h>
#include <drelm/timekeeping.h>
#include <asm/atomic.h>

namespace {
atomic_t netstamp_needed = ATOMIC_INIT(0);
}

extern "C" {

void net_enable_timestamp(void) { atomic_inc(&netstamp_needed); }

void net_disable_timestamp(void) { atomic_dec(&netstamp_needed); }

int net_timestamp_wanted(void) { return atomic_read(&netstamp_needed); }

void __net_timestamp(sk_buff* skb) { skb->tstamp = ktime_get_real(); }

}  // extern "C"
