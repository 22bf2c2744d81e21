#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table cinergy[] = {
    {0x00e4, 480}, {0x0009, 481}, {0x002e, 482}, {0x0053, 116},
    {0x0078, 2}, {0x009d, 3}, {0x00c2, 4}, {0x00e7, 5},
    {0x000c, 6}, {0x0031, 7}, {0x0056, 8}, {0x007b, 9},
    {0x00a0, 10}, {0x00c5, 11}, {0x00ea, 115}, {0x000f, 114},
    {0x0034, 113}, {0x0059, 402}, {0x007e, 403}, {0x00a3, 103},
    {0x00c8, 108}, {0x00ed, 105}, {0x0012, 106}, {0x0037, 352},
    {0x005c, 174}, {0x0081, 139}, {0x00a6, 365}, {0x00cb, 358},
    {0x00f0, 128}, {0x0015, 207}, {0x003a, 119}, {0x005f, 168},
    {0x0084, 208}, {0x00a9, 167}, {0x00ce, 164}, {0x00f3, 166},
};

rc_map_list cinergy_map = RC_MAP_LIST(cinergy, RC_TYPE_UNKNOWN, "rc-cinergy");

int __init init_rc_map_cinergy(void) { return rc_map_register(&cinergy_map); }
void __exit exit_rc_map_cinergy(void) { rc_map_unregister(&cinergy_map); }

}  // namespace

module_init(init_rc_map_cinergy);
module_exit(exit_rc_map_cinergy);
