// Registering algorithms, their test stage, and the templates that build
// composite algorithms as instances tied to their bases by spawns.  A
// newly tested algorithm that supersedes another of the same name tears
// down the instances built on the older one, so that the next lookup
// rebuilds them on the new one.
#include "internal.h"
#include <drelm/export.h>
#include <drelm/err.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include <drelm/kmod.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

LIST_HEAD(crypto_template_list);

crypto_spawn* spawn_of(list_head* node) { return container_of(node, crypto_spawn, list); }

void crypto_destroy_instance(crypto_alg* alg)
{
    crypto_instance* inst = container_of(alg, crypto_instance, alg);
    crypto_template* tmpl = inst->tmpl;

    tmpl->free(inst);
    crypto_tmpl_put(tmpl);
}

// Backtracking step of crypto_remove_spawns: the spawn on top of the stack
// is done; keep intact the chain that leads to the new algorithm.
list_head* crypto_more_spawns(crypto_alg* alg, list_head* stack, list_head* top, list_head* secondary_spawns)
{
    if (list_empty(stack))
        return nullptr;

    crypto_spawn* spawn = spawn_of(stack->next);
    crypto_spawn* n = spawn_of(spawn->list.next);

    if (spawn->alg && &n->list != stack && !n->alg)
        n->alg = (n->list.next == stack) ? alg : &spawn_of(n->list.next)->inst->alg;

    list_move(&spawn->list, secondary_spawns);
    return &n->list == stack ? top : &n->inst->alg.users;
}

void crypto_remove_instance(crypto_instance* inst, list_head* list)
{
    crypto_template* tmpl = inst->tmpl;

    if (crypto_is_dead(&inst->alg))
        return;
    inst->alg.flags |= ALGF_DEAD;
    if (hlist_unhashed(&inst->list))
        return;
    if (!tmpl || !crypto_tmpl_get(tmpl))
        return;

    crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, &inst->alg);
    list_move(&inst->alg.list, list);
    hlist_del(&inst->list);
    inst->alg.destroy = crypto_destroy_instance;

    BUG_ON(!list_empty(&inst->alg.users));
}

crypto_template* __crypto_lookup_template(const char* name)
{
    crypto_template* found = nullptr;

    down_read(&crypto_alg_sem);
    for (crypto_template* q : list_entries(&crypto_template_list, &crypto_template::list)) {
        if (strcmp(q->name, name))
            continue;
        if (unlikely(!crypto_tmpl_get(q)))
            continue;
        found = q;
        break;
    }
    up_read(&crypto_alg_sem);
    return found;
}

}  // namespace

extern "C" {

int crypto_check_alg(crypto_alg* alg)
{
    if (alg->alignmask & (alg->alignmask + 1))
        return -EINVAL;
    if (alg->blocksize > PAGE_SIZE / 8)
        return -EINVAL;
    if (alg->priority < 0)
        return -EINVAL;

    if (!alg->driver_name[0] &&
        snprintf(alg->driver_name, CRYPTO_MAX_ALG_NAME, "%s-generic", alg->name) >= CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    return 0;
}

void crypto_remove_spawns(crypto_alg* alg, list_head* list, crypto_alg* nalg)
{
    u32 new_type = (nalg ? nalg : alg)->flags;
    LIST_HEAD(secondary_spawns);
    LIST_HEAD(top);
    LIST_HEAD(stack);

    list_head* spawns = &alg->users;
    for (list_head *pos = spawns->next, *next = pos->next; pos != spawns; pos = next, next = pos->next) {
        crypto_spawn* spawn = spawn_of(pos);
        if ((spawn->alg->flags ^ new_type) & spawn->mask)
            continue;
        list_move(&spawn->list, &top);
    }

    // Depth first through the instances built on the spawns moved out,
    // their own users, and so on.
    spawns = &top;
    do {
        while (!list_empty(spawns)) {
            crypto_spawn* spawn = spawn_of(spawns->next);
            crypto_instance* inst = spawn->inst;

            BUG_ON(&inst->alg == alg);
            list_move(&spawn->list, &stack);
            if (&inst->alg == nalg)
                break;
            spawn->alg = nullptr;
            spawns = &inst->alg.users;
        }
    } while ((spawns = crypto_more_spawns(alg, &stack, &top, &secondary_spawns)));

    for (list_head *pos = secondary_spawns.next, *next = pos->next; pos != &secondary_spawns;
         pos = next, next = pos->next) {
        crypto_spawn* spawn = spawn_of(pos);
        if (spawn->alg)
            list_move(&spawn->list, &spawn->alg->users);
        else
            crypto_remove_instance(spawn->inst, list);
    }
}

crypto_larval* __crypto_register_alg(crypto_alg* alg)
{
    int ret = -EAGAIN;
    crypto_larval* larval;

    if (crypto_is_dead(alg))
        goto err;

    INIT_LIST_HEAD(&alg->users);
    // A registrant cannot claim to have been tested.
    alg->flags &= ~ALGF_TESTED;

    ret = -EEXIST;
    atomic_set(&alg->refcnt, 1);
    for (crypto_alg* q : list_entries(&crypto_alg_list, &crypto_alg::list)) {
        if (q == alg)
            goto err;
        if (crypto_is_moribund(q))
            continue;
        if (crypto_is_larval(q)) {
            if (!strcmp(alg->driver_name, q->driver_name))
                goto err;
            continue;
        }
        if (!strcmp(q->driver_name, alg->name) || !strcmp(q->name, alg->driver_name))
            goto err;
    }

    larval = crypto_larval_alloc(alg->name, alg->flags | ALGF_TESTED, 0);
    if (IS_ERR(larval))
        goto out;

    ret = -ENOENT;
    larval->target = crypto_mod_get(alg);
    if (!larval->target)
        goto free_larval;

    atomic_set(&larval->alg.refcnt, 1);
    memcpy(larval->alg.driver_name, alg->driver_name, CRYPTO_MAX_ALG_NAME);
    larval->alg.priority = alg->priority;

    list_add(&alg->list, &crypto_alg_list);
    list_add(&larval->alg.list, &crypto_alg_list);

out:
    return larval;

free_larval:
    kfree(larval);
err:
    larval = ERR_PTR(ret);
    goto out;
}

void crypto_wait_for_test(crypto_larval* larval)
{
    int err = crypto_probing_notify(CRYPTO_MSG_ALG_REGISTER, larval->target);
    if (err != NOTIFY_STOP) {
        if (WARN_ON(err != NOTIFY_DONE))
            goto out;
        crypto_alg_tested(larval->alg.driver_name, 0);
    }

    err = wait_for_completion_interruptible(&larval->completion);
    WARN_ON(err);

out:
    crypto_larval_kill(&larval->alg);
}

void crypto_alg_tested(const char* name, int err)
{
    crypto_larval* test = nullptr;
    crypto_alg* alg;
    LIST_HEAD(list);

    down_write(&crypto_alg_sem);
    for (crypto_alg* q : list_entries(&crypto_alg_list, &crypto_alg::list)) {
        if (crypto_is_moribund(q) || !crypto_is_larval(q))
            continue;
        crypto_larval* l = container_of(q, crypto_larval, alg);
        if (!crypto_is_test_larval(l) || strcmp(l->alg.driver_name, name))
            continue;
        test = l;
        break;
    }

    if (!test) {
        up_write(&crypto_alg_sem);
        printk(KERN_ERR "alg: Unexpected test result for %s: %d\n", name, err);
        return;
    }

    test->alg.flags |= ALGF_DEAD;
    alg = test->target;
    if (err || list_empty(&alg->list))
        goto complete;

    alg->flags |= ALGF_TESTED;

    for (crypto_alg* q : list_entries(&crypto_alg_list, &crypto_alg::list)) {
        if (q == alg)
            continue;
        if (crypto_is_moribund(q))
            continue;

        if (crypto_is_larval(q)) {
            crypto_larval* larval = container_of(q, crypto_larval, alg);

            // A lookup waiting for this name gets the new algorithm.
            if (strcmp(alg->name, q->name) && strcmp(alg->driver_name, q->name))
                continue;
            if (larval->target)
                continue;
            if ((q->flags ^ alg->flags) & larval->mask)
                continue;
            if (!crypto_mod_get(alg))
                continue;
            larval->target = alg;
            continue;
        }

        if (strcmp(alg->name, q->name))
            continue;
        if (strcmp(alg->driver_name, q->driver_name) && q->priority > alg->priority)
            continue;

        crypto_remove_spawns(q, &list, alg);
    }

complete:
    complete_all(&test->completion);
    up_write(&crypto_alg_sem);
    crypto_remove_final(&list);
}

void crypto_remove_final(list_head* list)
{
    for (list_head *pos = list->next, *next = pos->next; pos != list; pos = next, next = pos->next) {
        crypto_alg* alg = container_of(pos, crypto_alg, list);
        list_del_init(&alg->list);
        crypto_alg_put(alg);
    }
}

int crypto_register_alg(crypto_alg* alg)
{
    int err = crypto_check_alg(alg);
    if (err)
        return err;

    down_write(&crypto_alg_sem);
    crypto_larval* larval = __crypto_register_alg(alg);
    up_write(&crypto_alg_sem);

    if (IS_ERR(larval))
        return PTR_ERR(larval);

    crypto_wait_for_test(larval);
    return 0;
}

int crypto_remove_alg(crypto_alg* alg, list_head* list)
{
    if (unlikely(list_empty(&alg->list)))
        return -ENOENT;

    alg->flags |= ALGF_DEAD;
    crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, alg);
    list_del_init(&alg->list);
    crypto_remove_spawns(alg, list, nullptr);
    return 0;
}

int crypto_unregister_alg(crypto_alg* alg)
{
    LIST_HEAD(list);

    down_write(&crypto_alg_sem);
    // A record that was never registered has an uninitialised link.
    int ret = alg->list.next && alg->list.prev ? crypto_remove_alg(alg, &list) : -ENOENT;
    up_write(&crypto_alg_sem);

    if (ret)
        return ret;

    BUG_ON(atomic_read(&alg->refcnt) != 1);
    if (alg->destroy)
        alg->destroy(alg);

    crypto_remove_final(&list);
    return 0;
}

int crypto_register_algs(crypto_alg* algs, int count)
{
    int i, ret;

    for (i = 0; i < count; i++) {
        ret = crypto_register_alg(&algs[i]);
        if (ret)
            goto err;
    }
    return 0;

err:
    for (--i; i >= 0; --i)
        crypto_unregister_alg(&algs[i]);
    return ret;
}

int crypto_unregister_algs(crypto_alg* algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_unregister_alg(&algs[i]);
        if (ret)
            printk(KERN_ERR "Failed to unregister %s %s: %d\n", algs[i].driver_name, algs[i].name, ret);
    }
    return 0;
}

int crypto_register_template(crypto_template* tmpl)
{
    int err = -EEXIST;

    down_write(&crypto_alg_sem);
    for (crypto_template* q : list_entries(&crypto_template_list, &crypto_template::list)) {
        if (q == tmpl)
            goto out;
    }
    list_add(&tmpl->list, &crypto_template_list);
    crypto_notify(CRYPTO_MSG_TMPL_REGISTER, tmpl);
    err = 0;
out:
    up_write(&crypto_alg_sem);
    return err;
}

void crypto_unregister_template(crypto_template* tmpl)
{
    LIST_HEAD(users);

    down_write(&crypto_alg_sem);
    BUG_ON(list_empty(&tmpl->list));
    list_del_init(&tmpl->list);

    for (hlist_node* n = tmpl->instances.first; n; n = n->next) {
        crypto_instance* inst = hlist_entry(n, crypto_instance, list);
        int err = crypto_remove_alg(&inst->alg, &users);
        BUG_ON(err);
    }
    crypto_notify(CRYPTO_MSG_TMPL_UNREGISTER, tmpl);
    up_write(&crypto_alg_sem);

    for (hlist_node *n = tmpl->instances.first, *next; n; n = next) {
        next = n->next;
        crypto_instance* inst = hlist_entry(n, crypto_instance, list);
        BUG_ON(atomic_read(&inst->alg.refcnt) != 1);
        tmpl->free(inst);
    }
    crypto_remove_final(&users);
}

crypto_template* crypto_lookup_template(const char* name)
{
    crypto_template* tmpl = __crypto_lookup_template(name);
    if (tmpl)
        return tmpl;
    request_module("%s", name);
    return __crypto_lookup_template(name);
}

int crypto_register_instance(crypto_template* tmpl, crypto_instance* inst)
{
    int err = crypto_check_alg(&inst->alg);
    if (err)
        return err;

    inst->alg.module = tmpl->module;
    inst->alg.flags |= ALGF_INSTANCE;

    down_write(&crypto_alg_sem);
    crypto_larval* larval = __crypto_register_alg(&inst->alg);
    if (IS_ERR(larval)) {
        up_write(&crypto_alg_sem);
        return PTR_ERR(larval);
    }
    hlist_add_head(&inst->list, &tmpl->instances);
    inst->tmpl = tmpl;
    up_write(&crypto_alg_sem);

    crypto_wait_for_test(larval);
    return 0;
}

int crypto_build_default_geniv(crypto_alg* alg, const char* geniv, u32 larval_type, u32 larval_mask, u32 type,
                               u32 mask)
{
    struct {
        crypto_attr attr;
        crypto_attr_type data;
    } ptype;
    struct {
        crypto_attr attr;
        crypto_attr_algname data;
    } palg;
    crypto_attr* tb[3];
    crypto_template* tmpl;
    crypto_instance* inst;
    int err;

    crypto_alg* larval = crypto_larval_lookup(alg->driver_name, larval_type, larval_mask);
    err = PTR_ERR(larval);
    if (IS_ERR(larval))
        goto out;

    err = -EAGAIN;
    if (!crypto_is_larval(larval))
        goto drop_larval;

    ptype.attr.len = sizeof(ptype);
    ptype.attr.type = CRYPTOA_TYPE;
    ptype.data.type = type | ALGF_IVGEN;
    // IVGEN in the mask tells the template that it builds the default.
    ptype.data.mask = mask | ALGF_IVGEN;
    tb[0] = &ptype.attr;

    palg.attr.len = sizeof(palg);
    palg.attr.type = CRYPTOA_ALG;
    memcpy(palg.data.name, alg->driver_name, CRYPTO_MAX_ALG_NAME);
    tb[1] = &palg.attr;
    tb[2] = nullptr;

    err = -ENOENT;
    tmpl = geniv ? crypto_lookup_template(geniv) : nullptr;
    if (!tmpl)
        goto kill_larval;

    inst = tmpl->alloc(tb);
    err = PTR_ERR(inst);
    if (IS_ERR(inst))
        goto put_tmpl;

    err = crypto_register_instance(tmpl, inst);
    if (err) {
        tmpl->free(inst);
        goto put_tmpl;
    }

    err = -EAGAIN;

put_tmpl:
    crypto_tmpl_put(tmpl);
kill_larval:
    crypto_larval_kill(larval);
drop_larval:
    crypto_mod_put(larval);
out:
    crypto_mod_put(alg);
    return err;
}

crypto_alg* crypto_lookup_geniv_kind(const char* name, u32 type, u32 mask, const crypto_geniv_kind* kind)
{
    crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return alg;

    if (kind->has_geniv(alg))
        return alg;
    if (!kind->ivsize(alg))
        return alg;

    // The tested generator may still be on its way: look again for one,
    // tested or not, and build the default if there is none.
    crypto_mod_put(alg);
    alg = crypto_alg_mod_lookup(name, type | ALGF_TESTED, mask & ~ALGF_TESTED);
    if (IS_ERR(alg))
        return alg;

    if (kind->has_geniv(alg)) {
        if ((alg->flags ^ type ^ ~mask) & ALGF_TESTED) {
            crypto_mod_put(alg);
            alg = ERR_PTR(-ENOENT);
        }
        return alg;
    }
    if (!kind->ivsize(alg))
        return alg;

    return ERR_PTR(kind->build_default(alg, type, mask));
}

int crypto_unregister_instance(crypto_alg* alg)
{
    if (!(alg->flags & ALGF_INSTANCE))
        return -EINVAL;

    crypto_instance* inst = container_of(alg, crypto_instance, alg);
    crypto_template* tmpl = inst->tmpl;
    LIST_HEAD(users);

    down_write(&crypto_alg_sem);
    hlist_del_init(&inst->list);
    int err = crypto_remove_alg(alg, &users);
    up_write(&crypto_alg_sem);

    if (err)
        return err;

    tmpl->free(inst);
    crypto_remove_final(&users);
    return 0;
}

int crypto_inst_setname(crypto_instance* inst, const char* name, const crypto_alg* alg)
{
    if (snprintf(inst->alg.name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->name) >= CRYPTO_MAX_ALG_NAME ||
        snprintf(inst->alg.driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->driver_name) >=
            CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    return 0;
}

void* crypto_alloc_instance2(const char* name, crypto_alg* alg, unsigned int head)
{
    char* p = static_cast<char*>(
        kzalloc(head + sizeof(crypto_instance) + sizeof(crypto_spawn), GFP_KERNEL));
    if (!p)
        return ERR_PTR(-ENOMEM);

    crypto_instance* inst = reinterpret_cast<crypto_instance*>(p + head);

    int err = crypto_inst_setname(inst, name, alg);
    if (err) {
        kfree(p);
        return ERR_PTR(err);
    }
    return p;
}

crypto_instance* crypto_alloc_instance(const char* name, crypto_alg* alg)
{
    crypto_instance* inst = static_cast<crypto_instance*>(crypto_alloc_instance2(name, alg, 0));
    if (IS_ERR(inst))
        return inst;

    crypto_spawn* spawn = static_cast<crypto_spawn*>(crypto_instance_ctx(inst));
    int err = crypto_init_spawn(spawn, alg, inst, CRYPTO_KIND_MASK | ALGF_ASYNC);
    if (err) {
        kfree(inst);
        return ERR_PTR(err);
    }
    return inst;
}

int crypto_init_spawn(crypto_spawn* spawn, crypto_alg* alg, crypto_instance* inst, u32 mask)
{
    int err = -EAGAIN;

    spawn->inst = inst;
    spawn->mask = mask;

    down_write(&crypto_alg_sem);
    if (!crypto_is_moribund(alg)) {
        list_add(&spawn->list, &alg->users);
        spawn->alg = alg;
        err = 0;
    }
    up_write(&crypto_alg_sem);
    return err;
}

int crypto_init_spawn2(crypto_spawn* spawn, crypto_alg* alg, crypto_instance* inst, const crypto_type* frontend)
{
    if ((alg->flags ^ frontend->type) & frontend->maskset)
        return -EINVAL;

    spawn->frontend = frontend;
    return crypto_init_spawn(spawn, alg, inst, frontend->maskset);
}

void crypto_drop_spawn(crypto_spawn* spawn)
{
    if (!spawn->alg)
        return;

    down_write(&crypto_alg_sem);
    list_del(&spawn->list);
    up_write(&crypto_alg_sem);
}

}  // extern "C"

namespace {

int __init crypto_algapi_init(void)
{
    crypto_init_proc();
    return 0;
}

void __exit crypto_algapi_exit(void) { crypto_exit_proc(); }

}  // namespace

module_init(crypto_algapi_init);
module_exit(crypto_algapi_exit);

namespace {

// The base of a spawn with a reference, or -EAGAIN when it was torn away
// or is going away.
crypto_alg* crypto_spawn_alg(crypto_spawn* spawn)
{
    bool dying = false;

    down_read(&crypto_alg_sem);
    crypto_alg* alg = spawn->alg;
    if (alg && !crypto_mod_get(alg))
        dying = true;
    up_read(&crypto_alg_sem);

    if (!alg)
        return ERR_PTR(-EAGAIN);
    if (dying) {
        crypto_shoot_alg(alg);
        return ERR_PTR(-EAGAIN);
    }
    return alg;
}

}  // namespace

extern "C" {

crypto_tfm* crypto_spawn_tfm(crypto_spawn* spawn, u32 type, u32 mask)
{
    crypto_alg* alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg))
        return ERR_CAST(alg);

    crypto_tfm* tfm = ERR_PTR(-EINVAL);
    if (unlikely((alg->flags ^ type) & mask))
        goto out_put_alg;

    tfm = __crypto_alloc_tfm(alg, type, mask);
    if (IS_ERR(tfm))
        goto out_put_alg;
    return tfm;

out_put_alg:
    crypto_mod_put(alg);
    return tfm;
}

void* crypto_spawn_tfm2(crypto_spawn* spawn)
{
    crypto_alg* alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg))
        return ERR_CAST(alg);

    void* tfm = crypto_create_tfm(alg, spawn->frontend);
    if (IS_ERR(tfm))
        crypto_mod_put(alg);
    return tfm;
}

crypto_attr_type* crypto_get_attr_type(crypto_attr** tb)
{
    crypto_attr* rta = tb[0];
    if (!rta)
        return ERR_PTR(-ENOENT);
    if (rta->len < sizeof(crypto_attr) + sizeof(crypto_attr_type))
        return ERR_PTR(-EINVAL);
    if (rta->type != CRYPTOA_TYPE)
        return ERR_PTR(-EINVAL);
    return static_cast<crypto_attr_type*>(crypto_attr_data(rta));
}

int crypto_check_attr_type(crypto_attr** tb, u32 type)
{
    crypto_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return PTR_ERR(algt);
    if ((algt->type ^ type) & algt->mask)
        return -EINVAL;
    return 0;
}

const char* crypto_attr_alg_name(crypto_attr* rta)
{
    if (!rta)
        return ERR_PTR(-ENOENT);
    if (rta->len < sizeof(crypto_attr) + sizeof(crypto_attr_algname))
        return ERR_PTR(-EINVAL);
    if (rta->type != CRYPTOA_ALG)
        return ERR_PTR(-EINVAL);

    crypto_attr_algname* alga = static_cast<crypto_attr_algname*>(crypto_attr_data(rta));
    alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
    return alga->name;
}

crypto_alg* crypto_attr_alg2(crypto_attr* rta, const crypto_type* frontend, u32 type, u32 mask)
{
    const char* name = crypto_attr_alg_name(rta);
    if (IS_ERR(name))
        return ERR_CAST(name);
    return crypto_find_alg(name, frontend, type, mask);
}

int crypto_attr_u32(crypto_attr* rta, u32* num)
{
    if (!rta)
        return -ENOENT;
    if (rta->len < sizeof(crypto_attr) + sizeof(crypto_attr_num))
        return -EINVAL;
    if (rta->type != CRYPTOA_U32)
        return -EINVAL;

    *num = static_cast<crypto_attr_num*>(crypto_attr_data(rta))->num;
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL_GPL(crypto_register_alg);
EXPORT_SYMBOL_GPL(crypto_unregister_alg);
EXPORT_SYMBOL_GPL(crypto_register_algs);
EXPORT_SYMBOL_GPL(crypto_unregister_algs);
EXPORT_SYMBOL_GPL(crypto_alg_tested);
EXPORT_SYMBOL_GPL(crypto_remove_spawns);
EXPORT_SYMBOL_GPL(crypto_remove_final);
EXPORT_SYMBOL_GPL(crypto_register_template);
EXPORT_SYMBOL_GPL(crypto_unregister_template);
EXPORT_SYMBOL_GPL(crypto_lookup_template);
EXPORT_SYMBOL_GPL(crypto_register_instance);
EXPORT_SYMBOL_GPL(crypto_unregister_instance);
EXPORT_SYMBOL_GPL(crypto_inst_setname);
EXPORT_SYMBOL_GPL(crypto_alloc_instance2);
EXPORT_SYMBOL_GPL(crypto_alloc_instance);
EXPORT_SYMBOL_GPL(crypto_init_spawn);
EXPORT_SYMBOL_GPL(crypto_init_spawn2);
EXPORT_SYMBOL_GPL(crypto_drop_spawn);
EXPORT_SYMBOL_GPL(crypto_spawn_tfm);
EXPORT_SYMBOL_GPL(crypto_spawn_tfm2);
EXPORT_SYMBOL_GPL(crypto_get_attr_type);
EXPORT_SYMBOL_GPL(crypto_check_attr_type);
EXPORT_SYMBOL_GPL(crypto_attr_alg_name);
EXPORT_SYMBOL_GPL(crypto_attr_alg2);
EXPORT_SYMBOL_GPL(crypto_attr_u32);
