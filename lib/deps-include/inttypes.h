/* The fixed-width integer types; the dependency libraries print nothing, so
 * no format macros are needed. */
#ifndef DRELM_DEPS_INTTYPES_H
#define DRELM_DEPS_INTTYPES_H

#include <stdint.h>

#endif
