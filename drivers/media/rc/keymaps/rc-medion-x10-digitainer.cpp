#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table medion_x10_digitainer[] = {
    {0x0002, 10}, {0x0027, 11}, {0x004c, 115}, {0x0071, 114},
    {0x0096, 113}, {0x00bb, 402}, {0x00e0, 403}, {0x0005, 103},
    {0x002a, 108}, {0x004f, 105}, {0x0074, 106}, {0x0099, 352},
    {0x00be, 174}, {0x00e3, 139}, {0x0008, 365}, {0x002d, 358},
    {0x0052, 128}, {0x0077, 207}, {0x009c, 119}, {0x00c1, 168},
    {0x00e6, 208}, {0x000b, 167}, {0x0030, 164}, {0x0055, 166},
    {0x007a, 165}, {0x009f, 163}, {0x00c4, 393}, {0x00e9, 377},
    {0x000e, 392}, {0x0033, 395}, {0x0058, 398}, {0x007d, 399},
    {0x00a2, 400}, {0x00c7, 401}, {0x00ec, 370}, {0x0011, 412},
    {0x0036, 385}, {0x005b, 386}, {0x0080, 372}, {0x00a5, 66},
    {0x00ca, 102}, {0x00ef, 377}, {0x0014, 366}, {0x0039, 369},
    {0x005e, 212}, {0x0083, 371}, {0x00a8, 241}, {0x00cd, 226},
    {0x00f2, 364},
};

rc_map_list medion_x10_digitainer_map = RC_MAP_LIST(medion_x10_digitainer, RC_TYPE_OTHER, "rc-medion-x10-digitainer");

int __init init_rc_map_medion_x10_digitainer(void) { return rc_map_register(&medion_x10_digitainer_map); }
void __exit exit_rc_map_medion_x10_digitainer(void) { rc_map_unregister(&medion_x10_digitainer_map); }

}  // namespace

module_init(init_rc_map_medion_x10_digitainer);
module_exit(exit_rc_map_medion_x10_digitainer);
