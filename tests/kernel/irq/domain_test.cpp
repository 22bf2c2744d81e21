// Interrupt domains: the platform's legacy domain of the processor lines,
// legacy claims, linear, tree and no-map mappings, translators and
// specifier lookup.
#include <asm/irq.h>
#include <asm/irq_cpu.h>
#include <drelm/errno.h>
#include <drelm/irqdomain.h>
#include <drelm/ktest.h>
#include <drelm/string.h>

#include "irq_fixture.h"

using namespace irqtest;

namespace {

struct map_log {
    unsigned int irqs[16];
    unsigned int hwirqs[16];
    int count;
    int unmaps;
    int fail_hwirq;  // map refuses this hardware number (-1: none)
};

map_log mlog;

int log_map(irq_domain*, unsigned int irq, irq_hw_number_t hw)
{
    if ((int)hw == mlog.fail_hwirq)
        return -EIO;
    if (mlog.count < 16) {
        mlog.irqs[mlog.count] = irq;
        mlog.hwirqs[mlog.count] = hw;
    }
    mlog.count++;
    return 0;
}

void log_unmap(irq_domain*, unsigned int) { mlog.unmaps++; }

const irq_domain_ops log_ops = {nullptr, log_map, log_unmap, irq_domain_xlate_twocell};

void reset_log()
{
    memset(&mlog, 0, sizeof(mlog));
    mlog.fail_hwirq = -1;
}

// Controller nodes are only keys: any distinct address serves.
char node_a, node_b;
device_node* const NODE_A = reinterpret_cast<device_node*>(&node_a);
device_node* const NODE_B = reinterpret_cast<device_node*>(&node_b);

bool number_free(unsigned int irq)
{
    int got = irq_alloc_descs(irq, irq, 1, 0);
    if (got != (int)irq)
        return false;
    irq_free_desc(irq);
    return true;
}

}  // namespace

KTEST_STAGE(KTEST_CORE, irqdomain, platform_lines_form_a_legacy_domain)
{
    irq_domain* d = irq_get_irq_data(QRNL_TIMER_IRQ)->domain;
    KASSERT_NE(d, (irq_domain*)nullptr);
    KEXPECT_EQ(d->revmap_type, (unsigned)IRQ_DOMAIN_MAP_LEGACY);
    KEXPECT_EQ(d->revmap_data.legacy.first_irq, (unsigned)MIPS_CPU_IRQ_BASE);
    KEXPECT_EQ(d->revmap_data.legacy.size, 8U);
    for (unsigned int hw = 0; hw < 8; hw++) {
        KEXPECT_EQ(irq_find_mapping(d, hw), MIPS_CPU_IRQ_BASE + hw);
        irq_data* data = irq_get_irq_data(MIPS_CPU_IRQ_BASE + hw);
        KEXPECT_EQ(data->hwirq, hw);
        KEXPECT_EQ(data->chip, &mips_cpu_irq_controller);
        KEXPECT_EQ((void*)irq_to_desc(MIPS_CPU_IRQ_BASE + hw)->handle_irq, (void*)handle_percpu_irq);
    }
    // The level-2 sources are outside any domain.
    KEXPECT_EQ(irq_get_irq_data(1)->domain, (irq_domain*)nullptr);
    // One cell: the processor line number.
    unsigned long hw = 0;
    unsigned int type = 99;
    const u32 spec[] = {7};
    KEXPECT_EQ(d->ops->xlate(d, nullptr, spec, 1, &hw, &type), 0);
    KEXPECT_EQ(hw, 7UL);
    KEXPECT_EQ(type, IRQ_TRIGGER_NONE);
    KEXPECT_EQ(irq_create_mapping(d, 7), (unsigned)QRNL_TIMER_IRQ);
}

KTEST_STAGE(KTEST_CORE, irqdomain, legacy_claims_a_range_and_skips_number_0)
{
    reset_log();
    u32 status[8];
    for (unsigned int i = 0; i < 8; i++)
        status[i] = irq_to_desc(i)->status;

    irq_domain* d = irq_domain_add_legacy(NODE_A, 8, 0, 0, &log_ops, nullptr);
    KASSERT_NE(d, (irq_domain*)nullptr);
    KEXPECT_EQ(irq_find_mapping(d, 3), 3U);
    KEXPECT_EQ(irq_find_host(NODE_A), d);
    KEXPECT_EQ(irq_find_host(NODE_B), (irq_domain*)nullptr);
    KEXPECT_EQ(mlog.count, 7);
    for (int i = 0; i < 7; i++)
        KEXPECT_EQ(mlog.irqs[i], (unsigned)(i + 1));
    // Beyond the range: a warning and no number.
    KEXPECT_EQ(irq_find_mapping(d, 8), 0U);
    // Legacy lines are never unmapped.
    irq_dispose_mapping(5);
    KEXPECT_EQ(irq_get_irq_data(5)->domain, d);
    KEXPECT_EQ(mlog.unmaps, 0);

    // A second claim over a number of the first is refused as a whole.
    KEXPECT_EQ(irq_domain_add_legacy(NODE_B, 4, 6, 0, &log_ops, nullptr), (irq_domain*)nullptr);
    KEXPECT_EQ(irq_get_irq_data(8)->domain, (irq_domain*)nullptr);
    KEXPECT_EQ(irq_find_host(NODE_B), (irq_domain*)nullptr);

    irq_domain_remove(d);
    KEXPECT_EQ(irq_find_host(NODE_A), (irq_domain*)nullptr);
    // The lines stay with their owner, who gives them back.
    for (unsigned int i = 0; i < 8; i++) {
        irq_data* data = irq_get_irq_data(i);
        data->domain = nullptr;
        data->hwirq = 0;
        irq_to_desc(i)->status = status[i];
    }
}

KTEST_STAGE(KTEST_CORE, irqdomain, linear_mappings)
{
    reset_log();
    irq_domain* d = irq_domain_add_linear(NODE_A, 16, &log_ops, nullptr);
    KASSERT_NE(d, (irq_domain*)nullptr);
    KASSERT_TRUE(number_free(105));

    // The search for a number starts at the hardware number: 14 and on.
    unsigned int virq = irq_create_mapping(d, 14);
    KEXPECT_EQ(virq, 105U);
    unsigned int again = irq_create_mapping(d, 14);
    KEXPECT_EQ(again, virq);
    KEXPECT_EQ(mlog.count, 1);
    KEXPECT_EQ(irq_linear_revmap(d, 14), virq);
    KEXPECT_EQ(irq_find_mapping(d, 14), virq);
    KEXPECT_EQ(irq_linear_revmap(d, 16), 0U);  // out of range: a warning
    KEXPECT_EQ(irq_get_irq_data(virq)->hwirq, 14U);
    KEXPECT_FALSE(irq_to_desc(virq)->status & IRQ_NOREQUEST);

    // A refused map leaves nothing behind.
    mlog.fail_hwirq = 3;
    KEXPECT_EQ(irq_create_mapping(d, 3), 0U);
    KEXPECT_EQ(irq_linear_revmap(d, 3), 0U);
    KEXPECT_TRUE(number_free(106));

    // Associating an already associated number is refused.
    KEXPECT_EQ(irq_domain_associate_many(d, virq, 5, 1), -EINVAL);
    KEXPECT_EQ(irq_domain_associate_many(d, virq, 5, 0), 0);

    irq_dispose_mapping(virq);
    KEXPECT_EQ(mlog.unmaps, 1);
    KEXPECT_EQ(irq_linear_revmap(d, 14), 0U);
    KEXPECT_EQ(irq_get_irq_data(virq)->domain, (irq_domain*)nullptr);
    KEXPECT_TRUE(number_free(virq));
    irq_domain_remove(d);
}

KTEST_STAGE(KTEST_CORE, irqdomain, strict_tree_and_direct_mappings)
{
    reset_log();
    irq_domain* tree = irq_domain_add_tree(NODE_A, &log_ops, nullptr);
    KASSERT_NE(tree, (irq_domain*)nullptr);
    KEXPECT_EQ(irq_create_strict_mappings(tree, 120, 0x1000, 3), 0);
    KEXPECT_EQ(irq_find_mapping(tree, 0x1001), 121U);
    KEXPECT_EQ(irq_find_mapping(tree, 0x1003), 0U);
    KEXPECT_EQ(irq_create_mapping(tree, 0x1002), 122U);
    // The numbers are taken now.
    KEXPECT_EQ(irq_create_strict_mappings(tree, 121, 0x2000, 1), -EEXIST);
    for (unsigned int irq = 120; irq < 123; irq++)
        irq_dispose_mapping(irq);
    KEXPECT_EQ(irq_find_mapping(tree, 0x1001), 0U);
    KEXPECT_EQ(tree->revmap_data.tree.rnode, (radix_tree_node*)nullptr);
    irq_domain_remove(tree);

    irq_domain* nomap = irq_domain_add_nomap(NODE_B, 0, &log_ops, nullptr);
    KASSERT_NE(nomap, (irq_domain*)nullptr);
    KEXPECT_EQ(nomap->revmap_data.nomap.max_irq, ~0u);
    unsigned int virq = irq_create_direct_mapping(nomap);
    KEXPECT_GE(virq, 105U);
    KEXPECT_EQ(irq_find_mapping(nomap, virq), virq);
    KEXPECT_EQ(irq_get_irq_data(virq)->hwirq, virq);
    irq_dispose_mapping(virq);
    KEXPECT_EQ(irq_find_mapping(nomap, virq), 0U);
    // Only a no-map domain maps directly; a limit below the free numbers
    // refuses and gives the number back.
    irq_domain* linear = irq_domain_add_linear(nullptr, 4, &log_ops, nullptr);
    KEXPECT_EQ(irq_create_direct_mapping(linear), 0U);
    irq_domain_remove(linear);
    nomap->revmap_data.nomap.max_irq = 100;
    KEXPECT_EQ(irq_create_direct_mapping(nomap), 0U);
    KEXPECT_TRUE(number_free(105));
    irq_domain_remove(nomap);
}

KTEST_STAGE(KTEST_CORE, irqdomain, translators)
{
    struct {
        int (*xlate)(irq_domain*, device_node*, const u32*, unsigned int, unsigned long*, unsigned int*);
        unsigned int count;
        int ret;
        unsigned long hw;
        unsigned int type;
    } const cases[] = {
        {irq_domain_xlate_onecell, 1, 0, 5, IRQ_TRIGGER_NONE},
        {irq_domain_xlate_onecell, 0, -EINVAL, 0, 0},
        {irq_domain_xlate_twocell, 2, 0, 5, 3},
        {irq_domain_xlate_twocell, 1, -EINVAL, 0, 0},
        {irq_domain_xlate_onetwocell, 2, 0, 5, 0x13},
        {irq_domain_xlate_onetwocell, 1, 0, 5, IRQ_TRIGGER_NONE},
        {irq_domain_xlate_onetwocell, 0, -EINVAL, 0, 0},
    };
    const u32 cells[] = {5, 0x13};
    for (const auto& c : cases) {
        unsigned long hw = 0;
        unsigned int type = 0;
        KEXPECT_EQ(c.xlate(nullptr, nullptr, cells, c.count, &hw, &type), c.ret);
        KEXPECT_EQ(hw, c.hw);
        KEXPECT_EQ(type, c.type);
    }
    KEXPECT_EQ((void*)irq_domain_simple_ops.xlate, (void*)irq_domain_xlate_onetwocell);
}

KTEST_STAGE(KTEST_CORE, irqdomain, specifiers_and_the_default_domain)
{
    // No domain anywhere: the first cell is the number itself.
    KASSERT_EQ(irq_default_domain, (irq_domain*)nullptr);
    const u32 nine[] = {9};
    KEXPECT_EQ(irq_create_of_mapping(nullptr, nine, 1), 9U);
    KEXPECT_EQ(irq_create_of_mapping(nullptr, nine, 0), 0U);
    KEXPECT_EQ(irq_create_mapping(nullptr, 3), 0U);
    KEXPECT_EQ(irq_find_mapping(nullptr, 3), 0U);

    reset_log();
    irq_domain* d = irq_domain_add_linear(NODE_A, 32, &log_ops, nullptr);
    irq_set_default_host(d);
    // Through the node and through the default: the same mapping; a bad
    // specifier maps nothing.
    const u32 spec[] = {20, IRQ_TRIGGER_NONE};
    unsigned int virq = irq_create_of_mapping(NODE_A, spec, 2);
    KEXPECT_NE(virq, 0U);
    KEXPECT_EQ(irq_create_of_mapping(nullptr, spec, 2), virq);
    KEXPECT_EQ(irq_create_of_mapping(NODE_A, spec, 1), 0U);
    KEXPECT_EQ(irq_create_of_mapping(NODE_B, nine, 1), 9U);  // a node without domain
    KEXPECT_EQ(irq_find_mapping(nullptr, 20), virq);
    irq_dispose_mapping(virq);
    irq_domain_remove(d);
    // Removing the default domain clears it.
    KEXPECT_EQ(irq_default_domain, (irq_domain*)nullptr);
}
