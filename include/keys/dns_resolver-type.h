// The "dns_resolver" key kind: cached answers of host-name queries.
#pragma once

#include <drelm/key.h>

extern "C" {
extern key_type key_type_dns_resolver;
}
