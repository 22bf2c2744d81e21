// Process identifiers: numbers from a bitmap with wrap-around above a
// reserved range, a global hash from numbers to pid records, and the links
// between tasks and records.
#include <drelm/proc_fs.h>
#include <drelm/user_namespace.h>
#include <drelm/pid.h>
#include <drelm/bitops.h>
#include <drelm/gfp.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mmzone.h>
#include <drelm/rcupdate.h>
#include <drelm/rculist.h>
#include <drelm/slab.h>

extern "C" {
int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;


pid_namespace init_pid_ns = {
    .kref = ATOMIC_INIT(2),
    .pidmap = {{ATOMIC_INIT(BITS_PER_PAGE), nullptr}},
    .last_assigned_pid = 0,
    .hashed_count = PIDNS_HASH_ADDING,
    .reaper_task = &init_task,
    .pid_cachep = nullptr,
    .level = 0,
    .parent = nullptr,
    .proc_mnt = nullptr,
    .user_ns = &init_user_ns,
    .proc_work_space = {},
    .pid_gid = 0,
    .hide_pid = 0,
    .reboot = 0,
    .proc_inum = 0xeffffffcu,
};

pid init_struct_pid = {
    .count = ATOMIC_INIT(1),
    .level = 0,
    .tasks = {{nullptr}, {nullptr}, {nullptr}},
    .rcu = {},
    .numbers = {{0, &init_pid_ns, {nullptr, nullptr}}},
};

}

static hlist_head* pid_hash;

// The new node takes the old one's place in its list; readers see one or
// the other.
static void hlist_replace_rcu(hlist_node* old, hlist_node* nw)
{
    hlist_node* next = old->next;
    nw->next = next;
    nw->pprev = old->pprev;
    rcu_assign_pointer(*nw->pprev, nw);
    if (next)
        nw->next->pprev = &nw->next;
    old->pprev = nullptr;
}
static unsigned int pidhash_shift = 4;
static DEFINE_SPINLOCK(pidmap_lock);

static inline unsigned pid_hashfn(int nr, pid_namespace* ns)
{
    return ((u32)(nr + (unsigned long)ns) * 0x9e370001u) >> (32 - pidhash_shift);
}

static inline int mk_pid(pid_namespace*, pidmap* map, int off)
{
    return (map - init_pid_ns.pidmap) * BITS_PER_PAGE + off;
}

static void free_pidmap(pid_number* upid)
{
    int nr = upid->nr;
    pidmap* map = upid->ns->pidmap + nr / BITS_PER_PAGE;
    int offset = nr & (BITS_PER_PAGE - 1);
    clear_bit(offset, static_cast<unsigned long*>(map->page));
    atomic_inc(&map->nr_free);
}

// Two allocators may race; last_assigned_pid only ever moves forward, as
// measured from where this allocator started.
static void set_last_pid(pid_namespace* pid_ns, int base, int pid)
{
    int prev;
    int last_write = base;
    do {
        prev = last_write;
        last_write = cmpxchg(&pid_ns->last_assigned_pid, prev, pid);
    } while (prev != last_write && (unsigned)(pid - base) > (unsigned)(last_write - base));
}

static int find_next_offset(pidmap* map, int off)
{
    return find_next_zero_bit(static_cast<unsigned long*>(map->page), BITS_PER_PAGE, off);
}

static int alloc_pidmap(pid_namespace* pid_ns)
{
    int i, offset, max_scan, pid, last = pid_ns->last_assigned_pid;
    pidmap* map;

    pid = last + 1;
    if (pid >= pid_max)
        pid = RESERVED_PIDS;
    offset = pid & (BITS_PER_PAGE - 1);
    map = &pid_ns->pidmap[pid / BITS_PER_PAGE];
    // A block entered in the middle is scanned twice, the second time from
    // its start.
    max_scan = DIV_ROUND_UP(pid_max, BITS_PER_PAGE) - !offset;
    for (i = 0; i <= max_scan; ++i) {
        if (unlikely(!map->page)) {
            void* page = (void*)get_zeroed_page(GFP_KERNEL);
            unsigned long flags;
            spin_lock_irqsave(&pidmap_lock, flags);
            if (!map->page) {
                map->page = page;
                page = nullptr;
            }
            spin_unlock_irqrestore(&pidmap_lock, flags);
            if (page)
                free_page((unsigned long)page);
            if (unlikely(!map->page))
                break;
        }
        if (likely(atomic_read(&map->nr_free))) {
            for (;;) {
                if (!test_and_set_bit(offset, static_cast<unsigned long*>(map->page))) {
                    atomic_dec(&map->nr_free);
                    set_last_pid(pid_ns, last, pid);
                    return pid;
                }
                offset = find_next_offset(map, offset);
                if (offset >= BITS_PER_PAGE)
                    break;
                pid = mk_pid(pid_ns, map, offset);
                if (pid >= pid_max)
                    break;
            }
        }
        if (map < &pid_ns->pidmap[(pid_max - 1) / BITS_PER_PAGE]) {
            ++map;
            offset = 0;
        } else {
            map = &pid_ns->pidmap[0];
            offset = RESERVED_PIDS;
            if (unlikely(last == offset))
                break;
        }
        pid = mk_pid(pid_ns, map, offset);
    }
    return -1;
}

static void delayed_put_pid(rcu_head* rhp)
{
    put_pid(container_of(rhp, pid, rcu));
}

extern "C" {

int next_pidmap(pid_namespace* pid_ns, unsigned int last)
{
    if (last >= PID_MAX_LIMIT)
        return -1;
    unsigned offset = (last + 1) & (BITS_PER_PAGE - 1);
    pidmap* map = &pid_ns->pidmap[(last + 1) / BITS_PER_PAGE];
    pidmap* end = &pid_ns->pidmap[PIDMAP_ENTRIES];
    for (; map < end; map++, offset = 0) {
        if (unlikely(!map->page))
            continue;
        offset = find_next_bit(static_cast<unsigned long*>(map->page), BITS_PER_PAGE, offset);
        if (offset < BITS_PER_PAGE)
            return mk_pid(pid_ns, map, offset);
    }
    return -1;
}

void put_pid(pid* pid)
{
    if (!pid)
        return;
    pid_namespace* ns = pid->numbers[pid->level].ns;
    if (atomic_read(&pid->count) == 1 || atomic_dec_and_test(&pid->count))
        kmem_cache_free(ns->pid_cachep, pid);
}

void free_pid(pid* pid)
{
    unsigned long flags;
    spin_lock_irqsave(&pidmap_lock, flags);
    for (unsigned i = 0; i <= pid->level; i++) {
        pid_number* upid = pid->numbers + i;
        hlist_del_rcu(&upid->hash_chain);
        // Only the initial namespace exists, and its adding bit stays set,
        // so its count never reaches the values that wake a reaper.
        upid->ns->hashed_count--;
    }
    spin_unlock_irqrestore(&pidmap_lock, flags);

    for (unsigned i = 0; i <= pid->level; i++)
        free_pidmap(pid->numbers + i);
    call_rcu_sched(&pid->rcu, delayed_put_pid);
}

pid* alloc_pid(pid_namespace* ns)
{
    pid* pid = static_cast<::pid*>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL));
    if (!pid)
        return nullptr;

    pid_namespace* tmp = ns;
    pid->level = ns->level;
    int i;
    for (i = ns->level; i >= 0; i--) {
        int nr = alloc_pidmap(tmp);
        if (nr < 0)
            goto out_free;
        pid->numbers[i].nr = nr;
        pid->numbers[i].ns = tmp;
        tmp = tmp->parent;
    }

    if (pid->numbers[ns->level].nr == 1) {
        if (pid_ns_prepare_proc(ns))
            goto out_free;
    }

    atomic_set(&pid->count, 1);
    for (auto& h : pid->tasks)
        INIT_HLIST_HEAD(&h);

    {
        unsigned long flags;
        spin_lock_irqsave(&pidmap_lock, flags);
        if (!(ns->hashed_count & PIDNS_HASH_ADDING)) {
            spin_unlock_irqrestore(&pidmap_lock, flags);
            goto out_free;
        }
        for (pid_number* upid = pid->numbers + ns->level; upid >= pid->numbers; --upid) {
            hlist_add_head_rcu(&upid->hash_chain, &pid_hash[pid_hashfn(upid->nr, upid->ns)]);
            upid->ns->hashed_count++;
        }
        spin_unlock_irqrestore(&pidmap_lock, flags);
    }
    return pid;

out_free:
    while (++i <= (int)ns->level)
        free_pidmap(pid->numbers + i);
    kmem_cache_free(ns->pid_cachep, pid);
    return nullptr;
}

pid* find_pid_ns(int nr, pid_namespace* ns)
{
    if (!pid_hash)
        return nullptr;
    hlist_node* node;
    for (node = rcu_dereference(pid_hash[pid_hashfn(nr, ns)].first); node;
         node = rcu_dereference(node->next)) {
        pid_number* pnr = container_of(node, pid_number, hash_chain);
        if (pnr->nr == nr && pnr->ns == ns)
            return container_of(pnr, pid, numbers[0]);
    }
    return nullptr;
}

pid_namespace* task_active_pid_ns(task_struct* tsk)
{
    pid* p = task_pid(tsk);
    return p ? p->numbers[p->level].ns : nullptr;
}

pid* find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(current)); }

void attach_pid(task_struct* task, enum pid_type type, pid* pid)
{
    pid_link* link = &task->pid_links[type];
    link->pid = pid;
    hlist_add_head_rcu(&link->node, &pid->tasks[type]);
}

static void __change_pid(task_struct* task, enum pid_type type, pid* nw)
{
    pid_link* link = &task->pid_links[type];
    pid* pid = link->pid;
    hlist_del_rcu(&link->node);
    link->pid = nw;
    for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
        if (!hlist_empty(&pid->tasks[tmp]))
            return;
    free_pid(pid);
}

void detach_pid(task_struct* task, enum pid_type type) { __change_pid(task, type, nullptr); }

void change_pid(task_struct* task, enum pid_type type, pid* pid)
{
    __change_pid(task, type, pid);
    attach_pid(task, type, pid);
}

void transfer_pid(task_struct* old, task_struct* nw, enum pid_type type)
{
    nw->pid_links[type].pid = old->pid_links[type].pid;
    hlist_replace_rcu(&old->pid_links[type].node, &nw->pid_links[type].node);
}

task_struct* pid_task(pid* pid, enum pid_type type)
{
    if (!pid)
        return nullptr;
    hlist_node* first = rcu_dereference(pid->tasks[type].first);
    if (!first)
        return nullptr;
    return reinterpret_cast<task_struct*>(reinterpret_cast<char*>(first) - offsetof(task_struct, pid_links) -
                                          type * sizeof(pid_link) - offsetof(pid_link, node));
}

task_struct* find_task_by_pid_ns(pid_t nr, pid_namespace* ns)
{
    return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

task_struct* find_task_by_vpid(pid_t vnr) { return find_task_by_pid_ns(vnr, task_active_pid_ns(current)); }

pid* get_task_pid(task_struct* task, enum pid_type type)
{
    rcu_read_guard g;
    if (type != PIDTYPE_PID)
        task = task->group_lead;
    return get_pid(task->pid_links[type].pid);
}

task_struct* get_pid_task(pid* pid, enum pid_type type)
{
    rcu_read_guard g;
    task_struct* result = pid_task(pid, type);
    if (result)
        get_task_struct(result);
    return result;
}

pid* find_get_pid(pid_t nr)
{
    rcu_read_guard g;
    return get_pid(find_vpid(nr));
}

pid_t pid_nr_ns(pid* pid, pid_namespace* ns) { return __pid_nr_ns(pid, ns); }

pid_t pid_vnr(pid* pid) { return __pid_vnr(pid); }

pid_t __task_pid_nr_ns(task_struct* task, enum pid_type type, pid_namespace* ns)
{
    rcu_read_guard g;
    if (!ns)
        ns = task_active_pid_ns(current);
    if (likely(pid_alive(task))) {
        if (type != PIDTYPE_PID)
            task = task->group_lead;
        return pid_nr_ns(task->pid_links[type].pid, ns);
    }
    return 0;
}

pid_t task_tgid_nr_ns(task_struct* tsk, pid_namespace* ns) { return pid_nr_ns(task_tgid(tsk), ns); }

pid* find_ge_pid(int nr, pid_namespace* ns)
{
    pid* pid;
    do {
        pid = find_pid_ns(nr, ns);
        if (pid)
            break;
        nr = next_pidmap(ns, nr);
    } while (nr > 0);
    return pid;
}

void __init pidhash_init(void)
{
    unsigned int mask;
    pid_hash = static_cast<hlist_head*>(alloc_large_system_hash(
        "PID", sizeof(*pid_hash), 0, 18, HASH_EARLY | HASH_SMALL, &pidhash_shift, &mask, 0, 4096));
    for (unsigned i = 0; i < (1u << pidhash_shift); i++)
        INIT_HLIST_HEAD(&pid_hash[i]);
}

void __init pidmap_init(void)
{
    pid_max = min(pid_max_max, max(pid_max, 1024 * (int)num_possible_cpus()));
    pid_max_min = max(pid_max_min, 8 * (int)num_possible_cpus());
    printk(KERN_INFO "pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);

    init_pid_ns.pidmap[0].page = (void*)get_zeroed_page(GFP_KERNEL);
    // Id 0 is never handed out and never freed.
    set_bit(0, static_cast<unsigned long*>(init_pid_ns.pidmap[0].page));
    atomic_dec(&init_pid_ns.pidmap[0].nr_free);
    init_pid_ns.hashed_count = PIDNS_HASH_ADDING;
    init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(pid), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

}  // extern "C"
