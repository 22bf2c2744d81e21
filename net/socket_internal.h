// What the socket layer's files share.
#pragma once

#include <drelm/net.h>
#include <drelm/nsproxy.h>
#include <drelm/sched.h>

extern "C" {
// The "net" sysctl root; created before anything registers under it.
int net_sysctl_init(void);
}

// The network namespace of the calling task.
static inline net* current_net(void) { return current->ns_set->net_ns; }
