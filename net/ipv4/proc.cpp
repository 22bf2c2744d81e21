// /proc/net/sockstat: how many sockets of each IPv4 protocol exist and
// the memory they hold.
#include <drelm/bottom_half.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/net.h>
#include <drelm/percpu_counter.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/raw.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/udp.h>

namespace {

long pages_allocated(const proto* prot) { return atomic_long_read(prot->memory_allocated); }

int sockstat_seq_show(seq_file* seq, void*)
{
    net* n = static_cast<net*>(seq->seq_private);

    local_bh_disable();
    int orphans = percpu_counter_sum_positive(&tcp_orphan_count);
    int sockets = percpu_counter_sum_positive(&tcp_sockets_allocated);
    local_bh_enable();

    socket_seq_show(seq);
    seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n", sock_prot_inuse_get(n, &tcp_prot), orphans,
               tcp_death_row.tw_count, sockets, pages_allocated(&tcp_prot));
    seq_printf(seq, "UDP: inuse %d mem %ld\n", sock_prot_inuse_get(n, &udp_prot), pages_allocated(&udp_prot));
    seq_printf(seq, "UDPLITE: inuse %d\n", sock_prot_inuse_get(n, &udplite_prot));
    seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(n, &raw_prot));
    seq_printf(seq, "FRAG: inuse %d memory %d\n", ip_frag_nqueues(n), ip_frag_mem(n));
    return 0;
}

int sockstat_seq_open(inode* i, file* f) { return single_open(f, sockstat_seq_show, PDE(i)->data); }

const file_operations sockstat_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = sockstat_seq_open,
    .release = single_release,
};

int ip_proc_init_net(net* n)
{
    if (!proc_create_data("sockstat", 0444, n->proc_net, &sockstat_seq_fops, n))
        return -ENOMEM;
    return 0;
}

void ip_proc_exit_net(net* n) { remove_proc_entry("sockstat", n->proc_net); }

pernet_operations ip_proc_ops = {
    .init = ip_proc_init_net,
    .exit = ip_proc_exit_net,
};

}  // namespace

extern "C" int __init ip_misc_proc_init(void) { return register_pernet_subsys(&ip_proc_ops); }
