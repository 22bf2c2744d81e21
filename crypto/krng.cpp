// "stdrng" backed by the kernel's random pool ("krng").
#include "internal.h"
#include <crypto/rng.h>
#include <drelm/init.h>
#include <drelm/random.h>

namespace {

int krng_get_random(crypto_rng*, u8* rdata, unsigned int dlen)
{
    get_random_bytes(rdata, dlen);
    return 0;
}

// The pool seeds itself; any seed is accepted.
int krng_reset(crypto_rng*, u8*, unsigned int) { return 0; }

constinit crypto_alg krng_alg = {
    .flags = CRYPTO_KIND_RNG,
    .priority = 200,
    .name = "stdrng",
    .driver_name = "krng",
    .type = &crypto_rng_type,
    .u = {.rng = {.get_random = krng_get_random, .reset = krng_reset, .seedsize = 0}},
};

int __init krng_mod_init(void) { return crypto_register_alg(&krng_alg); }

void __exit krng_mod_fini(void) { crypto_unregister_alg(&krng_alg); }

}  // namespace

module_init(krng_mod_init);
module_exit(krng_mod_fini);
