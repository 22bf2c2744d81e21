// Compression of data blocks through the kernel's crypto compressors:
// "lzo" and raw "deflate" for the zlib type.
#include <drelm/crypto.h>
#include <drelm/err.h>

#include "ubifs.h"

// Each mutex guards one direction of one crypto transform. They are static, like the transforms,
// so all mounts share them. A null mutex pointer in a descriptor means that direction runs without
// a lock, as for lzo decompression.
static DEFINE_MUTEX(lzo_mutex);
static DEFINE_MUTEX(deflate_mutex);
static DEFINE_MUTEX(inflate_mutex);

static ubifs_compressor none_compr = {
    .compr_type = UBIFS_COMPR_NONE,
    .cc = nullptr,
    .comp_mutex = nullptr,
    .decomp_mutex = nullptr,
    .name = "none",
    .capi_name = "",
};

static ubifs_compressor lzo_compr = {
    .compr_type = UBIFS_COMPR_LZO,
    .cc = nullptr,
    .comp_mutex = &lzo_mutex,
    .decomp_mutex = nullptr,
    .name = "lzo",
    .capi_name = "lzo",
};

static ubifs_compressor zlib_compr = {
    .compr_type = UBIFS_COMPR_ZLIB,
    .cc = nullptr,
    .comp_mutex = &deflate_mutex,
    .decomp_mutex = &inflate_mutex,
    .name = "zlib",
    .capi_name = "deflate",
};

ubifs_compressor* ubifs_compressors[UBIFS_COMPR_TYPES_CNT];

// out_len holds the room in out_buf on entry and the result size on return; compr_type is the
// wanted type on entry and the type really used on return. out_buf must hold at least in_len
// bytes, since every fallback copies the input there unchanged.
void ubifs_compress(const void* in_buf, int in_len, void* out_buf, int* out_len, int* compr_type)
{
    int err;
    ubifs_compressor* compr = ubifs_compressors[*compr_type];

    if (*compr_type == UBIFS_COMPR_NONE)
        goto no_compr;

    // Short data does not compress well enough to be worth it.
    if (in_len < UBIFS_MIN_COMPR_LEN)
        goto no_compr;

    if (compr->comp_mutex)
        mutex_lock(compr->comp_mutex);
    {
        unsigned int dlen = *out_len;
        err = crypto_comp_compress(compr->cc, static_cast<const u8*>(in_buf), in_len, static_cast<u8*>(out_buf),
                                   &dlen);
        *out_len = dlen;
    }
    if (compr->comp_mutex)
        mutex_unlock(compr->comp_mutex);
    // A failure is not reported to the caller: the data is stored plain, and compr_type tells that
    // it was.
    if (unlikely(err)) {
        ubifs_warn("cannot compress %d bytes, compressor %s, error %d, leave data uncompressed", in_len,
                   compr->name, err);
        goto no_compr;
    }

    // Keep the result only when it saves enough.
    if (in_len - *out_len < UBIFS_MIN_COMPRESS_DIFF)
        goto no_compr;

    return;

no_compr:
    memcpy(out_buf, in_buf, in_len);
    *out_len = in_len;
    *compr_type = UBIFS_COMPR_NONE;
}

int ubifs_decompress(const void* in_buf, int in_len, void* out_buf, int* out_len, int compr_type)
{
    int err;
    ubifs_compressor* compr;

    // Checked before the table is indexed, because a damaged node can carry any value here.
    if (unlikely(compr_type < 0 || compr_type >= UBIFS_COMPR_TYPES_CNT)) {
        ubifs_err("invalid compression type %d", compr_type);
        return -EINVAL;
    }

    compr = ubifs_compressors[compr_type];

    // A null entry is a type that was never registered, which is why the message cannot rely on
    // compr->name.
    if (unlikely(!compr || !compr->capi_name)) {
        ubifs_err("%s compression is not compiled in", compr ? compr->name : "unknown");
        return -EINVAL;
    }

    if (compr_type == UBIFS_COMPR_NONE) {
        memcpy(out_buf, in_buf, in_len);
        *out_len = in_len;
        return 0;
    }

    if (compr->decomp_mutex)
        mutex_lock(compr->decomp_mutex);
    {
        unsigned int dlen = *out_len;
        err = crypto_comp_decompress(compr->cc, static_cast<const u8*>(in_buf), in_len, static_cast<u8*>(out_buf),
                                     &dlen);
        *out_len = dlen;
    }
    if (compr->decomp_mutex)
        mutex_unlock(compr->decomp_mutex);
    if (err)
        ubifs_err("cannot decompress %d bytes, compressor %s, error %d", in_len, compr->name, err);

    return err;
}

// Enters the descriptor in the table only after its transform was allocated, so a failed type
// cannot be looked up.
static int compr_init(ubifs_compressor* compr)
{
    if (compr->capi_name) {
        compr->cc = crypto_alloc_comp(compr->capi_name, 0, 0);
        if (IS_ERR(compr->cc)) {
            ubifs_err("cannot initialize compressor %s, error %ld", compr->name, PTR_ERR(compr->cc));
            long err = PTR_ERR(compr->cc);
            // Replaces the error pointer with null, which compr_exit tests before it frees.
            compr->cc = nullptr;
            return err;
        }
    }

    ubifs_compressors[compr->compr_type] = compr;
    return 0;
}

static void compr_exit(ubifs_compressor* compr)
{
    if (compr->capi_name && compr->cc)
        crypto_free_comp(compr->cc);
}

// On success all three types are registered. The plain type needs no transform and is put into the
// table directly, without compr_init.
int ubifs_compressors_init(void)
{
    int err;

    err = compr_init(&lzo_compr);
    if (err)
        return err;

    err = compr_init(&zlib_compr);
    if (err)
        goto out_lzo;

    ubifs_compressors[0] = &none_compr;
    return 0;

// Only lzo has to be undone here, since the failed zlib setup kept no transform.
out_lzo:
    compr_exit(&lzo_compr);
    return err;
}

void ubifs_compressors_exit(void)
{
    compr_exit(&lzo_compr);
    compr_exit(&zlib_compr);
}
