// Scheduling domains and root domains: built once the CPUs are up and
// whenever the balanced CPUs are repartitioned; replaced, never edited, so
// that readers under RCU-sched always see a complete chain.
#include "sched.h"
#include "domains.h"
#include <drelm/bitmap.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kstrtox.h>
#include <drelm/mutex.h>
#include <drelm/rcupdate.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include "../time/warn_at.h"

// Builds each CPU's chain of scheduling domains and hangs it, together with a shared root domain,
// on that CPU's run queue. A build runs in fixed phases under sched_domains_mutex: allocate the
// per-level stores, link the domains of each CPU bottom up, form the group rings, claim the
// records in use, then attach the chains. What was not claimed is freed at the end, on success and
// on failure alike. Repartitioning compares the new CPU sets with the current ones, detaches those
// that went away and builds those that are new. Old domains and root domains are released through
// RCU callbacks once their reference counts allow it.
root_domain def_root_domain;

// Serialises builds and repartitioning. It covers doms_cur, ndoms_cur, dattr_cur, fallback_doms
// and the stores in default_topology, which are static and so can serve only one build at a time.
static DEFINE_MUTEX(sched_domains_mutex);
// Array of ndoms_cur disjoint CPU sets, either from alloc_sched_domains or the static
// fallback_doms, which must not be passed to kfree.
static cpumask* doms_cur;
static int ndoms_cur;
// One relax level per entry of doms_cur; a null array counts as -1 for every entry.
static int* dattr_cur;
static cpumask fallback_doms;
// CPUs named by isolcpus=. They are subtracted from the boot set and the fallback set, while sets
// handed to partition_sched_domains are used as given.
static cpumask cpu_isolated_map;
// -1 means no request, so set_domain_attribute leaves the flags from the level's init function
// alone.
static int default_relax_domain_level = -1;
static int sched_domain_level_max;

DEFINE_PER_CPU(sched_domain*, sd_llc);
DEFINE_PER_CPU(int, sd_llc_id);

// ---------------------------------------------------------------------------
// Root domains.

static void init_rootdomain(root_domain* rd)
{
    memset(rd, 0, sizeof(*rd));
    cpupri_init(&rd->cpupri);
}

// The extra reference taken here belongs to no run queue. It keeps the count above zero when the
// last run queue leaves, so rq_attach_root does not send this static object to kfree.
void init_defrootdomain(void)
{
    init_rootdomain(&def_root_domain);
    atomic_set(&def_root_domain.refcount, 1);
}

static void free_rootdomain(rcu_head* rcu)
{
    root_domain* rd = container_of(rcu, root_domain, rcu);
    cpupri_cleanup(&rd->cpupri);
    kfree(rd);
}

// The span bit must already be set for this CPU. The root's online bit is set before the class
// hooks run, and a second call while online does nothing.
void set_rq_online(rq* rq)
{
    if (!rq->online) {
        BUG_ON(!cpumask_test_cpu(rq->cpu, &rq->root->span));
        cpumask_set_cpu(rq->cpu, &rq->root->online);
        rq->online = 1;
        for (const sched_class* cls = &stop_sched_class; cls; cls = cls->next)
            if (cls->rq_online)
                cls->rq_online(rq);
    }
}

// Mirror image of set_rq_online: the class hooks run first, while the CPU still counts as online
// in the root domain, and the bit is cleared afterwards.
void set_rq_offline(rq* rq)
{
    if (rq->online) {
        for (const sched_class* cls = &stop_sched_class; cls; cls = cls->next)
            if (cls->rq_offline)
                cls->rq_offline(rq);
        cpumask_clear_cpu(rq->cpu, &rq->root->online);
        rq->online = 0;
    }
}

// Moves a run queue to rd under the queue's lock. The reference count of a root domain equals the
// number of attached run queues, apart from the extra one on def_root_domain.
void rq_attach_root(rq* rq, root_domain* rd)
{
    root_domain* old_rd = nullptr;
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    if (rq->root) {
        old_rd = rq->root;
        // Going offline has to come before rq->root changes, because set_rq_offline clears the bit
        // in whatever root the queue points at.
        if (cpumask_test_cpu(rq->cpu, &old_rd->online))
            set_rq_offline(rq);
        cpumask_clear_cpu(rq->cpu, &old_rd->span);
        // The last run queue to leave frees the record after readers of
        // the old one are done.
        if (!atomic_dec_and_test(&old_rd->refcount))
            old_rd = nullptr;
    }
    atomic_inc(&rd->refcount);
    rq->root = rd;
    // The span bit goes in before set_rq_online, which has a BUG_ON for a CPU outside its root's
    // span.
    cpumask_set_cpu(rq->cpu, &rd->span);
    if (cpumask_test_cpu(rq->cpu, cpu_active_mask))
        set_rq_online(rq);
    raw_spin_unlock_irqrestore(&rq->lock, flags);

    // old_rd is still set here only if the count dropped to zero, and the RCU callback is queued
    // after the run queue lock is released.
    if (old_rd)
        call_rcu_sched(&old_rd->rcu, free_rootdomain);
}

// The count starts at zero from the memset, and each rq_attach_root raises it. A root domain
// nobody attached to is therefore recognised by a zero count and freed at the end of
// build_sched_domains.
static root_domain* alloc_rootdomain(void)
{
    auto* rd = static_cast<root_domain*>(kmalloc(sizeof(root_domain), GFP_KERNEL));
    if (rd)
        init_rootdomain(rd);
    return rd;
}

// ---------------------------------------------------------------------------
// Domains and groups.

namespace {

// The records one topology level is built from: per CPU a domain, a group
// and a group power.
struct sd_data {
    // Each member is an array of NR_CPUS pointers, filled only for the CPUs of the map being
    // built. An entry set to null has been claimed by a live domain.
    sched_domain** sd;
    sched_group** sg;
    sched_group_power** sgp;
};

struct sched_domain_topology_level;
typedef sched_domain* (*sched_domain_init_f)(sched_domain_topology_level* tl, int cpu);
typedef const cpumask* (*sched_domain_mask_f)(int cpu);

#define SDTL_OVERLAP 0x01

// A table of these ends with an entry whose init is null; for_each_sd_topology stops there.
// Entries run from the innermost level outwards, as each becomes the parent of the one before.
struct sched_domain_topology_level {
    sched_domain_init_f init;
    sched_domain_mask_f mask;
    int flags;
    int numa_level;
    sd_data data;
};

const cpumask* cpu_cpu_mask(int) { return cpu_online_mask; }

// Resets the preallocated domain of this CPU. The span keeps its old content until
// build_sched_domain overwrites it, and level 0 stands only for a domain without a child.
sched_domain* sd_init_CPU(sched_domain_topology_level* tl, int cpu)
{
    sched_domain* sd = tl->data.sd[cpu];
    // The span is the last field: the rest is reset.
    memset(sd, 0, offsetof(sched_domain, span));
    sd->interval_min = 1;
    sd->interval_max = 4;
    sd->busy_multiplier = 64;
    sd->imbalance_percent = 125;
    sd->hot_tries = 1;
    sd->busy_index = 2;
    sd->idle_index = 1;
    sd->newidle_index = 0;
    sd->wake_index = 0;
    sd->forkexec_index = 0;
    sd->thread_gain = 0;
    sd->flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE |
                SD_PREFER_SIBLING;
    sd->level = 0;
    sd->balanced_at = jiffies;
    sd->balance_period = 1;
    // Way back from a domain to its level's stores, used by build_sched_groups and
    // claim_allocations. The stores are emptied when the build ends, so it is of use only during
    // the build.
    sd->private_data = &tl->data;
    return sd;
}

sched_domain_topology_level default_topology[] = {
    {sd_init_CPU, cpu_cpu_mask, 0, 0, {}},
    {nullptr, nullptr, 0, 0, {}},
};

#define for_each_sd_topology(tl) for (tl = default_topology; tl->init; tl++)

struct s_data {
    sched_domain** sd;
    root_domain* rd;
};

}  // namespace

extern "C" {
// The platform keeps its topology; no level asks for packing.
int arch_update_cpu_topology(void) { return 0; }
int arch_sd_sibling_asym_packing(void) { return 0; }
}

// Compares the ids that update_top_cache_domain stored. The default level does not set
// SD_SHARE_PKG_RESOURCES, so each attached CPU has its own number as id and two different ones
// compare unequal.
bool cpus_share_cache(int this_cpu, int that_cpu)
{
    return per_cpu(sd_llc_id, this_cpu) == per_cpu(sd_llc_id, that_cpu);
}

// Lowest CPU that is both in the group and in its mask. A group of CPUs 2-3 with a full mask gives
// 2, which makes CPU 2 the one that sets the group's power in init_sched_groups_power.
int group_balance_cpu(sched_group* sg)
{
    return cpumask_next_and(-1, sched_group_cpus(sg), sched_group_mask(sg));
}

// Frees a whole ring. The next pointer is read before the group is freed, and first is afterwards
// only compared, not followed. With free_sgp zero the power records are left to their other owner.
static void free_sched_groups(sched_group* sg, int free_sgp)
{
    if (!sg)
        return;
    sched_group* first = sg;
    do {
        sched_group* tmp = sg->next;
        if (free_sgp && atomic_dec_and_test(&sg->sgp->ref))
            kfree(sg->sgp);
        kfree(sg);
        sg = tmp;
    } while (sg != first);
}

// Runs after the grace period. A domain with SD_OVERLAP owns its whole ring; otherwise a group is
// shared by the domains of several CPUs, each holding one reference, and the last one frees the
// group with its power record.
static void free_sched_domain(rcu_head* rcu)
{
    sched_domain* sd = container_of(rcu, sched_domain, rcu);
    if (sd->flags & SD_OVERLAP) {
        free_sched_groups(sd->groups, 1);
    } else if (atomic_dec_and_test(&sd->groups->ref)) {
        kfree(sd->groups->sgp);
        kfree(sd->groups);
    }
    kfree(sd);
}

static void destroy_sched_domain(sched_domain* sd) { call_rcu_sched(&sd->rcu, free_sched_domain); }

// Reading sd->parent after queueing sd is fine only while the callback cannot run yet, so callers
// must be in a context that holds off an RCU-sched grace period or otherwise keep the chain alive.
static void destroy_sched_domains(sched_domain* sd)
{
    for (; sd; sd = sd->parent)
        destroy_sched_domain(sd);
}

// Tells whether a domain has nothing to balance. One CPU is enough to say so; otherwise the
// balancing and sharing flags count only if the ring holds at least two groups, while
// SD_WAKE_AFFINE counts even with one.
static bool sd_degenerate(sched_domain* sd)
{
    if (cpumask_weight(sched_domain_span(sd)) == 1)
        return true;
    if (sd->flags & (SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_FORK | SD_BALANCE_EXEC |
                     SD_SHARE_CPUPOWER | SD_SHARE_PKG_RESOURCES)) {
        if (sd->groups != sd->groups->next)
            return false;
    }
    if (sd->flags & SD_WAKE_AFFINE)
        return false;
    return true;
}

// A parent is redundant if it is degenerate itself, or if it spans the same CPUs and carries no
// flag that the child lacks.
static bool sd_parent_degenerate(sched_domain* sd, sched_domain* parent)
{
    if (sd_degenerate(parent))
        return true;
    if (!cpumask_equal(sched_domain_span(sd), sched_domain_span(parent)))
        return false;
    // Flags that need two groups mean nothing for a parent with one, so they are dropped before
    // the comparison. The result is true when no remaining parent flag is missing from sd->flags.
    unsigned long pflags = parent->flags;
    if (parent->groups == parent->groups->next)
        pflags &= ~(SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_FORK | SD_BALANCE_EXEC |
                    SD_SHARE_CPUPOWER | SD_SHARE_PKG_RESOURCES | SD_SERIALIZE);
    return !(~(unsigned long)sd->flags & pflags);
}

static void update_top_cache_domain(int cpu)
{
    sched_domain* sd = nullptr;
    // The highest domain whose whole chain below shares the cache.
    for (sched_domain* s = cpu_rq(cpu)->domain; s && (s->flags & SD_SHARE_PKG_RESOURCES); s = s->parent)
        sd = s;
    // The first CPU of the shared span serves as a common id: CPUs 4-7 under one cache all store
    // 4. Without such a domain the CPU stands alone under its own number.
    int id = sd ? (int)cpumask_first(sched_domain_span(sd)) : cpu;
    per_cpu(sd_llc, cpu) = sd;
    per_cpu(sd_llc_id, cpu) = id;
}

// Prunes the new chain, moves the run queue to rd, publishes the chain and retires the old one. A
// null sd skips the pruning and leaves the CPU without domains, which is how
// detach_destroy_domains uses it.
static void cpu_attach_domain(sched_domain* sd, root_domain* rd, int cpu)
{
    rq* rq = cpu_rq(cpu);

    for (sched_domain* tmp = sd; tmp;) {
        sched_domain* parent = tmp->parent;
        if (!parent)
            break;
        if (sd_parent_degenerate(tmp, parent)) {
            // The parent is cut out while tmp stays put, so the next round tests the same domain
            // against its new parent. Levels A, B, C with B redundant become A, C, and A is then
            // compared with C.
            tmp->parent = parent->parent;
            if (parent->parent)
                parent->parent->child = tmp;
            destroy_sched_domain(parent);
        } else {
            tmp = tmp->parent;
        }
    }
    // Only the bottom domain can still be degenerate here, since the loop above tested each of the
    // others as a parent.
    if (sd && sd_degenerate(sd)) {
        sched_domain* tmp = sd;
        sd = sd->parent;
        destroy_sched_domain(tmp);
        if (sd)
            sd->child = nullptr;
    }

    rq_attach_root(rq, rd);
    sched_domain* old = rq->domain;
    // Orders the writes that filled in the domains before the store of the pointer, so that a
    // reader who follows rq->domain does not find half-built records.
    smp_wmb();
    WRITE_ONCE(rq->domain, sd);
    destroy_sched_domains(old);

    // Needs the new chain in place, because it walks cpu_rq(cpu)->domain.
    update_top_cache_domain(cpu);
}

static void set_domain_attribute(sched_domain* sd, const int* attr)
{
    int request;
    if (!attr || *attr < 0) {
        if (default_relax_domain_level < 0)
            return;
        request = default_relax_domain_level;
    } else {
        request = *attr;
    }
    // Levels up to the request balance on wake-up and on going idle, those above do not. A request
    // of 1 sets both flags at levels 0 and 1 and clears them at level 2.
    if (request < sd->level)
        sd->flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
    else
        sd->flags |= (SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
}

static sched_domain* build_sched_domain(sched_domain_topology_level* tl, const cpumask* cpu_map, const int* attr,
                                        sched_domain* child, int cpu)
{
    sched_domain* sd = tl->init(tl, cpu);
    // The level's mask is cut down to the partition, so no domain reaches over a partition's
    // border.
    cpumask_and(sched_domain_span(sd), cpu_map, tl->mask(cpu));
    if (child) {
        // Must precede set_domain_attribute, which compares the request with sd->level.
        sd->level = child->level + 1;
        sched_domain_level_max = max(sched_domain_level_max, sd->level);
        child->parent = sd;
    }
    sd->child = child;
    set_domain_attribute(sd, attr);
    return sd;
}

// The group of cpu at the level of sd: the records of the first CPU of the
// child domain's span (or of cpu itself at the bottom).
static int get_group(int cpu, sd_data* sdd, sched_group** sg)
{
    // Every CPU of the child's span gets the same answer: with a child spanning 2-3, both CPU 2
    // and CPU 3 yield 2. Without a child each CPU is a group of its own.
    sched_domain* sd = sdd->sd[cpu];
    sched_domain* child = sd->child;
    if (child)
        cpu = cpumask_first(sched_domain_span(child));
    if (sg) {
        *sg = sdd->sg[cpu];
        (*sg)->sgp = sdd->sgp[cpu];
        // Set to 1, not incremented: the group holds the single reference to its power record
        // however often this runs during the build. The group's own count is raised in
        // build_sched_groups, once per domain.
        atomic_set(&(*sg)->sgp->ref, 1);
    }
    return cpu;
}

// Points sd at its own group, and for the first CPU of the span also links the ring of groups. The
// domains of all CPUs at this level must exist first, since get_group looks at those of other
// CPUs.
static void build_sched_groups(sched_domain* sd, int cpu)
{
    sd_data* sdd = static_cast<sd_data*>(sd->private_data);
    sched_group* sg;
    get_group(cpu, sdd, &sd->groups);
    atomic_inc(&sd->groups->ref);

    // One CPU builds the ring for all. The others already point into it, as they share the group
    // records of the same stores.
    if (cpu != (int)cpumask_first(sched_domain_span(sd)))
        return;

    cpumask covered = {};
    sched_group *first = nullptr, *last = nullptr;
    int i;
    for_each_cpu(i, sched_domain_span(sd))
    {
        // CPUs taken into an earlier group are skipped, so each group is made once. With CPUs 0-3
        // and no child domains, four groups of one CPU result, linked 0, 1, 2, 3 and back to 0.
        if (cpumask_test_cpu(i, &covered))
            continue;
        int group = get_group(i, sdd, &sg);
        cpumask_clear(sched_group_cpus(sg));
        sg->sgp->power = 0;
        cpumask_setall(sched_group_mask(sg));
        int j;
        for_each_cpu(j, sched_domain_span(sd))
        {
            if (get_group(j, sdd, nullptr) != group)
                continue;
            cpumask_set_cpu(j, &covered);
            cpumask_set_cpu(j, sched_group_cpus(sg));
        }
        if (!first)
            first = sg;
        if (last)
            last->next = sg;
        last = sg;
    }
    last->next = first;
}

static void init_sched_groups_power(int cpu, sched_domain* sd)
{
    sched_group* sg = sd->groups;
    WARN_ONCE_AT(!sg, "kernel/sched/core", 5929);
    if (!sg)
        return;
    do {
        sg->group_weight = cpumask_weight(sched_group_cpus(sg));
        sg = sg->next;
    } while (sg != sd->groups);
    // The loop has come back round, so sg is the CPU's own group again. Only the group's balance
    // CPU goes on, which sets up the shared power record once.
    if (cpu != group_balance_cpu(sg))
        return;
    update_group_power(sd, cpu);
    atomic_set(&sg->sgp->nr_busy_cpus, sg->group_weight);
}

// The records that made it into a domain chain leave the build's stores,
// so that freeing the stores frees only what nobody took.
static void claim_allocations(int cpu, sched_domain* sd)
{
    sd_data* sdd = static_cast<sd_data*>(sd->private_data);
    WARN_ONCE_AT(sdd->sd[cpu] != sd, "kernel/sched/core", 6058);
    // From here on the domain belongs to the chain and free_sd_stores passes over it. This must
    // wait until all groups are built, because get_group still reads these slots.
    sdd->sd[cpu] = nullptr;
    // A zero count means no domain points at this CPU's group, as when another CPU's record stands
    // for both. It then stays in the store and is freed.
    if (atomic_read(&sdd->sg[cpu]->ref))
        sdd->sg[cpu] = nullptr;
    if (atomic_read(&sdd->sgp[cpu]->ref))
        sdd->sgp[cpu] = nullptr;
}

// Copes with a half-finished allocation: arrays may be null, and unclaimed or missing entries go
// to kfree, which ignores null. Clearing the pointers readies the level for the next build.
static void free_sd_stores(const cpumask* cpu_map)
{
    sched_domain_topology_level* tl;
    for_each_sd_topology(tl)
    {
        sd_data* sdd = &tl->data;
        int j;
        for_each_cpu(j, cpu_map)
        {
            if (sdd->sd) {
                sched_domain* sd = sdd->sd[j];
                if (sd && (sd->flags & SD_OVERLAP))
                    free_sched_groups(sd->groups, 0);
                kfree(sd);
            }
            if (sdd->sg)
                kfree(sdd->sg[j]);
            if (sdd->sgp)
                kfree(sdd->sgp[j]);
        }
        kfree(sdd->sd);
        kfree(sdd->sg);
        kfree(sdd->sgp);
        sdd->sd = nullptr;
        sdd->sg = nullptr;
        sdd->sgp = nullptr;
    }
}

// On failure it returns at once and leaves what it got so far; build_sched_domains then frees it
// through free_sd_stores. Zeroed arrays are what makes the unfilled slots recognisable.
static int alloc_sd_stores(const cpumask* cpu_map)
{
    sched_domain_topology_level* tl;
    for_each_sd_topology(tl)
    {
        sd_data* sdd = &tl->data;
        sdd->sd = static_cast<sched_domain**>(kzalloc(sizeof(void*) * NR_CPUS, GFP_KERNEL));
        sdd->sg = static_cast<sched_group**>(kzalloc(sizeof(void*) * NR_CPUS, GFP_KERNEL));
        sdd->sgp = static_cast<sched_group_power**>(kzalloc(sizeof(void*) * NR_CPUS, GFP_KERNEL));
        if (!sdd->sd || !sdd->sg || !sdd->sgp)
            return -ENOMEM;
        int j;
        for_each_cpu(j, cpu_map)
        {
            sdd->sd[j] = static_cast<sched_domain*>(kzalloc(sizeof(sched_domain), GFP_KERNEL));
            sched_group* sg = static_cast<sched_group*>(kzalloc(sizeof(sched_group), GFP_KERNEL));
            sdd->sg[j] = sg;
            sdd->sgp[j] = static_cast<sched_group_power*>(kzalloc(sizeof(sched_group_power), GFP_KERNEL));
            if (!sdd->sd[j] || !sg || !sdd->sgp[j])
                return -ENOMEM;
            // A group starts as a ring of one, so a walk over next ends even before
            // build_sched_groups links it.
            sg->next = sg;
        }
    }
    return 0;
}

// Returns 0 or -ENOMEM. Both failure exits come before anything is claimed or attached, so the run
// queues keep what they had.
static int build_sched_domains(const cpumask* cpu_map, const int* attr)
{
    s_data d = {nullptr, nullptr};
    int ret = -ENOMEM;
    int i;

    if (alloc_sd_stores(cpu_map))
        goto error;
    d.sd = static_cast<sched_domain**>(kzalloc(sizeof(void*) * NR_CPUS, GFP_KERNEL));
    d.rd = alloc_rootdomain();
    if (!d.sd || !d.rd)
        goto error;

    for_each_cpu(i, cpu_map)
    {
        sched_domain_topology_level* tl;
        sched_domain* sd = nullptr;
        for_each_sd_topology(tl)
        {
            sd = build_sched_domain(tl, cpu_map, attr, sd, i);
            if (tl->flags & SDTL_OVERLAP)
                sd->flags |= SD_OVERLAP;
            // A domain that covers the whole partition ends the chain, as a higher level could add
            // no CPU.
            if (cpumask_equal(cpu_map, sched_domain_span(sd)))
                break;
        }
        // Back down to the bottom domain, since run queues hold the lowest one and reach the
        // others through parent.
        while (sd->child)
            sd = sd->child;
        d.sd[i] = sd;
    }

    for_each_cpu(i, cpu_map)
    {
        for (sched_domain* sd = d.sd[i]; sd; sd = sd->parent) {
            sd->span_count = cpumask_weight(sched_domain_span(sd));
            build_sched_groups(sd, i);
        }
    }

    // Highest CPU first, so when the lowest CPU of a span sets its group's power, the
    // higher-numbered CPUs have already set theirs.
    for (i = nr_cpu_ids - 1; i >= 0; i--) {
        if (!cpumask_test_cpu(i, cpu_map))
            continue;
        for (sched_domain* sd = d.sd[i]; sd; sd = sd->parent) {
            claim_allocations(i, sd);
            init_sched_groups_power(i, sd);
        }
    }

    for_each_cpu(i, cpu_map) cpu_attach_domain(d.sd[i], d.rd, i);
    ret = 0;

error:
    // After a successful attach the count equals the attached run queues and the record stays. At
    // zero no run queue ever saw it, so it is freed directly, without a grace period.
    if (d.rd && !atomic_read(&d.rd->refcount))
        free_rootdomain(&d.rd->rcu);
    kfree(d.sd);
    free_sd_stores(cpu_map);
    return ret;
}

// The sets are not cleared, so the caller has to fill in each one. The array may be passed on to
// partition_sched_domains, which takes it over.
extern "C" cpumask* alloc_sched_domains(unsigned int ndoms)
{
    return static_cast<cpumask*>(kmalloc(sizeof(cpumask) * ndoms, GFP_KERNEL));
}

extern "C" void free_sched_domains(cpumask* doms, unsigned int) { kfree(doms); }

static int init_sched_domains(const cpumask* cpu_map)
{
    arch_update_cpu_topology();
    ndoms_cur = 1;
    doms_cur = alloc_sched_domains(ndoms_cur);
    // Without memory the single static set is used, so booting goes on.
    if (!doms_cur)
        doms_cur = &fallback_doms;
    cpumask_andnot(doms_cur, cpu_map, &cpu_isolated_map);
    return build_sched_domains(doms_cur, nullptr);
}

// Parks the CPUs on def_root_domain with no domains, so they are not balanced until a later build
// attaches them again.
static void detach_destroy_domains(const cpumask* cpu_map)
{
    int i;
    rcu_read_lock_sched();
    for_each_cpu(i, cpu_map) cpu_attach_domain(nullptr, &def_root_domain, i);
    rcu_read_unlock_sched();
}

// A missing array compares as -1, so a null array equals one whose entry is -1 and causes no
// rebuild.
static bool dattrs_equal(const int* cur, int idx_cur, const int* nw, int idx_new)
{
    int a = cur ? cur[idx_cur] : -1;
    int b = nw ? nw[idx_new] : -1;
    return a == b;
}

// Sets equal in CPUs and attribute stay untouched. Going from {0-1},{2-3} to {0-1},{2},{3} keeps
// the first, detaches 2-3 and builds 2 and 3. Detaching comes first, so that no CPU is attached to
// its new set before its old one is torn down.
extern "C" void partition_sched_domains(int ndoms_new, cpumask* doms_new, int* dattr_new)
{
    mutex_lock(&sched_domains_mutex);
    int new_topology = arch_update_cpu_topology();

    int n = doms_new ? ndoms_new : 0;
    for (int i = 0; i < ndoms_cur; i++) {
        bool keep = false;
        for (int j = 0; j < n && !new_topology; j++)
            if (cpumask_equal(&doms_cur[i], &doms_new[j]) && dattrs_equal(dattr_cur, i, dattr_new, j))
                keep = true;
        if (!keep)
            detach_destroy_domains(&doms_cur[i]);
    }

    if (!doms_new) {
        n = 0;
        doms_new = &fallback_doms;
        cpumask_andnot(&doms_new[0], cpu_active_mask, &cpu_isolated_map);
        WARN_ON_ONCE(dattr_new);
        ndoms_new = 1;
    }

    for (int i = 0; i < ndoms_new; i++) {
        bool exists = false;
        for (int j = 0; j < ndoms_cur && !new_topology; j++)
            if (cpumask_equal(&doms_new[i], &doms_cur[j]) && dattrs_equal(dattr_new, i, dattr_cur, j))
                exists = true;
        if (!exists)
            build_sched_domains(&doms_new[i], dattr_new ? dattr_new + i : nullptr);
    }

    // The caller's arrays become the current ones and are freed by the next call, so doms_new must
    // come from alloc_sched_domains and dattr_new must be kmalloc memory or null.
    if (doms_cur != &fallback_doms)
        free_sched_domains(doms_cur, ndoms_cur);
    kfree(dattr_cur);
    doms_cur = doms_new;
    dattr_cur = dattr_new;
    ndoms_cur = ndoms_new;
    mutex_unlock(&sched_domains_mutex);
}

extern "C" void __init sched_init_smp(void)
{
    cpumask non_isolated_cpus;

    mutex_lock(&sched_domains_mutex);
    init_sched_domains(cpu_active_mask);
    cpumask_andnot(&non_isolated_cpus, cpu_possible_mask, &cpu_isolated_map);
    // With every possible CPU isolated the mask would be empty and the affinity call below would
    // fail into the BUG_ON, so the current CPU is put in.
    if (cpumask_empty(&non_isolated_cpus))
        cpumask_set_cpu(smp_processor_id(), &non_isolated_cpus);
    mutex_unlock(&sched_domains_mutex);

    BUG_ON(set_cpus_allowed_ptr(current, &non_isolated_cpus) < 0);
    sched_init_granularity();
    init_sched_rt_class();
}

// isolcpus=2-3 sets bits 2 and 3, which leaves CPUs 0-1 of four for the boot partition. Returning
// 1 marks the option as handled.
static int __init isolated_cpu_setup(char* str)
{
    cpumask mask = {};
    bitmap_parselist(str, cpumask_bits(&mask), NR_CPUS);
    cpumask_copy(&cpu_isolated_map, &mask);
    return 1;
}
__setup("isolcpus=", isolated_cpu_setup);

static int __init setup_relax_domain_level(char* str)
{
    int val;
    // Base 0 lets the prefix choose the radix, so 0x2 is accepted as well as 2. A string that does
    // not parse leaves the default as it was.
    if (kstrtoint(str, 0, &val))
        printk(KERN_WARNING "Unable to set relax_domain_level\n");
    else
        default_relax_domain_level = val;
    return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);
