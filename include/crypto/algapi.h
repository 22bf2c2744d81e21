// The crypto API seen by algorithm implementations: the per-kind records,
// templates with their instances and spawns, the template parameters, the
// request queue, the scatter-list walks of the block-cipher kinds and the
// byte-string helpers.
#pragma once

#include <drelm/crypto.h>
#include <drelm/kernel.h>
#include <drelm/list.h>
#include <drelm/mm.h>
#include <drelm/scatterlist.h>
#include <drelm/workqueue.h>

extern "C" {
struct seq_file;
struct sk_buff;

// What a kind adds to the generic transform code: context sizes, the
// transform set-up, and for the handle kinds the handle in front of the
// transform (tfmsize bytes) and the lookup words that select the kind.
struct crypto_type {
    unsigned int (*ctxsize)(crypto_alg* alg, u32 type, u32 mask);
    unsigned int (*extsize)(crypto_alg* alg);
    int (*init)(crypto_tfm* tfm, u32 type, u32 mask);
    int (*init_tfm)(crypto_tfm* tfm);
    void (*show)(seq_file* m, crypto_alg* alg);
    int (*report)(sk_buff* skb, crypto_alg* alg);
    crypto_alg* (*lookup)(const char* name, u32 type, u32 mask);
    unsigned int type;
    unsigned int maskclear;
    unsigned int maskset;
    unsigned int tfmsize;
};

struct crypto_instance;
struct crypto_template;

// The parameters of a template: a null-terminated array of attributes,
// each a header of (length, type) followed by its payload.
struct crypto_attr {
    u16 len;
    u16 type;
};
static_assert(sizeof(crypto_attr) == 4);

#define CRYPTOA_TYPE 2
#define CRYPTOA_ALG 1
#define CRYPTOA_U32 3
#define CRYPTOA_MAX_ARGS 31

struct crypto_attr_algname {
    char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_attr_type {
    u32 type;
    u32 mask;
};

struct crypto_attr_num {
    u32 num;
};

static inline void* crypto_attr_data(crypto_attr* a) { return a + 1; }
static inline unsigned int crypto_attr_payload(const crypto_attr* a) { return a->len - sizeof(crypto_attr); }

struct crypto_template {
    list_head list;
    hlist_head instances;
    module* module;
    crypto_instance* (*alloc)(crypto_attr** tb);
    void (*free)(crypto_instance* inst);
    int (*create)(crypto_template* tmpl, crypto_attr** tb);
    char name[CRYPTO_MAX_ALG_NAME];
};

// A composite algorithm built by a template; the template's own context
// follows on the 128-byte boundary.
struct crypto_instance {
    crypto_alg alg;
    crypto_template* tmpl;
    hlist_node list;
    void* ctx[] CRYPTO_MINALIGN_ATTR;
};

// An instance's link to an algorithm it is built on.
struct crypto_spawn {
    list_head list;
    crypto_alg* alg;
    crypto_instance* inst;
    const crypto_type* frontend;
    u32 mask;
};

struct crypto_skcipher_spawn {
    crypto_spawn base;
};

struct crypto_aead_spawn {
    crypto_spawn base;
};

// A bounded queue of asynchronous requests with a backlog mark.
struct crypto_queue {
    list_head list;
    list_head* backlog;
    unsigned int qlen;
    unsigned int max_qlen;
};

// A place in a scatter list: the entry and the byte offset in its pages.
struct scatter_walk {
    scatterlist* sg;
    unsigned int offset;
};

#define WALKF_PHYS 1
#define WALKF_SLOW 2
#define WALKF_COPY 4
#define WALKF_DIFF 8

struct blkcipher_walk {
    union {
        struct {
            page* page;
            unsigned long offset;
        } phys;
        struct {
            u8* page;
            u8* addr;
        } virt;
    } src, dst;

    scatter_walk in;
    unsigned int nbytes;
    scatter_walk out;
    unsigned int total;

    void* page;
    u8* buffer;
    u8* iv;
    int flags;
    unsigned int blocksize;
};

struct ablkcipher_walk {
    struct {
        page* page;
        unsigned int offset;
    } src, dst;

    scatter_walk in;
    unsigned int nbytes;
    scatter_walk out;
    unsigned int total;
    list_head buffers;
    u8* iv_buffer;
    u8* iv;
    int flags;
    unsigned int blocksize;
};

extern const crypto_type crypto_ablkcipher_type;
extern const crypto_type crypto_aead_type;
extern const crypto_type crypto_blkcipher_type;
extern workqueue_struct* kcrypto_wq;

// Templates and instances.
int crypto_register_template(crypto_template* tmpl);
void crypto_unregister_template(crypto_template* tmpl);
crypto_template* crypto_lookup_template(const char* name);
int crypto_register_instance(crypto_template* tmpl, crypto_instance* inst);
int crypto_unregister_instance(crypto_alg* alg);
// Names an instance "name(alg)" in both names; -ENAMETOOLONG if either does
// not fit.
int crypto_inst_setname(crypto_instance* inst, const char* name, const crypto_alg* alg);
void* crypto_alloc_instance2(const char* name, crypto_alg* alg, unsigned int head);
crypto_instance* crypto_alloc_instance(const char* name, crypto_alg* alg);

// Spawns.
int crypto_init_spawn(crypto_spawn* spawn, crypto_alg* alg, crypto_instance* inst, u32 mask);
int crypto_init_spawn2(crypto_spawn* spawn, crypto_alg* alg, crypto_instance* inst, const crypto_type* frontend);
void crypto_drop_spawn(crypto_spawn* spawn);
crypto_tfm* crypto_spawn_tfm(crypto_spawn* spawn, u32 type, u32 mask);
void* crypto_spawn_tfm2(crypto_spawn* spawn);

// Template parameters.
crypto_attr_type* crypto_get_attr_type(crypto_attr** tb);
int crypto_check_attr_type(crypto_attr** tb, u32 type);
const char* crypto_attr_alg_name(crypto_attr* attr);
crypto_alg* crypto_attr_alg2(crypto_attr* attr, const crypto_type* frontend, u32 type, u32 mask);
int crypto_attr_u32(crypto_attr* attr, u32* num);

// The request queue.
void crypto_init_queue(crypto_queue* queue, unsigned int max_qlen);
int crypto_enqueue_request(crypto_queue* queue, crypto_async_request* request);
void* __crypto_dequeue_request(crypto_queue* queue, unsigned int offset);
crypto_async_request* crypto_dequeue_request(crypto_queue* queue);
int crypto_tfm_in_queue(crypto_queue* queue, crypto_tfm* tfm);

// Byte strings.
void crypto_inc(u8* a, unsigned int size);
void crypto_xor(u8* dst, const u8* src, unsigned int size);

// Scatter-list walking.
void scatterwalk_start(scatter_walk* walk, scatterlist* sg);
void* scatterwalk_map(scatter_walk* walk);
void scatterwalk_pagedone(scatter_walk* walk, int out, unsigned int more);
void scatterwalk_done(scatter_walk* walk, int out, int more);
void scatterwalk_copychunks(void* buf, scatter_walk* walk, size_t nbytes, int out);
void scatterwalk_map_and_copy(void* buf, scatterlist* sg, unsigned int start, unsigned int nbytes, int out);

int blkcipher_walk_done(blkcipher_desc* desc, blkcipher_walk* walk, int err);
int blkcipher_walk_virt(blkcipher_desc* desc, blkcipher_walk* walk);
int blkcipher_walk_phys(blkcipher_desc* desc, blkcipher_walk* walk);
int blkcipher_walk_virt_block(blkcipher_desc* desc, blkcipher_walk* walk, unsigned int blocksize);

int ablkcipher_walk_done(ablkcipher_request* req, ablkcipher_walk* walk, int err);
int ablkcipher_walk_phys(ablkcipher_request* req, ablkcipher_walk* walk);
void __ablkcipher_walk_complete(ablkcipher_walk* walk);
}

// Registry internals that templates use.
extern "C" {
crypto_alg* crypto_mod_get(crypto_alg* alg);
void crypto_mod_put(crypto_alg* alg);
crypto_alg* crypto_alg_mod_lookup(const char* name, u32 type, u32 mask);
crypto_alg* crypto_find_alg(const char* alg_name, const crypto_type* frontend, u32 type, u32 mask);
crypto_tfm* __crypto_alloc_tfm(crypto_alg* alg, u32 type, u32 mask);
void* crypto_create_tfm(crypto_alg* alg, const crypto_type* frontend);
void* crypto_alloc_tfm(const char* alg_name, const crypto_type* frontend, u32 type, u32 mask);
}

static inline void* crypto_instance_ctx(crypto_instance* inst) { return inst->ctx; }
static inline crypto_instance* crypto_tfm_alg_instance(crypto_tfm* tfm)
{
    return container_of(tfm->alg, crypto_instance, alg);
}

// A context aligned for the algorithm's own alignment mask.
static inline void* crypto_tfm_ctx_aligned(crypto_tfm* tfm)
{
    unsigned long addr = (unsigned long)crypto_tfm_ctx(tfm);
    unsigned long align = crypto_tfm_alg_alignmask(tfm);
    if (align <= crypto_tfm_ctx_alignment())
        align = 1;
    return (void*)ALIGN(addr, align);
}

static inline crypto_alg* crypto_attr_alg(crypto_attr* attr, u32 type, u32 mask)
{
    return crypto_attr_alg2(attr, nullptr, type, mask);
}

// Gives the processor away between pieces of a long operation when the
// caller allowed sleeping.
void crypto_yield(u32 flags);

static inline crypto_async_request* crypto_get_backlog(crypto_queue* queue)
{
    return queue->backlog == &queue->list ? nullptr : container_of(queue->backlog, crypto_async_request, list);
}

static inline void* crypto_ablkcipher_ctx(crypto_ablkcipher* tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void* crypto_aead_ctx(crypto_aead* tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void* crypto_blkcipher_ctx(crypto_blkcipher* tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void* crypto_blkcipher_ctx_aligned(crypto_blkcipher* tfm)
{
    return crypto_tfm_ctx_aligned(&tfm->base);
}
static inline crypto_cipher* crypto_spawn_cipher(crypto_spawn* spawn)
{
    return __crypto_cipher_cast(crypto_spawn_tfm(spawn, CRYPTO_KIND_CIPHER, CRYPTO_KIND_MASK));
}
static inline cipher_alg* crypto_cipher_alg(crypto_cipher* tfm) { return &crypto_cipher_tfm(tfm)->alg->u.cipher; }
static inline crypto_blkcipher* crypto_spawn_blkcipher(crypto_spawn* spawn)
{
    u32 type = CRYPTO_KIND_BLKCIPHER;
    u32 mask = CRYPTO_KIND_MASK;
    return __crypto_blkcipher_cast(crypto_spawn_tfm(spawn, type, mask));
}

static inline void* ablkcipher_request_ctx(ablkcipher_request* req) { return req->ctx; }
static inline void* aead_request_ctx(aead_request* req) { return req->ctx; }
static inline void ablkcipher_request_complete(ablkcipher_request* req, int err)
{
    req->base.completion_fn(&req->base, err);
}
static inline u32 ablkcipher_request_flags(ablkcipher_request* req) { return req->base.flags; }
static inline void aead_request_complete(aead_request* req, int err) { req->base.completion_fn(&req->base, err); }
static inline u32 aead_request_flags(aead_request* req) { return req->base.flags; }

static inline void blkcipher_walk_init(blkcipher_walk* walk, scatterlist* dst, scatterlist* src, unsigned int nbytes)
{
    walk->flags = 0;
    walk->in.sg = src;
    walk->out.sg = dst;
    walk->total = nbytes;
}

static inline void ablkcipher_walk_init(ablkcipher_walk* walk, scatterlist* dst, scatterlist* src,
                                        unsigned int nbytes)
{
    walk->in.sg = src;
    walk->out.sg = dst;
    walk->total = nbytes;
    walk->flags = 0;
    INIT_LIST_HEAD(&walk->buffers);
}

static inline void ablkcipher_walk_complete(ablkcipher_walk* walk)
{
    if (unlikely(!list_empty(&walk->buffers)))
        __ablkcipher_walk_complete(walk);
}

// The lookup words of a synchronous or asynchronous algorithm demanded by
// a template's type attribute: ASYNC in the mask without it in the type
// means synchronous only.
static inline u32 crypto_requires_sync(u32 type, u32 mask)
{
    return (type ^ ALGF_ASYNC) & mask & ALGF_ASYNC;
}

// How far the walk can go within its entry and page.
static inline unsigned int scatterwalk_pagelen(scatter_walk* walk)
{
    unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
    unsigned int len_this_page = offset_in_page(~walk->offset) + 1;
    return len_this_page > len ? len : len_this_page;
}

static inline unsigned int scatterwalk_clamp(scatter_walk* walk, unsigned int nbytes)
{
    unsigned int len_this_page = scatterwalk_pagelen(walk);
    return nbytes > len_this_page ? len_this_page : nbytes;
}

static inline void scatterwalk_advance(scatter_walk* walk, unsigned int nbytes) { walk->offset += nbytes; }
