// The commit of a transaction: lock it against new handles, write its
// ordered data, its revoke records, a copy of every metadata buffer behind
// descriptor blocks, then the commit block; move the tail when enough log
// space can be freed; hand the logged buffers to checkpointing.
#include "jbd2_internal.h"
#include <drelm/slab.h>
#include <drelm/blkdev.h>
#include <drelm/pagemap.h>
#include <drelm/writeback.h>
#include <drelm/backing-dev.h>
#include <drelm/timekeeping.h>
#include <drelm/crc32.h>
#include <drelm/string.h>
#include <drelm/mm.h>

namespace {

void journal_end_buffer_io_sync(buffer_head* bh, int uptodate)
{
    if (uptodate)
        set_buffer_uptodate(bh);
    else
        clear_buffer_uptodate(bh);
    unlock_buffer(bh);
}

// Frees the buffers of a page that no file owns any more; else just drops
// the reference.
void release_buffer_page(buffer_head* bh)
{
    page* pg = bh->b_page;
    if (buffer_dirty(bh) || atomic_read(&bh->b_count) != 1 || !pg || pg->mapping || !trylock_page(pg)) {
        __brelse(bh);
        return;
    }
    get_page(pg);
    __brelse(bh);
    try_to_free_buffers(pg);
    unlock_page(pg);
    put_page(pg);
}

// Writes the commit block; 0 and no block on an aborted journal.
int journal_submit_commit_record(jbd2_journal* journal, jbd2_transaction_s* commit_transaction,
                                 buffer_head** cbh, u32 crc32_sum)
{
    *cbh = nullptr;
    if (is_journal_aborted(journal))
        return 0;
    buffer_head* bh = jbd2_journal_get_descriptor_buffer(journal);
    if (!bh)
        return 1;

    auto* tmp = reinterpret_cast<commit_header*>(bh->b_data);
    timespec now = current_kernel_time();
    tmp->h_magic = cpu_to_be32(JBD2_MAGIC_NUMBER);
    tmp->h_blocktype = cpu_to_be32(JBD2_COMMIT_BLOCK);
    tmp->h_sequence = cpu_to_be32(commit_transaction->t_tid);
    tmp->h_commit_sec = cpu_to_be64((u64)(s64)now.tv_sec);
    tmp->h_commit_nsec = cpu_to_be32((u32)now.tv_nsec);
    if (jbd2_has_feature_compat(journal, JBD2_FEATURE_COMPAT_CHECKSUM)) {
        tmp->h_chksum_type = JBD2_CRC32_CHKSUM;
        tmp->h_chksum_size = JBD2_CRC32_CHKSUM_SIZE;
        tmp->h_chksum[0] = cpu_to_be32(crc32_sum);
    }
    jbd2_commit_block_csum_set(journal, bh);

    lock_buffer(bh);
    clear_buffer_dirty(bh);
    set_buffer_uptodate(bh);
    bh->b_end_io = journal_end_buffer_io_sync;
    int ret;
    if ((journal->j_flags & JBD2_BARRIER) && !jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT))
        ret = submit_bh(JBD2_WRITE_FLUSH_FUA, bh);
    else
        ret = submit_bh(WRITE_SYNC, bh);
    *cbh = bh;
    return ret;
}

int journal_wait_on_commit_record(buffer_head* bh)
{
    int ret = 0;
    clear_buffer_dirty(bh);
    wait_on_buffer(bh);
    if (unlikely(!buffer_uptodate(bh)))
        ret = -EIO;
    put_bh(bh);
    jbd2_journal_put_journal_head(bh2jh(bh));
    return ret;
}

// Starts write-out of an ordered inode's pages, without waiting.
int journal_submit_inode_data_buffers(address_space* mapping)
{
    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = mapping->a_nrpages * 2;
    wbc.range_start = 0;
    wbc.range_end = i_size_read(mapping->a_host);
    return generic_writepages(mapping, &wbc);
}

void ordered_done(jbd2_inode* jinode)
{
    clear_bit(__JI_COMMIT_RUNNING, &jinode->i_flags);
    smp_mb__after_atomic();
    wake_up_bit(&jinode->i_flags, __JI_COMMIT_RUNNING);
}

// Both walks over the ordered inodes go on from the inode they pin: the
// one after it may be released and freed (its inode evicted) while the list
// lock is down, so its address is read only once the lock is back.
int journal_submit_data_buffers(jbd2_journal* journal, jbd2_transaction_s* commit_transaction)
{
    int ret = 0;
    jbd2_inode* jinode;
    spin_lock(&journal->j_list_lock);
    list_for_each_entry(jinode, &commit_transaction->t_inode_list, i_list) {
        address_space* mapping = jinode->i_vfs_inode->i_mapping;
        // Keeps the inode from being released meanwhile.
        set_bit(__JI_COMMIT_RUNNING, &jinode->i_flags);
        spin_unlock(&journal->j_list_lock);
        int err = journal_submit_inode_data_buffers(mapping);
        if (!ret)
            ret = err;
        spin_lock(&journal->j_list_lock);
        J_ASSERT(jinode->i_transaction == commit_transaction);
        ordered_done(jinode);
    }
    spin_unlock(&journal->j_list_lock);
    return ret;
}

int journal_finish_inode_data_buffers(jbd2_journal* journal, jbd2_transaction_s* commit_transaction)
{
    int ret = 0;
    jbd2_inode* jinode;
    spin_lock(&journal->j_list_lock);
    list_for_each_entry(jinode, &commit_transaction->t_inode_list, i_list) {
        set_bit(__JI_COMMIT_RUNNING, &jinode->i_flags);
        spin_unlock(&journal->j_list_lock);
        // A page that failed before the wait, written by the flusher or
        // at submission, counts as one it waited for.  Either stays the
        // mapping's error, for fsync.
        address_space* mapping = jinode->i_vfs_inode->i_mapping;
        int err = filemap_fdatawait(mapping);
        if (!err)
            err = filemap_check_wb_err(mapping, jinode->i_wb_err);
        if (err && !ret)
            ret = err;
        spin_lock(&journal->j_list_lock);
        ordered_done(jinode);
    }

    // Each inode moves on to its next transaction, if any.
    list_head* pos = commit_transaction->t_inode_list.next;
    while (pos != &commit_transaction->t_inode_list) {
        jinode = list_entry(pos, jbd2_inode, i_list);
        pos = pos->next;
        list_del(&jinode->i_list);
        if (jinode->i_next_transaction) {
            jinode->i_transaction = jinode->i_next_transaction;
            jinode->i_wb_err = jinode->i_next_wb_err;
            jinode->i_next_transaction = nullptr;
            list_add(&jinode->i_list, &jinode->i_transaction->t_inode_list);
        } else {
            jinode->i_transaction = nullptr;
        }
    }
    spin_unlock(&journal->j_list_lock);
    return ret;
}

u32 jbd2_checksum_data(u32 crc32_sum, buffer_head* bh)
{
    return crc32_be(crc32_sum, reinterpret_cast<const unsigned char*>(bh->b_data), bh->b_size);
}

void write_tag_block(jbd2_journal* journal, void* tag, unsigned long long block)
{
    jbd2_tag_set_blocknr(tag, (u32)block);
    if (jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_64BIT))
        jbd2_tag_set_blocknr_high(tag, (u32)(block >> 32));
}

}  // namespace

extern "C" {

buffer_head* jbd2_journal_get_descriptor_buffer(jbd2_journal* journal)
{
    unsigned long long blocknr;
    if (jbd2_journal_next_log_block(journal, &blocknr))
        return nullptr;
    buffer_head* bh = __getblk(journal->j_dev, blocknr, journal->j_blocksize);
    if (!bh)
        return nullptr;
    lock_buffer(bh);
    memset(bh->b_data, 0, journal->j_blocksize);
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    jbd2_journal_add_journal_head(bh);
    return bh;
}

int jbd2_journal_write_metadata_buffer(jbd2_transaction_s* transaction, jbd2_journal_head* jh_in,
                                       jbd2_journal_head** jh_out, unsigned long long blocknr)
{
    buffer_head* bh_in = jh2bh(jh_in);
    jbd2_journal* journal = transaction->t_journal;
    bool need_copy_out = false;
    bool done_copy_out = false;
    bool do_escape = false;
    char* source;

    J_ASSERT_BH(bh_in, buffer_jbddirty(bh_in));

    buffer_head* new_bh;
    while (!(new_bh = alloc_buffer_head(GFP_NOFS)))
        congestion_wait(0 /* asynchronous queue */, HZ / 50);
    new_bh->b_state = 0;
    init_buffer(new_bh, nullptr, nullptr);
    atomic_set(&new_bh->b_count, 1);
    jbd2_journal_head* new_jh = jbd2_journal_add_journal_head(new_bh);

    jbd_lock_bh_state(bh_in);
repeat:
    if (jh_in->b_frozen_data) {
        done_copy_out = true;
        source = jh_in->b_frozen_data;
    } else {
        source = bh_in->b_data;
    }

    if (!done_copy_out)
        jbd2_buffer_frozen_trigger(jh_in, source, jh_in->b_triggers);

    // A block that starts with the journal magic would look like a control
    // block in the log: it is logged with that word zeroed.
    if (get_unaligned_be32(source) == JBD2_MAGIC_NUMBER) {
        need_copy_out = true;
        do_escape = true;
    }

    if (need_copy_out && !done_copy_out) {
        jbd_unlock_bh_state(bh_in);
        char* tmp = static_cast<char*>(jbd2_alloc(bh_in->b_size, GFP_NOFS));
        if (!tmp) {
            // The log copy's buffer head goes away with its journal head.
            jbd2_journal_put_journal_head(new_jh);
            __brelse(new_bh);
            free_buffer_head(new_bh);
            return -ENOMEM;
        }
        jbd_lock_bh_state(bh_in);
        if (jh_in->b_frozen_data) {
            jbd2_free(tmp, bh_in->b_size);
            goto repeat;
        }
        jh_in->b_frozen_data = tmp;
        memcpy(tmp, source, bh_in->b_size);
        source = tmp;
        done_copy_out = true;
        jh_in->b_frozen_triggers = jh_in->b_triggers;
    }

    if (do_escape)
        memset(source, 0, 4);

    set_bh_page(new_bh, virt_to_page(source), offset_in_page(source));
    new_jh->b_transaction = nullptr;
    new_bh->b_size = bh_in->b_size;
    new_bh->b_bdev = journal->j_dev;
    new_bh->b_blocknr = blocknr;
    set_buffer_mapped(new_bh);
    set_buffer_dirty(new_bh);
    *jh_out = new_jh;

    // The journalled buffer is shadowed until its log copy is written.
    spin_lock(&journal->j_list_lock);
    __jbd2_journal_file_buffer(jh_in, transaction, BJ_Shadow);
    spin_unlock(&journal->j_list_lock);
    jbd_unlock_bh_state(bh_in);

    jbd2_journal_file_buffer(new_jh, transaction, BJ_IO);
    return (do_escape ? 1 : 0) | (done_copy_out ? 2 : 0);
}

void jbd2_journal_commit_transaction(jbd2_journal* journal)
{
    transaction_stats_s stats = {};
    buffer_head** wbuf = journal->j_wbuf;
    jbd2_journal_head* jh;
    buffer_head* descriptor = nullptr;
    buffer_head* cbh = nullptr;
    int bufs = 0;
    int err;
    char* tagp = nullptr;
    char* tag = nullptr;
    int space_left = 0;
    bool first_tag = false;
    int tag_bytes = (int)journal_tag_bytes(journal);
    u32 crc32_sum = ~0u;
    blk_plug plug;
    tid_t first_tid;
    unsigned long first_block;
    int update_tail;
    int csum_size = jbd2_journal_has_csum_v2(journal) ? (int)sizeof(jbd2_journal_block_tail) : 0;

    // The superblock still says "empty" from a flush: point it at the log.
    if (journal->j_flags & JBD2_FLUSHED) {
        mutex_lock(&journal->j_checkpoint_mutex);
        jbd2_journal_update_sb_log_tail(journal, journal->j_tail_sequence, journal->j_tail, WRITE_SYNC);
        mutex_unlock(&journal->j_checkpoint_mutex);
    }

    J_ASSERT(journal->j_running_transaction != nullptr);
    J_ASSERT(journal->j_committing_transaction == nullptr);
    jbd2_transaction_s* commit_transaction = journal->j_running_transaction;
    J_ASSERT(commit_transaction->t_state == T_RUNNING);

    // Lock the transaction and wait for its open handles.
    write_lock(&journal->j_state_lock);
    commit_transaction->t_state = T_LOCKED;
    stats.run.rs_wait = commit_transaction->t_max_wait;
    stats.run.rs_request_delay = 0;
    stats.run.rs_locked = jiffies;
    if (commit_transaction->t_requested)
        stats.run.rs_request_delay = jbd2_time_diff(commit_transaction->t_requested, stats.run.rs_locked);
    stats.run.rs_running = jbd2_time_diff(commit_transaction->t_start, stats.run.rs_locked);

    spin_lock(&commit_transaction->t_handle_lock);
    while (atomic_read(&commit_transaction->t_updates)) {
        DEFINE_WAIT(wait);
        prepare_to_wait(&journal->j_wait_updates, &wait, TASK_UNINTERRUPTIBLE);
        if (atomic_read(&commit_transaction->t_updates)) {
            spin_unlock(&commit_transaction->t_handle_lock);
            write_unlock(&journal->j_state_lock);
            schedule();
            write_lock(&journal->j_state_lock);
            spin_lock(&commit_transaction->t_handle_lock);
        }
        finish_wait(&journal->j_wait_updates, &wait);
    }
    spin_unlock(&commit_transaction->t_handle_lock);
    J_ASSERT(atomic_read(&commit_transaction->t_outstanding_credits) <= journal->j_max_transaction_buffers);

    // Buffers accessed but never dirtied leave the transaction.
    while (commit_transaction->t_reserved_list) {
        jh = commit_transaction->t_reserved_list;
        if (jh->b_committed_data) {
            buffer_head* bh = jh2bh(jh);
            jbd_lock_bh_state(bh);
            jbd2_free(jh->b_committed_data, bh->b_size);
            jh->b_committed_data = nullptr;
            jbd_unlock_bh_state(bh);
        }
        jbd2_journal_refile_buffer(journal, jh);
    }

    // Drop checkpointed buffers that were written in place meanwhile.
    spin_lock(&journal->j_list_lock);
    __jbd2_journal_clean_checkpoint_list(journal);
    spin_unlock(&journal->j_list_lock);

    jbd2_clear_buffer_revoked_flags(journal);
    jbd2_journal_switch_revoke_table(journal);

    stats.run.rs_flushing = jiffies;
    stats.run.rs_locked = jbd2_time_diff(stats.run.rs_locked, stats.run.rs_flushing);

    commit_transaction->t_state = T_FLUSH;
    journal->j_committing_transaction = commit_transaction;
    journal->j_running_transaction = nullptr;
    ktime_t start_time = ktime_get();
    commit_transaction->t_log_start = journal->j_head;
    wake_up(&journal->j_wait_transaction_locked);
    write_unlock(&journal->j_state_lock);

    // Ordered data first.
    err = journal_submit_data_buffers(journal, commit_transaction);
    if (err)
        jbd2_journal_abort(journal, err);

    blk_start_plug(&plug);
    jbd2_journal_write_revoke_records(journal, commit_transaction, WRITE_SYNC);
    blk_finish_plug(&plug);

    write_lock(&journal->j_state_lock);
    commit_transaction->t_state = T_COMMIT;
    write_unlock(&journal->j_state_lock);

    stats.run.rs_logging = jiffies;
    stats.run.rs_flushing = jbd2_time_diff(stats.run.rs_flushing, stats.run.rs_logging);
    stats.run.rs_blocks = atomic_read(&commit_transaction->t_outstanding_credits);
    stats.run.rs_blocks_logged = 0;
    J_ASSERT(commit_transaction->t_nr_buffers <= atomic_read(&commit_transaction->t_outstanding_credits));

    // Sends a descriptor and its copies to the log together.
    auto submit_wbuf = [&]() {
        for (int i = 0; i < bufs; i++) {
            buffer_head* bh = wbuf[i];
            if (jbd2_has_feature_compat(journal, JBD2_FEATURE_COMPAT_CHECKSUM))
                crc32_sum = jbd2_checksum_data(crc32_sum, bh);
            lock_buffer(bh);
            clear_buffer_dirty(bh);
            set_buffer_uptodate(bh);
            bh->b_end_io = journal_end_buffer_io_sync;
            submit_bh(WRITE_SYNC, bh);
        }
        cond_resched();
        stats.run.rs_blocks_logged += bufs;
        descriptor = nullptr;
        bufs = 0;
    };

    // Log a copy of every metadata buffer behind descriptor blocks.
    err = 0;
    blk_start_plug(&plug);
    while (commit_transaction->t_buffers) {
        jh = commit_transaction->t_buffers;

        if (is_journal_aborted(journal)) {
            // Nothing more is written; the buffers leave the transaction.
            clear_buffer_jbddirty(jh2bh(jh));
            jbd2_buffer_abort_trigger(jh, jh->b_frozen_data ? jh->b_frozen_triggers : jh->b_triggers);
            jbd2_journal_refile_buffer(journal, jh);
            // Descriptors already prepared are still sent off (and
            // released) with their copies.
            if (!commit_transaction->t_buffers)
                submit_wbuf();
            continue;
        }

        if (!descriptor) {
            J_ASSERT(bufs == 0);
            descriptor = jbd2_journal_get_descriptor_buffer(journal);
            if (!descriptor) {
                jbd2_journal_abort(journal, -EIO);
                continue;
            }
            auto* header = reinterpret_cast<journal_header_s*>(descriptor->b_data);
            header->h_magic = cpu_to_be32(JBD2_MAGIC_NUMBER);
            header->h_blocktype = cpu_to_be32(JBD2_DESCRIPTOR_BLOCK);
            header->h_sequence = cpu_to_be32(commit_transaction->t_tid);
            tagp = descriptor->b_data + sizeof(journal_header_s);
            space_left = descriptor->b_size - sizeof(journal_header_s);
            first_tag = true;
            set_buffer_jwrite(descriptor);
            set_buffer_dirty(descriptor);
            wbuf[bufs++] = descriptor;
            jbd2_journal_file_buffer(bh2jh(descriptor), commit_transaction, BJ_LogCtl);
        }

        unsigned long long blocknr;
        err = jbd2_journal_next_log_block(journal, &blocknr);
        if (err) {
            // The abort path above takes the buffer next time round.
            jbd2_journal_abort(journal, err);
            continue;
        }

        // The log block counts against the space start_this_handle sees.
        atomic_dec(&commit_transaction->t_outstanding_credits);

        // Keeps the shadowed buffer from being freed by a truncate.
        atomic_inc(&jh2bh(jh)->b_count);
        set_buffer_jwrite(jh2bh(jh));
        jbd2_journal_head* new_jh;
        int flags = jbd2_journal_write_metadata_buffer(commit_transaction, jh, &new_jh, blocknr);
        if (flags < 0) {
            // Not logged: the buffer is not shadowed and owes nothing to
            // the write that will not come.
            clear_buffer_jwrite(jh2bh(jh));
            __brelse(jh2bh(jh));
            jbd2_journal_abort(journal, flags);
            continue;
        }
        set_buffer_jwrite(jh2bh(new_jh));
        wbuf[bufs++] = jh2bh(new_jh);

        u16 tag_flag = 0;
        if (flags & 1)
            tag_flag |= JBD2_FLAG_ESCAPE;
        if (!first_tag)
            tag_flag |= JBD2_FLAG_SAME_UUID;
        tag = tagp;
        write_tag_block(journal, tag, jh2bh(jh)->b_blocknr);
        jbd2_tag_set_flags(tag, tag_flag);
        jbd2_block_tag_csum_set(journal, tag, jh2bh(new_jh), commit_transaction->t_tid);
        tagp += tag_bytes;
        space_left -= tag_bytes;
        if (first_tag) {
            memcpy(tagp, journal->j_uuid, 16);
            tagp += 16;
            space_left -= 16;
            first_tag = false;
        }

        if (bufs == journal->j_wbufsize || commit_transaction->t_buffers == nullptr ||
            space_left < tag_bytes + 16 + csum_size) {
            // The last tag of this descriptor.
            jbd2_tag_set_flags(tag, jbd2_tag_flags(tag) | JBD2_FLAG_LAST_TAG);
            jbd2_descr_block_csum_set(journal, descriptor);
            submit_wbuf();
        }
    }

    err = journal_finish_inode_data_buffers(journal, commit_transaction);
    if (err) {
        printk(KERN_WARNING "JBD2: Detected IO errors while flushing file data on %s\n", journal->j_devname);
        if (journal->j_flags & JBD2_ABORT_ON_SYNCDATA_ERR)
            jbd2_journal_abort(journal, err);
        err = 0;
    }

    // The tail is taken now, before the flush that makes the in-place
    // writes of older transactions durable.
    update_tail = jbd2_journal_get_log_tail(journal, &first_tid, &first_block);

    write_lock(&journal->j_state_lock);
    if (update_tail) {
        long freed = (long)first_block - (long)journal->j_tail;
        if (first_block < journal->j_tail)
            freed += journal->j_last - journal->j_first;
        // Only worth a superblock write when a quarter of the log frees.
        if (freed < (long)(journal->j_maxlen / 4))
            update_tail = 0;
    }
    J_ASSERT(commit_transaction->t_state == T_COMMIT);
    commit_transaction->t_state = T_COMMIT_DFLUSH;
    write_unlock(&journal->j_state_lock);

    // A journal on another device: the filesystem's ordered data must be
    // on stable storage before the commit record.  A disk that refused
    // leaves the data unsure: no commit record may name it.
    if (commit_transaction->t_need_data_flush && journal->j_fs_dev != journal->j_dev &&
        (journal->j_flags & JBD2_BARRIER)) {
        int flushed = blkdev_issue_flush(journal->j_fs_dev, GFP_NOFS, nullptr);
        if (flushed)
            jbd2_journal_abort(journal, flushed);
    }

    if (jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT)) {
        err = journal_submit_commit_record(journal, commit_transaction, &cbh, crc32_sum);
        if (err)
            __jbd2_journal_abort_hard(journal);
    }
    blk_finish_plug(&plug);

    // Wait for the log copies, last first so that we sleep once.
    while (commit_transaction->t_iobuf_list != nullptr) {
        jh = commit_transaction->t_iobuf_list->b_tprev;
        buffer_head* bh = jh2bh(jh);
        if (buffer_locked(bh)) {
            wait_on_buffer(bh);
            continue;
        }
        if (_cond_resched())
            continue;
        if (unlikely(!buffer_uptodate(bh)))
            err = -EIO;
        clear_buffer_jwrite(bh);
        jbd2_journal_unfile_buffer(journal, jh);
        // The temporary buffer head goes away.
        jbd2_journal_put_journal_head(jh);
        __brelse(bh);
        J_ASSERT_BH(bh, atomic_read(&bh->b_count) == 0);
        free_buffer_head(bh);

        // Its journalled buffer leaves the shadow list.
        jh = commit_transaction->t_shadow_list->b_tprev;
        bh = jh2bh(jh);
        clear_buffer_jwrite(bh);
        J_ASSERT_BH(bh, buffer_jbddirty(bh));
        jbd2_journal_file_buffer(jh, commit_transaction, BJ_Forget);
        smp_mb();
        wake_up_bit(&bh->b_state, BH_Unshadow);
        __brelse(bh);
    }
    J_ASSERT(commit_transaction->t_shadow_list == nullptr);

    // The descriptor and revoke blocks.
    while (commit_transaction->t_log_list != nullptr) {
        jh = commit_transaction->t_log_list->b_tprev;
        buffer_head* bh = jh2bh(jh);
        if (buffer_locked(bh)) {
            wait_on_buffer(bh);
            continue;
        }
        if (_cond_resched())
            continue;
        if (unlikely(!buffer_uptodate(bh)))
            err = -EIO;
        clear_buffer_jwrite(bh);
        jbd2_journal_unfile_buffer(journal, jh);
        jbd2_journal_put_journal_head(jh);
        __brelse(bh);
    }

    if (err)
        jbd2_journal_abort(journal, err);

    write_lock(&journal->j_state_lock);
    J_ASSERT(commit_transaction->t_state == T_COMMIT_DFLUSH);
    commit_transaction->t_state = T_COMMIT_JFLUSH;
    write_unlock(&journal->j_state_lock);

    if (!jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT)) {
        err = journal_submit_commit_record(journal, commit_transaction, &cbh, crc32_sum);
        if (err)
            __jbd2_journal_abort_hard(journal);
    }
    if (cbh)
        err = journal_wait_on_commit_record(cbh);
    // An asynchronous commit is durable only once the disk kept the record
    // and the log; one it refused is not, as if the record's write failed.
    if (jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT) && (journal->j_flags & JBD2_BARRIER)) {
        int flushed = blkdev_issue_flush(journal->j_dev, GFP_NOFS, nullptr);
        if (!err)
            err = flushed;
    }
    if (err)
        jbd2_journal_abort(journal, err);

    // The commit record's flush is what made the in-place writes of the
    // transactions passed over durable: a journal that stopped keeps them
    // in its log.
    if (update_tail && !is_journal_aborted(journal))
        jbd2_update_log_tail(journal, first_tid, first_block);

    J_ASSERT(list_empty(&commit_transaction->t_inode_list));
    J_ASSERT(commit_transaction->t_buffers == nullptr);
    J_ASSERT(commit_transaction->t_checkpoint_list == nullptr);
    J_ASSERT(commit_transaction->t_iobuf_list == nullptr);
    J_ASSERT(commit_transaction->t_shadow_list == nullptr);
    J_ASSERT(commit_transaction->t_log_list == nullptr);

    // The logged buffers go to this transaction's checkpoint; each ends
    // any older checkpoint it was in.
restart_loop:
    spin_lock(&journal->j_list_lock);
    while (commit_transaction->t_forget) {
        bool try_to_free = false;
        jh = commit_transaction->t_forget;
        spin_unlock(&journal->j_list_lock);
        buffer_head* bh = jh2bh(jh);
        get_bh(bh);
        jbd_lock_bh_state(bh);
        J_ASSERT_JH(jh, jh->b_transaction == commit_transaction);

        // The frozen copy was what this commit logged: it becomes the
        // committed copy of an undo-access buffer, or goes away.
        if (jh->b_committed_data) {
            jbd2_free(jh->b_committed_data, bh->b_size);
            jh->b_committed_data = nullptr;
            if (jh->b_frozen_data) {
                jh->b_committed_data = jh->b_frozen_data;
                jh->b_frozen_data = nullptr;
                jh->b_frozen_triggers = nullptr;
            }
        } else if (jh->b_frozen_data) {
            jbd2_free(jh->b_frozen_data, bh->b_size);
            jh->b_frozen_data = nullptr;
            jh->b_frozen_triggers = nullptr;
        }

        spin_lock(&journal->j_list_lock);
        jbd2_transaction_s* cp_transaction = jh->b_cp_transaction;
        if (cp_transaction) {
            cp_transaction->t_chp_dropped++;
            __jbd2_journal_remove_checkpoint(jh);
        }

        // Truncated while this transaction committed.
        if (buffer_freed(bh)) {
            jh->b_modified = 0;
            if (!jh->b_next_transaction) {
                clear_buffer_freed(bh);
                clear_buffer_jbddirty(bh);
                clear_buffer_mapped(bh);
                clear_buffer_new(bh);
                clear_buffer_req(bh);
                bh->b_bdev = nullptr;
            }
        }

        if (buffer_jbddirty(bh)) {
            __jbd2_journal_insert_checkpoint(jh, commit_transaction);
            if (is_journal_aborted(journal))
                clear_buffer_jbddirty(bh);
        } else if (buffer_dirty(bh)) {
            // Let go of by this transaction (a block of a page that stays,
            // punched) and given a new block since by a write into it,
            // which marks it dirty before it takes journal access under
            // the page lock: it stays dirty for that write.
            J_ASSERT_BH(bh, !buffer_freed(bh));
        } else if (!jh->b_next_transaction) {
            // Freed by this transaction: nobody could reuse it before the
            // commit, so its page may go now.
            try_to_free = true;
        }
        __jbd2_journal_refile_buffer(jh);
        jbd_unlock_bh_state(bh);
        if (try_to_free)
            release_buffer_page(bh);
        else
            __brelse(bh);
        __cond_resched_lock(&journal->j_list_lock);
    }
    spin_unlock(&journal->j_list_lock);

    // Finished with the buffers, unless page invalidation added some
    // while the list lock was dropped.
    write_lock(&journal->j_state_lock);
    spin_lock(&journal->j_list_lock);
    if (commit_transaction->t_forget) {
        spin_unlock(&journal->j_list_lock);
        write_unlock(&journal->j_state_lock);
        goto restart_loop;
    }

    J_ASSERT(commit_transaction->t_state == T_COMMIT_JFLUSH);
    commit_transaction->t_start = jiffies;
    stats.run.rs_logging = jbd2_time_diff(stats.run.rs_logging, commit_transaction->t_start);
    stats.ts_tid = commit_transaction->t_tid;
    stats.run.rs_handle_count = atomic_read(&commit_transaction->t_handle_count);

    spin_lock(&journal->j_history_lock);
    journal->j_stats.ts_tid++;
    if (commit_transaction->t_requested)
        journal->j_stats.ts_requested++;
    journal->j_stats.run.rs_wait += stats.run.rs_wait;
    journal->j_stats.run.rs_request_delay += stats.run.rs_request_delay;
    journal->j_stats.run.rs_running += stats.run.rs_running;
    journal->j_stats.run.rs_locked += stats.run.rs_locked;
    journal->j_stats.run.rs_flushing += stats.run.rs_flushing;
    journal->j_stats.run.rs_logging += stats.run.rs_logging;
    journal->j_stats.run.rs_handle_count += stats.run.rs_handle_count;
    journal->j_stats.run.rs_blocks += stats.run.rs_blocks;
    journal->j_stats.run.rs_blocks_logged += stats.run.rs_blocks_logged;
    spin_unlock(&journal->j_history_lock);

    commit_transaction->t_state = T_COMMIT_CALLBACK;
    J_ASSERT(commit_transaction == journal->j_committing_transaction);
    journal->j_commit_sequence = commit_transaction->t_tid;
    journal->j_committing_transaction = nullptr;
    u64 commit_time = ktime_to_ns(ktime_sub(ktime_get(), start_time));
    // The average follows slowly: a new value weighs a quarter.
    if (likely(journal->j_average_commit_time))
        journal->j_average_commit_time = (commit_time + journal->j_average_commit_time * 3) / 4;
    else
        journal->j_average_commit_time = commit_time;
    write_unlock(&journal->j_state_lock);

    if (journal->j_checkpoint_transactions == nullptr) {
        journal->j_checkpoint_transactions = commit_transaction;
        commit_transaction->t_cpnext = commit_transaction;
        commit_transaction->t_cpprev = commit_transaction;
    } else {
        commit_transaction->t_cpnext = journal->j_checkpoint_transactions;
        commit_transaction->t_cpprev = commit_transaction->t_cpnext->t_cpprev;
        commit_transaction->t_cpnext->t_cpprev = commit_transaction;
        commit_transaction->t_cpprev->t_cpnext = commit_transaction;
    }
    spin_unlock(&journal->j_list_lock);

    // The transaction is not finished yet, so checkpointing cannot drop it
    // while the callback runs without locks.
    if (journal->j_commit_callback)
        journal->j_commit_callback(journal, commit_transaction);

    write_lock(&journal->j_state_lock);
    spin_lock(&journal->j_list_lock);
    commit_transaction->t_state = T_FINISHED;
    if (commit_transaction->t_checkpoint_list == nullptr && commit_transaction->t_checkpoint_io_list == nullptr) {
        __jbd2_journal_drop_transaction(journal, commit_transaction);
        jbd2_journal_free_transaction(commit_transaction);
    }
    spin_unlock(&journal->j_list_lock);
    write_unlock(&journal->j_state_lock);
    wake_up(&journal->j_wait_done_commit);
}

}  // extern "C"
