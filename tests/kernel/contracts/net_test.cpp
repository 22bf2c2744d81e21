// Socket buffers, the network namespace's per-namespace operations and
// netlink kernel sockets without listeners.
#include <drelm/ktest.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/skbuff.h>
#include <drelm/slab.h>
#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>

namespace {

int pernet_id;
int inits, exits;
net* seen_net;

int fake_init(net* n)
{
    inits++;
    seen_net = n;
    auto* storage = static_cast<int*>(net_generic_slot(n, pernet_id));
    return storage && *storage == 0 ? 0 : -EINVAL;
}

void fake_exit(net*) { exits++; }

pernet_operations fake_ops = {
    .init = fake_init,
    .exit = fake_exit,
    .id = &pernet_id,
    .size = sizeof(int),
};

int failing_init(net*) { return -ENOMEM; }

pernet_operations failing_ops = {.init = failing_init};

}  // namespace

KTEST_STAGE(KTEST_LATE, skb, allocation_layout)
{
    sk_buff* skb = alloc_skb(0, GFP_KERNEL);
    KASSERT_NE(skb, nullptr);
    KEXPECT_EQ(skb->len, 0u);
    KEXPECT_EQ(skb->head, skb->data);
    KEXPECT_EQ(skb->data, skb->tail);
    // The shared info sits at the end; the charge covers the whole block.
    KEXPECT_EQ((size_t)(skb->end - skb->head) + 192, ksize(skb->head));
    KEXPECT_EQ(skb->truesize, ksize(skb->head) + 192);
    KEXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
    KEXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
    kfree_skb(skb);

    skb = alloc_skb(100, GFP_KERNEL);
    KASSERT_NE(skb, nullptr);
    KEXPECT_GE(skb_tailroom(skb), 100);
    skb_reserve(skb, 16);
    unsigned char* old_tail = skb->tail;
    KEXPECT_EQ(skb_put(skb, 40), (void*)old_tail);
    KEXPECT_EQ(skb->len, 40u);
    KEXPECT_EQ(skb_push(skb, 16), (void*)skb->head);
    KEXPECT_EQ(skb->len, 56u);

    // Pulling more than there is changes nothing; trimming only shortens.
    KEXPECT_EQ(skb_pull(skb, 57), nullptr);
    KEXPECT_EQ(skb->len, 56u);
    KEXPECT_EQ(skb_pull(skb, 6), (void*)(skb->head + 6));
    skb_trim(skb, 100);
    KEXPECT_EQ(skb->len, 50u);
    skb_trim(skb, 10);
    KEXPECT_EQ(skb->tail, skb->data + 10);

    // A second holder keeps the buffer alive.
    skb_get(skb);
    kfree_skb(skb);
    KEXPECT_EQ(atomic_read(&skb->users), 1);
    kfree_skb(skb);
    kfree_skb(nullptr);
}

KTEST_STAGE(KTEST_LATE, skb, clone_pair_allocation)
{
    sk_buff* skb = __alloc_skb(64, GFP_KERNEL, SKB_ALLOC_FCLONE, -1);
    KASSERT_NE(skb, nullptr);
    KEXPECT_EQ(skb->fclone, (u16)SKB_FCLONE_ORIG);
    KEXPECT_EQ((skb + 1)->fclone, (u16)SKB_FCLONE_UNAVAILABLE);
    kfree_skb(skb);
}

KTEST_STAGE(KTEST_LATE, pernet, init_runs_for_the_initial_namespace)
{
    inits = exits = 0;
    KASSERT_EQ(register_pernet_subsys(&fake_ops), 0);
    KEXPECT_EQ(inits, 1);
    KEXPECT_EQ(seen_net, &init_net);
    KEXPECT_GE(pernet_id, 1);
    unregister_pernet_subsys(&fake_ops);
    KEXPECT_EQ(exits, 1);

    KEXPECT_EQ(register_pernet_subsys(&failing_ops), -ENOMEM);
    KEXPECT_EQ(get_net_ns_by_pid(1), &init_net);
}

// Private storage slots: a slot without size holds nothing, slots past the
// array's length grow it without losing the others, and a failed init
// gives its slot back.
namespace {
constexpr int SLOT_OPS = 16;
int slot_ids[SLOT_OPS];
int slot_init(net* n)
{
    for (int i = 0; i < SLOT_OPS; i++) {
        // The storage of the registering operations is the one just made
        // for it: the first whose slot holds zeroed bytes not yet marked.
        auto* v = static_cast<int*>(net_generic_slot(n, slot_ids[i]));
        if (slot_ids[i] && v && *v == 0) {
            *v = 1000 + slot_ids[i];
            break;
        }
    }
    return 0;
}
pernet_operations slot_ops[SLOT_OPS];
int failing_id;
pernet_operations failing_slot_ops = {.init = failing_init, .id = &failing_id, .size = 8};
int sizeless_id;
pernet_operations sizeless_ops = {.id = &sizeless_id};
}  // namespace

KTEST_STAGE(KTEST_LATE, pernet, storage_slots)
{
    KASSERT_EQ(register_pernet_subsys(&sizeless_ops), 0);
    KEXPECT_GE(sizeless_id, 1);
    if ((unsigned)sizeless_id <= init_net.gen->len)
        KEXPECT_EQ(net_generic_slot(&init_net, sizeless_id), nullptr);

    for (int i = 0; i < SLOT_OPS; i++) {
        slot_ops[i] = {.init = slot_init, .id = &slot_ids[i], .size = sizeof(int)};
        KASSERT_EQ(register_pernet_subsys(&slot_ops[i]), 0);
    }
    // More slots than the first array holds: it grew, and every slot kept
    // what its owner stored.
    KEXPECT_GE(init_net.gen->len, (unsigned)slot_ids[SLOT_OPS - 1]);
    KEXPECT_GT(slot_ids[SLOT_OPS - 1], 13);
    for (int i = 0; i < SLOT_OPS; i++)
        KEXPECT_EQ(*static_cast<int*>(net_generic_slot(&init_net, slot_ids[i])), 1000 + slot_ids[i]);

    // A failing init leaves its slot free for the next registration.
    int last = slot_ids[SLOT_OPS - 1];
    unregister_pernet_subsys(&slot_ops[SLOT_OPS - 1]);
    KEXPECT_EQ(register_pernet_subsys(&failing_slot_ops), -ENOMEM);
    KEXPECT_EQ(failing_id, last);
    KASSERT_EQ(register_pernet_subsys(&slot_ops[SLOT_OPS - 1]), 0);
    KEXPECT_EQ(slot_ids[SLOT_OPS - 1], last);

    for (int i = SLOT_OPS - 1; i >= 0; i--)
        unregister_pernet_subsys(&slot_ops[i]);
    unregister_pernet_subsys(&sizeless_ops);

    KEXPECT_EQ(PTR_ERR(get_net_ns_by_fd(0)), -EINVAL);
    KEXPECT_EQ(PTR_ERR(get_net_ns_by_pid(0x7ffffff)), -ESRCH);
}

KTEST_STAGE(KTEST_LATE, netlink, kernel_socket_without_listeners)
{
    constexpr int unit = 20;  // a protocol nobody uses
    netlink_kernel_cfg cfg = {.groups = 1, .flags = NL_CFG_F_NONROOT_RECV};

    sock* sk = __netlink_kernel_create(&init_net, unit, nullptr, &cfg);
    KASSERT_NE(sk, nullptr);
    KEXPECT_EQ(sk->sk_protocol, unit);
    KEXPECT_EQ(sock_net(sk), &init_net);
    // Port 0 of the protocol is taken.
    KEXPECT_EQ(__netlink_kernel_create(&init_net, unit, nullptr, &cfg), nullptr);
    KEXPECT_EQ(__netlink_kernel_create(&init_net, MAX_LINKS, nullptr, &cfg), nullptr);

    for (unsigned int group = 1; group <= 40; group++)
        KEXPECT_EQ(netlink_has_listeners(sk, group), 0);

    sk_buff* skb = alloc_skb(32, GFP_KERNEL);
    KASSERT_NE(skb, nullptr);
    KEXPECT_EQ(netlink_broadcast_filtered(sk, skb, 0, 1, GFP_KERNEL, nullptr, nullptr), -ESRCH);

    netlink_kernel_release(sk);
    netlink_kernel_release(nullptr);
    sk = __netlink_kernel_create(&init_net, unit, nullptr, nullptr);
    KEXPECT_NE(sk, nullptr);
    netlink_kernel_release(sk);
}
