// /proc/crypto: one block of label-and-value lines per registered entry,
// placeholders included, each closed by a blank line.  Registrations wait
// while a read walks the list.
#include "internal.h"
#include <drelm/init.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <net/netlink.h>

namespace {

// Prints the algorithm list through the seq_file iterator and builds the netlink attributes that
// describe each kind. For a read, c_start takes the list semaphore shared and finds the entry at
// the saved position, c_show prints one entry, c_next moves on, and c_stop releases the semaphore.
// The report helpers stand apart from that walk: each fills a fixed-size payload on the stack and
// adds it to the caller's message.
void* c_start(seq_file*, loff_t* pos)
{
    down_read(&crypto_alg_sem);
    return seq_list_start(&crypto_alg_list, *pos);
}

void* c_next(seq_file*, void* v, loff_t* pos) { return seq_list_next(v, &crypto_alg_list, pos); }

// seq_file calls stop even when start found no entry, so the semaphore taken in c_start is
// released at the end of the list too.
void c_stop(seq_file*, void*) { up_read(&crypto_alg_sem); }

int c_show(seq_file* m, void* v)
{
    // The iterator hands over the list node embedded in the algorithm, not the algorithm itself.
    crypto_alg* alg = list_entry(static_cast<list_head*>(v), crypto_alg, list);

    seq_printf(m, "name         : %s\n", alg->name);
    seq_printf(m, "driver       : %s\n", alg->driver_name);
    seq_printf(m, "module       : %s\n", alg->module ? alg->module->name : "kernel");
    seq_printf(m, "priority     : %d\n", alg->priority);
    // Only a snapshot: references are taken and dropped without the list semaphore.
    seq_printf(m, "refcnt       : %d\n", atomic_read(&alg->refcnt));
    // "unknown" means only that the tested flag is not set; it does not report a failed test.
    seq_printf(m, "selftest     : %s\n", (alg->flags & ALGF_TESTED) ? "passed" : "unknown");

    // Tested before the type's own show, so a placeholder prints its raw flags and no
    // kind-specific lines.
    if (crypto_is_larval(alg)) {
        seq_printf(m, "type         : larval\n");
        seq_printf(m, "flags        : 0x%x\n", alg->flags);
    } else if (alg->type && alg->type->show) {
        alg->type->show(m, alg);
    } else {
        // Reached without a show callback. The kind decides which member of the union u may be
        // read, so the key sizes are printed for ciphers only.
        switch (alg->flags & CRYPTO_KIND_MASK) {
        case CRYPTO_KIND_CIPHER:
            seq_printf(m, "type         : cipher\n");
            seq_printf(m, "blocksize    : %u\n", alg->blocksize);
            seq_printf(m, "min keysize  : %u\n", alg->u.cipher.min_keysize);
            seq_printf(m, "max keysize  : %u\n", alg->u.cipher.max_keysize);
            break;
        case CRYPTO_KIND_COMPRESS:
            seq_printf(m, "type         : compression\n");
            break;
        default:
            seq_printf(m, "type         : unknown\n");
            break;
        }
    }

    seq_putc(m, '\n');
    return 0;
}

constinit const seq_operations crypto_seq_ops = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = c_show,
};

int crypto_info_open(inode*, file* f) { return seq_open(f, &crypto_seq_ops); }

constinit const file_operations proc_crypto_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = crypto_info_open,
    .release = seq_release,
};

// Fills a fixed text field of a report: copied up to its size, zero-padded.
void report_text(char (&field)[CRYPTO_MAX_ALG_NAME], const char* s) { strncpy(field, s, sizeof(field)); }

}  // namespace

extern "C" {

// Mode 0 makes procfs use its default, readable by everyone, and the null parent puts the entry
// directly under /proc.
void __init crypto_init_proc(void) { proc_create_data("crypto", 0, nullptr, &proc_crypto_ops, nullptr); }

void __exit crypto_exit_proc(void) { remove_proc_entry("crypto", nullptr); }

void crypto_show_async(seq_file* m, const crypto_alg* alg)
{
    seq_printf(m, "async        : %s\n", (alg->flags & ALGF_ASYNC) ? "yes" : "no");
}

int crypto_report_hash(sk_buff* skb, const char* kind, unsigned int blocksize, unsigned int digestsize)
{
    // The payload is copied out byte for byte, so it starts zeroed. A kind name that fills all 64
    // bytes would carry no terminating zero.
    crypto_report_hash_attr rhash = {};
    report_text(rhash.type, kind);
    rhash.blocksize = blocksize;
    rhash.digestsize = digestsize;
    return nla_put(skb, CRYPTOCFGA_REPORT_HASH, sizeof(rhash), &rhash) ? -EMSGSIZE : 0;
}

// Only the block size is read from alg; the key and IV sizes come from the caller.
int crypto_report_blkcipher(sk_buff* skb, const char* kind, const char* geniv, crypto_alg* alg,
                            unsigned int min_keysize, unsigned int max_keysize, unsigned int ivsize)
{
    crypto_report_blkcipher_attr rblk = {};
    report_text(rblk.type, kind);
    report_text(rblk.geniv, geniv);
    rblk.blocksize = alg->blocksize;
    rblk.min_keysize = min_keysize;
    rblk.max_keysize = max_keysize;
    rblk.ivsize = ivsize;
    return nla_put(skb, CRYPTOCFGA_REPORT_BLKCIPHER, sizeof(rblk), &rblk) ? -EMSGSIZE : 0;
}

int crypto_report_aead(sk_buff* skb, const char* kind, const char* geniv, crypto_alg* alg)
{
    crypto_report_aead_attr raead = {};
    report_text(raead.type, kind);
    report_text(raead.geniv, geniv);
    raead.blocksize = alg->blocksize;
    // Reads the aead member of the union, so alg must be of that kind.
    raead.maxauthsize = alg->u.aead.maxauthsize;
    raead.ivsize = alg->u.aead.ivsize;
    return nla_put(skb, CRYPTOCFGA_REPORT_AEAD, sizeof(raead), &raead) ? -EMSGSIZE : 0;
}

int crypto_report_pcomp(sk_buff* skb)
{
    // The payload is the 64-byte name alone, with no sizes after it.
    char type[CRYPTO_MAX_ALG_NAME] = {};
    report_text(type, "pcomp");
    return nla_put(skb, CRYPTOCFGA_REPORT_COMPRESS, sizeof(type), type) ? -EMSGSIZE : 0;
}

int crypto_report_rng(sk_buff* skb, unsigned int seedsize)
{
    struct {
        char type[CRYPTO_MAX_ALG_NAME];
        u32 seedsize;
    } rrng = {};
    // 64 bytes of name and a 4-byte seed size; the check keeps padding out of the message layout.
    static_assert(sizeof(rrng) == 68);
    report_text(rrng.type, "rng");
    rrng.seedsize = seedsize;
    return nla_put(skb, CRYPTOCFGA_REPORT_RNG, sizeof(rrng), &rrng) ? -EMSGSIZE : 0;
}
}
