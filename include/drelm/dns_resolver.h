// Host-name resolution for kernel code, answered by a user-space program
// through the key service and cached as keys.
#pragma once

#include <drelm/types.h>

extern "C" {
// Resolves name (namelen bytes) for the query type (none when null); on
// success *result is a new NUL-terminated string the caller frees, the
// answer's length is returned and *expiry (when given) is the key's.
int dns_query(const char* type, const char* name, size_t namelen, const char* options, char** result,
              time_t* expiry);
}
