// The registry's own state and the pieces of it that the crypto core files
// share: the algorithm list and its semaphore, the notifier chain and its
// messages, placeholders, and the kind set-up of the two untyped kinds.
#pragma once

#include <crypto/algapi.h>
#include <drelm/completion.h>
#include <drelm/module.h>
#include <drelm/notifier.h>
#include <drelm/rwsem.h>
#include <drelm/slab.h>
#include <drelm/string.h>

// Messages sent on crypto_chain.
enum {
    CRYPTO_MSG_ALG_REQUEST = 0,
    CRYPTO_MSG_ALG_REGISTER = 1,
    CRYPTO_MSG_ALG_UNREGISTER = 2,
    CRYPTO_MSG_TMPL_REGISTER = 3,
    CRYPTO_MSG_TMPL_UNREGISTER = 4,
};

extern "C" {
// A placeholder: a lookup's wait for an algorithm being built, or a new
// algorithm's test stage.
struct crypto_larval {
    crypto_alg alg;
    crypto_alg* target;
    completion completion;
    u32 mask;
};

extern list_head crypto_alg_list;
extern rw_semaphore crypto_alg_sem;
extern blocking_notifier_head crypto_chain;

crypto_larval* crypto_larval_alloc(const char* name, u32 type, u32 mask);
void crypto_larval_kill(crypto_alg* alg);
crypto_alg* crypto_larval_lookup(const char* name, u32 type, u32 mask);
crypto_alg* crypto_alg_lookup(const char* name, u32 type, u32 mask);
void crypto_alg_tested(const char* name, int err);
void crypto_remove_spawns(crypto_alg* alg, list_head* list, crypto_alg* nalg);
void crypto_remove_final(list_head* list);
void crypto_shoot_alg(crypto_alg* alg);
int crypto_register_notifier(notifier_block* nb);
int crypto_unregister_notifier(notifier_block* nb);
int crypto_probing_notify(unsigned long val, void* v);
int crypto_check_alg(crypto_alg* alg);
int crypto_remove_alg(crypto_alg* alg, list_head* list);
void crypto_wait_for_test(crypto_larval* larval);
crypto_larval* __crypto_register_alg(crypto_alg* alg);

// The kinds whose algorithms may need an IV generator put on top of them.
struct crypto_geniv_kind {
    bool (*has_geniv)(const crypto_alg* alg);
    unsigned int (*ivsize)(const crypto_alg* alg);
    int (*build_default)(crypto_alg* alg, u32 type, u32 mask);
};

// Looks up an algorithm of a geniv kind; one with an IV and no generator
// gets its default generator built, and -EAGAIN tells to look again.
crypto_alg* crypto_lookup_geniv_kind(const char* name, u32 type, u32 mask, const crypto_geniv_kind* kind);

// Builds and registers the generator "geniv" over alg under a placeholder
// of larval_type/larval_mask; drops the reference to alg.  -EAGAIN tells
// the caller to look again and find it.
int crypto_build_default_geniv(crypto_alg* alg, const char* geniv, u32 larval_type, u32 larval_mask, u32 type,
                               u32 mask);

// Looks up with "lookup" and makes a transform of what it finds, looking
// again while an algorithm is being replaced.
crypto_tfm* crypto_alloc_tfm_with(const char* name, u32 type, u32 mask,
                                  crypto_alg* (*lookup)(const char* name, u32 type, u32 mask));

int crypto_init_cipher_ops(crypto_tfm* tfm);

// The templates that make a block cipher of one single-block cipher
// ("ecb", "ctr") keep the child in this context, made from the instance's
// spawn when a transform is made.  The instance starts as a block cipher
// with the child's block size, alignment, key sizes and priority, and the
// child gets the key, the request flags passed down and the result flags
// passed up.
struct crypto_cipher_child_ctx {
    crypto_cipher* child;
};
int crypto_child_cipher_setkey(crypto_tfm* parent, const u8* key, unsigned int keylen);
int crypto_child_cipher_init_tfm(crypto_tfm* tfm);
void crypto_child_cipher_exit_tfm(crypto_tfm* tfm);
crypto_instance* crypto_alloc_child_cipher_instance(const char* name, crypto_alg* alg);
void crypto_free_child_cipher_instance(crypto_instance* inst);
int crypto_init_compress_ops(crypto_tfm* tfm);

// /proc/crypto and the kinds' lines in it.
void crypto_init_proc(void);
void crypto_exit_proc(void);
void crypto_show_async(seq_file* m, const crypto_alg* alg);

// Attribute numbers and payloads of the kinds' configuration reports.
enum {
    CRYPTOCFGA_REPORT_HASH = 3,
    CRYPTOCFGA_REPORT_BLKCIPHER = 4,
    CRYPTOCFGA_REPORT_AEAD = 5,
    CRYPTOCFGA_REPORT_COMPRESS = 6,
    CRYPTOCFGA_REPORT_RNG = 7,
};

struct crypto_report_hash_attr {
    char type[CRYPTO_MAX_ALG_NAME];
    u32 blocksize;
    u32 digestsize;
};
static_assert(sizeof(crypto_report_hash_attr) == 72);

struct crypto_report_blkcipher_attr {
    char type[CRYPTO_MAX_ALG_NAME];
    char geniv[CRYPTO_MAX_ALG_NAME];
    u32 blocksize;
    u32 min_keysize;
    u32 max_keysize;
    u32 ivsize;
};
static_assert(sizeof(crypto_report_blkcipher_attr) == 144);

struct crypto_report_aead_attr {
    char type[CRYPTO_MAX_ALG_NAME];
    char geniv[CRYPTO_MAX_ALG_NAME];
    u32 blocksize;
    u32 maxauthsize;
    u32 ivsize;
};
static_assert(sizeof(crypto_report_aead_attr) == 140);

// Each puts its payload as one attribute; -EMSGSIZE when it does not fit.
int crypto_report_hash(sk_buff* skb, const char* kind, unsigned int blocksize, unsigned int digestsize);
int crypto_report_blkcipher(sk_buff* skb, const char* kind, const char* geniv, crypto_alg* alg,
                            unsigned int min_keysize, unsigned int max_keysize, unsigned int ivsize);
int crypto_report_aead(sk_buff* skb, const char* kind, const char* geniv, crypto_alg* alg);
int crypto_report_pcomp(sk_buff* skb);
int crypto_report_rng(sk_buff* skb, unsigned int seedsize);

// The test entry of the algorithm manager; it accepts every algorithm.
int alg_test(const char* driver, const char* alg, u32 type, u32 mask);
}

static inline bool crypto_is_larval(const crypto_alg* alg) { return alg->flags & ALGF_PLACEHOLDER; }
static inline bool crypto_is_dead(const crypto_alg* alg) { return alg->flags & ALGF_DEAD; }
static inline bool crypto_is_moribund(const crypto_alg* alg) { return alg->flags & (ALGF_DEAD | ALGF_DYING); }
static inline bool crypto_is_test_larval(const crypto_larval* larval) { return larval->alg.driver_name[0]; }

static inline crypto_alg* crypto_alg_get(crypto_alg* alg)
{
    atomic_inc(&alg->refcnt);
    return alg;
}

static inline void crypto_alg_put(crypto_alg* alg)
{
    if (atomic_dec_and_test(&alg->refcnt) && alg->destroy)
        alg->destroy(alg);
}

static inline void crypto_notify(unsigned long val, void* v) { blocking_notifier_call_chain(&crypto_chain, val, v); }

static inline bool crypto_tmpl_get(crypto_template* tmpl) { return try_module_get(tmpl->module); }
static inline void crypto_tmpl_put(crypto_template* tmpl) { module_put(tmpl->module); }

// Hands set() a copy of a key that is not aligned as the algorithm wants,
// aligned to alignmask + 1, and wipes the copy afterwards.
template <typename SetKey>
int crypto_setkey_aligned(const u8* key, unsigned int keylen, unsigned long alignmask, gfp_t gfp, SetKey set)
{
    u8* buffer = static_cast<u8*>(kmalloc(keylen + alignmask, gfp));
    if (!buffer)
        return -ENOMEM;

    u8* alignbuffer = (u8*)ALIGN((unsigned long)buffer, alignmask + 1);
    memcpy(alignbuffer, key, keylen);
    int ret = set(alignbuffer);
    memset(alignbuffer, 0, keylen);
    kfree(buffer);
    return ret;
}
