// Interrupt domains: the map between one controller's hardware interrupt
// numbers and the numbers of the descriptor table.  A domain is found by
// its controller node (used only as a key) or is the default domain.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/radix-tree.h>

extern "C" {
struct device_node;
struct irq_domain;

typedef unsigned long irq_hw_number_t;

struct irq_domain_ops {
    int (*match)(irq_domain* d, device_node* node);
    int (*map)(irq_domain* d, unsigned int virq, irq_hw_number_t hw);
    void (*unmap)(irq_domain* d, unsigned int virq);
    int (*xlate)(irq_domain* d, device_node* node, const u32* intspec, unsigned int intsize,
                 unsigned long* out_hwirq, unsigned int* out_type);
};

enum irq_domain_map_type : unsigned int {
    IRQ_DOMAIN_MAP_LEGACY = 0,
    IRQ_DOMAIN_MAP_NOMAP = 1,
    IRQ_DOMAIN_MAP_LINEAR = 2,
    IRQ_DOMAIN_MAP_TREE = 3,
};

struct irq_domain {
    list_head link;
    unsigned int revmap_type;
    union {
        struct {
            unsigned int size;
            unsigned int first_irq;
            irq_hw_number_t first_hwirq;
        } legacy;
        struct {
            unsigned int size;
            unsigned int* revmap;
        } linear;
        struct {
            unsigned int max_irq;
        } nomap;
        radix_tree_root tree;
    } revmap_data;
    const irq_domain_ops* ops;
    void* host_data;
    device_node* of_node;
};

extern irq_domain* irq_default_domain;
extern const irq_domain_ops irq_domain_simple_ops;

irq_domain* irq_domain_add_simple(device_node* of_node, unsigned int size, unsigned int first_irq,
                                  const irq_domain_ops* ops, void* host_data);
irq_domain* irq_domain_add_legacy(device_node* of_node, unsigned int size, unsigned int first_irq,
                                  irq_hw_number_t first_hwirq, const irq_domain_ops* ops,
                                  void* host_data);
irq_domain* irq_domain_add_linear(device_node* of_node, unsigned int size,
                                  const irq_domain_ops* ops, void* host_data);
irq_domain* irq_domain_add_nomap(device_node* of_node, unsigned int max_irq,
                                 const irq_domain_ops* ops, void* host_data);
irq_domain* irq_domain_add_tree(device_node* of_node, const irq_domain_ops* ops, void* host_data);
void irq_domain_remove(irq_domain* domain);

irq_domain* irq_find_host(device_node* node);
void irq_set_default_host(irq_domain* host);

int irq_domain_associate_many(irq_domain* domain, unsigned int irq_base, irq_hw_number_t hwirq_base,
                              int count);
unsigned int irq_create_mapping(irq_domain* domain, irq_hw_number_t hwirq);
int irq_create_strict_mappings(irq_domain* domain, unsigned int irq_base,
                               irq_hw_number_t hwirq_base, int count);
unsigned int irq_create_direct_mapping(irq_domain* domain);
unsigned int irq_create_of_mapping(device_node* controller, const u32* intspec,
                                   unsigned int intsize);
void irq_dispose_mapping(unsigned int virq);
unsigned int irq_find_mapping(irq_domain* domain, irq_hw_number_t hwirq);
unsigned int irq_linear_revmap(irq_domain* domain, irq_hw_number_t hwirq);

int irq_domain_xlate_onecell(irq_domain* d, device_node* ctrlr, const u32* intspec,
                             unsigned int intsize, unsigned long* out_hwirq, unsigned int* out_type);
int irq_domain_xlate_twocell(irq_domain* d, device_node* ctrlr, const u32* intspec,
                             unsigned int intsize, unsigned long* out_hwirq, unsigned int* out_type);
int irq_domain_xlate_onetwocell(irq_domain* d, device_node* ctrlr, const u32* intspec,
                                unsigned int intsize, unsigned long* out_hwirq,
                                unsigned int* out_type);
}

static inline int irq_domain_associate(irq_domain* domain, unsigned int irq, irq_hw_number_t hwirq)
{
    return irq_domain_associate_many(domain, irq, hwirq, 1);
}
