// Journal recovery: three passes over the log from the tail the superblock
// records.  The scan finds the end of the complete transactions (checking
// checksums), the revoke pass collects the revoke records, and the replay
// pass writes every logged block that no later transaction revoked to its
// home location.
#include "jbd2_internal.h"
#include <drelm/blkdev.h>
#include <drelm/crc32.h>
#include <drelm/string.h>

namespace {

// Shared by the passes of one recovery. The scan sets the two transaction ids, the later passes
// read end_transaction, and the counters grow during revoke and replay. It must start zeroed,
// because the scan takes a zero end_transaction to mean that no end has been found yet.
struct recovery_info {
    tid_t start_transaction;
    // One past the last transaction to process. If 10, 11 and 12 are complete this is 13; if the
    // commit of 12 fails its checksum it is 12, and 10 and 11 are still replayed.
    tid_t end_transaction;
    int nr_replays;
    int nr_revokes;
    int nr_revoke_hits;
};

// The passes must run in this order: the revoke pass needs the end that the scan finds, and replay
// needs the full revoke table before it writes its first block.
enum passtype { PASS_SCAN = 0, PASS_REVOKE = 1, PASS_REPLAY = 2 };

// Reads this many journal blocks at a time during read-ahead.
constexpr int MAXBUF = 8;

// The log is a ring over j_first up to but not including j_last. With j_first 1 and j_last 1024,
// 1024 becomes 1 and 1030 becomes 7. One subtraction is made, so var may overshoot by less than
// one ring length.
void wrap(jbd2_journal* journal, unsigned long& var)
{
    if (var >= journal->j_last)
        var -= journal->j_last - journal->j_first;
}

void journal_brelse_array(buffer_head* b[], int n)
{
    while (--n >= 0)
        brelse(b[n]);
}

// Starts reads of up to 128 KiB of the log from this block.
int do_readahead(jbd2_journal* journal, unsigned int start)
{
    buffer_head* bufs[MAXBUF];
    int nbufs = 0;
    int err = 0;
    // With 4 KiB blocks the window is 32 blocks. It is cut off at j_maxlen and does not wrap to
    // the start of the ring.
    unsigned int max = start + (128 * 1024 / journal->j_blocksize);
    if (max > journal->j_maxlen)
        max = journal->j_maxlen;

    for (unsigned int next = start; next < max; next++) {
        unsigned long long blocknr;
        err = jbd2_journal_bmap(journal, next, &blocknr);
        if (err) {
            printk(KERN_ERR "JBD2: bad block at offset %u\n", next);
            goto failed;
        }
        buffer_head* bh = __getblk(journal->j_dev, blocknr, journal->j_blocksize);
        if (!bh) {
            err = -ENOMEM;
            goto failed;
        }
        // A current buffer needs no read, and a locked one may already have I/O under way, so in
        // both cases just the reference is dropped.
        if (!buffer_uptodate(bh) && !buffer_locked(bh)) {
            bufs[nbufs++] = bh;
            if (nbufs == MAXBUF) {
                ll_rw_block(READ, nbufs, bufs);
                // The reads need not be finished here; jread waits for the one block it wants.
                journal_brelse_array(bufs, nbufs);
                nbufs = 0;
            }
        } else {
            brelse(bh);
        }
    }
    if (nbufs)
        ll_rw_block(READ, nbufs, bufs);
    err = 0;
// Success and failure both end here. nbufs counts the buffers whose references are still held, and
// it is reset after each full batch, so no reference is dropped twice.
failed:
    if (nbufs)
        journal_brelse_array(bufs, nbufs);
    return err;
}

// Reads one journal block.
int jread(buffer_head** bhp, jbd2_journal* journal, unsigned int offset)
{
    *bhp = nullptr;
    // The offset counts blocks within the log and is mapped to a device block below. The first
    // offset of a pass comes straight from the superblock, so this is where a wild start value is
    // caught.
    if (offset >= journal->j_maxlen) {
        printk(KERN_ERR "JBD2: corrupted journal superblock\n");
        return -EIO;
    }
    unsigned long long blocknr;
    int err = jbd2_journal_bmap(journal, offset, &blocknr);
    if (err) {
        printk(KERN_ERR "JBD2: bad block at offset %u\n", offset);
        return err;
    }
    buffer_head* bh = __getblk(journal->j_dev, blocknr, journal->j_blocksize);
    if (!bh)
        return -ENOMEM;
    if (!buffer_uptodate(bh)) {
        // A buffer never submitted starts the read-ahead.
        if (!buffer_req(bh))
            do_readahead(journal, offset);
        // The result of the read-ahead is not needed: whether this block was read shows in its
        // uptodate flag, which is tested again once the buffer is unlocked.
        wait_on_buffer(bh);
    }
    if (!buffer_uptodate(bh)) {
        printk(KERN_ERR "JBD2: Failed to read block at offset %u\n", offset);
        brelse(bh);
        return -EIO;
    }
    *bhp = bh;
    // On success the caller owns one reference to the buffer and must release it; on failure *bhp
    // is null.
    return 0;
}

// Space kept at the end of descriptor and revoke blocks for the checksum tail. Tags and revoke
// records must stop short of it, or the tail would be parsed as an entry.
int descr_tail_size(jbd2_journal* journal)
{
    return jbd2_journal_has_csum_v2(journal) ? (int)sizeof(jbd2_journal_block_tail) : 0;
}

// The number of tags in a descriptor block.
int count_tags(jbd2_journal* journal, buffer_head* bh)
{
    // This walk must step exactly as replay_descriptor does. The scan and revoke passes use the
    // count to skip data blocks, so a difference would put them on another block than replay.
    int tag_bytes = (int)journal_tag_bytes(journal);
    int size = journal->j_blocksize - descr_tail_size(journal);
    int nr = 0;
    char* tagp = bh->b_data + sizeof(journal_header_s);
    // A descriptor with no last-tag flag still ends the loop, once no whole tag fits before the
    // tail.
    while ((tagp - bh->b_data) + tag_bytes <= size) {
        u16 flags = jbd2_tag_flags(tagp);
        nr++;
        tagp += tag_bytes;
        if (!(flags & JBD2_FLAG_SAME_UUID))
            tagp += 16;
        if (flags & JBD2_FLAG_LAST_TAG)
            break;
    }
    return nr;
}

// The upper half is read only with the 64-bit feature on. High 1 and low 5 then give block
// 0x100000005.
unsigned long long read_tag_block(jbd2_journal* journal, const void* tag)
{
    unsigned long long block = jbd2_tag_blocknr(tag);
    if (jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_64BIT))
        block |= (unsigned long long)jbd2_tag_blocknr_high(tag) << 32;
    return block;
}

// Feeds a descriptor and its data blocks into the version-1 checksum.
int calc_chksums(jbd2_journal* journal, buffer_head* bh, unsigned long* next_log_block, u32* crc32_sum)
{
    int num_blks = count_tags(journal, bh);
    *crc32_sum = crc32_be(*crc32_sum, reinterpret_cast<const unsigned char*>(bh->b_data), bh->b_size);
    for (int i = 0; i < num_blks; i++) {
        unsigned long io_block = (*next_log_block)++;
        wrap(journal, *next_log_block);
        buffer_head* obh;
        int err = jread(&obh, journal, io_block);
        if (err) {
            printk(KERN_ERR "JBD2: IO error %d recovering block %lu in log\n", err, io_block);
            return -EIO;
        }
        *crc32_sum = crc32_be(*crc32_sum, reinterpret_cast<const unsigned char*>(obh->b_data), obh->b_size);
        put_bh(obh);
    }
    return 0;
}

// r_count is in bytes and includes the header. With a 16-byte header and 8-byte records, a count
// of 32 gives two records, at offsets 16 and 24.
int scan_revoke_records(jbd2_journal* journal, buffer_head* bh, tid_t sequence, recovery_info* info)
{
    auto* header = reinterpret_cast<jbd2_journal_revoke_header_s*>(bh->b_data);
    int offset = sizeof(jbd2_journal_revoke_header_s);
    unsigned int max = be32_to_cpu(header->r_count);
    int record_len = jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_64BIT) ? 8 : 4;

    if (!jbd2_revoke_block_csum_verify(journal, header))
        return -EINVAL;
    // A count past the block's records would read beyond the block.
    if (max > (unsigned int)(journal->j_blocksize - descr_tail_size(journal)))
        return -EINVAL;

    while (offset + record_len <= (int)max) {
        unsigned long long blocknr;
        if (record_len == 4) {
            __be32 v;
            memcpy(&v, bh->b_data + offset, 4);
            blocknr = be32_to_cpu(v);
        } else {
            __be64 v;
            memcpy(&v, bh->b_data + offset, 8);
            blocknr = be64_to_cpu(v);
        }
        offset += record_len;
        // The sequence is stored with the block so that replay can compare it with the transaction
        // being replayed: a block logged again after its revoke must still be written.
        int err = jbd2_journal_set_revoke(journal, blocknr, sequence);
        if (err)
            return err;
        ++info->nr_revokes;
    }
    return 0;
}

// Writes the data blocks a descriptor describes to their home locations.
int replay_descriptor(jbd2_journal* journal, buffer_head* bh, unsigned long* next_log_block, tid_t next_commit_ID,
                      recovery_info* info, int* success)
{
    // Errors leave by two routes. Trouble with a single block goes into *success and the loop
    // moves on; a nonzero return stops the whole pass.
    int tag_bytes = (int)journal_tag_bytes(journal);
    int limit = journal->j_blocksize - descr_tail_size(journal);
    auto* hdr = reinterpret_cast<journal_header_s*>(bh->b_data);
    char* tagp = bh->b_data + sizeof(journal_header_s);

    while ((tagp - bh->b_data) + tag_bytes <= limit) {
        char* tag = tagp;
        int flags = jbd2_tag_flags(tag);
        // Each tag uses up one log block, even if that block turns out to be unreadable or
        // revoked, so the position advances before the outcome is known.
        unsigned long io_block = (*next_log_block)++;
        wrap(journal, *next_log_block);

        buffer_head* obh;
        int err = jread(&obh, journal, io_block);
        if (err) {
            // Recover what we can; report the failure at the end.
            *success = err;
            printk(KERN_ERR "JBD2: IO error %d recovering block %ld in log\n", err, (long)io_block);
        } else {
            unsigned long long blocknr = read_tag_block(journal, tag);
            // Revocation is tested before the checksum, so a damaged copy of a block that will not
            // be written raises no error.
            if (jbd2_journal_test_revoke(journal, blocknr, next_commit_ID)) {
                brelse(obh);
                ++info->nr_revoke_hits;
            } else if (!jbd2_block_tag_csum_verify(journal, tag, obh->b_data, be32_to_cpu(hdr->h_sequence))) {
                brelse(obh);
                *success = -EIO;
                printk(KERN_ERR "JBD: Invalid checksum recovering block %llu in log\n", blocknr);
            } else {
                // The old contents need not be read from disk, since the whole block is
                // overwritten.
                buffer_head* nbh = __getblk(journal->j_fs_dev, blocknr, journal->j_blocksize);
                if (!nbh) {
                    printk(KERN_ERR "JBD2: Out of memory during recovery.\n");
                    brelse(obh);
                    return -ENOMEM;
                }
                lock_buffer(nbh);
                memcpy(nbh->b_data, obh->b_data, journal->j_blocksize);
                // A data block that began with the journal magic number was logged without it, so
                // that it could not pass for a header block. The first four bytes are put back
                // here.
                if (flags & JBD2_FLAG_ESCAPE) {
                    __be32 magic = cpu_to_be32(JBD2_MAGIC_NUMBER);
                    memcpy(nbh->b_data, &magic, sizeof(magic));
                }
                set_buffer_uptodate(nbh);
                // This only marks the block for writing; jbd2_journal_recover syncs the device
                // after the passes.
                mark_buffer_dirty(nbh);
                ++info->nr_replays;
                unlock_buffer(nbh);
                brelse(obh);
                brelse(nbh);
            }
        }

        tagp += tag_bytes;
        if (!(flags & JBD2_FLAG_SAME_UUID))
            tagp += 16;
        if (flags & JBD2_FLAG_LAST_TAG)
            break;
    }
    return 0;
}

// Steps from header block to header block, starting at the superblock's s_start. Returns zero, an
// error that stopped the pass, or the per-block error that replay collected along the way.
int do_one_pass(jbd2_journal* journal, recovery_info* info, passtype pass)
{
    journal_superblock_s* sb = journal->j_superblock;
    tid_t next_commit_ID = be32_to_cpu(sb->s_sequence);
    unsigned long next_log_block = be32_to_cpu(sb->s_start);
    // Running version-1 checksum over one transaction's descriptors and data blocks; it starts
    // afresh after each commit block.
    u32 crc32_sum = ~0u;
    int success = 0;
    int err;

    if (pass == PASS_SCAN)
        info->start_transaction = next_commit_ID;

    for (;;) {
        cond_resched();

        // Later passes know where the log ends.
        if (pass != PASS_SCAN && tid_geq(next_commit_ID, info->end_transaction))
            break;

        buffer_head* bh;
        err = jread(&bh, journal, next_log_block);
        if (err)
            return err;
        next_log_block++;
        wrap(journal, next_log_block);

        auto* tmp = reinterpret_cast<journal_header_s*>(bh->b_data);
        // The ring keeps blocks from earlier trips, which may have a valid magic number but an old
        // sequence. Either mismatch marks the end of the log and is not an error.
        if (tmp->h_magic != cpu_to_be32(JBD2_MAGIC_NUMBER) || be32_to_cpu(tmp->h_sequence) != next_commit_ID) {
            brelse(bh);
            break;
        }

        switch (be32_to_cpu(tmp->h_blocktype)) {
        case JBD2_DESCRIPTOR_BLOCK:
            if (!jbd2_descr_block_csum_verify(journal, bh->b_data)) {
                brelse(bh);
                return -EIO;
            }
            if (pass != PASS_REPLAY) {
                if (pass == PASS_SCAN && jbd2_has_feature_compat(journal, JBD2_FEATURE_COMPAT_CHECKSUM) &&
                    !info->end_transaction) {
                    calc_chksums(journal, bh, &next_log_block, &crc32_sum);
                    brelse(bh);
                    continue;
                }
                // Jumps over the data blocks. With a ring of 1 to 1023, a descriptor at 1020 with
                // three tags moves the position from 1021 to 1024, which wraps to 1.
                next_log_block += count_tags(journal, bh);
                wrap(journal, next_log_block);
                brelse(bh);
                continue;
            }
            err = replay_descriptor(journal, bh, &next_log_block, next_commit_ID, info, &success);
            brelse(bh);
            if (err)
                return err;
            continue;

        case JBD2_COMMIT_BLOCK:
            if (pass == PASS_SCAN && jbd2_has_feature_compat(journal, JBD2_FEATURE_COMPAT_CHECKSUM)) {
                auto* cbh = reinterpret_cast<commit_header*>(bh->b_data);
                u32 found_chksum = be32_to_cpu(cbh->h_chksum[0]);

                // An earlier commit failed under asynchronous commit and
                // a later one carries checksums: that earlier one counts
                // as the failed commit.
                if (info->end_transaction) {
                    journal->j_failed_commit = info->end_transaction;
                    brelse(bh);
                    continue;
                }
                // Either the stored checksum matches in value, type and size, or all three fields
                // are zero, meaning the commit carries no checksum.
                bool good = (crc32_sum == found_chksum && cbh->h_chksum_type == JBD2_CRC32_CHKSUM &&
                             cbh->h_chksum_size == JBD2_CRC32_CHKSUM_SIZE) ||
                            (cbh->h_chksum_type == 0 && cbh->h_chksum_size == 0 && found_chksum == 0);
                if (!good) {
                    info->end_transaction = next_commit_ID;
                    // Without asynchronous commit the id is not advanced, so the next
                    // transaction's header fails the sequence test and the scan stops. With it,
                    // the scan goes on to see whether a later commit follows.
                    if (!jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT)) {
                        journal->j_failed_commit = next_commit_ID;
                        brelse(bh);
                        continue;
                    }
                }
                crc32_sum = ~0u;
            }
            if (pass == PASS_SCAN && !jbd2_commit_block_csum_verify(journal, bh->b_data)) {
                info->end_transaction = next_commit_ID;
                if (!jbd2_has_feature_incompat(journal, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT)) {
                    journal->j_failed_commit = next_commit_ID;
                    brelse(bh);
                    continue;
                }
            }
            brelse(bh);
            // Only a commit block moves the id on, so a transaction cut off before its commit is
            // not counted as complete.
            next_commit_ID++;
            continue;

        case JBD2_REVOKE_BLOCK:
            if (pass != PASS_REVOKE) {
                brelse(bh);
                continue;
            }
            err = scan_revoke_records(journal, bh, next_commit_ID, info);
            brelse(bh);
            if (err)
                return err;
            continue;

        default:
            brelse(bh);
            goto done;
        }
    }

done:
    if (pass == PASS_SCAN) {
        // No bad commit was met, so the end is the first id without a commit block.
        if (!info->end_transaction)
            info->end_transaction = next_commit_ID;
    } else if (info->end_transaction != next_commit_ID) {
        // Passes should agree on where the log ends; I/O errors can
        // make them differ.
        printk(KERN_ERR "JBD2: recovery pass %d ended at transaction %u, expected %u\n", pass, next_commit_ID,
               info->end_transaction);
        // An error already recorded by replay is more specific and is kept.
        if (!success)
            success = -EIO;
    }
    return success;
}

}  // namespace

extern "C" {

int jbd2_journal_recover(jbd2_journal* journal)
{
    journal_superblock_s* sb = journal->j_superblock;
    recovery_info info = {};

    // The start field is zero exactly when the log is empty.
    if (!sb->s_start) {
        journal->j_transaction_sequence = be32_to_cpu(sb->s_sequence) + 1;
        return 0;
    }

    int err = do_one_pass(journal, &info, PASS_SCAN);
    if (!err)
        err = do_one_pass(journal, &info, PASS_REVOKE);
    if (!err)
        err = do_one_pass(journal, &info, PASS_REPLAY);

    // The next transaction's tid can never match a commit block left in
    // the log.
    journal->j_transaction_sequence = ++info.end_transaction;

    // The table serves replay alone. It is emptied even after an error, so that its records do not
    // outlast this recovery.
    jbd2_journal_clear_revoke(journal);
    // Replay left its blocks dirty in memory. They are written out even if a pass failed, and the
    // first error is the one returned.
    int err2 = sync_blockdev(journal->j_fs_dev);
    if (!err)
        err = err2;
    // The sync hands the blocks to the device, which may still hold them in a volatile cache; the
    // flush forces them to stable storage.
    if (journal->j_flags & JBD2_BARRIER) {
        err2 = blkdev_issue_flush(journal->j_fs_dev, GFP_KERNEL, nullptr);
        if (!err)
            err = err2;
    }
    return err;
}

// Runs the scan alone, to choose a transaction id beyond those in the log. Nothing is written to
// home locations, so the logged changes are dropped.
int jbd2_journal_skip_recovery(jbd2_journal* journal)
{
    recovery_info info = {};
    int err = do_one_pass(journal, &info, PASS_SCAN);
    if (err) {
        printk(KERN_ERR "JBD2: error %d scanning journal\n", err);
        // The scan gave no usable end, so the current sequence is simply moved on by one.
        ++journal->j_transaction_sequence;
    } else {
        journal->j_transaction_sequence = ++info.end_transaction;
    }
    journal->j_tail = 0;
    return err;
}

}  // extern "C"
