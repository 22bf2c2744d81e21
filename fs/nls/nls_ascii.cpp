// Plain 7-bit ASCII: bytes 0x80-0xFF have no character.
#include <drelm/init.h>
#include <drelm/nls.h>

#include "nls_codepage.h"

namespace {
constexpr u16 ascii_high[128] = {};
}

NLS_CODEPAGE_TABLE(ascii, "ascii", nls_ascii_plus(ascii_high), 0x00)

extern "C" {
static int __init init_nls_ascii(void) { return register_nls(&ascii_table); }
static void exit_nls_ascii(void) { unregister_nls(&ascii_table); }
}
module_init(init_nls_ascii);
module_exit(exit_nls_ascii);
