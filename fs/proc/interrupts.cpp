// /proc/interrupts: one record per interrupt line and a summary record.
#include "internal.h"

#include <drelm/init.h>
#include <drelm/interrupt.h>
#include <drelm/irqnr.h>
#include <drelm/seq_file.h>

static void* int_seq_start(seq_file*, loff_t* pos) { return (*pos <= nr_irqs) ? pos : nullptr; }

static void* int_seq_next(seq_file*, void*, loff_t* pos)
{
    (*pos)++;
    if (*pos > nr_irqs)
        return nullptr;
    return pos;
}

static void int_seq_stop(seq_file*, void*) {}

static int int_seq_show(seq_file* f, void* v) { return show_interrupts(f, v); }

static const seq_operations int_seq_ops = {
    .start = int_seq_start,
    .stop = int_seq_stop,
    .next = int_seq_next,
    .show = int_seq_show,
};

static int interrupts_open(inode*, file* f) { return seq_open(f, &int_seq_ops); }

static const file_operations proc_interrupts_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = interrupts_open,
    .release = seq_release,
};

static int __init proc_interrupts_init(void)
{
    proc_create("interrupts", 0, nullptr, &proc_interrupts_operations);
    return 0;
}
device_initcall(proc_interrupts_init);
