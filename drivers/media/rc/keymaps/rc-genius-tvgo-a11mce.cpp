#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table genius_tvgo_a11mce[] = {
    {0x0034, 411}, {0x0059, 413}, {0x007e, 414}, {0x00a3, 415},
    {0x00c8, 416}, {0x00ed, 417}, {0x0012, 418}, {0x0037, 419},
    {0x005c, 420}, {0x0081, 421}, {0x00a6, 422}, {0x00cb, 423},
    {0x00f0, 424}, {0x0015, 425}, {0x003a, 426}, {0x005f, 427},
    {0x0084, 428}, {0x00a9, 429}, {0x00ce, 430}, {0x00f3, 431},
    {0x0018, 432}, {0x003d, 433}, {0x0062, 434}, {0x0087, 435},
    {0x00ac, 436}, {0x00d1, 437}, {0x00f6, 438}, {0x001b, 439},
    {0x0040, 440}, {0x0065, 441}, {0x008a, 442}, {0x00af, 443},
};

rc_map_list genius_tvgo_a11mce_map = RC_MAP_LIST(genius_tvgo_a11mce, RC_TYPE_UNKNOWN, "rc-genius-tvgo-a11mce");

int __init init_rc_map_genius_tvgo_a11mce(void) { return rc_map_register(&genius_tvgo_a11mce_map); }
void __exit exit_rc_map_genius_tvgo_a11mce(void) { rc_map_unregister(&genius_tvgo_a11mce_map); }

}  // namespace

module_init(init_rc_map_genius_tvgo_a11mce);
module_exit(exit_rc_map_genius_tvgo_a11mce);
