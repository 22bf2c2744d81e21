// Interrupt domains: legacy (a fixed contiguous range), linear (a reverse
// table), tree (a radix tree) and no-map (hardware number = interrupt
// number) maps from a controller's hardware numbers to descriptor numbers.
#define pr_fmt(fmt) "irq: " fmt

#include <drelm/irqdomain.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/interrupt.h>
#include <drelm/irq.h>
#include <drelm/irqdesc.h>
#include <drelm/irqnr.h>
#include <drelm/kernel.h>
#include <drelm/mutex.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <asm/barrier.h>

namespace {

constinit LIST_HEAD(irq_domain_list);
DEFINE_MUTEX(irq_domain_mutex);
DEFINE_MUTEX(revmap_trees_mutex);

irq_domain* irq_domain_alloc(device_node* of_node, unsigned int revmap_type,
                             const irq_domain_ops* ops, void* host_data)
{
    auto* domain = static_cast<irq_domain*>(kzalloc(sizeof(irq_domain), GFP_KERNEL));
    if (WARN_ON(!domain))
        return nullptr;
    domain->revmap_type = revmap_type;
    domain->ops = ops;
    domain->host_data = host_data;
    domain->of_node = of_node;
    return domain;
}

void irq_domain_add(irq_domain* domain)
{
    mutex_guard g(&irq_domain_mutex);
    list_add(&domain->link, &irq_domain_list);
}

unsigned int irq_domain_legacy_revmap(irq_domain* domain, irq_hw_number_t hwirq)
{
    irq_hw_number_t first_hwirq = domain->revmap_data.legacy.first_hwirq;
    int size = domain->revmap_data.legacy.size;

    if (WARN_ON(hwirq < first_hwirq || hwirq >= first_hwirq + size))
        return 0;
    return hwirq - first_hwirq + domain->revmap_data.legacy.first_irq;
}

void irq_domain_disassociate_many(irq_domain* domain, unsigned int irq_base, int count)
{
    while (count--) {
        unsigned int irq = irq_base + count;
        irq_data* d = irq_get_irq_data(irq);
        if (WARN_ON(!d || d->domain != domain))
            continue;

        irq_hw_number_t hwirq = d->hwirq;
        irq_set_status_flags(irq, IRQ_NOREQUEST);
        irq_set_chip_and_handler_name(irq, nullptr, nullptr, nullptr);
        synchronize_irq(irq);
        if (domain->ops->unmap)
            domain->ops->unmap(domain, irq);
        smp_mb();

        d->domain = nullptr;
        d->hwirq = 0;

        switch (domain->revmap_type) {
        case IRQ_DOMAIN_MAP_LINEAR:
            if (hwirq < domain->revmap_data.linear.size)
                domain->revmap_data.linear.revmap[hwirq] = 0;
            break;
        case IRQ_DOMAIN_MAP_TREE: {
            mutex_guard g(&revmap_trees_mutex);
            radix_tree_delete(&domain->revmap_data.tree, hwirq);
            break;
        }
        default:
            break;
        }
    }
}

}  // namespace

extern "C" {

irq_domain* irq_default_domain;

irq_domain* irq_domain_add_linear(device_node* of_node, unsigned int size, const irq_domain_ops* ops,
                                  void* host_data)
{
    auto* revmap = static_cast<unsigned int*>(kzalloc(sizeof(unsigned int) * size, GFP_KERNEL));
    if (WARN_ON(!revmap))
        return nullptr;
    irq_domain* domain = irq_domain_alloc(of_node, IRQ_DOMAIN_MAP_LINEAR, ops, host_data);
    if (!domain) {
        kfree(revmap);
        return nullptr;
    }
    domain->revmap_data.linear.size = size;
    domain->revmap_data.linear.revmap = revmap;
    irq_domain_add(domain);
    return domain;
}

irq_domain* irq_domain_add_nomap(device_node* of_node, unsigned int max_irq, const irq_domain_ops* ops,
                                 void* host_data)
{
    irq_domain* domain = irq_domain_alloc(of_node, IRQ_DOMAIN_MAP_NOMAP, ops, host_data);
    if (domain) {
        domain->revmap_data.nomap.max_irq = max_irq ? max_irq : ~0u;
        irq_domain_add(domain);
    }
    return domain;
}

irq_domain* irq_domain_add_tree(device_node* of_node, const irq_domain_ops* ops, void* host_data)
{
    irq_domain* domain = irq_domain_alloc(of_node, IRQ_DOMAIN_MAP_TREE, ops, host_data);
    if (domain) {
        INIT_RADIX_TREE(&domain->revmap_data.tree, GFP_KERNEL);
        irq_domain_add(domain);
    }
    return domain;
}

irq_domain* irq_domain_add_legacy(device_node* of_node, unsigned int size, unsigned int first_irq,
                                  irq_hw_number_t first_hwirq, const irq_domain_ops* ops,
                                  void* host_data)
{
    irq_domain* domain = irq_domain_alloc(of_node, IRQ_DOMAIN_MAP_LEGACY, ops, host_data);
    if (!domain)
        return nullptr;

    mutex_lock(&irq_domain_mutex);
    domain->revmap_data.legacy.first_irq = first_irq;
    domain->revmap_data.legacy.first_hwirq = first_hwirq;
    domain->revmap_data.legacy.size = size;

    // Every number must exist and be free before any is claimed.
    for (unsigned int i = 0; i < size; i++) {
        irq_data* d = irq_get_irq_data(first_irq + i);
        if (WARN_ON(!d || d->domain)) {
            mutex_unlock(&irq_domain_mutex);
            kfree(domain);
            return nullptr;
        }
    }
    for (unsigned int i = 0; i < size; i++) {
        irq_data* d = irq_get_irq_data(first_irq + i);
        d->hwirq = first_hwirq + i;
        d->domain = domain;
    }
    mutex_unlock(&irq_domain_mutex);

    for (unsigned int i = 0; i < size; i++) {
        unsigned int irq = first_irq + i;
        // Number 0 means "no interrupt" everywhere and is never set up.
        if (!irq)
            continue;
        if (ops->map)
            ops->map(domain, irq, first_hwirq + i);
        irq_clear_status_flags(irq, IRQ_NOREQUEST);
    }

    irq_domain_add(domain);
    return domain;
}

irq_domain* irq_domain_add_simple(device_node* of_node, unsigned int size, unsigned int first_irq,
                                  const irq_domain_ops* ops, void* host_data)
{
    if (first_irq)
        return irq_domain_add_legacy(of_node, size, first_irq, 0, ops, host_data);
    return irq_domain_add_linear(of_node, size, ops, host_data);
}

void irq_domain_remove(irq_domain* domain)
{
    mutex_guard g(&irq_domain_mutex);

    switch (domain->revmap_type) {
    case IRQ_DOMAIN_MAP_TREE:
        // A tree domain that still maps lines is being removed too early.
        WARN_ON(domain->revmap_data.tree.rnode);
        break;
    case IRQ_DOMAIN_MAP_LINEAR:
        kfree(domain->revmap_data.linear.revmap);
        domain->revmap_data.linear.size = 0;
        break;
    default:
        break;
    }

    list_del(&domain->link);
    if (unlikely(irq_default_domain == domain))
        irq_set_default_host(nullptr);
    kfree(domain);
}

irq_domain* irq_find_host(device_node* node)
{
    irq_domain* found = nullptr;
    mutex_guard g(&irq_domain_mutex);
    for (irq_domain* h : list_entries(&irq_domain_list, &irq_domain::link)) {
        bool match = h->ops->match ? h->ops->match(h, node) != 0
                                   : (h->of_node != nullptr && h->of_node == node);
        if (match) {
            found = h;
            break;
        }
    }
    return found;
}

void irq_set_default_host(irq_domain* domain) { irq_default_domain = domain; }

int irq_domain_associate_many(irq_domain* domain, unsigned int irq_base, irq_hw_number_t hwirq_base,
                              int count)
{
    if (count <= 0)
        return 0;

    for (int i = 0; i < count; i++) {
        irq_data* d = irq_get_irq_data(irq_base + i);
        if (WARN(!d, "error: irq_desc not allocated; irq=%i hwirq=0x%x\n", (int)(irq_base + i),
                 (unsigned int)(hwirq_base + i)))
            return -EINVAL;
        if (WARN(d->domain, "error: irq_desc already associated; irq=%i hwirq=0x%x\n",
                 (int)(irq_base + i), (unsigned int)(hwirq_base + i)))
            return -EINVAL;
    }

    for (int i = 0; i < count; i++) {
        unsigned int virq = irq_base + i;
        irq_hw_number_t hwirq = hwirq_base + i;
        irq_data* d = irq_get_irq_data(virq);

        d->hwirq = hwirq;
        d->domain = domain;
        if (domain->ops->map) {
            int ret = domain->ops->map(domain, virq, hwirq);
            if (ret != 0) {
                pr_err("irq-%i==>hwirq-0x%lx mapping failed: %d\n", (int)virq, hwirq, ret);
                WARN_ON(1);
                d->domain = nullptr;
                d->hwirq = 0;
                irq_domain_disassociate_many(domain, irq_base, i);
                return -EINVAL;
            }
        }

        switch (domain->revmap_type) {
        case IRQ_DOMAIN_MAP_LINEAR:
            if (hwirq < domain->revmap_data.linear.size)
                domain->revmap_data.linear.revmap[hwirq] = virq;
            break;
        case IRQ_DOMAIN_MAP_TREE: {
            mutex_guard g(&revmap_trees_mutex);
            radix_tree_insert(&domain->revmap_data.tree, hwirq, d);
            break;
        }
        default:
            break;
        }

        irq_clear_status_flags(virq, IRQ_NOREQUEST);
    }
    return 0;
}

unsigned int irq_find_mapping(irq_domain* domain, irq_hw_number_t hwirq)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain)
        return 0;

    switch (domain->revmap_type) {
    case IRQ_DOMAIN_MAP_LEGACY:
        return irq_domain_legacy_revmap(domain, hwirq);
    case IRQ_DOMAIN_MAP_LINEAR:
        return irq_linear_revmap(domain, hwirq);
    case IRQ_DOMAIN_MAP_TREE: {
        rcu_read_lock();
        auto* d = static_cast<irq_data*>(radix_tree_lookup(&domain->revmap_data.tree, hwirq));
        rcu_read_unlock();
        return d ? d->irq : 0;
    }
    case IRQ_DOMAIN_MAP_NOMAP: {
        irq_data* d = irq_get_irq_data(hwirq);
        if (d && d->domain == domain && d->hwirq == hwirq)
            return hwirq;
        return 0;
    }
    }
    return 0;
}

unsigned int irq_linear_revmap(irq_domain* domain, irq_hw_number_t hwirq)
{
    BUG_ON(domain->revmap_type != IRQ_DOMAIN_MAP_LINEAR);
    if (WARN_ON(hwirq >= domain->revmap_data.linear.size))
        return 0;
    return domain->revmap_data.linear.revmap[hwirq];
}

unsigned int irq_create_mapping(irq_domain* domain, irq_hw_number_t hwirq)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain) {
        pr_warning("%s called for NULL domain, hwirq=%lx\n", __func__, hwirq);
        WARN_ON(1);
        return 0;
    }

    unsigned int virq = irq_find_mapping(domain, hwirq);
    if (virq)
        return virq;

    // Legacy domains map a fixed range and never allocate.
    if (domain->revmap_type == IRQ_DOMAIN_MAP_LEGACY)
        return irq_domain_legacy_revmap(domain, hwirq);

    unsigned int hint = hwirq % nr_irqs;
    if (hint == 0)
        hint++;
    int got = irq_alloc_descs(-1, hint, 1, 0);
    if (got <= 0)
        got = irq_alloc_descs(-1, 1, 1, 0);
    if (got <= 0)
        return 0;
    virq = got;

    if (irq_domain_associate(domain, virq, hwirq)) {
        irq_free_desc(virq);
        return 0;
    }
    return virq;
}

int irq_create_strict_mappings(irq_domain* domain, unsigned int irq_base, irq_hw_number_t hwirq_base,
                               int count)
{
    int ret = irq_alloc_descs(irq_base, irq_base, count, 0);
    if (unlikely(ret < 0))
        return ret;

    ret = irq_domain_associate_many(domain, irq_base, hwirq_base, count);
    if (unlikely(ret < 0)) {
        irq_free_descs(irq_base, count);
        return -EINVAL;
    }
    return 0;
}

unsigned int irq_create_direct_mapping(irq_domain* domain)
{
    if (!domain)
        domain = irq_default_domain;
    if (WARN_ON(!domain || domain->revmap_type != IRQ_DOMAIN_MAP_NOMAP))
        return 0;

    int got = irq_alloc_descs(-1, 1, 1, 0);
    if (!got)
        return 0;
    // An allocation error compares as a large number and fails the test.
    unsigned int virq = got;
    if (virq >= domain->revmap_data.nomap.max_irq) {
        pr_err("ERROR: no free irqs available below %i maximum\n",
               (int)domain->revmap_data.nomap.max_irq);
        if (got > 0)
            irq_free_desc(virq);
        return 0;
    }

    if (irq_domain_associate(domain, virq, virq)) {
        irq_free_desc(virq);
        return 0;
    }
    return virq;
}

unsigned int irq_create_of_mapping(device_node* controller, const u32* intspec, unsigned int intsize)
{
    irq_domain* domain = controller ? irq_find_host(controller) : irq_default_domain;
    if (!domain) {
        // Controllers that never registered a domain hand out numbers
        // directly.
        if (intsize > 0)
            return intspec[0];
        pr_warning("no irq domain found for %s !\n", "<no-node>");
        return 0;
    }

    unsigned long hwirq;
    unsigned int type = IRQ_TRIGGER_NONE;
    if (domain->ops->xlate == nullptr) {
        hwirq = intspec[0];
    } else if (domain->ops->xlate(domain, controller, intspec, intsize, &hwirq, &type)) {
        return 0;
    }

    unsigned int virq = irq_create_mapping(domain, hwirq);
    if (!virq)
        return virq;

    if (type != IRQ_TRIGGER_NONE && type != irqd_get_trigger_type(irq_get_irq_data(virq)))
        irq_set_irq_type(virq, type);
    return virq;
}

void irq_dispose_mapping(unsigned int virq)
{
    irq_data* d = irq_get_irq_data(virq);
    if (!virq || !d)
        return;

    irq_domain* domain = d->domain;
    if (WARN_ON(domain == nullptr))
        return;
    // Legacy lines belong to their controller for good.
    if (domain->revmap_type == IRQ_DOMAIN_MAP_LEGACY)
        return;

    irq_domain_disassociate_many(domain, virq, 1);
    irq_free_desc(virq);
}

int irq_domain_xlate_onecell(irq_domain*, device_node*, const u32* intspec, unsigned int intsize,
                             unsigned long* out_hwirq, unsigned int* out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = IRQ_TRIGGER_NONE;
    return 0;
}

int irq_domain_xlate_twocell(irq_domain*, device_node*, const u32* intspec, unsigned int intsize,
                             unsigned long* out_hwirq, unsigned int* out_type)
{
    if (WARN_ON(intsize < 2))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intspec[1] & IRQ_TRIGGER_MASK;
    return 0;
}

int irq_domain_xlate_onetwocell(irq_domain*, device_node*, const u32* intspec, unsigned int intsize,
                                unsigned long* out_hwirq, unsigned int* out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = (intsize > 1) ? intspec[1] : IRQ_TRIGGER_NONE;
    return 0;
}

const irq_domain_ops irq_domain_simple_ops = {
    .match = nullptr,
    .map = nullptr,
    .unmap = nullptr,
    .xlate = irq_domain_xlate_onetwocell,
};

}  // extern "C"
