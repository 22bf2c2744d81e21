#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table encore_enltv2[] = {
    {0x0070, 3}, {0x0095, 4}, {0x00ba, 5}, {0x00df, 6},
    {0x0004, 7}, {0x0029, 8}, {0x004e, 9}, {0x0073, 10},
    {0x0098, 11}, {0x00bd, 115}, {0x00e2, 114}, {0x0007, 113},
    {0x002c, 402}, {0x0051, 403}, {0x0076, 103}, {0x009b, 108},
    {0x00c0, 105}, {0x00e5, 106}, {0x000a, 352}, {0x002f, 174},
    {0x0054, 139}, {0x0079, 365}, {0x009e, 358}, {0x00c3, 128},
    {0x00e8, 207}, {0x000d, 119}, {0x0032, 168}, {0x0057, 208},
    {0x007c, 167}, {0x00a1, 164}, {0x00c6, 166}, {0x00eb, 165},
    {0x0010, 163}, {0x0035, 393}, {0x005a, 377}, {0x007f, 392},
    {0x00a4, 395}, {0x00c9, 398}, {0x00ee, 399},
};

rc_map_list encore_enltv2_map = RC_MAP_LIST(encore_enltv2, RC_TYPE_UNKNOWN, "rc-encore-enltv2");

int __init init_rc_map_encore_enltv2(void) { return rc_map_register(&encore_enltv2_map); }
void __exit exit_rc_map_encore_enltv2(void) { rc_map_unregister(&encore_enltv2_map); }

}  // namespace

module_init(init_rc_map_encore_enltv2);
module_exit(exit_rc_map_encore_enltv2);
