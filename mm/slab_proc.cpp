// /proc/slabinfo: one line per cache, newest first, and tuning of a cache's
// arrays by writing its name and three numbers.
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/uaccess.h>
#include "slab_internal.h"


static void print_slabinfo_header(seq_file* m)
{
    seq_puts(m, "slabinfo - version: 2.1\n");
    seq_puts(m, "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>");
    seq_puts(m, " : tunables <limit> <batchcount> <sharedfactor>");
    seq_puts(m, " : slabdata <active_slabs> <num_slabs> <sharedavail>");
    seq_putc(m, '\n');
}

// The whole read pass holds slab_mutex, so caches cannot come or go while
// the list is walked.
static void* s_start(seq_file* m, loff_t* pos)
{
    mutex_lock(&slab_mutex);
    if (!*pos)
        print_slabinfo_header(m);
    return seq_list_start(&slab_caches, *pos);
}

static void* s_next(seq_file*, void* p, loff_t* pos) { return seq_list_next(p, &slab_caches, pos); }

static void s_stop(seq_file*, void*) { mutex_unlock(&slab_mutex); }

// Statistics of a cache beyond the counts; this system keeps none.
static void slabinfo_show_stats(seq_file*, struct kmem_cache*) {}

static int s_show(seq_file* m, void* p)
{
    struct kmem_cache* s = list_entry((list_head*)p, struct kmem_cache, cache_link);
    slabinfo sinfo = {};

    get_slabinfo(s, &sinfo);
    seq_printf(m, "%-17s %6lu %6lu %6u %4u %4d", s->name, sinfo.active_objs, sinfo.num_objs,
               s->objsize, sinfo.objects_per_slab, 1 << sinfo.cache_order);
    seq_printf(m, " : tunables %4u %4u %4u", sinfo.limit, sinfo.batchcount, sinfo.shared);
    seq_printf(m, " : slabdata %6lu %6lu %6lu", sinfo.active_slabs, sinfo.num_slabs,
               sinfo.shared_avail);
    slabinfo_show_stats(m, s);
    seq_putc(m, '\n');
    return 0;
}

extern "C" const seq_operations slabinfo_op = {s_start, s_stop, s_next, s_show};

constexpr size_t MAX_SLABINFO_WRITE = 128;

// Parses "name limit batchcount shared" and retunes the newest cache of
// that name.  Values out of range change nothing and still succeed.
ssize_t slabinfo_write_text(const char* text)
{
    char kbuf[MAX_SLABINFO_WRITE + 1];
    strlcpy(kbuf, text, sizeof(kbuf));

    char* tmp = strchr(kbuf, ' ');
    if (!tmp)
        return -EINVAL;
    *tmp = '\0';
    tmp++;

    int limit, batchcount, shared;
    if (sscanf(tmp, " %d %d %d", &limit, &batchcount, &shared) != 3)
        return -EINVAL;

    mutex_guard g(&slab_mutex);
    for (struct kmem_cache* cachep : list_entries(&slab_caches, &kmem_cache::cache_link)) {
        if (strcmp(cachep->name, kbuf))
            continue;
        if (limit < 1 || batchcount < 1 || batchcount > limit || shared < 0)
            return 0;
        return __do_tune_cpucache(cachep, limit, batchcount, shared, GFP_KERNEL);
    }
    return -EINVAL;
}

// The write operation of /proc/slabinfo.
static ssize_t slabinfo_write(file*, const char* buffer, size_t count, loff_t*)
{
    char kbuf[MAX_SLABINFO_WRITE + 1];

    if (count > MAX_SLABINFO_WRITE)
        return -EINVAL;
    if (copy_from_user(kbuf, buffer, count))
        return -EFAULT;
    kbuf[count] = '\0';

    ssize_t res = slabinfo_write_text(kbuf);
    return res >= 0 ? (ssize_t)count : res;
}

static int slabinfo_open(inode*, file* f) { return seq_open(f, &slabinfo_op); }

static const file_operations proc_slabinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = slabinfo_write,
    .open = slabinfo_open,
    .release = seq_release,
};

static int __init slab_proc_init(void)
{
    proc_create("slabinfo", S_IFREG | 0400, nullptr, &proc_slabinfo_operations);
    return 0;
}
module_init(slab_proc_init);
