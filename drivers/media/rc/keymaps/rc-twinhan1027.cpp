#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table twinhan1027[] = {
    {0x0010, 2}, {0x0035, 3}, {0x005a, 4}, {0x007f, 5},
    {0x00a4, 6}, {0x00c9, 7}, {0x00ee, 8}, {0x0013, 9},
    {0x0038, 10}, {0x005d, 11}, {0x0082, 115}, {0x00a7, 114},
    {0x00cc, 113}, {0x00f1, 402}, {0x0016, 403}, {0x003b, 103},
    {0x0060, 108}, {0x0085, 105}, {0x00aa, 106}, {0x00cf, 352},
    {0x00f4, 174}, {0x0019, 139}, {0x003e, 365}, {0x0063, 358},
    {0x0088, 128}, {0x00ad, 207}, {0x00d2, 119}, {0x00f7, 168},
    {0x001c, 208}, {0x0041, 167}, {0x0066, 164}, {0x008b, 166},
    {0x00b0, 165}, {0x00d5, 163}, {0x00fa, 393}, {0x001f, 377},
    {0x0044, 392}, {0x0069, 395}, {0x008e, 398}, {0x00b3, 399},
    {0x00d8, 400}, {0x00fd, 401}, {0x0022, 370}, {0x0047, 412},
    {0x006c, 385}, {0x0091, 386}, {0x00b6, 372}, {0x00db, 66},
    {0x0000, 102}, {0x0025, 377}, {0x004a, 366}, {0x006f, 369},
    {0x0094, 212},
};

rc_map_list twinhan1027_map = RC_MAP_LIST(twinhan1027, RC_TYPE_UNKNOWN, "rc-twinhan1027");

int __init init_rc_map_twinhan1027(void) { return rc_map_register(&twinhan1027_map); }
void __exit exit_rc_map_twinhan1027(void) { rc_map_unregister(&twinhan1027_map); }

}  // namespace

module_init(init_rc_map_twinhan1027);
module_exit(exit_rc_map_twinhan1027);
