// The socket layer's start-up: the packet-buffer caches come first, since
// every protocol allocates packets.
#include <drelm/init.h>
#include <drelm/skbuff.h>

namespace {

int __init sock_init(void)
{
    skb_init();
    return 0;
}
core_initcall(sock_init);

}  // namespace
