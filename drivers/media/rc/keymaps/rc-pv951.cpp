#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table pv951[] = {
    {0x00e8, 362}, {0x000d, 138}, {0x0032, 1}, {0x0057, 14},
    {0x007c, 28}, {0x00a1, 55}, {0x00c6, 30}, {0x00eb, 48},
    {0x0010, 46}, {0x0035, 32}, {0x005a, 18}, {0x007f, 33},
    {0x00a4, 34}, {0x00c9, 35}, {0x00ee, 23}, {0x0013, 36},
    {0x0038, 37}, {0x005d, 38}, {0x0082, 50}, {0x00a7, 49},
    {0x00cc, 24}, {0x00f1, 25}, {0x0016, 16}, {0x003b, 19},
    {0x0060, 31}, {0x0085, 20}, {0x00aa, 22}, {0x00cf, 47},
    {0x00f4, 17}, {0x0019, 45}, {0x003e, 21},
};

rc_map_list pv951_map = RC_MAP_LIST(pv951, RC_TYPE_UNKNOWN, "rc-pv951");

int __init init_rc_map_pv951(void) { return rc_map_register(&pv951_map); }
void __exit exit_rc_map_pv951(void) { rc_map_unregister(&pv951_map); }

}  // namespace

module_init(init_rc_map_pv951);
module_exit(exit_rc_map_pv951);
