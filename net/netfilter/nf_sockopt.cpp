// Socket-option ranges claimed by filter components; IPv4's socket option
// calls hand them the options they do not know themselves.
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/module.h>
#include <drelm/mutex.h>
#include <drelm/netfilter.h>

namespace {

LIST_HEAD(nf_sockopts);
DEFINE_MUTEX(nf_sockopt_mutex);

// Ranges end before their max: two overlap when each starts before the
// other ends.
bool overlap(int min1, int max1, int min2, int max2) { return max1 > min2 && min1 < max2; }

nf_sockopt_range* nf_sockopt_find(sock*, u8 pf, int val, bool get)
{
    if (mutex_lock_interruptible(&nf_sockopt_mutex) != 0)
        return static_cast<nf_sockopt_range*>(ERR_PTR(-EINTR));
    nf_sockopt_range* ops;
    list_for_each_entry(ops, &nf_sockopts, list)
    {
        if (ops->pf != pf)
            continue;
        if (!try_module_get(ops->owner)) {
            ops = static_cast<nf_sockopt_range*>(ERR_PTR(-ENOPROTOOPT));
            goto out;
        }
        if (get ? (val >= ops->get_optmin && val < ops->get_optmax)
                : (val >= ops->set_optmin && val < ops->set_optmax))
            goto out;
        module_put(ops->owner);
    }
    ops = static_cast<nf_sockopt_range*>(ERR_PTR(-ENOPROTOOPT));
out:
    mutex_unlock(&nf_sockopt_mutex);
    return ops;
}

}  // namespace

extern "C" {

int nf_register_sockopt(nf_sockopt_range* reg)
{
    int ret = mutex_lock_interruptible(&nf_sockopt_mutex);
    if (ret != 0)
        return ret;
    nf_sockopt_range* ops;
    list_for_each_entry(ops, &nf_sockopts, list)
    {
        if (ops->pf == reg->pf &&
            (overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin, reg->set_optmax) ||
             overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin, reg->get_optmax))) {
            ret = -EBUSY;
            goto out;
        }
    }
    list_add(&reg->list, &nf_sockopts);
out:
    mutex_unlock(&nf_sockopt_mutex);
    return ret;
}

void nf_unregister_sockopt(nf_sockopt_range* reg)
{
    mutex_lock(&nf_sockopt_mutex);
    list_del(&reg->list);
    mutex_unlock(&nf_sockopt_mutex);
}

int nf_setsockopt(sock* sk, u8 pf, int val, void* opt, unsigned int len)
{
    nf_sockopt_range* ops = nf_sockopt_find(sk, pf, val, false);
    if (IS_ERR(ops))
        return PTR_ERR(ops);
    int ret = ops->set(sk, val, opt, len);
    module_put(ops->owner);
    return ret;
}

int nf_getsockopt(sock* sk, u8 pf, int val, void* opt, int* len)
{
    nf_sockopt_range* ops = nf_sockopt_find(sk, pf, val, true);
    if (IS_ERR(ops))
        return PTR_ERR(ops);
    int ret = ops->get(sk, val, opt, len);
    module_put(ops->owner);
    return ret;
}

}  // extern "C"

EXPORT_SYMBOL(nf_register_sockopt);
EXPORT_SYMBOL(nf_unregister_sockopt);
EXPORT_SYMBOL(nf_setsockopt);
EXPORT_SYMBOL(nf_getsockopt);
