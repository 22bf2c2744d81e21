// Revoke tables: a freed metadata block is revoked so that recovery never
// replays an older logged copy of it over what the block holds later.
// Handles record revokes in the current table; each commit switches tables
// and writes the previous one out as revoke blocks; recovery collects the
// records of the log and skips revoked copies.
#include "jbd2_internal.h"
#include <drelm/slab.h>
#include <drelm/log2.h>
#include <drelm/sched.h>
#include <drelm/string.h>

namespace {

// Folds the block number to 32 bits and masks the mix down to a bucket index. The mask replaces a
// modulo and needs a power-of-two size: 256 buckets give the mask 255 and indexes 0 to 255.
int revoke_hash(jbd2_journal* journal, unsigned long long block)
{
    jbd2_revoke_table_s* table = journal->j_revoke;
    int shift = table->hash_shift;
    s32 h = (s32)((u32)block ^ (u32)(block >> 32));
    // With 256 buckets shift is 8: the first count is 2 and the last is 8 - 12 = -4, which & 31
    // turns into 28, a valid count for 32 bits.
    u32 v = ((u32)h << (shift - 6)) ^ (u32)(h >> 13) ^ ((u32)h << ((shift - 12) & 31));
    return (int)(v & (u32)(table->hash_size - 1));
}

// Record allocation never fails: it retries.
int insert_revoke_hash(jbd2_journal* journal, unsigned long long blocknr, tid_t seq)
{
    jbd2_revoke_record_s* record;
    for (;;) {
        record = static_cast<jbd2_revoke_record_s*>(kmem_cache_alloc(jbd2_revoke_record_cache, GFP_NOFS));
        if (record)
            break;
        yield();
    }
    record->sequence = seq;
    record->blocknr = blocknr;
    list_head* hash_list = &journal->j_revoke->hash_table[revoke_hash(journal, blocknr)];
    spin_lock_guard g(&journal->j_revoke_lock);
    list_add(&record->hash, hash_list);
    return 0;
}

// Searches the current table alone, so a record that a switch has moved out of it is not found.
// The lock covers the walk, not the record returned: the caller must know that nobody else frees
// it.
jbd2_revoke_record_s* find_revoke_record(jbd2_journal* journal, unsigned long long blocknr)
{
    list_head* hash_list = &journal->j_revoke->hash_table[revoke_hash(journal, blocknr)];
    spin_lock_guard g(&journal->j_revoke_lock);
    for (jbd2_revoke_record_s* record : list_entries(hash_list, &jbd2_revoke_record_s::hash)) {
        if (record->blocknr == blocknr)
            return record;
    }
    return nullptr;
}

jbd2_revoke_table_s* init_revoke_table(int hash_size)
{
    auto* table = static_cast<jbd2_revoke_table_s*>(kmem_cache_alloc(jbd2_revoke_table_cache, GFP_KERNEL));
    if (!table)
        return nullptr;
    table->hash_size = hash_size;
    table->hash_shift = ilog2(hash_size);
    table->hash_table = static_cast<list_head*>(kmalloc(hash_size * sizeof(list_head), GFP_KERNEL));
    if (!table->hash_table) {
        kmem_cache_free(jbd2_revoke_table_cache, table);
        return nullptr;
    }
    for (int i = 0; i < hash_size; i++)
        INIT_LIST_HEAD(&table->hash_table[i]);
    return table;
}

// The assertion demands that the records were written out or cleared before; freeing the array
// under them would leak them.
void destroy_revoke_table(jbd2_revoke_table_s* table)
{
    for (int i = 0; i < table->hash_size; i++)
        J_ASSERT(list_empty(&table->hash_table[i]));
    kfree(table->hash_table);
    kmem_cache_free(jbd2_revoke_table_cache, table);
}

// Finishes a revoke block: its count, its checksum, and the write.
void flush_descriptor(jbd2_journal* journal, buffer_head* descriptor, int offset, int write_op)
{
    // Aborted: not written; the commit releases the block with its
    // other control blocks.
    if (is_journal_aborted(journal))
        return;
    // offset is the first unused byte, so r_count is a length in bytes that includes the header:
    // three 8-byte records give the header size plus 24. It is stored before the checksum is taken
    // over the block.
    auto* header = reinterpret_cast<jbd2_journal_revoke_header_s*>(descriptor->b_data);
    header->r_count = cpu_to_be32(offset);
    jbd2_revoke_csum_set(journal, descriptor);
    set_buffer_jwrite(descriptor);
    set_buffer_dirty(descriptor);
    write_dirty_buffer(descriptor, write_op);
}

// Appends one record, opening a block when there is none or the record does not fit. Descriptor
// and offset live in the caller between calls, and the caller flushes the last block.
void write_one_revoke_record(jbd2_journal* journal, jbd2_transaction_s* transaction, buffer_head** descriptorp,
                             int* offsetp, jbd2_revoke_record_s* record, int write_op)
{
    if (is_journal_aborted(journal))
        return;

    buffer_head* descriptor = *descriptorp;
    int offset = *offsetp;
    int csum_size = jbd2_journal_has_csum_v2(journal) ? (int)sizeof(jbd2_journal_block_tail) : 0;
    bool wide = jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_64BIT);
    int rec_size = wide ? 8 : 4;

    // With 4096-byte blocks, 8-byte records and a 4-byte tail, offset 4088 gives 4096 > 4092 and
    // starts a new block; without the tail 4096 > 4096 is false and the record ends flush with the
    // block.
    if (descriptor && offset + rec_size > journal->j_blocksize - csum_size) {
        flush_descriptor(journal, descriptor, offset, write_op);
        descriptor = nullptr;
    }
    if (!descriptor) {
        descriptor = jbd2_journal_get_descriptor_buffer(journal);
        if (!descriptor)
            return;
        auto* header = reinterpret_cast<journal_header_s*>(descriptor->b_data);
        header->h_magic = cpu_to_be32(JBD2_MAGIC_NUMBER);
        header->h_blocktype = cpu_to_be32(JBD2_REVOKE_BLOCK);
        header->h_sequence = cpu_to_be32(transaction->t_tid);
        // On the log-control list, so that the commit waits for it.
        jbd2_journal_file_buffer(bh2jh(descriptor), transaction, BJ_LogCtl);
        offset = sizeof(jbd2_journal_revoke_header_s);
        *descriptorp = descriptor;
    }

    if (wide) {
        __be64 v = cpu_to_be64(record->blocknr);
        memcpy(descriptor->b_data + offset, &v, 8);
    } else {
        __be32 v = cpu_to_be32((u32)record->blocknr);
        memcpy(descriptor->b_data + offset, &v, 4);
    }
    *offsetp = offset + rec_size;
}

}  // namespace

extern "C" {

int jbd2_journal_init_revoke(jbd2_journal* journal, int hash_size)
{
    J_ASSERT(journal->j_revoke_table[0] == nullptr);
    J_ASSERT(hash_size > 0 && (hash_size & (hash_size - 1)) == 0);

    journal->j_revoke_table[0] = init_revoke_table(hash_size);
    if (!journal->j_revoke_table[0])
        return -ENOMEM;
    journal->j_revoke_table[1] = init_revoke_table(hash_size);
    if (!journal->j_revoke_table[1]) {
        destroy_revoke_table(journal->j_revoke_table[0]);
        journal->j_revoke_table[0] = nullptr;
        return -ENOMEM;
    }
    // Either table may come first; starting with 1, the first switch makes 0 current and leaves 1
    // to be written.
    journal->j_revoke = journal->j_revoke_table[1];
    spin_lock_init(&journal->j_revoke_lock);
    return 0;
}

void jbd2_journal_destroy_revoke(jbd2_journal* journal)
{
    journal->j_revoke = nullptr;
    for (jbd2_revoke_table_s*& table : journal->j_revoke_table) {
        if (table)
            destroy_revoke_table(table);
        table = nullptr;
    }
}

// bh_in may be null; then a cached buffer of the block is looked up just to be marked. A given
// bh_in loses the caller's reference in jbd2_journal_forget, but keeps it on the error returns
// before that.
int jbd2_journal_revoke(jbd2_journal_handle* handle, unsigned long long blocknr, buffer_head* bh_in)
{
    if (!handle->h_transaction)
        return -EROFS;
    jbd2_journal* journal = handle->h_transaction->t_journal;
    if (!jbd2_journal_set_features(journal, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE)) {
        // A version-1 journal has no revoke blocks at all.
        printk(KERN_ERR "JBD2: %s: cannot turn on revoke records\n", journal->j_devname);
        return -EINVAL;
    }

    buffer_head* bh = bh_in;
    if (!bh)
        bh = __find_get_block(journal->j_fs_dev, blocknr, journal->j_blocksize);
    if (bh) {
        // A mark still set means that the block is revoked a second time with neither a cancel nor
        // a clearing of the marks in between.
        if (!J_EXPECT_BH(bh, !buffer_revoked(bh), "inconsistent data on disk")) {
            if (!bh_in)
                brelse(bh);
            return -EIO;
        }
        // revokevalid says that the revoked bit can be believed, which lets
        // jbd2_journal_cancel_revoke skip the table search for a buffer whose revoked bit is
        // clear.
        set_buffer_revoked(bh);
        set_buffer_revokevalid(bh);
        if (bh_in)
            jbd2_journal_forget(handle, bh_in);
        else
            brelse(bh);
    }
    return insert_revoke_hash(journal, blocknr, handle->h_transaction->t_tid);
}

// Returns 1 when a record was removed. A record already in the other table stays and does no harm:
// a revoke of transaction 10 does not hide a copy logged in 11, as jbd2_journal_test_revoke shows.
int jbd2_journal_cancel_revoke(jbd2_journal_handle* handle, jbd2_journal_head* jh)
{
    jbd2_journal* journal = handle->h_transaction->t_journal;
    buffer_head* bh = jh2bh(jh);
    int need_cancel;
    int did_revoke = 0;

    // A reliable revoked bit says whether there is anything to cancel.
    if (test_set_buffer_revokevalid(bh)) {
        need_cancel = test_clear_buffer_revoked(bh);
    } else {
        // The bit was not valid before, so its value proves nothing and the table has to be
        // searched.
        need_cancel = 1;
        clear_buffer_revoked(bh);
    }

    if (need_cancel) {
        jbd2_revoke_record_s* record = find_revoke_record(journal, bh->b_blocknr);
        if (record) {
            spin_lock(&journal->j_revoke_lock);
            list_del(&record->hash);
            spin_unlock(&journal->j_revoke_lock);
            kmem_cache_free(jbd2_revoke_record_cache, record);
            did_revoke = 1;
        }
        // Another buffer of the same block must not keep the mark.
        buffer_head* bh2 = __find_get_block(bh->b_bdev, bh->b_blocknr, bh->b_size);
        if (bh2) {
            if (bh2 != bh)
                clear_buffer_revoked(bh2);
            __brelse(bh2);
        }
    }
    return did_revoke;
}

// Walks the current table and so has to run before the switch. Without it, a revoke of the same
// block in the next transaction would trip over the old mark and return -EIO.
void jbd2_clear_buffer_revoked_flags(jbd2_journal* journal)
{
    jbd2_revoke_table_s* revoke = journal->j_revoke;
    for (int i = 0; i < revoke->hash_size; i++) {
        for (jbd2_revoke_record_s* record : list_entries(&revoke->hash_table[i], &jbd2_revoke_record_s::hash)) {
            buffer_head* bh = __find_get_block(journal->j_fs_dev, record->blocknr, journal->j_blocksize);
            if (bh) {
                clear_buffer_revoked(bh);
                __brelse(bh);
            }
        }
    }
}

// The buckets of the table made current are reset without freeing records, so
// jbd2_journal_write_revoke_records must have drained it before; a record left in it would be
// lost.
void jbd2_journal_switch_revoke_table(jbd2_journal* journal)
{
    journal->j_revoke = journal->j_revoke == journal->j_revoke_table[0] ? journal->j_revoke_table[1]
                                                                         : journal->j_revoke_table[0];
    for (int i = 0; i < journal->j_revoke->hash_size; i++)
        INIT_LIST_HEAD(&journal->j_revoke->hash_table[i]);
}

// Runs after the switch, which has put the table to write out of the reach of new revokes and
// cancels; that is why j_revoke_lock is not taken.
void jbd2_journal_write_revoke_records(jbd2_journal* journal, jbd2_transaction_s* transaction, int write_op)
{
    buffer_head* descriptor = nullptr;
    int offset = 0;
    // The table the committing transaction filled is the one not current.
    jbd2_revoke_table_s* revoke = journal->j_revoke == journal->j_revoke_table[0] ? journal->j_revoke_table[1]
                                                                                 : journal->j_revoke_table[0];
    for (int i = 0; i < revoke->hash_size; i++) {
        list_head* hash_list = &revoke->hash_table[i];
        while (!list_empty(hash_list)) {
            auto* record = list_entry(hash_list->next, jbd2_revoke_record_s, hash);
            write_one_revoke_record(journal, transaction, &descriptor, &offset, record, write_op);
            // Freed even when an aborted journal kept it from being written, so the table ends up
            // empty for the next switch.
            list_del(&record->hash);
            kmem_cache_free(jbd2_revoke_record_cache, record);
        }
    }
    if (descriptor)
        flush_descriptor(journal, descriptor, offset, write_op);
}

// Recovery may meet the same block in several transactions: revoked in 10 and 12, it keeps one
// record with 12, in whichever order they come.
int jbd2_journal_set_revoke(jbd2_journal* journal, unsigned long long blocknr, tid_t sequence)
{
    jbd2_revoke_record_s* record = find_revoke_record(journal, blocknr);
    if (record) {
        // The newest revoking transaction counts.
        if (tid_gt(sequence, record->sequence))
            record->sequence = sequence;
        return 0;
    }
    return insert_revoke_hash(journal, blocknr, sequence);
}

// A record of 12 hides copies logged in 11 and 12, but not in 13. Equality counts as revoked
// because a block used again within transaction 12 would have had its record cancelled.
int jbd2_journal_test_revoke(jbd2_journal* journal, unsigned long long blocknr, tid_t sequence)
{
    jbd2_revoke_record_s* record = find_revoke_record(journal, blocknr);
    if (!record)
        return 0;
    if (tid_gt(sequence, record->sequence))
        return 0;
    return 1;
}

void jbd2_journal_clear_revoke(jbd2_journal* journal)
{
    jbd2_revoke_table_s* revoke = journal->j_revoke;
    for (int i = 0; i < revoke->hash_size; i++) {
        list_head* hash_list = &revoke->hash_table[i];
        while (!list_empty(hash_list)) {
            auto* record = list_entry(hash_list->next, jbd2_revoke_record_s, hash);
            list_del(&record->hash);
            kmem_cache_free(jbd2_revoke_record_cache, record);
        }
    }
}

}  // extern "C"
