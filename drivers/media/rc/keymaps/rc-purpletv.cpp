#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table purpletv[] = {
    {0x0046, 138}, {0x006b, 1}, {0x0090, 14}, {0x00b5, 28},
    {0x00da, 55}, {0x00ff, 30}, {0x0024, 48}, {0x0049, 46},
    {0x006e, 32}, {0x0093, 18}, {0x00b8, 33}, {0x00dd, 34},
    {0x0002, 35}, {0x0027, 23}, {0x004c, 36}, {0x0071, 37},
    {0x0096, 38}, {0x00bb, 50}, {0x00e0, 49}, {0x0005, 24},
    {0x002a, 25}, {0x004f, 16}, {0x0074, 19}, {0x0099, 31},
    {0x00be, 20}, {0x00e3, 22}, {0x0008, 47}, {0x002d, 17},
    {0x0052, 45}, {0x0077, 21}, {0x009c, 44}, {0x00c1, 57},
    {0x00e6, 172}, {0x000b, 150}, {0x0030, 155},
};

rc_map_list purpletv_map = RC_MAP_LIST(purpletv, RC_TYPE_UNKNOWN, "rc-purpletv");

int __init init_rc_map_purpletv(void) { return rc_map_register(&purpletv_map); }
void __exit exit_rc_map_purpletv(void) { rc_map_unregister(&purpletv_map); }

}  // namespace

module_init(init_rc_map_purpletv);
module_exit(exit_rc_map_purpletv);
