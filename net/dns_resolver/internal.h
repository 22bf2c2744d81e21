// What the resolver's key kind and its query share: the credentials every
// query runs under and the debug switch of the log lines.
#pragma once

#include <drelm/cred.h>
#include <drelm/printk.h>
#include <drelm/sched.h>

extern "C" {
extern const cred* dns_resolver_cache;
extern unsigned int dns_resolver_debug;
}

// A debug-level line behind the "dns_resolver.debug" switch, led by the
// current command's name.
#define kdebug(fmt, ...)                                                                   \
    do {                                                                                   \
        if (unlikely(dns_resolver_debug))                                                  \
            printk(KERN_DEBUG "[%-6.6s] " fmt "\n", current->exe_name, ##__VA_ARGS__);         \
    } while (0)
#define kenter(fmt, ...) kdebug("==> %s(" fmt ")", __func__, ##__VA_ARGS__)
#define kleave(fmt, ...) kdebug("<== %s()" fmt, __func__, ##__VA_ARGS__)
