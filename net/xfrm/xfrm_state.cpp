// The IPsec state database: security associations, their three hash
// tables, insertion and update, acquire states for output resolution, SPI
// allocation, lifetimes and deferred destruction.
#include "xfrm_internal.h"

#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/hrtimer.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kmod.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/random.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <net/af_netlink.h>

extern "C" {
DEFINE_SPINLOCK(xfrm_state_lock);
u32 xfrm_state_hashmax = 1 * 1024 * 1024;
}

namespace {

DEFINE_MUTEX(hash_resize_mutex);
DEFINE_SPINLOCK(xfrm_state_gc_lock);
atomic_t acqseq;

unsigned int fold(unsigned int h, unsigned int hmask) { return (h ^ (h >> 16)) & hmask; }

unsigned int dst_hash(const xfrm_address_t* d, const xfrm_address_t* s, u32 reqid, unsigned short family,
                      unsigned int hmask)
{
    unsigned int h = family ^ reqid;
    if (family == AF_INET || family == AF_INET6)
        h ^= __xfrm_addr_hash(d, s, family);
    return fold(h, hmask);
}

unsigned int src_hash(const xfrm_address_t* d, const xfrm_address_t* s, unsigned short family, unsigned int hmask)
{
    unsigned int h = family;
    if (family == AF_INET || family == AF_INET6)
        h ^= __xfrm_addr_hash(d, s, family);
    return fold(h, hmask);
}

unsigned int spi_hash(const xfrm_address_t* d, u32 spi, u8 proto, unsigned short family, unsigned int hmask)
{
    unsigned int h = spi ^ proto;
    if (family == AF_INET)
        h ^= ntohl(d->a4);
    else if (family == AF_INET6)
        h ^= ntohl(d->a6[2] ^ d->a6[3]);
    return (h ^ (h >> 10) ^ (h >> 20)) & hmask;
}

netns_xfrm* xn() { return &init_xfrm; }

bool mark_ok(u32 mark, const xfrm_state* x) { return (mark & x->mark.m) == x->mark.v; }

void xfrm_hash_transfer(hlist_head* list, hlist_head* ndsttable, hlist_head* nsrctable, hlist_head* nspitable,
                        unsigned int nhashmask)
{
    hlist_node* tmp;
    xfrm_state* x;
    hlist_for_each_entry_safe(x, tmp, list, bydst) {
        unsigned int h = dst_hash(&x->id.daddr, &x->props.saddr, x->props.reqid, x->props.family, nhashmask);
        hlist_add_head(&x->bydst, ndsttable + h);
        h = src_hash(&x->id.daddr, &x->props.saddr, x->props.family, nhashmask);
        hlist_add_head(&x->bysrc, nsrctable + h);
        if (x->id.spi) {
            h = spi_hash(&x->id.daddr, x->id.spi, x->id.proto, x->props.family, nhashmask);
            hlist_add_head(&x->byspi, nspitable + h);
        }
    }
}

void xfrm_hash_resize(work_struct*)
{
    mutex_lock(&hash_resize_mutex);
    unsigned int nhashmask = xn()->state_hmask * 2 + 1;
    unsigned int nsize = (nhashmask + 1) * sizeof(hlist_head);
    auto* ndst = static_cast<hlist_head*>(xfrm_hash_alloc(nsize));
    auto* nsrc = static_cast<hlist_head*>(xfrm_hash_alloc(nsize));
    auto* nspi = static_cast<hlist_head*>(xfrm_hash_alloc(nsize));
    if (!ndst || !nsrc || !nspi) {
        if (ndst)
            xfrm_hash_free(ndst, nsize);
        if (nsrc)
            xfrm_hash_free(nsrc, nsize);
        if (nspi)
            xfrm_hash_free(nspi, nsize);
        mutex_unlock(&hash_resize_mutex);
        return;
    }
    spin_lock_bh(&xfrm_state_lock);
    for (int i = xn()->state_hmask; i >= 0; i--)
        xfrm_hash_transfer(xn()->state_bydst + i, ndst, nsrc, nspi, nhashmask);
    hlist_head* odst = xn()->state_bydst;
    hlist_head* osrc = xn()->state_bysrc;
    hlist_head* ospi = xn()->state_byspi;
    unsigned int osize = (xn()->state_hmask + 1) * sizeof(hlist_head);
    xn()->state_bydst = ndst;
    xn()->state_bysrc = nsrc;
    xn()->state_byspi = nspi;
    xn()->state_hmask = nhashmask;
    spin_unlock_bh(&xfrm_state_lock);
    xfrm_hash_free(odst, osize);
    xfrm_hash_free(osrc, osize);
    xfrm_hash_free(ospi, osize);
    mutex_unlock(&hash_resize_mutex);
}

void check_grow(bool collision)
{
    if (collision && xn()->state_num > xn()->state_hmask && xn()->state_hmask + 1 < xfrm_state_hashmax)
        schedule_work(&xn()->state_hash_work);
}

void put_mode(xfrm_mode* mode) { module_put(mode->owner); }
void put_type(const xfrm_type* type) { module_put(type->owner); }

xfrm_mode* get_mode(unsigned int encap, int family)
{
    if (unlikely(encap >= XFRM_MODE_MAX))
        return nullptr;
    bool modload_attempted = false;
    for (;;) {
        xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
        if (unlikely(!afinfo))
            return nullptr;
        xfrm_mode* mode = READ_ONCE(afinfo->mode_map[encap]);
        if (unlikely(mode && !try_module_get(mode->owner)))
            mode = nullptr;
        if (!mode && !modload_attempted) {
            request_module("xfrm-mode-%d-%d", family, encap);
            modload_attempted = true;
            continue;
        }
        return mode;
    }
}

void xfrm_state_gc_destroy(xfrm_state* x)
{
    tasklet_hrtimer_cancel(&x->mtimer);
    del_timer_sync(&x->rtimer);
    kfree(x->aalg);
    kfree(x->ealg);
    kfree(x->calg);
    kfree(x->aead);
    kfree(x->encap);
    kfree(x->coaddr);
    kfree(x->replay_esn);
    kfree(x->preplay_esn);
    if (x->inner_mode)
        put_mode(x->inner_mode);
    if (x->inner_mode_iaf)
        put_mode(x->inner_mode_iaf);
    if (x->outer_mode)
        put_mode(x->outer_mode);
    if (x->type) {
        if (x->type->destructor)
            x->type->destructor(x);
        put_type(x->type);
    }
    kfree(x);
}

void xfrm_state_gc_task(work_struct*)
{
    hlist_head gc_list;
    spin_lock_bh(&xfrm_state_gc_lock);
    hlist_move_list(&xn()->state_gc_list, &gc_list);
    spin_unlock_bh(&xfrm_state_gc_lock);
    hlist_node* tmp;
    xfrm_state* x;
    hlist_for_each_entry_safe(x, tmp, &gc_list, bydst) xfrm_state_gc_destroy(x);
    wake_up(&xn()->km_waitq);
}

void start_mtimer(xfrm_state* x, long secs)
{
    hrtimer_start(&x->mtimer.timer, ktime_set(secs, 0), HRTIMER_MODE_REL);
}

enum hrtimer_restart xfrm_timer_handler(hrtimer* me)
{
    auto* thr = container_of(me, tasklet_hrtimer, timer);
    auto* x = container_of(thr, xfrm_state, mtimer);
    long now = get_seconds();
    long next = 0x7fffffff;
    bool warn = false;
    int err = 0;

    spin_lock(&x->lock);
    if (x->km.state == XFRM_STATE_DEAD)
        goto out;
    if (x->km.state == XFRM_STATE_EXPIRED)
        goto expired;
    if (x->lft.hard_add_expires_seconds) {
        s32 tmo = (s32)((u32)x->lft.hard_add_expires_seconds + (u32)x->curlft.add_time - (u32)now);
        if (tmo <= 0) {
            if (x->xflags & XFRM_SOFT_EXPIRE) {
                x->curlft.add_time = now - x->saved_tmo - 1;
                tmo = (s32)((u32)x->lft.hard_add_expires_seconds - (u32)x->saved_tmo);
            } else {
                goto expired;
            }
        }
        if (tmo < next)
            next = tmo;
    }
    if (x->lft.hard_use_expires_seconds) {
        u32 base = x->curlft.use_time ? (u32)x->curlft.use_time : (u32)now;
        s32 tmo = (s32)((u32)x->lft.hard_use_expires_seconds + base - (u32)now);
        if (tmo <= 0)
            goto expired;
        if (tmo < next)
            next = tmo;
    }
    if (x->km.dying)
        goto resched;
    if (x->lft.soft_add_expires_seconds) {
        s32 tmo = (s32)((u32)x->lft.soft_add_expires_seconds + (u32)x->curlft.add_time - (u32)now);
        if (tmo <= 0) {
            warn = true;
            x->xflags &= ~XFRM_SOFT_EXPIRE;
        } else if (tmo < next) {
            next = tmo;
            x->xflags |= XFRM_SOFT_EXPIRE;
            x->saved_tmo = tmo;
        }
    }
    if (x->lft.soft_use_expires_seconds) {
        u32 base = x->curlft.use_time ? (u32)x->curlft.use_time : (u32)now;
        s32 tmo = (s32)((u32)x->lft.soft_use_expires_seconds + base - (u32)now);
        if (tmo <= 0)
            warn = true;
        else if (tmo < next)
            next = tmo;
    }
    x->km.dying = warn;
    if (warn)
        km_state_expired(x, 0, 0);
resched:
    if (next != 0x7fffffff)
        start_mtimer(x, next);
    goto out;
expired:
    if (x->km.state == XFRM_STATE_ACQ && x->id.spi == 0) {
        x->km.state = XFRM_STATE_EXPIRED;
        wake_up(&xn()->km_waitq);
        start_mtimer(x, 2);
        goto out;
    }
    err = __xfrm_state_delete(x);
    if (!err && x->id.spi)
        km_state_expired(x, 1, 0);
out:
    spin_unlock(&x->lock);
    return HRTIMER_NORESTART;
}

void __xfrm_state_insert(xfrm_state* x)
{
    list_add(&x->km.all, &xn()->state_all);
    unsigned int h = dst_hash(&x->id.daddr, &x->props.saddr, x->props.reqid, x->props.family, xn()->state_hmask);
    hlist_head* chain = xn()->state_bydst + h;
    bool collision = !hlist_empty(chain);
    hlist_add_head(&x->bydst, chain);
    h = src_hash(&x->id.daddr, &x->props.saddr, x->props.family, xn()->state_hmask);
    hlist_add_head(&x->bysrc, xn()->state_bysrc + h);
    if (x->id.spi) {
        h = spi_hash(&x->id.daddr, x->id.spi, x->id.proto, x->props.family, xn()->state_hmask);
        hlist_add_head(&x->byspi, xn()->state_byspi + h);
    }
    start_mtimer(x, 1);
    if (x->replay_maxage)
        mod_timer(&x->rtimer, jiffies + x->replay_maxage);
    wake_up(&xn()->km_waitq);
    xn()->state_num++;
    check_grow(collision);
}

void __xfrm_state_bump_genids(xfrm_state* xnew)
{
    unsigned int h = dst_hash(&xnew->id.daddr, &xnew->props.saddr, xnew->props.reqid, xnew->props.family,
                              xn()->state_hmask);
    xfrm_state* x;
    hlist_for_each_entry(x, xn()->state_bydst + h, bydst) {
        if (x->props.family == xnew->props.family && x->props.reqid == xnew->props.reqid &&
            ((xnew->mark.v & xnew->mark.m) & x->mark.m) == x->mark.v &&
            xfrm_addr_equal(&x->id.daddr, &xnew->id.daddr, x->props.family) &&
            xfrm_addr_equal(&x->props.saddr, &xnew->props.saddr, x->props.family))
            x->genid++;
    }
}

xfrm_state* __state_lookup(u32 mark, const xfrm_address_t* daddr, u32 spi, u8 proto, unsigned short family)
{
    unsigned int h = spi_hash(daddr, spi, proto, family, xn()->state_hmask);
    xfrm_state* x;
    hlist_for_each_entry(x, xn()->state_byspi + h, byspi) {
        if (x->props.family != family || x->id.spi != spi || x->id.proto != proto ||
            !xfrm_addr_equal(&x->id.daddr, daddr, family))
            continue;
        if (!mark_ok(mark, x))
            continue;
        xfrm_state_hold(x);
        return x;
    }
    return nullptr;
}

xfrm_state* __state_lookup_byaddr(u32 mark, const xfrm_address_t* daddr, const xfrm_address_t* saddr, u8 proto,
                                  unsigned short family)
{
    unsigned int h = src_hash(daddr, saddr, family, xn()->state_hmask);
    xfrm_state* x;
    hlist_for_each_entry(x, xn()->state_bysrc + h, bysrc) {
        if (x->props.family != family || x->id.proto != proto || !xfrm_addr_equal(&x->id.daddr, daddr, family) ||
            !xfrm_addr_equal(&x->props.saddr, saddr, family))
            continue;
        if (!mark_ok(mark, x))
            continue;
        xfrm_state_hold(x);
        return x;
    }
    return nullptr;
}

bool keyed_by_spi(u8 proto)
{
    return proto == IPPROTO_ESP || proto == IPPROTO_AH || proto == IPPROTO_COMP || proto == IPSEC_PROTO_ANY;
}

xfrm_state* __xfrm_state_locate(xfrm_state* x, bool use_spi, unsigned short family)
{
    u32 mark = x->mark.v & x->mark.m;
    if (use_spi)
        return __state_lookup(mark, &x->id.daddr, x->id.spi, x->id.proto, family);
    return __state_lookup_byaddr(mark, &x->id.daddr, &x->props.saddr, x->id.proto, family);
}

void link_acquire(xfrm_state* x, bool with_spi)
{
    list_add(&x->km.all, &xn()->state_all);
    unsigned int h = dst_hash(&x->id.daddr, &x->props.saddr, x->props.reqid, x->props.family, xn()->state_hmask);
    hlist_head* chain = xn()->state_bydst + h;
    bool collision = !hlist_empty(chain);
    hlist_add_head(&x->bydst, chain);
    h = src_hash(&x->id.daddr, &x->props.saddr, x->props.family, xn()->state_hmask);
    hlist_add_head(&x->bysrc, xn()->state_bysrc + h);
    if (with_spi && x->id.spi) {
        h = spi_hash(&x->id.daddr, x->id.spi, x->id.proto, x->props.family, xn()->state_hmask);
        hlist_add_head(&x->byspi, xn()->state_byspi + h);
    }
    x->lft.hard_add_expires_seconds = xn()->sysctl_acq_expires;
    start_mtimer(x, xn()->sysctl_acq_expires);
    xn()->state_num++;
    check_grow(collision);
}

xfrm_state* __find_acq_core(unsigned short family, u8 mode, u32 reqid, u8 proto, const xfrm_address_t* daddr,
                            const xfrm_address_t* saddr, int create, const xfrm_mark* m)
{
    unsigned int h = dst_hash(daddr, saddr, reqid, family, xn()->state_hmask);
    u32 mark = m->v & m->m;
    xfrm_state* x;
    hlist_for_each_entry(x, xn()->state_bydst + h, bydst) {
        if (x->props.reqid != reqid || x->props.mode != mode || x->props.family != family ||
            x->km.state != XFRM_STATE_ACQ || x->id.spi != 0 || x->id.proto != proto ||
            (mark & x->mark.m) != x->mark.v || !xfrm_addr_equal(&x->id.daddr, daddr, family) ||
            !xfrm_addr_equal(&x->props.saddr, saddr, family))
            continue;
        xfrm_state_hold(x);
        return x;
    }
    if (!create)
        return nullptr;
    x = xfrm_state_alloc(&init_net);
    if (!x)
        return nullptr;
    x->sel.daddr = *daddr;
    x->sel.saddr = *saddr;
    x->sel.prefixlen_d = x->sel.prefixlen_s = family == AF_INET6 ? 128 : 32;
    x->props.saddr = *saddr;
    x->id.daddr = *daddr;
    x->km.state = XFRM_STATE_ACQ;
    x->id.proto = proto;
    x->props.family = family;
    x->props.mode = mode;
    x->props.reqid = reqid;
    x->mark = *m;
    xfrm_state_hold(x);
    link_acquire(x, false);
    return x;
}

xfrm_state* __xfrm_find_acq_byseq(u32 mark, u32 seq)
{
    for (unsigned int i = 0; i <= xn()->state_hmask; i++) {
        xfrm_state* x;
        hlist_for_each_entry(x, xn()->state_bydst + i, bydst) {
            if (x->km.seq == seq && (mark & x->mark.m) == x->mark.v && x->km.state == XFRM_STATE_ACQ) {
                xfrm_state_hold(x);
                return x;
            }
        }
    }
    return nullptr;
}

void state_find_judge(xfrm_state* x, const flowi* fl, unsigned short family, xfrm_state** best,
                      int* acq_in_progress, int* error)
{
    if (x->km.state == XFRM_STATE_VALID) {
        if ((x->sel.family && !xfrm_selector_match(&x->sel, fl, x->sel.family)))
            return;
        if (!*best || ((*best)->km.dying > x->km.dying) ||
            ((*best)->km.dying == x->km.dying && (*best)->curlft.add_time < x->curlft.add_time))
            *best = x;
    } else if (x->km.state == XFRM_STATE_ACQ) {
        *acq_in_progress = 1;
    } else if (x->km.state == XFRM_STATE_ERROR || x->km.state == XFRM_STATE_EXPIRED) {
        if (xfrm_selector_match(&x->sel, fl, x->sel.family))
            *error = -ESRCH;
    }
    (void)family;
}

}  // namespace

extern "C" {

xfrm_state* xfrm_state_alloc(net*)
{
    auto* x = static_cast<xfrm_state*>(kzalloc(sizeof(xfrm_state), GFP_ATOMIC));
    if (!x)
        return nullptr;
    atomic_set(&x->refcnt, 1);
    atomic_set(&x->tunnel_users, 0);
    INIT_LIST_HEAD(&x->km.all);
    INIT_HLIST_NODE(&x->bydst);
    INIT_HLIST_NODE(&x->bysrc);
    INIT_HLIST_NODE(&x->byspi);
    tasklet_hrtimer_init(&x->mtimer, xfrm_timer_handler, CLOCK_REALTIME, HRTIMER_MODE_REL);
    setup_timer(&x->rtimer, xfrm_replay_timer_handler, reinterpret_cast<unsigned long>(x));
    x->curlft.add_time = get_seconds();
    x->lft.soft_byte_limit = XFRM_INF;
    x->lft.soft_packet_limit = XFRM_INF;
    x->lft.hard_byte_limit = XFRM_INF;
    x->lft.hard_packet_limit = XFRM_INF;
    spin_lock_init(&x->lock);
    return x;
}

void __xfrm_state_destroy(xfrm_state* x)
{
    WARN_ON(x->km.state != XFRM_STATE_DEAD);
    spin_lock_bh(&xfrm_state_gc_lock);
    hlist_add_head(&x->bydst, &xn()->state_gc_list);
    spin_unlock_bh(&xfrm_state_gc_lock);
    schedule_work(&xn()->state_gc_work);
}

int __xfrm_state_delete(xfrm_state* x)
{
    if (x->km.state == XFRM_STATE_DEAD)
        return -ESRCH;
    x->km.state = XFRM_STATE_DEAD;
    spin_lock(&xfrm_state_lock);
    list_del(&x->km.all);
    hlist_del_init(&x->bydst);
    hlist_del_init(&x->bysrc);
    if (x->id.spi)
        hlist_del_init(&x->byspi);
    xn()->state_num--;
    spin_unlock(&xfrm_state_lock);
    xfrm_state_put(x);
    return 0;
}

int xfrm_state_delete(xfrm_state* x)
{
    spin_lock_bh(&x->lock);
    int err = __xfrm_state_delete(x);
    spin_unlock_bh(&x->lock);
    return err;
}

void xfrm_state_insert(xfrm_state* x)
{
    spin_lock_bh(&xfrm_state_lock);
    __xfrm_state_bump_genids(x);
    __xfrm_state_insert(x);
    spin_unlock_bh(&xfrm_state_lock);
}

int xfrm_state_add(xfrm_state* x)
{
    unsigned short family = x->props.family;
    xfrm_state* x1 = nullptr;
    bool use_spi = keyed_by_spi(x->id.proto);
    int err;

    spin_lock_bh(&xfrm_state_lock);
    xfrm_state* x0 = __xfrm_state_locate(x, use_spi, family);
    if (x0) {
        xfrm_state_put(x0);
        spin_unlock_bh(&xfrm_state_lock);
        return -EEXIST;
    }
    if (use_spi && x->km.seq) {
        x1 = __xfrm_find_acq_byseq(x->mark.v & x->mark.m, x->km.seq);
        if (x1 && (x1->id.proto != x->id.proto || !xfrm_addr_equal(&x1->id.daddr, &x->id.daddr, family))) {
            xfrm_state_put(x1);
            x1 = nullptr;
        }
    }
    if (use_spi && !x1)
        x1 = __find_acq_core(family, x->props.mode, x->props.reqid, x->id.proto, &x->id.daddr, &x->props.saddr, 0,
                             &x->mark);
    __xfrm_state_bump_genids(x);
    __xfrm_state_insert(x);
    err = 0;
    spin_unlock_bh(&xfrm_state_lock);
    if (x1) {
        xfrm_state_delete(x1);
        xfrm_state_put(x1);
    }
    return err;
}

int xfrm_state_update(xfrm_state* x)
{
    bool use_spi = keyed_by_spi(x->id.proto);
    xfrm_state* x1;
    int err;

    spin_lock_bh(&xfrm_state_lock);
    xfrm_state* to_put = nullptr;
    x1 = __xfrm_state_locate(x, use_spi, x->props.family);
    err = -ESRCH;
    if (!x1)
        goto out;
    if (xfrm_state_kern(x1)) {
        to_put = x1;
        err = -EEXIST;
        goto out;
    }
    if (x1->km.state == XFRM_STATE_ACQ) {
        __xfrm_state_insert(x);
        x = nullptr;
    }
    err = 0;
out:
    spin_unlock_bh(&xfrm_state_lock);
    if (to_put)
        xfrm_state_put(to_put);
    if (err)
        return err;
    if (!x) {
        xfrm_state_delete(x1);
        xfrm_state_put(x1);
        return 0;
    }
    err = -EINVAL;
    spin_lock_bh(&x1->lock);
    if (likely(x1->km.state == XFRM_STATE_VALID)) {
        if (x->encap && x1->encap)
            memcpy(x1->encap, x->encap, sizeof(*x1->encap));
        if (x->coaddr && x1->coaddr)
            memcpy(x1->coaddr, x->coaddr, sizeof(*x1->coaddr));
        if (!use_spi && memcmp(&x1->sel, &x->sel, sizeof(x1->sel)))
            memcpy(&x1->sel, &x->sel, sizeof(x1->sel));
        memcpy(&x1->lft, &x->lft, sizeof(x1->lft));
        x1->km.dying = 0;
        start_mtimer(x1, 1);
        if (x1->curlft.use_time)
            xfrm_state_check_expire(x1);
        err = 0;
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
    }
    spin_unlock_bh(&x1->lock);
    xfrm_state_put(x1);
    return err;
}

xfrm_state* xfrm_state_lookup(net*, u32 mark, const xfrm_address_t* daddr, u32 spi, u8 proto,
                              unsigned short family)
{
    spin_lock_bh(&xfrm_state_lock);
    xfrm_state* x = __state_lookup(mark, daddr, spi, proto, family);
    spin_unlock_bh(&xfrm_state_lock);
    return x;
}

xfrm_state* xfrm_state_lookup_byaddr(net*, u32 mark, const xfrm_address_t* daddr, const xfrm_address_t* saddr,
                                     u8 proto, unsigned short family)
{
    spin_lock_bh(&xfrm_state_lock);
    xfrm_state* x = __state_lookup_byaddr(mark, daddr, saddr, proto, family);
    spin_unlock_bh(&xfrm_state_lock);
    return x;
}

xfrm_state* xfrm_find_acq(net*, const xfrm_mark* mark, u8 mode, u32 reqid, u8 proto, const xfrm_address_t* daddr,
                          const xfrm_address_t* saddr, int create, unsigned short family)
{
    spin_lock_bh(&xfrm_state_lock);
    xfrm_state* x = __find_acq_core(family, mode, reqid, proto, daddr, saddr, create, mark);
    spin_unlock_bh(&xfrm_state_lock);
    return x;
}

xfrm_state* xfrm_find_acq_byseq(net*, u32 mark, u32 seq)
{
    spin_lock_bh(&xfrm_state_lock);
    xfrm_state* x = __xfrm_find_acq_byseq(mark, seq);
    spin_unlock_bh(&xfrm_state_lock);
    return x;
}

xfrm_state* xfrm_stateonly_find(net*, u32 mark, xfrm_address_t* daddr, xfrm_address_t* saddr,
                                unsigned short family, u8 mode, u8 proto, u32 reqid)
{
    xfrm_state* rx = nullptr;
    spin_lock_bh(&xfrm_state_lock);
    unsigned int h = dst_hash(daddr, saddr, reqid, family, xn()->state_hmask);
    xfrm_state* x;
    hlist_for_each_entry(x, xn()->state_bydst + h, bydst) {
        if (x->props.family == family && x->props.reqid == reqid && mark_ok(mark, x) &&
            !(x->props.flags & XFRM_STATE_WILDRECV) && xfrm_addr_equal(&x->id.daddr, daddr, family) &&
            (xfrm_addr_equal(&x->props.saddr, saddr, family) || xfrm_addr_any(saddr, family) ||
             xfrm_addr_any(&x->props.saddr, family)) &&
            mode == x->props.mode && proto == x->id.proto && x->km.state == XFRM_STATE_VALID) {
            rx = x;
            break;
        }
    }
    if (rx)
        xfrm_state_hold(rx);
    spin_unlock_bh(&xfrm_state_lock);
    return rx;
}

xfrm_state* xfrm_state_find(const xfrm_address_t* daddr, const xfrm_address_t* saddr, const flowi* fl,
                            xfrm_tmpl* tmpl, xfrm_policy* pol, int* err, unsigned short family)
{
    static const xfrm_address_t saddr_wildcard = {};
    u32 mark = pol->mark.v & pol->mark.m;
    unsigned short encap_family = tmpl->encap_family;
    xfrm_state* best = nullptr;
    xfrm_state* x = nullptr;
    int acquire_in_progress = 0;
    int error = 0;

    spin_lock_bh(&xfrm_state_lock);
    for (int pass = 0; pass < 2 && !best; pass++) {
        const xfrm_address_t* src = pass ? &saddr_wildcard : saddr;
        unsigned int h = dst_hash(daddr, src, tmpl->reqid, encap_family, xn()->state_hmask);
        hlist_for_each_entry(x, xn()->state_bydst + h, bydst) {
            if (x->props.family == encap_family && x->props.reqid == tmpl->reqid && mark_ok(mark, x) &&
                !(x->props.flags & XFRM_STATE_WILDRECV) && xfrm_addr_equal(&x->id.daddr, daddr, encap_family) &&
                (xfrm_addr_equal(&x->props.saddr, saddr, encap_family) || xfrm_addr_any(saddr, encap_family) ||
                 xfrm_addr_any(&x->props.saddr, encap_family)) &&
                tmpl->mode == x->props.mode && tmpl->id.proto == x->id.proto &&
                (tmpl->id.spi == x->id.spi || !tmpl->id.spi))
                state_find_judge(x, fl, family, &best, &acquire_in_progress, &error);
        }
    }
    x = best;
    if (!x && !error && !acquire_in_progress) {
        xfrm_state* x0;
        if (tmpl->id.spi && (x0 = __state_lookup(0xffffffff, daddr, tmpl->id.spi, tmpl->id.proto, encap_family))) {
            xfrm_state_put(x0);
            error = -EEXIST;
            goto out;
        }
        x = xfrm_state_alloc(&init_net);
        if (!x) {
            error = -ENOMEM;
            goto out;
        }
        xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
        xfrm_state_afinfo* eafinfo = xfrm_state_get_afinfo(encap_family);
        if (!afinfo || !eafinfo) {
            x->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
            x = nullptr;
            error = -EAFNOSUPPORT;
            goto out;
        }
        afinfo->init_tempsel(&x->sel, fl);
        eafinfo->init_temprop(x, tmpl, daddr, saddr);
        x->mark = pol->mark;
        if (km_query(x, tmpl, pol) == 0) {
            x->km.state = XFRM_STATE_ACQ;
            link_acquire(x, true);
        } else {
            x->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
            x = nullptr;
            error = -ESRCH;
        }
    }
out:
    if (x)
        xfrm_state_hold(x);
    else
        *err = acquire_in_progress ? -EAGAIN : error;
    spin_unlock_bh(&xfrm_state_lock);
    return x;
}

u32 xfrm_get_acqseq(void)
{
    u32 res;
    do {
        res = atomic_inc_return(&acqseq);
    } while (!res);
    return res;
}

int xfrm_alloc_spi(xfrm_state* x, u32 low, u32 high)
{
    unsigned int h;
    xfrm_state* x0;
    int err = -ENOENT;
    u32 minspi = htonl(low);
    u32 maxspi = htonl(high);
    u32 mark = x->mark.v & x->mark.m;

    spin_lock_bh(&x->lock);
    if (x->km.state == XFRM_STATE_DEAD)
        goto unlock;
    err = 0;
    if (x->id.spi)
        goto unlock;
    err = -ENOENT;
    if (minspi == maxspi) {
        x0 = xfrm_state_lookup(&init_net, mark, &x->id.daddr, minspi, x->id.proto, x->props.family);
        if (x0) {
            xfrm_state_put(x0);
            goto unlock;
        }
        x->id.spi = minspi;
    } else if (low < high) {
        // The full 32-bit range has 2^32 members, which a u32 cannot count.
        u32 span = high - low + 1;
        u32 spi = 0;
        for (u32 i = 0; i <= high - low; i++) {
            spi = low + (span ? prandom_u32() % span : prandom_u32());
            x0 = xfrm_state_lookup(&init_net, mark, &x->id.daddr, htonl(spi), x->id.proto, x->props.family);
            if (!x0) {
                x->id.spi = htonl(spi);
                break;
            }
            xfrm_state_put(x0);
            if (i == high - low)
                break;
        }
    }
    if (x->id.spi) {
        spin_lock_bh(&xfrm_state_lock);
        h = spi_hash(&x->id.daddr, x->id.spi, x->id.proto, x->props.family, xn()->state_hmask);
        hlist_add_head(&x->byspi, xn()->state_byspi + h);
        spin_unlock_bh(&xfrm_state_lock);
        err = 0;
    }
unlock:
    spin_unlock_bh(&x->lock);
    return err;
}

int xfrm_state_flush(net*, u8 proto, bool)
{
    int err = -ESRCH;
    int cnt = 0;
    spin_lock_bh(&xfrm_state_lock);
    for (unsigned int i = 0; i <= xn()->state_hmask; i++) {
        xfrm_state* x;
    restart:
        hlist_for_each_entry(x, xn()->state_bydst + i, bydst) {
            if (!xfrm_state_kern(x) && xfrm_id_proto_match(x->id.proto, proto)) {
                xfrm_state_hold(x);
                spin_unlock_bh(&xfrm_state_lock);
                err = xfrm_state_delete(x);
                xfrm_state_put(x);
                if (!err)
                    cnt++;
                spin_lock_bh(&xfrm_state_lock);
                goto restart;
            }
        }
    }
    if (cnt)
        err = 0;
    spin_unlock_bh(&xfrm_state_lock);
    wake_up(&xn()->km_waitq);
    return err;
}

void xfrm_sad_getinfo(net*, xfrmk_sadinfo* si)
{
    spin_lock_bh(&xfrm_state_lock);
    si->sadhcnt = xn()->state_hmask;
    si->sadhmcnt = xfrm_state_hashmax;
    si->sadcnt = xn()->state_num;
    spin_unlock_bh(&xfrm_state_lock);
}

void xfrm_state_walk_init(struct xfrm_state_walk* walk, u8 proto)
{
    INIT_LIST_HEAD(&walk->all);
    walk->proto = proto;
    walk->state = XFRM_STATE_DEAD;
    walk->seq = 0;
}

int xfrm_state_walk(net*, struct xfrm_state_walk* walk, int (*func)(xfrm_state*, int, void*), void* data)
{
    int err = 0;
    if (list_empty(&walk->all) && walk->seq != 0)
        return 0;
    spin_lock_bh(&xfrm_state_lock);
    list_head* pos = list_empty(&walk->all) ? xn()->state_all.next : walk->all.next;
    for (; pos != &xn()->state_all; pos = pos->next) {
        auto* x = container_of(pos, struct xfrm_state_walk, all);
        if (x->state == XFRM_STATE_DEAD)
            continue;
        auto* state = container_of(x, xfrm_state, km);
        if (!xfrm_id_proto_match(state->id.proto, walk->proto))
            continue;
        err = func(state, walk->seq, data);
        if (err) {
            list_move_tail(&walk->all, &x->all);
            goto out;
        }
        walk->seq++;
    }
    if (walk->seq == 0) {
        err = -ENOENT;
        goto out;
    }
    list_del_init(&walk->all);
out:
    spin_unlock_bh(&xfrm_state_lock);
    return err;
}

void xfrm_state_walk_done(struct xfrm_state_walk* walk)
{
    if (list_empty(&walk->all))
        return;
    spin_lock_bh(&xfrm_state_lock);
    list_del(&walk->all);
    spin_unlock_bh(&xfrm_state_lock);
}

int xfrm_state_check_expire(xfrm_state* x)
{
    if (!x->curlft.use_time)
        x->curlft.use_time = get_seconds();
    if (x->curlft.bytes >= x->lft.hard_byte_limit || x->curlft.packets >= x->lft.hard_packet_limit) {
        x->km.state = XFRM_STATE_EXPIRED;
        hrtimer_start(&x->mtimer.timer, ktime_set(0, 0), HRTIMER_MODE_REL);
        return -EINVAL;
    }
    if (!x->km.dying &&
        (x->curlft.bytes >= x->lft.soft_byte_limit || x->curlft.packets >= x->lft.soft_packet_limit)) {
        x->km.dying = 1;
        km_state_expired(x, 0, 0);
    }
    return 0;
}

int xfrm_state_mtu(xfrm_state* x, int mtu)
{
    int res;
    spin_lock_bh(&x->lock);
    if (x->km.state == XFRM_STATE_VALID && x->type && x->type->get_mtu)
        res = x->type->get_mtu(x, mtu);
    else
        res = mtu - x->props.header_len;
    spin_unlock_bh(&x->lock);
    return res;
}

void xfrm_state_delete_tunnel(xfrm_state* x)
{
    xfrm_state* t = x->tunnel;
    if (!t)
        return;
    if (atomic_read(&t->tunnel_users) == 2)
        xfrm_state_delete(t);
    atomic_dec(&t->tunnel_users);
    xfrm_state_put(t);
    x->tunnel = nullptr;
}

void xfrm_replay_timer_handler(unsigned long data)
{
    auto* x = reinterpret_cast<xfrm_state*>(data);
    spin_lock(&x->lock);
    if (x->km.state == XFRM_STATE_VALID) {
        if (xn()->nlsk && netlink_has_listeners(xn()->nlsk, XFRMNLGRP_AEVENTS))
            x->repl->notify(x, XFRM_REPLAY_TIMEOUT);
        else
            x->xflags |= XFRM_TIME_DEFER;
    }
    spin_unlock(&x->lock);
}

int xfrm_state_init(net*)
{
    unsigned int sz = 8 * sizeof(hlist_head);
    INIT_LIST_HEAD(&xn()->state_all);
    xn()->state_bydst = static_cast<hlist_head*>(xfrm_hash_alloc(sz));
    xn()->state_bysrc = static_cast<hlist_head*>(xfrm_hash_alloc(sz));
    xn()->state_byspi = static_cast<hlist_head*>(xfrm_hash_alloc(sz));
    if (!xn()->state_bydst || !xn()->state_bysrc || !xn()->state_byspi) {
        if (xn()->state_bydst)
            xfrm_hash_free(xn()->state_bydst, sz);
        if (xn()->state_bysrc)
            xfrm_hash_free(xn()->state_bysrc, sz);
        if (xn()->state_byspi)
            xfrm_hash_free(xn()->state_byspi, sz);
        return -ENOMEM;
    }
    xn()->state_hmask = 7;
    xn()->state_num = 0;
    INIT_WORK(&xn()->state_hash_work, xfrm_hash_resize);
    INIT_HLIST_HEAD(&xn()->state_gc_list);
    INIT_WORK(&xn()->state_gc_work, xfrm_state_gc_task);
    init_waitqueue_head(&xn()->km_waitq);
    return 0;
}

void xfrm_state_fini(net* n)
{
    flush_work(&xn()->state_hash_work);
    xfrm_state_flush(n, 0, false);
    flush_work(&xn()->state_gc_work);
    WARN_ON(!list_empty(&xn()->state_all));
    unsigned int sz = (xn()->state_hmask + 1) * sizeof(hlist_head);
    xfrm_hash_free(xn()->state_bydst, sz);
    xfrm_hash_free(xn()->state_bysrc, sz);
    xfrm_hash_free(xn()->state_byspi, sz);
}

void xfrm_state_resize_now(net*) { xfrm_hash_resize(nullptr); }

}  // extern "C"

// Registries, key managers and state initialisation.
extern "C" {
LIST_HEAD(xfrm_km_list);
DEFINE_MUTEX(xfrm_cfg_mutex);
}

namespace {

DEFINE_SPINLOCK(xfrm_km_lock);
DEFINE_SPINLOCK(xfrm_state_afinfo_lock);
DEFINE_SPINLOCK(xfrm_type_lock);
DEFINE_SPINLOCK(xfrm_mode_lock);
constexpr unsigned int NPROTO_FAMILIES = 41;
xfrm_state_afinfo* xfrm_state_afinfo_tab[NPROTO_FAMILIES];

const xfrm_type* get_type(u8 proto, unsigned short family)
{
    bool modload_attempted = false;
    for (;;) {
        xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
        if (unlikely(!afinfo))
            return nullptr;
        const xfrm_type* type = READ_ONCE(afinfo->type_map[proto]);
        if (unlikely(type && !try_module_get(type->owner)))
            type = nullptr;
        if (!type && !modload_attempted) {
            request_module("xfrm-type-%d-%d", family, proto);
            modload_attempted = true;
            continue;
        }
        return type;
    }
}

}  // namespace

extern "C" {

xfrm_state_afinfo* xfrm_state_get_afinfo(unsigned int family)
{
    if (unlikely(family >= NPROTO_FAMILIES))
        return nullptr;
    return READ_ONCE(xfrm_state_afinfo_tab[family]);
}

int xfrm_state_register_afinfo(xfrm_state_afinfo* afinfo)
{
    if (unlikely(!afinfo))
        return -EINVAL;
    if (unlikely(afinfo->family >= NPROTO_FAMILIES))
        return -EAFNOSUPPORT;
    int err = 0;
    spin_lock_bh(&xfrm_state_afinfo_lock);
    if (unlikely(xfrm_state_afinfo_tab[afinfo->family]))
        err = -ENOBUFS;
    else
        WRITE_ONCE(xfrm_state_afinfo_tab[afinfo->family], afinfo);
    spin_unlock_bh(&xfrm_state_afinfo_lock);
    return err;
}

int xfrm_state_unregister_afinfo(xfrm_state_afinfo* afinfo)
{
    if (unlikely(!afinfo))
        return -EINVAL;
    if (unlikely(afinfo->family >= NPROTO_FAMILIES))
        return -EAFNOSUPPORT;
    int err = 0;
    spin_lock_bh(&xfrm_state_afinfo_lock);
    if (likely(xfrm_state_afinfo_tab[afinfo->family] == afinfo))
        WRITE_ONCE(xfrm_state_afinfo_tab[afinfo->family], nullptr);
    else
        err = -EINVAL;
    spin_unlock_bh(&xfrm_state_afinfo_lock);
    if (!err)
        synchronize_sched();
    return err;
}

int xfrm_register_type(const xfrm_type* type, unsigned short family)
{
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    if (unlikely(!afinfo))
        return -EAFNOSUPPORT;
    int err = 0;
    spin_lock_bh(&xfrm_type_lock);
    if (likely(!afinfo->type_map[type->proto]))
        WRITE_ONCE(afinfo->type_map[type->proto], type);
    else
        err = -EEXIST;
    spin_unlock_bh(&xfrm_type_lock);
    return err;
}

int xfrm_unregister_type(const xfrm_type* type, unsigned short family)
{
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    if (unlikely(!afinfo))
        return -EAFNOSUPPORT;
    int err = 0;
    spin_lock_bh(&xfrm_type_lock);
    if (unlikely(afinfo->type_map[type->proto] != type))
        err = -ENOENT;
    else
        WRITE_ONCE(afinfo->type_map[type->proto], nullptr);
    spin_unlock_bh(&xfrm_type_lock);
    if (!err)
        synchronize_sched();
    return err;
}

int xfrm_register_mode(xfrm_mode* mode, int family)
{
    if (unlikely(mode->encap >= XFRM_MODE_MAX))
        return -EINVAL;
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    if (unlikely(!afinfo))
        return -EAFNOSUPPORT;
    int err = -EEXIST;
    spin_lock_bh(&xfrm_mode_lock);
    if (afinfo->mode_map[mode->encap])
        goto out;
    err = -ENOENT;
    if (!try_module_get(afinfo->owner))
        goto out;
    mode->afinfo = afinfo;
    WRITE_ONCE(afinfo->mode_map[mode->encap], mode);
    err = 0;
out:
    spin_unlock_bh(&xfrm_mode_lock);
    return err;
}

int xfrm_unregister_mode(xfrm_mode* mode, int family)
{
    if (unlikely(mode->encap >= XFRM_MODE_MAX))
        return -EINVAL;
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    if (unlikely(!afinfo))
        return -EAFNOSUPPORT;
    int err = -ENOENT;
    spin_lock_bh(&xfrm_mode_lock);
    if (likely(afinfo->mode_map[mode->encap] == mode)) {
        WRITE_ONCE(afinfo->mode_map[mode->encap], nullptr);
        module_put(mode->afinfo->owner);
        err = 0;
    }
    spin_unlock_bh(&xfrm_mode_lock);
    if (!err)
        synchronize_sched();
    return err;
}

int xfrm_register_km(xfrm_mgr* km)
{
    spin_lock_bh(&xfrm_km_lock);
    list_add_tail_rcu(&km->list, &xfrm_km_list);
    spin_unlock_bh(&xfrm_km_lock);
    return 0;
}

int xfrm_unregister_km(xfrm_mgr* km)
{
    spin_lock_bh(&xfrm_km_lock);
    list_del_rcu(&km->list);
    spin_unlock_bh(&xfrm_km_lock);
    synchronize_sched();
    return 0;
}

void km_state_notify(xfrm_state* x, const km_event* c)
{
    rcu_read_lock();
    for (xfrm_mgr* km : list_entries(&xfrm_km_list, &xfrm_mgr::list))
        if (km->notify)
            km->notify(x, c);
    rcu_read_unlock();
}

void km_state_expired(xfrm_state* x, int hard, u32 portid)
{
    km_event c = {};
    c.data.hard = hard;
    c.portid = portid;
    c.event = XFRM_MSG_EXPIRE;
    c.net = &init_net;
    km_state_notify(x, &c);
    if (hard)
        wake_up(&xn()->km_waitq);
}

void km_policy_notify(xfrm_policy* xp, int dir, const km_event* c)
{
    rcu_read_lock();
    for (xfrm_mgr* km : list_entries(&xfrm_km_list, &xfrm_mgr::list))
        if (km->notify_policy)
            km->notify_policy(xp, dir, c);
    rcu_read_unlock();
}

void km_policy_expired(xfrm_policy* pol, int dir, int hard, u32 portid)
{
    km_event c = {};
    c.data.hard = hard;
    c.portid = portid;
    c.event = XFRM_MSG_POLEXPIRE;
    c.net = &init_net;
    km_policy_notify(pol, dir, &c);
    if (hard)
        wake_up(&xn()->km_waitq);
}

int km_query(xfrm_state* x, xfrm_tmpl* t, xfrm_policy* pol)
{
    int err = -EINVAL;
    rcu_read_lock();
    for (xfrm_mgr* km : list_entries(&xfrm_km_list, &xfrm_mgr::list)) {
        if (km->acquire && km->acquire(x, t, pol) == 0)
            err = 0;
    }
    rcu_read_unlock();
    return err;
}

int km_new_mapping(xfrm_state* x, xfrm_address_t* ipaddr, u16 sport)
{
    int err = -EINVAL;
    rcu_read_lock();
    for (xfrm_mgr* km : list_entries(&xfrm_km_list, &xfrm_mgr::list)) {
        if (km->new_mapping && km->new_mapping(x, ipaddr, sport) == 0) {
            err = 0;
            break;
        }
    }
    rcu_read_unlock();
    return err;
}

int km_report(net* n, u8 proto, xfrm_selector* sel, xfrm_address_t* addr)
{
    int err = -EINVAL;
    rcu_read_lock();
    for (xfrm_mgr* km : list_entries(&xfrm_km_list, &xfrm_mgr::list)) {
        if (km->report && km->report(n, proto, sel, addr) == 0)
            err = 0;
    }
    rcu_read_unlock();
    return err;
}

int __xfrm_init_state(xfrm_state* x, bool init_replay)
{
    unsigned short family = x->props.family;
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    int err = afinfo->init_flags ? afinfo->init_flags(x) : 0;
    if (err)
        return err;
    err = -EPROTONOSUPPORT;
    if (x->sel.family != AF_UNSPEC) {
        xfrm_mode* inner = get_mode(x->props.mode, x->sel.family);
        if (!inner)
            return err;
        if (!(inner->flags & XFRM_MODE_FLAG_TUNNEL) && family != x->sel.family) {
            put_mode(inner);
            return err;
        }
        x->inner_mode = inner;
    } else {
        int iafamily = family == AF_INET ? AF_INET6 : AF_INET;
        xfrm_mode* inner = get_mode(x->props.mode, family);
        if (!inner)
            return err;
        if (!(inner->flags & XFRM_MODE_FLAG_TUNNEL)) {
            put_mode(inner);
            return err;
        }
        x->inner_mode = inner;
        xfrm_mode* iaf = get_mode(x->props.mode, iafamily);
        if (iaf) {
            if (iaf->flags & XFRM_MODE_FLAG_TUNNEL)
                x->inner_mode_iaf = iaf;
            else
                put_mode(iaf);
        }
    }
    x->type = get_type(x->id.proto, family);
    if (!x->type)
        return err;
    err = x->type->init_state ? x->type->init_state(x) : 0;
    if (err)
        return err;
    x->outer_mode = get_mode(x->props.mode, family);
    if (!x->outer_mode)
        return -EPROTONOSUPPORT;
    if (init_replay) {
        err = xfrm_init_replay(x);
        if (err)
            return err;
    }
    x->km.state = XFRM_STATE_VALID;
    return 0;
}

int xfrm_init_state(xfrm_state* x) { return __xfrm_init_state(x, true); }

}  // extern "C"

EXPORT_SYMBOL(xfrm_state_alloc);
EXPORT_SYMBOL(xfrm_state_insert);
EXPORT_SYMBOL(xfrm_state_add);
EXPORT_SYMBOL(xfrm_state_update);
EXPORT_SYMBOL(xfrm_state_delete);
EXPORT_SYMBOL(__xfrm_state_delete);
EXPORT_SYMBOL(__xfrm_state_destroy);
EXPORT_SYMBOL(xfrm_state_lookup);
EXPORT_SYMBOL(xfrm_state_lookup_byaddr);
EXPORT_SYMBOL(xfrm_find_acq);
EXPORT_SYMBOL(xfrm_find_acq_byseq);
EXPORT_SYMBOL(xfrm_stateonly_find);
EXPORT_SYMBOL(xfrm_get_acqseq);
EXPORT_SYMBOL(xfrm_alloc_spi);
EXPORT_SYMBOL(xfrm_state_flush);
EXPORT_SYMBOL(xfrm_state_walk_init);
EXPORT_SYMBOL(xfrm_state_walk);
EXPORT_SYMBOL(xfrm_state_walk_done);
EXPORT_SYMBOL(xfrm_state_check_expire);
EXPORT_SYMBOL(xfrm_state_mtu);
EXPORT_SYMBOL(xfrm_state_delete_tunnel);
EXPORT_SYMBOL(xfrm_sad_getinfo);
EXPORT_SYMBOL(xfrm_init_state);
EXPORT_SYMBOL(__xfrm_init_state);
EXPORT_SYMBOL(xfrm_state_register_afinfo);
EXPORT_SYMBOL(xfrm_state_unregister_afinfo);
EXPORT_SYMBOL(xfrm_register_type);
EXPORT_SYMBOL(xfrm_unregister_type);
EXPORT_SYMBOL(xfrm_register_mode);
EXPORT_SYMBOL(xfrm_unregister_mode);
EXPORT_SYMBOL(xfrm_register_km);
EXPORT_SYMBOL(xfrm_unregister_km);
EXPORT_SYMBOL(km_state_notify);
EXPORT_SYMBOL(km_state_expired);
EXPORT_SYMBOL(km_policy_notify);
EXPORT_SYMBOL(km_policy_expired);
EXPORT_SYMBOL(km_query);
EXPORT_SYMBOL(km_new_mapping);
EXPORT_SYMBOL(km_report);
EXPORT_SYMBOL(xfrm_cfg_mutex);
