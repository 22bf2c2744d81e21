// /proc/vmallocinfo: one line per area of vmlist, in address order, read
// under vmlist_lock.
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include "vmalloc_internal.h"


static void* s_start(seq_file*, loff_t* pos)
{
    loff_t n = *pos;
    // Held for the whole read pass: s_stop gives it back.
    read_lock(&vmlist_lock);
    vm_area* v = vmlist;
    while (n > 0 && v) {
        n--;
        v = v->next_area;
    }
    return v;
}

static void* s_next(seq_file*, void* p, loff_t* pos)
{
    ++*pos;
    return ((vm_area*)p)->next_area;
}

static void s_stop(seq_file*, void*) { read_unlock(&vmlist_lock); }

static int s_show(seq_file* m, void* p)
{
    vm_area* v = (vm_area*)p;
    static const struct {
        unsigned long flag;
        const char* text;
    } flag_texts[] = {{VMAREA_IOREMAP, " ioremap"}, {VMAREA_VMALLOC, " vmalloc"},
                      {VMAREA_VMAP, " vmap"},       {VMAREA_USER, " user"},
                      {VMAREA_VPAGES, " vpages"}};

    seq_printf(m, "0x%pK-0x%pK %7ld", v->addr, (char*)v->addr + v->size, (long)v->size);
    if (v->caller)
        seq_printf(m, " %pS", v->caller);
    if (v->nr_pages)
        seq_printf(m, " pages=%d", v->nr_pages);
    if (v->phys_addr)
        seq_printf(m, " phys=%llx", (unsigned long long)v->phys_addr);
    for (const auto& f : flag_texts)
        if (v->flags & f.flag)
            seq_puts(m, f.text);
    seq_putc(m, '\n');
    return 0;
}

const seq_operations vmalloc_op = {s_start, s_stop, s_next, s_show};

static int vmalloc_open(inode*, file* f) { return seq_open(f, &vmalloc_op); }

static const file_operations proc_vmalloc_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = vmalloc_open,
    .release = seq_release,
};

static int __init proc_vmalloc_init(void)
{
    proc_create("vmallocinfo", S_IFREG | 0400, nullptr, &proc_vmalloc_operations);
    return 0;
}
module_init(proc_vmalloc_init);
