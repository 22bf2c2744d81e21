#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table avertv_303[] = {
    {0x00ba, 115}, {0x00df, 114}, {0x0004, 113}, {0x0029, 402},
    {0x004e, 403}, {0x0073, 103}, {0x0098, 108}, {0x00bd, 105},
    {0x00e2, 106}, {0x0007, 352}, {0x002c, 174}, {0x0051, 139},
    {0x0076, 365}, {0x009b, 358}, {0x00c0, 128}, {0x00e5, 207},
    {0x000a, 119}, {0x002f, 168}, {0x0054, 208}, {0x0079, 167},
    {0x009e, 164}, {0x00c3, 166}, {0x00e8, 165}, {0x000d, 163},
    {0x0032, 393}, {0x0057, 377}, {0x007c, 392}, {0x00a1, 395},
    {0x00c6, 398}, {0x00eb, 399}, {0x0010, 400}, {0x0035, 401},
    {0x005a, 370}, {0x007f, 412}, {0x00a4, 385}, {0x00c9, 386},
};

rc_map_list avertv_303_map = RC_MAP_LIST(avertv_303, RC_TYPE_UNKNOWN, "rc-avertv-303");

int __init init_rc_map_avertv_303(void) { return rc_map_register(&avertv_303_map); }
void __exit exit_rc_map_avertv_303(void) { rc_map_unregister(&avertv_303_map); }

}  // namespace

module_init(init_rc_map_avertv_303);
module_exit(exit_rc_map_avertv_303);
