// Packets handed by a hook to the one installed queue handler, and given
// back by it with a verdict: the traversal then resumes after the hook
// that queued them.
#include <drelm/bug.h>
#include <drelm/err.h>
#include <drelm/export.h>
#include <drelm/module.h>
#include <drelm/netfilter.h>
#include <drelm/slab.h>
#include <net/dst.h>

#include "nf_internal.h"

namespace {

const nf_queue_ops* queue_handler;

void nf_queue_entry_release_refs(nf_queued_packet* entry)
{
    if (entry->indev)
        dev_put(entry->indev);
    if (entry->outdev)
        dev_put(entry->outdev);
    module_put(entry->elem->owner);
}

int __nf_queue(sk_buff* skb, nf_hook_reg* elem, u8 pf, unsigned int hook, net_device* indev,
               net_device* outdev, int (*okfn)(sk_buff*), unsigned int queuenum)
{
    int status = -ENOENT;
    rcu_read_lock();
    const nf_queue_ops* qh = rcu_dereference(queue_handler);
    if (!qh) {
        status = -ESRCH;
        goto err_unlock;
    }
    {
        const nf_family_info* afinfo = rcu_dereference(nf_afinfo[pf]);
        if (!afinfo)
            goto err_unlock;
        auto* entry = static_cast<nf_queued_packet*>(kmalloc(sizeof(nf_queued_packet) + afinfo->route_key_size, GFP_ATOMIC));
        if (!entry) {
            status = -ENOMEM;
            goto err_unlock;
        }
        *entry = nf_queued_packet{};
        entry->skb = skb;
        entry->elem = elem;
        entry->pf = pf;
        entry->hook = hook;
        entry->indev = indev;
        entry->outdev = outdev;
        entry->okfn = okfn;

        // A hook whose module is leaving is skipped by the caller.
        if (!try_module_get(elem->owner)) {
            kfree(entry);
            status = -ECANCELED;
            goto err_unlock;
        }
        if (indev)
            dev_hold(indev);
        if (outdev)
            dev_hold(outdev);
        skb_dst_force(skb);
        if (afinfo->saveroute)
            afinfo->saveroute(skb, entry);
        status = qh->outfn(entry, queuenum);
        rcu_read_unlock();
        if (status < 0) {
            nf_queue_entry_release_refs(entry);
            kfree(entry);
        }
        return status;
    }
err_unlock:
    rcu_read_unlock();
    return status;
}

}  // namespace

extern "C" {

int nf_register_queue_handler(const nf_queue_ops* qh)
{
    WARN_ON(rcu_access_pointer(queue_handler));
    rcu_assign_pointer(queue_handler, qh);
    return 0;
}

void nf_unregister_queue_handler(void)
{
    rcu_assign_pointer(queue_handler, nullptr);
    synchronize_rcu();
}

int nf_queue(sk_buff* skb, nf_hook_reg* elem, u8 pf, unsigned int hook, net_device* indev, net_device* outdev,
             int (*okfn)(sk_buff*), unsigned int queuenum)
{
    if (!skb_is_gso(skb))
        return __nf_queue(skb, elem, pf, hook, indev, outdev, okfn, queuenum);

    switch (pf) {
    case NFPROTO_IPV4:
        skb->protocol = htons(ETH_P_IP);
        break;
    case NFPROTO_IPV6:
        skb->protocol = htons(ETH_P_IPV6);
        break;
    }
    sk_buff* segs = __skb_gso_segment(skb, 0, false);
    if (IS_ERR_OR_NULL(segs))
        return -EINVAL;

    int err = 0;
    unsigned int queued = 0;
    do {
        sk_buff* nskb = segs->next;
        segs->next = nullptr;
        if (err == 0)
            err = __nf_queue(segs, elem, pf, hook, indev, outdev, okfn, queuenum);
        if (err == 0)
            queued++;
        else
            kfree_skb(segs);
        segs = nskb;
    } while (segs);

    if (queued) {
        kfree_skb(skb);
        return 0;
    }
    return err;
}

void nf_reinject(nf_queued_packet* entry, unsigned int verdict)
{
    sk_buff* skb = entry->skb;
    nf_hook_reg* elem = entry->elem;
    rcu_read_lock();
    nf_queue_entry_release_refs(entry);

    // Run the queueing hook again.
    if (verdict == NF_REPEAT) {
        elem = list_entry(elem->list.prev, nf_hook_reg, list);
        verdict = NF_ACCEPT;
    }
    if (verdict == NF_ACCEPT) {
        const nf_family_info* afinfo = rcu_dereference(nf_afinfo[entry->pf]);
        if (!afinfo || (afinfo->reroute && afinfo->reroute(skb, entry) < 0))
            verdict = NF_DROP;
    }
    if (verdict == NF_ACCEPT) {
    next_hook:
        verdict = nf_iterate(&nf_hooks[entry->pf][entry->hook], skb, entry->hook, entry->indev, entry->outdev,
                             &elem, entry->okfn, NF_THRESH_ALL);
    }
    switch (verdict & NF_VERDICT_MASK) {
    case NF_ACCEPT:
    case NF_STOP:
        local_bh_disable();
        entry->okfn(skb);
        local_bh_enable();
        break;
    case NF_QUEUE: {
        int err = __nf_queue(skb, elem, entry->pf, entry->hook, entry->indev, entry->outdev, entry->okfn,
                             verdict >> NF_VERDICT_QBITS);
        if (err < 0) {
            if (err == -ECANCELED)
                goto next_hook;
            if (err == -ESRCH && (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS))
                goto next_hook;
            kfree_skb(skb);
        }
        break;
    }
    case NF_STOLEN:
        break;
    default:
        kfree_skb(skb);
    }
    rcu_read_unlock();
    kfree(entry);
}

}  // extern "C"

EXPORT_SYMBOL(nf_register_queue_handler);
EXPORT_SYMBOL(nf_unregister_queue_handler);
EXPORT_SYMBOL(nf_queue);
EXPORT_SYMBOL(nf_reinject);
