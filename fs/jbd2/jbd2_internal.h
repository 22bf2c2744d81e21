// What the journal's files share among themselves and nobody else needs.
#pragma once

#include <drelm/jbd2.h>
#include <drelm/bug.h>
#include <drelm/printk.h>
#include <drelm/kernel.h>
#include <drelm/unaligned.h>

// An internal invariant of the journal; a broken one stops the kernel with
// the place that found it.
#define J_ASSERT(assert)                                                                      \
    do {                                                                                      \
        if (unlikely(!(assert))) {                                                            \
            printk(KERN_EMERG "Assertion failure in %s() at %s:%d: \"%s\"\n", __func__,        \
                   __FILE__, __LINE__, #assert);                                              \
            BUG();                                                                            \
        }                                                                                     \
    } while (0)
#define J_ASSERT_BH(bh, expr) J_ASSERT(expr)
#define J_ASSERT_JH(jh, expr) J_ASSERT(expr)

// A condition that should hold; when it does not, say so and carry on.
#define J_EXPECT(expr, why...)                                                                \
    ({                                                                                        \
        bool __ok = (expr);                                                                   \
        if (unlikely(!__ok)) {                                                                \
            printk(KERN_ERR "JBD2 unexpected failure: %s: %s;\n", __func__, #expr);           \
            printk(KERN_ERR why "\n");                                                        \
        }                                                                                     \
        __ok;                                                                                 \
    })
#define J_EXPECT_BH(bh, expr, why...) J_EXPECT(expr, why)
#define J_EXPECT_JH(jh, expr, why...) J_EXPECT(expr, why)

// Journal-superblock and commit write types.
constexpr int JBD2_WRITE_FUA = WRITE_SYNC | REQ_FUA;
constexpr int JBD2_WRITE_FLUSH_FUA = WRITE_SYNC | REQ_FLUSH | REQ_FUA;

// Descriptor tags are packed at 10- or 14-byte strides, so their fields
// are read and written without alignment assumptions.
static inline u32 jbd2_tag_blocknr(const void* tag) { return get_unaligned_be32(tag); }
static inline u32 jbd2_tag_blocknr_high(const void* tag) { return get_unaligned_be32((const char*)tag + 8); }
static inline u16 jbd2_tag_checksum(const void* tag) { return get_unaligned_be16((const char*)tag + 4); }
static inline u16 jbd2_tag_flags(const void* tag) { return get_unaligned_be16((const char*)tag + 6); }
static inline void jbd2_tag_set_blocknr(void* tag, u32 v) { put_unaligned_be32(v, tag); }
static inline void jbd2_tag_set_blocknr_high(void* tag, u32 v) { put_unaligned_be32(v, (char*)tag + 8); }
static inline void jbd2_tag_set_checksum(void* tag, u16 v) { put_unaligned_be16(v, (char*)tag + 4); }
static inline void jbd2_tag_set_flags(void* tag, u16 v) { put_unaligned_be16(v, (char*)tag + 6); }

// A bit-wait entry for the current task.
static inline void jbd2_init_bit_wait(bit_wait_entry* w, void* word, int bit)
{
    w->key.flags = word;
    w->key.bit_nr = bit;
    w->wait.flags = 0;
    w->wait.private_ = current;
    w->wait.func = wake_bit_function;
    INIT_LIST_HEAD(&w->wait.task_list);
}

// Space a new handle needs: a full transaction plus what is committing.
static inline int jbd2_space_needed(jbd2_journal* journal)
{
    int nblocks = journal->j_max_transaction_buffers;
    if (journal->j_committing_transaction)
        nblocks += atomic_read(&journal->j_committing_transaction->t_outstanding_credits);
    return nblocks;
}

extern "C" {
// Filing internals (transaction.cpp).
void __jbd2_journal_temp_unlink_buffer(jbd2_journal_head* jh);
void jbd2_buffer_frozen_trigger(jbd2_journal_head* jh, void* mapped_data, jbd2_buffer_trigger_type* triggers);
void jbd2_buffer_abort_trigger(jbd2_journal_head* jh, jbd2_buffer_trigger_type* triggers);
void jbd2_warn_dirty_buffer(buffer_head* bh);

// Checksums (journal.cpp).
void jbd2_superblock_csum_set(jbd2_journal* j, journal_superblock_s* sb);
void jbd2_descr_block_csum_set(jbd2_journal* j, buffer_head* bh);
int jbd2_descr_block_csum_verify(jbd2_journal* j, void* buf);
void jbd2_commit_block_csum_set(jbd2_journal* j, buffer_head* bh);
int jbd2_commit_block_csum_verify(jbd2_journal* j, void* buf);
void jbd2_block_tag_csum_set(jbd2_journal* j, void* tag, buffer_head* bh, tid_t sequence);
int jbd2_block_tag_csum_verify(jbd2_journal* j, void* tag, void* buf, tid_t sequence);
int jbd2_revoke_block_csum_verify(jbd2_journal* j, void* buf);
void jbd2_revoke_csum_set(jbd2_journal* j, buffer_head* bh);
}
