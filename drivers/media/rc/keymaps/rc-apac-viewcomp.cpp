#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table apac_viewcomp[] = {
    {0x002f, 4}, {0x0054, 5}, {0x0079, 6}, {0x009e, 7},
    {0x00c3, 8}, {0x00e8, 9}, {0x000d, 10}, {0x0032, 11},
    {0x0057, 115}, {0x007c, 114}, {0x00a1, 113}, {0x00c6, 402},
    {0x00eb, 403}, {0x0010, 103}, {0x0035, 108}, {0x005a, 105},
    {0x007f, 106}, {0x00a4, 352}, {0x00c9, 174}, {0x00ee, 139},
    {0x0013, 365}, {0x0038, 358}, {0x005d, 128}, {0x0082, 207},
    {0x00a7, 119}, {0x00cc, 168}, {0x00f1, 208}, {0x0016, 167},
    {0x003b, 164}, {0x0060, 166}, {0x0085, 165},
};

rc_map_list apac_viewcomp_map = RC_MAP_LIST(apac_viewcomp, RC_TYPE_UNKNOWN, "rc-apac-viewcomp");

int __init init_rc_map_apac_viewcomp(void) { return rc_map_register(&apac_viewcomp_map); }
void __exit exit_rc_map_apac_viewcomp(void) { rc_map_unregister(&apac_viewcomp_map); }

}  // namespace

module_init(init_rc_map_apac_viewcomp);
module_exit(exit_rc_map_apac_viewcomp);
