// ISO/IEC 8859-15: ISO 8859-1 with the euro sign and seven letters in
// place of eight rarely used symbols.
#include <drelm/init.h>
#include <drelm/nls.h>

#include "nls_codepage.h"

namespace {
struct replacement {
    u8 byte;
    u16 uni;
};
constexpr replacement latin9_changes[] = {
    {0xA4, 0x20AC}, {0xA6, 0x0160}, {0xA8, 0x0161}, {0xB4, 0x017D},
    {0xB8, 0x017E}, {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178},
};

constexpr nls_codepage_map latin9_map()
{
    nls_codepage_map m{};
    for (int b = 1; b < 256; b++)
        m.uni[b] = (u16)b;
    for (const replacement& r : latin9_changes)
        m.uni[r.byte] = r.uni;
    return m;
}
}  // namespace

NLS_CODEPAGE_TABLE(iso8859_15, "iso8859-15", latin9_map(), 0x00, 0x01, 0x20)

extern "C" {
static int __init init_nls_iso8859_15(void) { return register_nls(&iso8859_15_table); }
static void exit_nls_iso8859_15(void) { unregister_nls(&iso8859_15_table); }
}
module_init(init_nls_iso8859_15);
module_exit(exit_nls_iso8859_15);
