#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table powercolor_real_angel[] = {
    {0x0066, 372}, {0x008b, 66}, {0x00b0, 102}, {0x00d5, 377},
    {0x00fa, 366}, {0x001f, 369}, {0x0044, 212}, {0x0069, 371},
    {0x008e, 241}, {0x00b3, 226}, {0x00d8, 364}, {0x00fd, 362},
    {0x0022, 138}, {0x0047, 1}, {0x006c, 14}, {0x0091, 28},
    {0x00b6, 55}, {0x00db, 30}, {0x0000, 48}, {0x0025, 46},
    {0x004a, 32}, {0x006f, 18}, {0x0094, 33}, {0x00b9, 34},
    {0x00de, 35}, {0x0003, 23}, {0x0028, 36}, {0x004d, 37},
    {0x0072, 38}, {0x0097, 50}, {0x00bc, 49}, {0x00e1, 24},
    {0x0006, 25}, {0x002b, 16}, {0x0050, 19},
};

rc_map_list powercolor_real_angel_map = RC_MAP_LIST(powercolor_real_angel, RC_TYPE_UNKNOWN, "rc-powercolor-real-angel");

int __init init_rc_map_powercolor_real_angel(void) { return rc_map_register(&powercolor_real_angel_map); }
void __exit exit_rc_map_powercolor_real_angel(void) { rc_map_unregister(&powercolor_real_angel_map); }

}  // namespace

module_init(init_rc_map_powercolor_real_angel);
module_exit(exit_rc_map_powercolor_real_angel);
