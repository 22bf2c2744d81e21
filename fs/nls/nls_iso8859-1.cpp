// ISO/IEC 8859-1: every byte is the Unicode character of the same value.
#include <drelm/init.h>
#include <drelm/nls.h>

#include "nls_codepage.h"

namespace {
constexpr nls_codepage_map latin1_map()
{
    nls_codepage_map m{};
    for (int b = 1; b < 256; b++)
        m.uni[b] = (u16)b;
    return m;
}
}  // namespace

NLS_CODEPAGE_TABLE(iso8859_1, "iso8859-1", latin1_map(), 0x00)

extern "C" {
static int __init init_nls_iso8859_1(void) { return register_nls(&iso8859_1_table); }
static void exit_nls_iso8859_1(void) { unregister_nls(&iso8859_1_table); }
}
module_init(init_nls_iso8859_1);
module_exit(exit_nls_iso8859_1);
