// Network namespaces.  One exists, init_net; subsystems with per-namespace
// state register operations whose init runs for it at registration.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/sysctl.h>
#include <asm/atomic.h>
#include <net/netns_ipv4.h>
#include <net/netns_mib.h>

extern "C" {
struct user_namespace;
struct proc_dir_entry;
struct sock;
struct net_device;
struct hlist_head;
struct net_generic;

struct ctl_table_header;

// The per-namespace core tunables.
struct netns_core {
    ctl_table_header* sysctl_hdr;
    int sysctl_somaxconn;
};

struct netns_unix {
    int sysctl_max_dgram_qlen;
    ctl_table_header* ctl;
};

struct net {
    atomic_t passive;
    atomic_t count;
    spinlock_t rules_mod_lock;
    list_head list;
    list_head cleanup_list;
    list_head exit_list;
    user_namespace* user_ns;
    unsigned int proc_inum;
    proc_dir_entry* proc_net;
    proc_dir_entry* proc_net_stat;
    ctl_table_set sysctls;
    sock* rtnl;
    sock* genl_sock;
    list_head dev_base_head;
    hlist_head* dev_name_head;
    hlist_head* dev_index_head;
    unsigned int dev_base_seq;
    int ifindex;
    list_head rules_ops;
    net_device* loopback_dev;
    net_generic* gen;
    sock* diag_nlsk;
    netns_core core;
    netns_unix unx;
    atomic_t rt_genid;
    atomic_t fnhe_genid;
    netns_ipv4 ipv4;
    netns_mib mib;
};

// Private storage slots of a namespace: slot n is ptr[n - 1].
struct net_generic {
    unsigned int len;
    rcu_head rcu;
    void* ptr[0];
};

struct pernet_operations {
    list_head list;
    int (*init)(net* net);
    void (*exit)(net* net);
    void (*exit_batch)(list_head* net_exit_list);
    int* id;
    size_t size;
};

extern net init_net;
extern list_head net_namespace_list;

int register_pernet_subsys(pernet_operations* ops);
void unregister_pernet_subsys(pernet_operations* ops);
int register_pernet_device(pernet_operations* ops);
void unregister_pernet_device(pernet_operations* ops);
net* get_net_ns_by_pid(pid_t pid);
net* get_net_ns_by_fd(int fd);

// Tables under /proc/sys/net that belong to one namespace: each process
// sees those of its own.
ctl_table_header* register_net_sysctl(net* net, const char* path, ctl_table* table);
void unregister_net_sysctl_table(ctl_table_header* header);
}

static inline void* net_generic_slot(const net* n, int id) { return n->gen->ptr[id - 1]; }

// Every device lives in the one namespace.
static inline net* dev_net(const net_device*) { return &init_net; }
