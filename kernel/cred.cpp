// Credentials: copy-on-write records of a task's identity, published
// atomically and freed after a grace period; per-user records; group lists.
#include <drelm/binfmts.h>
#include <drelm/key.h>
#include <drelm/user_namespace.h>
#include <drelm/cred.h>
#include <drelm/fs.h>
#include <drelm/sched.h>
#include <drelm/errno.h>
#include <drelm/gfp.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/rcupdate.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/uaccess.h>

#define CLONE_THREAD 0x00010000
#define CLONE_NEWUSER 0x10000000

extern "C" {
group_info init_groups = {.usage = ATOMIC_INIT(2), .ngroups = 0, .page_blocks = 0, .small_block = {}, .blocks = {}};

user_struct root_user = {
    .user_refs = ATOMIC_INIT(1),
    .process_count = ATOMIC_INIT(1),
    .open_files = ATOMIC_INIT(0),
    .pending_signals = ATOMIC_INIT(0),
    .inotify_watches = ATOMIC_INIT(0),
    .inotify_devs = ATOMIC_INIT(0),
    .epoll_watches = {0},
    .locked_shm_pages = 0,
    .uid_keyring_ref = nullptr,
    .default_session_keyring_ref = nullptr,
    .uid_hash_link = {nullptr, nullptr},
    .user_id = 0,
};

cred init_cred = {
    .usage_count = ATOMIC_INIT(4),
    .real_uid = 0, .real_gid = 0,
    .saved_uid = 0, .saved_gid = 0,
    .eff_uid = 0, .eff_gid = 0,
    .fs_uid = 0, .fs_gid = 0,
    .secure_bits = 0,
    .caps_inheritable = CAP_EMPTY_SET,
    .caps_permitted = CAP_FULL_SET,
    .caps_effective = CAP_FULL_SET,
    .caps_bounding = CAP_FULL_SET,
    .default_keyring = 0,
    .session_keyring_ref = nullptr,
    .process_keyring_ref = nullptr,
    .thread_keyring_ref = nullptr,
    .request_auth_key = nullptr,
    .user_rec = &root_user,
    .user_ns_ref = &init_user_ns,
    .group_list = &init_groups,
    .cred_rcu = {},
};
}

static kmem_cache* cred_jar;
static kmem_cache* uid_cachep;
static hlist_head uidhash_table[UIDHASH_SZ];
static DEFINE_SPINLOCK(uidhash_lock);

static void key_drop(key* k)
{
    if (k)
        key_put(k);
}

static key* key_take(key* k) { return k ? key_get(k) : k; }

static void put_cred_rcu(rcu_head* rcu)
{
    cred* c = container_of(rcu, cred, cred_rcu);
    if (atomic_read(&c->usage_count) != 0)
        panic("CRED: %s() sees %p with usage %d\n", __func__, c, atomic_read(&c->usage_count));
    key_drop(c->session_keyring_ref);
    key_drop(c->process_keyring_ref);
    key_drop(c->thread_keyring_ref);
    key_drop(c->request_auth_key);
    if (c->group_list)
        put_group_info(c->group_list);
    free_uid(c->user_rec);
    kmem_cache_free(cred_jar, c);
}

static unsigned uidhashfn(uid_t uid) { return ((uid >> UIDHASH_BITS) + uid) & (UIDHASH_SZ - 1); }

static user_struct* uid_hash_find(uid_t uid, hlist_head* hashent)
{
    for (hlist_node* n = hashent->first; n; n = n->next) {
        user_struct* user = container_of(n, user_struct, uid_hash_link);
        if (user->user_id == uid) {
            atomic_inc(&user->user_refs);
            return user;
        }
    }
    return nullptr;
}

extern "C" {

void __put_cred(cred* c)
{
    BUG_ON(atomic_read(&c->usage_count) != 0);
    BUG_ON(c == current->object_cred);
    BUG_ON(c == current->subject_cred);
    call_rcu_sched(&c->cred_rcu, put_cred_rcu);
}

void exit_creds(task_struct* tsk)
{
    const cred* c = tsk->object_cred;
    tsk->object_cred = nullptr;
    put_cred(c);
    c = tsk->subject_cred;
    tsk->subject_cred = nullptr;
    put_cred(c);
}

const cred* get_task_cred(task_struct* task)
{
    rcu_read_guard g;
    for (;;) {
        cred* c = const_cast<cred*>(rcu_dereference(task->object_cred));
        // Take a reference only while the record is still alive.
        int v = atomic_read(&c->usage_count);
        while (v != 0) {
            int old = atomic_cmpxchg(&c->usage_count, v, v + 1);
            if (old == v)
                return c;
            v = old;
        }
    }
}

cred* cred_alloc_blank(void)
{
    cred* nw = static_cast<cred*>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
    if (!nw)
        return nullptr;
    memset(nw, 0, sizeof(*nw));
    atomic_set(&nw->usage_count, 1);
    return nw;
}

cred* prepare_creds(void)
{
    cred* nw = static_cast<cred*>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
    if (!nw)
        return nullptr;
    const cred* old = current->subject_cred;
    memcpy(nw, old, sizeof(cred));
    atomic_set(&nw->usage_count, 1);
    get_group_info(nw->group_list);
    get_uid(nw->user_rec);
    nw->session_keyring_ref = key_take(nw->session_keyring_ref);
    nw->process_keyring_ref = key_take(nw->process_keyring_ref);
    nw->thread_keyring_ref = key_take(nw->thread_keyring_ref);
    nw->request_auth_key = key_take(nw->request_auth_key);
    return nw;
}

cred* prepare_exec_creds(void)
{
    cred* nw = prepare_creds();
    if (!nw)
        return nw;
    key_drop(nw->thread_keyring_ref);
    nw->thread_keyring_ref = nullptr;
    key_drop(nw->process_keyring_ref);
    nw->process_keyring_ref = nullptr;
    return nw;
}

cred* prepare_kernel_cred(task_struct* daemon)
{
    cred* nw = static_cast<cred*>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
    if (!nw)
        return nullptr;
    const cred* old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
    memcpy(nw, old, sizeof(cred));
    atomic_set(&nw->usage_count, 1);
    get_uid(nw->user_rec);
    get_group_info(nw->group_list);
    nw->session_keyring_ref = nullptr;
    nw->process_keyring_ref = nullptr;
    nw->thread_keyring_ref = nullptr;
    nw->request_auth_key = nullptr;
    nw->default_keyring = 1;
    put_cred(old);
    return nw;
}

int commit_creds(cred* nw)
{
    task_struct* task = current;
    const cred* old = task->object_cred;

    BUG_ON(task->subject_cred != old);
    BUG_ON(atomic_read(&nw->usage_count) < 1);
    get_cred(nw);

    if (old->eff_uid != nw->eff_uid || old->eff_gid != nw->eff_gid || old->fs_uid != nw->fs_uid ||
        old->fs_gid != nw->fs_gid || !cap_issubset(nw->caps_permitted, old->caps_permitted)) {
        if (task->addr_space)
            set_dumpable(task->addr_space, suid_dumpable);
        task->parent_death_signal = 0;
        smp_wmb();
    }
    if (nw->user_rec != old->user_rec)
        atomic_inc(&nw->user_rec->process_count);
    rcu_assign_pointer(task->object_cred, nw);
    rcu_assign_pointer(task->subject_cred, nw);
    if (nw->user_rec != old->user_rec)
        atomic_dec(&old->user_rec->process_count);

    // The thread keyring follows the filesystem ids now in force.
    if (nw->fs_uid != old->fs_uid)
        key_fsuid_changed(task);
    if (nw->fs_gid != old->fs_gid)
        key_fsgid_changed(task);

    put_cred(old);
    put_cred(old);
    return 0;
}

void abort_creds(cred* nw)
{
    BUG_ON(atomic_read(&nw->usage_count) < 1);
    put_cred(nw);
}

const cred* override_creds(const cred* nw)
{
    const cred* old = current->subject_cred;
    rcu_assign_pointer(current->subject_cred, get_cred(nw));
    return old;
}

void revert_creds(const cred* old)
{
    const cred* override = current->subject_cred;
    rcu_assign_pointer(current->subject_cred, old);
    put_cred(override);
}

int copy_creds(task_struct* p, unsigned long clone_flags)
{
    if ((clone_flags & CLONE_THREAD) && !p->object_cred->thread_keyring_ref) {
        p->subject_cred = get_cred(p->object_cred);
        get_cred(p->object_cred);
        atomic_inc(&p->object_cred->user_rec->process_count);
        return 0;
    }
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    if (clone_flags & CLONE_NEWUSER) {
        abort_creds(nw);
        return -EINVAL;
    }
    // A new thread gets a thread keyring of its own.
    if (nw->thread_keyring_ref) {
        key_drop(nw->thread_keyring_ref);
        nw->thread_keyring_ref = nullptr;
        if (clone_flags & CLONE_THREAD) {
            int ret = install_thread_keyring_to_cred(nw);
            if (ret < 0) {
                abort_creds(nw);
                return ret;
            }
        }
    }
    if (!(clone_flags & CLONE_THREAD)) {
        key_drop(nw->process_keyring_ref);
        nw->process_keyring_ref = nullptr;
    }
    atomic_inc(&nw->user_rec->process_count);
    p->object_cred = p->subject_cred = get_cred(nw);
    return 0;
}

int set_security_override(cred*, u32) { return 0; }
int set_security_override_from_ctx(cred*, const char*) { return -EOPNOTSUPP; }

// Files the holder of these credentials creates belong to the inode's
// owner and group.
int set_create_files_as(cred* nw, inode* i)
{
    nw->fs_uid = i->i_uid;
    nw->fs_gid = i->i_gid;
    return 0;
}

void __init cred_init(void)
{
    cred_jar = kmem_cache_create("cred_jar", sizeof(cred), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

// Per-user records.
user_struct* find_user(uid_t uid)
{
    unsigned long flags;
    spin_lock_irqsave(&uidhash_lock, flags);
    user_struct* ret = uid_hash_find(uid, &uidhash_table[uidhashfn(uid)]);
    spin_unlock_irqrestore(&uidhash_lock, flags);
    return ret;
}

void free_uid(user_struct* up)
{
    if (!up)
        return;
    unsigned long flags;
    local_irq_save(flags);
    if (atomic_dec_return(&up->user_refs) == 0) {
        spin_lock(&uidhash_lock);
        // A concurrent lookup may have revived it before we got the lock.
        if (atomic_read(&up->user_refs) == 0) {
            hlist_del_init(&up->uid_hash_link);
            spin_unlock(&uidhash_lock);
            local_irq_restore(flags);
            key_drop(up->uid_keyring_ref);
            key_drop(up->default_session_keyring_ref);
            if (up != &root_user)
                kmem_cache_free(uid_cachep, up);
            return;
        }
        spin_unlock(&uidhash_lock);
    }
    local_irq_restore(flags);
}

user_struct* alloc_uid(uid_t uid)
{
    hlist_head* hashent = &uidhash_table[uidhashfn(uid)];
    spin_lock_irq(&uidhash_lock);
    user_struct* up = uid_hash_find(uid, hashent);
    spin_unlock_irq(&uidhash_lock);
    if (up)
        return up;

    user_struct* nw = static_cast<user_struct*>(kmem_cache_alloc(uid_cachep, GFP_KERNEL));
    if (!nw)
        return nullptr;
    memset(nw, 0, sizeof(*nw));
    nw->user_id = uid;
    atomic_set(&nw->user_refs, 1);

    spin_lock_irq(&uidhash_lock);
    up = uid_hash_find(uid, hashent);
    if (up) {
        // Another CPU created the record meanwhile; use that one.
        spin_unlock_irq(&uidhash_lock);
        key_drop(nw->uid_keyring_ref);
        key_drop(nw->default_session_keyring_ref);
        kmem_cache_free(uid_cachep, nw);
        return up;
    }
    hlist_add_head(&nw->uid_hash_link, hashent);
    spin_unlock_irq(&uidhash_lock);
    return nw;
}

}  // extern "C"

static int __init uid_cache_init(void)
{
    uid_cachep = kmem_cache_create("uid_cache", sizeof(user_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                   nullptr);
    for (auto& h : uidhash_table)
        INIT_HLIST_HEAD(&h);
    spin_lock_irq(&uidhash_lock);
    hlist_add_head(&root_user.uid_hash_link, &uidhash_table[uidhashfn(0)]);
    spin_unlock_irq(&uidhash_lock);
    return 0;
}
device_initcall(uid_cache_init);

// Group lists: up to 32 ids in the built-in block, longer lists in pages.
extern "C" {

group_info* groups_alloc(int gidsetsize)
{
    int nblocks = (gidsetsize + NGROUPS_PER_BLOCK - 1) / NGROUPS_PER_BLOCK;
    // At least one pointer slot always exists.
    if (!nblocks)
        nblocks = 1;
    auto* gi = static_cast<group_info*>(
        kmalloc(sizeof(group_info) + (nblocks - 1) * sizeof(gid_t*), GFP_USER));
    if (!gi)
        return nullptr;
    gi->ngroups = gidsetsize;
    gi->page_blocks = nblocks;
    atomic_set(&gi->usage, 1);
    if (gidsetsize <= NGROUPS_SMALL) {
        gi->blocks[0] = gi->small_block;
        gi->page_blocks = 0;
    } else {
        for (int i = 0; i < nblocks; i++) {
            auto* b = reinterpret_cast<gid_t*>(__get_free_page(GFP_USER));
            if (!b) {
                gi->page_blocks = i;
                groups_free(gi);
                return nullptr;
            }
            gi->blocks[i] = b;
        }
    }
    return gi;
}

void groups_free(group_info* gi)
{
    if (gi->blocks[0] != gi->small_block)
        for (int i = 0; i < gi->page_blocks; i++)
            free_page((unsigned long)gi->blocks[i]);
    kfree(gi);
}

int groups_search(const group_info* gi, gid_t grp)
{
    if (!gi)
        return 0;
    unsigned left = 0, right = gi->ngroups;
    while (left < right) {
        unsigned mid = (left + right) / 2;
        gid_t g = GROUP_AT(gi, mid);
        if (grp > g)
            left = mid + 1;
        else if (grp < g)
            right = mid;
        else
            return 1;
    }
    return 0;
}

}  // extern "C"

static void groups_sort(group_info* gi)
{
    int gidsetsize = gi->ngroups;
    int stride = 1;
    while (stride < gidsetsize)
        stride = 3 * stride + 1;
    stride /= 3;
    for (; stride; stride /= 3) {
        int max = gidsetsize - stride;
        for (int base = 0; base < max; base++) {
            int left = base;
            int right = left + stride;
            gid_t tmp = GROUP_AT(gi, right);
            while (left >= 0 && GROUP_AT(gi, left) > tmp) {
                GROUP_AT(gi, right) = GROUP_AT(gi, left);
                right = left;
                left -= stride;
            }
            GROUP_AT(gi, right) = tmp;
        }
    }
}

extern "C" {

int set_groups(cred* nw, group_info* gi)
{
    put_group_info(nw->group_list);
    groups_sort(gi);
    get_group_info(gi);
    nw->group_list = gi;
    return 0;
}

int set_current_groups(group_info* gi)
{
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    set_groups(nw, gi);
    return commit_creds(nw);
}

int in_group_p(gid_t grp)
{
    const cred* c = current_cred();
    if (grp == c->fs_gid)
        return 1;
    return groups_search(c->group_list, grp);
}

int in_egroup_p(gid_t grp)
{
    const cred* c = current_cred();
    if (grp == c->eff_gid)
        return 1;
    return groups_search(c->group_list, grp);
}

long sys_getgroups(int gidsetsize, gid_t* grouplist)
{
    const cred* c = current_cred();
    if (gidsetsize < 0)
        return -EINVAL;
    int i = c->group_list->ngroups;
    if (gidsetsize) {
        if (i > gidsetsize)
            return -EINVAL;
        for (int n = 0; n < i; n++) {
            gid_t g = GROUP_AT(c->group_list, n);
            if (g == INVALID_GID)
                g = 65534;
            if (put_user(g, grouplist + n))
                return -EFAULT;
        }
    }
    return i;
}

long sys_setgroups(int gidsetsize, gid_t* grouplist)
{
    if (!capable(CAP_SETGID))
        return -EPERM;
    if ((unsigned)gidsetsize > NGROUPS_MAX)
        return -EINVAL;
    group_info* gi = groups_alloc(gidsetsize);
    if (!gi)
        return -ENOMEM;
    for (int i = 0; i < gidsetsize; i++) {
        gid_t g;
        if (get_user(g, grouplist + i)) {
            put_group_info(gi);
            return -EFAULT;
        }
        if (g == INVALID_GID) {
            put_group_info(gi);
            return -EINVAL;
        }
        GROUP_AT(gi, i) = g;
    }
    int retval = set_current_groups(gi);
    put_group_info(gi);
    return retval;
}

}  // extern "C"
