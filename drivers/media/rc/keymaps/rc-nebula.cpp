#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table nebula[] = {
    {0x0096, 482}, {0x00bb, 116}, {0x00e0, 2}, {0x0005, 3},
    {0x002a, 4}, {0x004f, 5}, {0x0074, 6}, {0x0099, 7},
    {0x00be, 8}, {0x00e3, 9}, {0x0008, 10}, {0x002d, 11},
    {0x0052, 115}, {0x0077, 114}, {0x009c, 113}, {0x00c1, 402},
    {0x00e6, 403}, {0x000b, 103}, {0x0030, 108}, {0x0055, 105},
    {0x007a, 106}, {0x009f, 352}, {0x00c4, 174}, {0x00e9, 139},
    {0x000e, 365}, {0x0033, 358}, {0x0058, 128}, {0x007d, 207},
    {0x00a2, 119}, {0x00c7, 168}, {0x00ec, 208}, {0x0011, 167},
    {0x0036, 164}, {0x005b, 166}, {0x0080, 165}, {0x00a5, 163},
    {0x00ca, 393}, {0x00ef, 377}, {0x0014, 392}, {0x0039, 395},
    {0x005e, 398}, {0x0083, 399}, {0x00a8, 400}, {0x00cd, 401},
    {0x00f2, 370}, {0x0017, 412}, {0x003c, 385}, {0x0061, 386},
    {0x0086, 372}, {0x00ab, 66}, {0x00d0, 102}, {0x00f5, 377},
    {0x001a, 366}, {0x003f, 369}, {0x0064, 212},
};

rc_map_list nebula_map = RC_MAP_LIST(nebula, RC_TYPE_UNKNOWN, "rc-nebula");

int __init init_rc_map_nebula(void) { return rc_map_register(&nebula_map); }
void __exit exit_rc_map_nebula(void) { rc_map_unregister(&nebula_map); }

}  // namespace

module_init(init_rc_map_nebula);
module_exit(exit_rc_map_nebula);
