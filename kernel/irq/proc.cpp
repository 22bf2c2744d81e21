// The interrupt files of /proc: the lines of /proc/interrupts, and
// /proc/irq with the default affinity, a directory per line with its
// affinity, hint, node and spurious files, and one per handler.
#include <drelm/bitmap.h>
#include <drelm/cpumask.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/irqnr.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kernel_stat.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

#include "internals.h"

namespace {

proc_dir_entry* root_irq_dir;

// Width of the number column of /proc/interrupts, set at position 0.
int prec;

unsigned int entry_irq(const file* f) { return (unsigned int)(unsigned long)PDE_DATA(file_inode(f)); }

// One small seq_file per file; the line number is the entry's data.
template <int (*Show)(seq_file*, void*)>
int open_single(inode* i, file* f)
{
    return single_open(f, Show, PDE_DATA(i));
}

void seq_cpumask(seq_file* m, const cpumask* mask, bool as_list)
{
    if (as_list)
        seq_bitmap_list(m, cpumask_bits(mask), nr_cpu_ids);
    else
        seq_bitmap(m, cpumask_bits(mask), nr_cpu_ids);
    seq_putc(m, '\n');
}

int parse_cpumask(const char* ubuf, size_t count, cpumask* mask, bool as_list)
{
    cpumask_clear(mask);
    if (as_list)
        return bitmap_parselist_user(ubuf, count, cpumask_bits(mask), nr_cpu_ids);
    return bitmap_parse_user(ubuf, count, cpumask_bits(mask), nr_cpu_ids);
}

int show_affinity(seq_file* m, bool as_list)
{
    irq_desc* desc = irq_to_desc((unsigned int)(unsigned long)m->seq_private);
    seq_cpumask(m, &desc->irq_data.affinity, as_list);
    return 0;
}

int irq_affinity_proc_show(seq_file* m, void*) { return show_affinity(m, false); }
int irq_affinity_list_proc_show(seq_file* m, void*) { return show_affinity(m, true); }

ssize_t write_irq_affinity(bool as_list, file* f, const char* buffer, size_t count)
{
    unsigned int irq = entry_irq(f);
    if (!irq_can_set_affinity(irq))
        return -EIO;

    cpumask new_value;
    int err = parse_cpumask(buffer, count, &new_value, as_list);
    if (err)
        return err;

    // A mask without an online CPU leaves the choice to the kernel.
    if (!cpumask_intersects(&new_value, cpu_online_mask))
        irq_select_affinity_usr(irq, &new_value);
    else
        irq_set_affinity(irq, &new_value);
    return count;
}

ssize_t irq_affinity_proc_write(file* f, const char* buffer, size_t count, loff_t*)
{
    return write_irq_affinity(false, f, buffer, count);
}

ssize_t irq_affinity_list_proc_write(file* f, const char* buffer, size_t count, loff_t*)
{
    return write_irq_affinity(true, f, buffer, count);
}

int irq_affinity_hint_proc_show(seq_file* m, void*)
{
    irq_desc* desc = irq_to_desc((unsigned int)(unsigned long)m->seq_private);
    cpumask mask;
    {
        spin_lock_irqsave_guard g(&desc->lock);
        if (desc->affinity_hint)
            cpumask_copy(&mask, desc->affinity_hint);
        else
            cpumask_clear(&mask);
    }
    seq_cpumask(m, &mask, false);
    return 0;
}

int irq_node_proc_show(seq_file* m, void*)
{
    irq_desc* desc = irq_to_desc((unsigned int)(unsigned long)m->seq_private);
    seq_printf(m, "%d\n", desc->irq_data.node);
    return 0;
}

int irq_spurious_proc_show(seq_file* m, void*)
{
    irq_desc* desc = irq_to_desc((unsigned int)(unsigned long)m->seq_private);
    seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count,
               desc->irqs_unhandled, jiffies_to_msecs(desc->last_unhandled));
    return 0;
}

int default_affinity_show(seq_file* m, void*)
{
    seq_cpumask(m, &irq_default_affinity, false);
    return 0;
}

ssize_t default_affinity_write(file*, const char* buffer, size_t count, loff_t*)
{
    cpumask new_value;
    int err = parse_cpumask(buffer, count, &new_value, false);
    if (err)
        return err;
    // Lines set up later must be able to run somewhere.
    if (!cpumask_intersects(&new_value, cpu_online_mask))
        return -EINVAL;
    cpumask_copy(&irq_default_affinity, &new_value);
    return count;
}

constexpr file_operations make_fops(int (*open)(inode*, file*),
                                    ssize_t (*write)(file*, const char*, size_t, loff_t*))
{
    file_operations fops = {};
    fops.open = open;
    fops.read = seq_read;
    fops.write = write;
    fops.llseek = seq_lseek;
    fops.release = single_release;
    return fops;
}

const file_operations irq_affinity_proc_fops =
    make_fops(open_single<irq_affinity_proc_show>, irq_affinity_proc_write);
const file_operations irq_affinity_list_proc_fops =
    make_fops(open_single<irq_affinity_list_proc_show>, irq_affinity_list_proc_write);
const file_operations irq_affinity_hint_proc_fops =
    make_fops(open_single<irq_affinity_hint_proc_show>, nullptr);
const file_operations irq_node_proc_fops = make_fops(open_single<irq_node_proc_show>, nullptr);
const file_operations irq_spurious_proc_fops = make_fops(open_single<irq_spurious_proc_show>, nullptr);
const file_operations default_affinity_proc_fops =
    make_fops(open_single<default_affinity_show>, default_affinity_write);

struct line_file {
    const char* name;
    umode_t mode;
    const file_operations* fops;
};

constexpr line_file line_files[] = {
    {"smp_affinity", 0600, &irq_affinity_proc_fops},
    {"affinity_hint", 0400, &irq_affinity_hint_proc_fops},
    {"smp_affinity_list", 0600, &irq_affinity_list_proc_fops},
    {"node", 0444, &irq_node_proc_fops},
    {"spurious", 0444, &irq_spurious_proc_fops},
};

bool name_unique(unsigned int irq, irqaction* new_action)
{
    irq_desc* desc = irq_to_desc(irq);
    spin_lock_irqsave_guard g(&desc->lock);
    for (irqaction* action = desc->action; action; action = action->next) {
        if (action != new_action && action->name && !strcmp(new_action->name, action->name))
            return false;
    }
    return true;
}

}  // namespace

extern "C" {

int show_interrupts(seq_file* p, void* v)
{
    int i = *(loff_t*)v;
    if (i > nr_irqs)
        return 0;
    if (i == nr_irqs)
        return arch_show_interrupts(p, prec);

    int cpu;
    if (i == 0) {
        int j;
        for (prec = 3, j = 1000; prec < 10 && j <= nr_irqs; ++prec)
            j *= 10;
        seq_printf(p, "%*s", prec + 8, "");
        for_each_online_cpu(cpu)
            seq_printf(p, "CPU%-8d", cpu);
        seq_putc(p, '\n');
    }

    irq_desc* desc = irq_to_desc(i);
    if (!desc)
        return 0;

    spin_lock_irqsave_guard g(&desc->lock);
    unsigned int any_count = 0;
    for_each_online_cpu(cpu)
        any_count |= kstat_irqs_cpu(i, cpu);
    irqaction* action = desc->action;
    if (!action && !any_count)
        return 0;

    seq_printf(p, "%*d: ", prec, i);
    for_each_online_cpu(cpu)
        seq_printf(p, "%10u ", kstat_irqs_cpu(i, cpu));

    irq_chip* chip = desc->irq_data.chip;
    if (chip) {
        if (chip->print_chip)
            chip->print_chip(&desc->irq_data, p);
        else
            seq_printf(p, " %8s", chip->name ? chip->name : "-");
    } else {
        seq_printf(p, " %8s", "None");
    }
    if (desc->name)
        seq_printf(p, "-%-8s", desc->name);

    if (action) {
        seq_printf(p, "  %s", action->name);
        while ((action = action->next) != nullptr)
            seq_printf(p, ", %s", action->name);
    }
    seq_putc(p, '\n');
    return 0;
}

void register_irq_proc(unsigned int irq, irq_desc* desc)
{
    if (!root_irq_dir || desc->irq_data.chip == &no_irq_chip || desc->dir)
        return;

    char name[10];
    snprintf(name, sizeof(name), "%d", irq);
    desc->dir = proc_mkdir(name, root_irq_dir);
    if (!desc->dir)
        return;

    for (const line_file& lf : line_files)
        proc_create_data(lf.name, lf.mode, desc->dir, lf.fops, (void*)(unsigned long)irq);
}

void unregister_irq_proc(unsigned int irq, irq_desc* desc)
{
    if (!root_irq_dir || !desc->dir)
        return;

    for (const line_file& lf : line_files)
        remove_proc_entry(lf.name, desc->dir);

    char name[10];
    snprintf(name, sizeof(name), "%u", irq);
    remove_proc_entry(name, root_irq_dir);
    desc->dir = nullptr;
}

void register_handler_proc(unsigned int irq, irqaction* action)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc->dir || action->dir || !action->name || !name_unique(irq, action))
        return;

    char name[128];
    snprintf(name, sizeof(name), "%s", action->name);
    action->dir = proc_mkdir(name, desc->dir);
}

void unregister_handler_proc(unsigned int irq, irqaction* action)
{
    if (action->dir) {
        irq_desc* desc = irq_to_desc(irq);
        remove_proc_entry(action->dir->name, desc->dir);
        action->dir = nullptr;
    }
}

void __init init_irq_proc(void)
{
    root_irq_dir = proc_mkdir("irq", nullptr);
    if (!root_irq_dir)
        return;

    proc_create("irq/default_smp_affinity", 0600, nullptr, &default_affinity_proc_fops);

    for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
        irq_desc* desc = irq_to_desc(irq);
        if (desc)
            register_irq_proc(irq, desc);
    }
}

}  // extern "C"
