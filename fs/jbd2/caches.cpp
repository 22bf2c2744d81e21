// The journal's object caches, the allocator of block-sized buffer copies
// and the statistics file /proc/fs/jbd2/<journal>/info.
#include "jbd2_internal.h"
#include <drelm/slab.h>
#include <drelm/gfp.h>
#include <drelm/mm.h>
#include <drelm/log2.h>
#include <drelm/vmalloc.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/init.h>
#include <drelm/fs.h>
#include <drelm/math64.h>

kmem_cache* jbd2_revoke_record_cache;
kmem_cache* jbd2_revoke_table_cache;
kmem_cache* jbd2_journal_head_cache;
kmem_cache* jbd2_transaction_cache;
proc_dir_entry* proc_jbd2_stats;

namespace {

kmem_cache* jbd2_handle_cache;
kmem_cache* jbd2_inode_cache;

// The block-copy caches, by log2(size) - 10.
constexpr int JBD2_MAX_SLABS = 8;
constexpr const char* jbd2_slab_names[JBD2_MAX_SLABS] = {"jbd2_1k",  "jbd2_2k",  "jbd2_4k",  "jbd2_8k",
                                                         "jbd2_16k", "jbd2_32k", "jbd2_64k", "jbd2_128k"};
kmem_cache* jbd2_slab[JBD2_MAX_SLABS];
DEFINE_MUTEX(jbd2_slab_create_mutex);

kmem_cache* get_slab(size_t size)
{
    int i = order_base_2(size) - 10;
    BUG_ON(i >= JBD2_MAX_SLABS);
    if (unlikely(i < 0))
        i = 0;
    BUG_ON(jbd2_slab[i] == nullptr);
    return jbd2_slab[i];
}

void destroy_cache(kmem_cache** c)
{
    if (*c)
        kmem_cache_destroy(*c);
    *c = nullptr;
}

void jbd2_journal_destroy_caches(void)
{
    destroy_cache(&jbd2_revoke_record_cache);
    destroy_cache(&jbd2_revoke_table_cache);
    destroy_cache(&jbd2_journal_head_cache);
    destroy_cache(&jbd2_handle_cache);
    destroy_cache(&jbd2_inode_cache);
    destroy_cache(&jbd2_transaction_cache);
    for (kmem_cache*& c : jbd2_slab)
        destroy_cache(&c);
}

int jbd2_journal_init_caches(void)
{
    jbd2_revoke_record_cache = kmem_cache_create("jbd2_revoke_record_s", sizeof(jbd2_revoke_record_s), 8,
                                                 SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, nullptr);
    if (!jbd2_revoke_record_cache)
        return -ENOMEM;
    jbd2_revoke_table_cache = kmem_cache_create("jbd2_revoke_table_s", sizeof(jbd2_revoke_table_s), 4,
                                                SLAB_RECLAIM_ACCOUNT, nullptr);
    if (!jbd2_revoke_table_cache) {
        destroy_cache(&jbd2_revoke_record_cache);
        return -ENOMEM;
    }

    jbd2_journal_head_cache =
        kmem_cache_create("jbd2_journal_head", sizeof(jbd2_journal_head), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
    if (!jbd2_journal_head_cache) {
        printk(KERN_EMERG "JBD2: no memory for journal_head cache\n");
        return -ENOMEM;
    }
    jbd2_handle_cache =
        kmem_cache_create("jbd2_journal_handle", sizeof(jbd2_journal_handle), 4, SLAB_RECLAIM_ACCOUNT, nullptr);
    if (!jbd2_handle_cache) {
        printk(KERN_EMERG "JBD2: failed to create handle cache\n");
        return -ENOMEM;
    }
    jbd2_inode_cache = kmem_cache_create("jbd2_inode", sizeof(jbd2_inode), 4, 0, nullptr);
    if (!jbd2_inode_cache) {
        printk(KERN_EMERG "JBD2: failed to create inode cache\n");
        return -ENOMEM;
    }
    jbd2_transaction_cache = kmem_cache_create("jbd2_transaction_s", sizeof(jbd2_transaction_s), 0,
                                               SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, nullptr);
    if (!jbd2_transaction_cache)
        return -ENOMEM;
    return 0;
}

// ---------------------------------------------------------------------------
// /proc/fs/jbd2/<name>/info.

struct jbd2_stats_proc_session {
    jbd2_journal* journal;
    transaction_stats_s* stats;
    int start;
    int max;
};

void* jbd2_seq_info_start(seq_file*, loff_t* pos) { return *pos ? nullptr : SEQ_START_TOKEN; }

void* jbd2_seq_info_next(seq_file*, void*, loff_t*) { return nullptr; }

void jbd2_seq_info_stop(seq_file*, void*) {}

unsigned int ms(unsigned long j) { return jiffies_to_msecs(j); }

int jbd2_seq_info_show(seq_file* seq, void* v)
{
    auto* s = static_cast<jbd2_stats_proc_session*>(seq->seq_private);
    if (v != SEQ_START_TOKEN)
        return 0;
    transaction_stats_s* st = s->stats;
    unsigned long n = st->ts_tid;
    seq_printf(seq, "%lu transactions (%lu requested), each up to %u blocks\n", n, st->ts_requested,
               s->journal->j_max_transaction_buffers);
    if (n == 0)
        return 0;
    seq_printf(seq, "average: \n  %ums waiting for transaction\n", ms(st->run.rs_wait / n));
    seq_printf(seq, "  %ums request delay\n",
               st->ts_requested == 0 ? 0 : ms(st->run.rs_request_delay / st->ts_requested));
    seq_printf(seq, "  %ums running transaction\n", ms(st->run.rs_running / n));
    seq_printf(seq, "  %ums transaction was being locked\n", ms(st->run.rs_locked / n));
    seq_printf(seq, "  %ums flushing data (in ordered mode)\n", ms(st->run.rs_flushing / n));
    seq_printf(seq, "  %ums logging transaction\n", ms(st->run.rs_logging / n));
    seq_printf(seq, "  %lluus average transaction commit time\n",
               (unsigned long long)div_u64(s->journal->j_average_commit_time, 1000));
    seq_printf(seq, "  %lu handles per transaction\n", (unsigned long)(st->run.rs_handle_count / n));
    seq_printf(seq, "  %lu blocks per transaction\n", (unsigned long)(st->run.rs_blocks / n));
    seq_printf(seq, "  %lu logged blocks per transaction\n", (unsigned long)(st->run.rs_blocks_logged / n));
    return 0;
}

const seq_operations jbd2_seq_info_ops = {
    .start = jbd2_seq_info_start,
    .stop = jbd2_seq_info_stop,
    .next = jbd2_seq_info_next,
    .show = jbd2_seq_info_show,
};

int jbd2_seq_info_open(inode* i, file* f)
{
    auto* journal = static_cast<jbd2_journal*>(PDE_DATA(i));
    auto* s = static_cast<jbd2_stats_proc_session*>(kmalloc(sizeof(jbd2_stats_proc_session), GFP_KERNEL));
    if (!s)
        return -ENOMEM;
    s->stats = static_cast<transaction_stats_s*>(kmalloc(sizeof(transaction_stats_s), GFP_KERNEL));
    if (!s->stats) {
        kfree(s);
        return -ENOMEM;
    }
    spin_lock(&journal->j_history_lock);
    *s->stats = journal->j_stats;
    s->journal = journal;
    spin_unlock(&journal->j_history_lock);

    int rc = seq_open(f, &jbd2_seq_info_ops);
    if (rc) {
        kfree(s->stats);
        kfree(s);
        return rc;
    }
    static_cast<seq_file*>(f->f_private)->seq_private = s;
    return 0;
}

int jbd2_seq_info_release(inode* i, file* f)
{
    auto* s = static_cast<jbd2_stats_proc_session*>(static_cast<seq_file*>(f->f_private)->seq_private);
    kfree(s->stats);
    kfree(s);
    return seq_release(i, f);
}

const file_operations jbd2_seq_info_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = jbd2_seq_info_open,
    .release = jbd2_seq_info_release,
};

}  // namespace

extern "C" {

int jbd2_journal_create_slab(size_t size)
{
    int i = order_base_2(size) - 10;
    if (size == PAGE_SIZE)
        return 0;
    if (i >= JBD2_MAX_SLABS)
        return -EINVAL;
    if (unlikely(i < 0))
        i = 0;
    mutex_lock(&jbd2_slab_create_mutex);
    if (jbd2_slab[i]) {
        mutex_unlock(&jbd2_slab_create_mutex);
        return 0;
    }
    size_t slab_size = 1u << (i + 10);
    jbd2_slab[i] = kmem_cache_create(jbd2_slab_names[i], slab_size, slab_size, 0, nullptr);
    mutex_unlock(&jbd2_slab_create_mutex);
    if (!jbd2_slab[i]) {
        printk(KERN_EMERG "JBD2: no memory for jbd2_slab cache\n");
        return -ENOMEM;
    }
    return 0;
}

void* jbd2_alloc(size_t size, gfp_t flags)
{
    void* ptr;
    flags |= GFP_REPEAT;
    if (size == PAGE_SIZE) {
        ptr = reinterpret_cast<void*>(__get_free_pages(flags, 0));
    } else if (size > PAGE_SIZE) {
        int order = get_order(size);
        if (order < 3)
            ptr = reinterpret_cast<void*>(__get_free_pages(flags, order));
        else
            ptr = vmalloc(size);
    } else {
        ptr = kmem_cache_alloc(get_slab(size), flags);
    }
    // Copies are handed to the block layer; they must not cross a block
    // boundary of their own size.
    BUG_ON(reinterpret_cast<unsigned long>(ptr) & (size - 1));
    return ptr;
}

void jbd2_free(void* ptr, size_t size)
{
    if (size == PAGE_SIZE) {
        free_pages(reinterpret_cast<unsigned long>(ptr), 0);
        return;
    }
    if (size > PAGE_SIZE) {
        int order = get_order(size);
        if (order < 3)
            free_pages(reinterpret_cast<unsigned long>(ptr), order);
        else
            vfree(ptr);
        return;
    }
    kmem_cache_free(get_slab(size), ptr);
}

jbd2_journal_handle* jbd2_alloc_handle(gfp_t gfp_flags)
{
    return static_cast<jbd2_journal_handle*>(kmem_cache_zalloc(jbd2_handle_cache, gfp_flags));
}

void jbd2_free_handle(jbd2_journal_handle* handle) { kmem_cache_free(jbd2_handle_cache, handle); }

jbd2_inode* jbd2_alloc_inode(gfp_t gfp_flags)
{
    return static_cast<jbd2_inode*>(kmem_cache_alloc(jbd2_inode_cache, gfp_flags));
}

void jbd2_free_inode(jbd2_inode* jinode) { kmem_cache_free(jbd2_inode_cache, jinode); }

void jbd2_journal_free_transaction(jbd2_transaction_s* transaction)
{
    if (unlikely(!transaction))
        return;
    kmem_cache_free(jbd2_transaction_cache, transaction);
}

void jbd2_stats_proc_init(jbd2_journal* journal)
{
    journal->j_proc_entry = proc_mkdir(journal->j_devname, proc_jbd2_stats);
    if (journal->j_proc_entry)
        proc_create_data("info", S_IRUGO, journal->j_proc_entry, &jbd2_seq_info_fops, journal);
}

void jbd2_stats_proc_exit(jbd2_journal* journal)
{
    if (!journal->j_proc_entry)
        return;
    remove_proc_entry("info", journal->j_proc_entry);
    remove_proc_entry(journal->j_devname, proc_jbd2_stats);
    journal->j_proc_entry = nullptr;
}

int journal_init(void)
{
    static_assert(sizeof(jbd2_revoke_record_s) == 24 && sizeof(jbd2_revoke_table_s) == 12);
    static_assert(sizeof(jbd2_journal_head) == 64 && sizeof(jbd2_inode) == 40);
    static_assert(sizeof(jbd2_transaction_s) == 144);
    int ret = jbd2_journal_init_caches();
    if (ret == 0)
        proc_jbd2_stats = proc_mkdir("fs/jbd2", nullptr);
    else
        jbd2_journal_destroy_caches();
    return ret;
}

void journal_exit(void)
{
    if (proc_jbd2_stats)
        remove_proc_entry("fs/jbd2", nullptr);
    proc_jbd2_stats = nullptr;
    jbd2_journal_destroy_caches();
}

}  // extern "C"

module_init(journal_init);
