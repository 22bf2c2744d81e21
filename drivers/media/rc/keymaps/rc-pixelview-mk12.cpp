#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table pixelview_mk12[] = {
    {0xffbc93, 481}, {0xffbcb0, 482}, {0xffbccd, 116}, {0xffbcea, 2},
    {0xffbc07, 3}, {0xffbc24, 4}, {0xffbc41, 5}, {0xffbc5e, 6},
    {0xffbc7b, 7}, {0xffbc98, 8}, {0xffbcb5, 9}, {0xffbcd2, 10},
    {0xffbcef, 11}, {0xffbc0c, 115}, {0xffbc29, 114}, {0xffbc46, 113},
    {0xffbc63, 402}, {0xffbc80, 403}, {0xffbc9d, 103}, {0xffbcba, 108},
    {0xffbcd7, 105}, {0xffbcf4, 106}, {0xffbc11, 352}, {0xffbc2e, 174},
    {0xffbc4b, 139}, {0xffbc68, 365}, {0xffbc85, 358}, {0xffbca2, 128},
    {0xffbcbf, 207}, {0xffbcdc, 119}, {0xffbcf9, 168},
};

rc_map_list pixelview_mk12_map = RC_MAP_LIST(pixelview_mk12, RC_TYPE_NEC, "rc-pixelview-mk12");

int __init init_rc_map_pixelview_mk12(void) { return rc_map_register(&pixelview_mk12_map); }
void __exit exit_rc_map_pixelview_mk12(void) { rc_map_unregister(&pixelview_mk12_map); }

}  // namespace

module_init(init_rc_map_pixelview_mk12);
module_exit(exit_rc_map_pixelview_mk12);
