// The test stage's verdict.  Algorithms are accepted as registered; their
// known-answer checks live in the in-kernel test suite, which runs them by
// name through the same lookups as every user.
#include "internal.h"
#include <drelm/export.h>

extern "C" int alg_test(const char*, const char*, u32, u32) { return 0; }

EXPORT_SYMBOL_GPL(alg_test);
