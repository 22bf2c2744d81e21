// Random generators: the kind record and the shared default generator.
#pragma once

#include <crypto/algapi.h>

extern "C" {
extern const crypto_type crypto_rng_type;
}
