// The netfilter core: the lists of hook functions per family and hook
// point, their traversal with verdicts, the family support records and
// the connection-tracking entry points.
#include <drelm/netfilter.h>

#include <drelm/bug.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/module.h>
#include <drelm/mutex.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/skbuff.h>
#include <net/net_namespace.h>
#include <net/xfrm.h>

#include "nf_internal.h"

extern "C" {

// Hook records hang in one priority-ordered list per family and hook point, changed under a mutex
// and walked under RCU. nf_hook_slow starts nf_iterate at the list head and turns its verdict into
// pass, drop or queue; if queueing is declined in certain ways, the walk resumes behind the record
// that asked for it. Unregistering waits for running readers, so a record can be released
// afterwards. The connection-tracking entry points go through function pointers that are likewise
// read under RCU. netfilter_init must run before hooks are registered, as it sets up the list
// heads.
list_head nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
const nf_family_info* nf_afinfo[NFPROTO_NUMPROTO];
void (*ip_ct_attach)(sk_buff* new_skb, sk_buff* skb);
void (*nf_ct_destroy)(nf_conntrack* nfct);
void (*nf_nat_decode_session_hook)(sk_buff* skb, flowi* fl);
proc_dir_entry* proc_net_netfilter;

}  // extern "C"

namespace {

DEFINE_MUTEX(nf_hook_mutex);
DEFINE_MUTEX(afinfo_mutex);

}  // namespace

extern "C" {

// Overwrites whatever the family's slot held. An interrupted wait for the mutex returns an error
// and leaves the slot alone.
int nf_register_afinfo(const nf_family_info* afinfo)
{
    int err = mutex_lock_interruptible(&afinfo_mutex);
    if (err < 0)
        return err;
    rcu_assign_pointer(nf_afinfo[afinfo->family], afinfo);
    mutex_unlock(&afinfo_mutex);
    return 0;
}

void nf_unregister_afinfo(const nf_family_info* afinfo)
{
    mutex_lock(&afinfo_mutex);
    rcu_assign_pointer(nf_afinfo[afinfo->family], nullptr);
    mutex_unlock(&afinfo_mutex);
    // After this no reader still uses the old record, so its owner may free it or unload.
    synchronize_rcu();
}

int nf_register_hook(nf_hook_reg* reg)
{
    int err = mutex_lock_interruptible(&nf_hook_mutex);
    if (err < 0)
        return err;
    // Before the first of higher priority: equal priorities keep the
    // order of registration.
    list_head* head = &nf_hooks[reg->pf][reg->hooknum];
    // If no record has a higher priority, pos stays at the head and the insertion before it
    // appends to the list. With priorities 0 and 10 present, a new 5 lands between them.
    list_head* pos = head;
    nf_hook_reg* elem;
    list_for_each_entry(elem, head, list)
    {
        if (reg->priority < elem->priority) {
            pos = &elem->list;
            break;
        }
    }
    list_add_rcu(&reg->list, pos->prev);
    mutex_unlock(&nf_hook_mutex);
    return 0;
}

void nf_unregister_hook(nf_hook_reg* reg)
{
    mutex_lock(&nf_hook_mutex);
    list_del_rcu(&reg->list);
    mutex_unlock(&nf_hook_mutex);
    // Packets may still be running the hook when it leaves the list; this waits for them, so the
    // caller must be able to sleep.
    synchronize_net();
}

// All or nothing: if entry 2 fails, entries 1 and 0 are removed again and the error is returned.
int nf_register_hooks(nf_hook_reg* reg, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++) {
        int err = nf_register_hook(&reg[i]);
        if (err) {
            if (i > 0)
                nf_unregister_hooks(reg, i);
            return err;
        }
    }
    return 0;
}

void nf_unregister_hooks(nf_hook_reg* reg, unsigned int n)
{
    while (n-- > 0)
        nf_unregister_hook(&reg[n]);
}

// On return elemp names the record that gave the verdict, which lets the caller queue for it or go
// on behind it.
unsigned int nf_iterate(list_head* head, sk_buff* skb, unsigned int hook, const net_device* indev,
                        const net_device* outdev, nf_hook_reg** elemp, int (*okfn)(sk_buff*), int hook_thresh)
{
    // The position is a record whose list link is followed; the head
    // itself starts the walk.
    for (list_head* next = rcu_dereference((*elemp)->list.next); next != head;
         next = rcu_dereference((*elemp)->list.next)) {
        *elemp = list_entry(next, nf_hook_reg, list);
        // Hooks of lower priority than the threshold are skipped, so a packet can enter the list
        // partway.
        if (hook_thresh > (*elemp)->priority)
            continue;
        unsigned int verdict;
        do {
            verdict = (*elemp)->hook(hook, skb, indev, outdev, okfn);
        } while (verdict == NF_REPEAT);
        if (verdict != NF_ACCEPT)
            return verdict;
    }
    return NF_ACCEPT;
}

// Returns 1 when the caller must go on with okfn itself, a negative error when the packet was
// dropped, and 0 when it was taken over by the queue or freed after queueing failed. The caller
// may touch skb only after a 1.
int nf_hook_slow(u8 pf, unsigned int hook, sk_buff* skb, net_device* indev, net_device* outdev,
                 int (*okfn)(sk_buff*), int hook_thresh)
{
    int ret = 0;
    rcu_read_lock();
    list_head* head = &nf_hooks[pf][hook];
    // The head is no real record; the pointer is computed so that its list member is the head, and
    // nothing else in it may be read.
    nf_hook_reg* elem = list_entry(head, nf_hook_reg, list);
next_hook:
    unsigned int verdict = nf_iterate(head, skb, hook, indev, outdev, &elem, okfn, hook_thresh);
    if (verdict == NF_ACCEPT || verdict == NF_STOP) {
        ret = 1;
    } else if ((verdict & NF_VERDICT_MASK) == NF_DROP) {
        kfree_skb(skb);
        // A drop verdict can carry an error in its upper bits; a plain NF_DROP yields 0 and
        // becomes -EPERM.
        ret = NF_DROP_GETERR(verdict);
        if (ret == 0)
            ret = -EPERM;
    } else if ((verdict & NF_VERDICT_MASK) == NF_QUEUE) {
        int err = nf_queue(skb, elem, pf, hook, indev, outdev, okfn, verdict >> NF_VERDICT_QBITS);
        if (err < 0) {
            // The queue gave the packet back, so the walk continues after elem. A missing queue
            // does the same only if the verdict asked for bypass.
            if (err == -ECANCELED)
                goto next_hook;
            if (err == -ESRCH && (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS))
                goto next_hook;
            kfree_skb(skb);
        }
    }
    rcu_read_unlock();
    return ret;
}

// Returns 1 if the first writable_len bytes are linear and may be changed, 0 if the packet is
// shorter or memory ran out. Header pointers taken before the call must be read again.
int skb_make_writable(sk_buff* skb, unsigned int writable_len)
{
    if (writable_len > skb->len)
        return 0;
    if (!skb_cloned(skb)) {
        if (writable_len <= skb_headlen(skb))
            return 1;
    } else if (!skb_header_cloned(skb) && skb_headroom(skb) + writable_len <= skb->hdr_len) {
        // Only the payload is shared: the header area is this clone's.
        return 1;
    }
    // With enough linear data this is 0, and the pull serves only to give a cloned packet its own
    // header buffer. For 60 bytes wanted and 40 linear, 20 are pulled in.
    unsigned int len = writable_len <= skb_headlen(skb) ? 0 : writable_len - skb_headlen(skb);
    return !!__pskb_pull_tail(skb, len);
}

// Does nothing if the packet is not tracked or no attach function is set.
void nf_ct_attach(sk_buff* new_skb, sk_buff* skb)
{
    if (!skb->nfct)
        return;
    rcu_read_lock();
    void (*attach)(sk_buff*, sk_buff*) = rcu_dereference(ip_ct_attach);
    if (attach)
        attach(new_skb, skb);
    rcu_read_unlock();
}

// The destroy function must still be set while tracked entries exist; otherwise the kernel stops
// here.
void nf_conntrack_destroy(nf_conntrack* nfct)
{
    rcu_read_lock();
    void (*destroy)(nf_conntrack*) = rcu_dereference(nf_ct_destroy);
    BUG_ON(!destroy);
    destroy(nfct);
    rcu_read_unlock();
}

// Failure of either step halts the boot, as there is no way to report it to a caller.
void __init netfilter_init(void)
{
    for (auto& family : nf_hooks)
        for (auto& list : family)
            INIT_LIST_HEAD(&list);
    proc_net_netfilter = proc_mkdir("netfilter", init_net.proc_net);
    if (!proc_net_netfilter)
        panic("cannot create netfilter proc entry");
    if (netfilter_log_init() < 0)
        panic("cannot initialize nf_log");
}

}  // extern "C"

EXPORT_SYMBOL(nf_hooks);
EXPORT_SYMBOL(nf_afinfo);
EXPORT_SYMBOL(ip_ct_attach);
EXPORT_SYMBOL(nf_ct_destroy);
EXPORT_SYMBOL(nf_nat_decode_session_hook);
EXPORT_SYMBOL(nf_register_hook);
EXPORT_SYMBOL(nf_unregister_hook);
EXPORT_SYMBOL(nf_register_hooks);
EXPORT_SYMBOL(nf_unregister_hooks);
EXPORT_SYMBOL(nf_hook_slow);
EXPORT_SYMBOL(nf_register_afinfo);
EXPORT_SYMBOL(nf_unregister_afinfo);
EXPORT_SYMBOL(nf_ct_attach);
EXPORT_SYMBOL(nf_conntrack_destroy);
EXPORT_SYMBOL(skb_make_writable);
