#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table fusionhdtv_mce[] = {
    {0x0068, 466}, {0x008d, 467}, {0x00b2, 468}, {0x00d7, 469},
    {0x00fc, 470}, {0x0021, 471}, {0x0046, 472}, {0x006b, 473},
    {0x0090, 474}, {0x00b5, 475}, {0x00da, 476}, {0x00ff, 477},
    {0x0024, 478}, {0x0049, 479}, {0x006e, 480}, {0x0093, 481},
    {0x00b8, 482}, {0x00dd, 116}, {0x0002, 2}, {0x0027, 3},
    {0x004c, 4}, {0x0071, 5}, {0x0096, 6}, {0x00bb, 7},
    {0x00e0, 8}, {0x0005, 9}, {0x002a, 10}, {0x004f, 11},
    {0x0074, 115}, {0x0099, 114}, {0x00be, 113}, {0x00e3, 402},
    {0x0008, 403}, {0x002d, 103}, {0x0052, 108}, {0x0077, 105},
    {0x009c, 106}, {0x00c1, 352}, {0x00e6, 174}, {0x000b, 139},
    {0x0030, 365}, {0x0055, 358}, {0x007a, 128}, {0x009f, 207},
    {0x00c4, 119},
};

rc_map_list fusionhdtv_mce_map = RC_MAP_LIST(fusionhdtv_mce, RC_TYPE_UNKNOWN, "rc-fusionhdtv-mce");

int __init init_rc_map_fusionhdtv_mce(void) { return rc_map_register(&fusionhdtv_mce_map); }
void __exit exit_rc_map_fusionhdtv_mce(void) { rc_map_unregister(&fusionhdtv_mce_map); }

}  // namespace

module_init(init_rc_map_fusionhdtv_mce);
module_exit(exit_rc_map_fusionhdtv_mce);
