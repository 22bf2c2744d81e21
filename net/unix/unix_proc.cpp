// /proc/net/unix, the net.unix sysctls and the start-up of the family.
#include "af_unix_internal.h"

#include <drelm/errno.h>
#include <drelm/module.h>
#include <drelm/init.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sysctl.h>
#include <net/net_namespace.h>

namespace {

// A position holds the chain in its upper bits and the 1-based index
// within the chain below.
constexpr int BUCKET_SPACE = 22;
constexpr unsigned long NR_CHAINS = 2 * UNIX_HASH_SIZE;

unsigned long get_bucket(loff_t pos) { return (unsigned long)pos >> BUCKET_SPACE; }
unsigned long get_offset(loff_t pos) { return (unsigned long)pos & ((1ul << BUCKET_SPACE) - 1); }
loff_t set_bucket_offset(unsigned long b, unsigned long o) { return (loff_t)((b << BUCKET_SPACE) | o); }

struct sock* sk_first(hlist_head* h) { return h->first ? hlist_entry(h->first, sock, sk_node) : nullptr; }
struct sock* sk_following(struct sock* sk) { return sk->sk_node.next ? hlist_entry(sk->sk_node.next, sock, sk_node) : nullptr; }

struct sock* unix_from_bucket(loff_t* pos)
{
    unsigned long offset = get_offset(*pos);
    unsigned long count = 0;
    struct sock* sk;
    for (sk = sk_first(&unix_socket_table[get_bucket(*pos)]); sk; sk = sk_following(sk))
        if (++count == offset)
            break;
    return sk;
}

struct sock* unix_next_socket(struct sock* sk, loff_t* pos)
{
    if (sk) {
        sk = sk_following(sk);
        if (sk)
            return sk;
    } else {
        sk = unix_from_bucket(pos);
        if (sk)
            return sk;
    }
    for (;;) {
        unsigned long bucket = get_bucket(*pos) + 1;
        if (bucket >= NR_CHAINS)
            return nullptr;
        *pos = set_bucket_offset(bucket, 1);
        sk = unix_from_bucket(pos);
        if (sk)
            return sk;
    }
}

void* unix_seq_start(seq_file*, loff_t* pos)
{
    // The table stays still for a whole read pass.
    spin_lock(&unix_table_lock);
    if (!*pos)
        return SEQ_START_TOKEN;
    if (get_bucket(*pos) >= NR_CHAINS)
        return nullptr;
    return unix_next_socket(nullptr, pos);
}

void* unix_seq_next(seq_file*, void* v, loff_t* pos)
{
    if (v == SEQ_START_TOKEN) {
        *pos = set_bucket_offset(0, 1);
        return unix_next_socket(nullptr, pos);
    }
    ++*pos;
    return unix_next_socket(static_cast<struct sock*>(v), pos);
}

void unix_seq_stop(seq_file*, void*) { spin_unlock(&unix_table_lock); }

int unix_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
        return 0;
    }
    struct sock* s = static_cast<struct sock*>(v);
    unix_sock* u = unix_sk(s);
    unix_state_lock(s);

    int st;
    if (s->sk_socket)
        st = s->sk_state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED;
    else
        st = s->sk_state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING;
    seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", s, atomic_read(&s->sk_refcnt), 0,
               s->sk_state == TCP_LISTEN ? 0x10000 : 0, s->sk_type, st, sock_i_ino(s));

    if (u->addr) {
        seq_putc(seq, ' ');
        int i = 0;
        int len = u->addr->len - sizeof(short);
        if (u->addr->name->sun_path[0]) {
            len--;
        } else {
            seq_putc(seq, '@');
            i++;
        }
        for (; i < len; i++)
            seq_putc(seq, u->addr->name->sun_path[i]);
    }
    unix_state_unlock(s);
    seq_putc(seq, '\n');
    return 0;
}

const seq_operations unix_seq_ops = {
    .start = unix_seq_start,
    .stop = unix_seq_stop,
    .next = unix_seq_next,
    .show = unix_seq_show,
};

int unix_seq_open(inode*, file* f) { return seq_open(f, &unix_seq_ops); }

const file_operations unix_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = unix_seq_open,
    .release = seq_release,
};

ctl_table unix_table[] = {
    {.procname = "max_dgram_qlen", .data = &init_net.unx.sysctl_max_dgram_qlen, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {},
};

int unix_net_init(net* n)
{
    n->unx.sysctl_max_dgram_qlen = 10;
    if (unix_sysctl_register(n))
        return -ENOMEM;
    if (!proc_create("unix", 0, n->proc_net, &unix_seq_fops)) {
        unix_sysctl_unregister(n);
        return -ENOMEM;
    }
    return 0;
}

void unix_net_exit(net* n)
{
    unix_sysctl_unregister(n);
    remove_proc_entry("unix", n->proc_net);
}

pernet_operations unix_net_ops = {
    .init = unix_net_init,
    .exit = unix_net_exit,
};

}  // namespace

extern "C" {

int unix_sysctl_register(net* n)
{
    auto* table = static_cast<ctl_table*>(kmemdup(unix_table, sizeof(unix_table), GFP_KERNEL));
    if (!table)
        return -ENOMEM;
    table[0].data = &n->unx.sysctl_max_dgram_qlen;
    n->unx.ctl = register_net_sysctl(n, "net/unix", table);
    if (!n->unx.ctl) {
        kfree(table);
        return -ENOMEM;
    }
    return 0;
}

void unix_sysctl_unregister(net* n)
{
    ctl_table* table = n->unx.ctl->table_arg;
    unregister_net_sysctl_table(n->unx.ctl);
    kfree(table);
}

static int __init af_unix_init(void)
{
    int rc = proto_register(&unix_proto, 1);
    if (rc != 0) {
        printk(KERN_CRIT "%s: Cannot create unix_sock SLAB cache!\n", __func__);
        return rc;
    }
    sock_register(&unix_family_ops);
    register_pernet_subsys(&unix_net_ops);
    return rc;
}

static void af_unix_exit(void)
{
    sock_unregister(PF_UNIX);
    proto_unregister(&unix_proto);
    unregister_pernet_subsys(&unix_net_ops);
}

}  // extern "C"

fs_initcall(af_unix_init);
module_exit(af_unix_exit);
