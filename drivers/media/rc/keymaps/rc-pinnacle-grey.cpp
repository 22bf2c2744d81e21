#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table pinnacle_grey[] = {
    {0x00f6, 448}, {0x001b, 449}, {0x0040, 450}, {0x0065, 451},
    {0x008a, 452}, {0x00af, 453}, {0x00d4, 454}, {0x00f9, 455},
    {0x001e, 456}, {0x0043, 457}, {0x0068, 458}, {0x008d, 459},
    {0x00b2, 460}, {0x00d7, 461}, {0x00fc, 462}, {0x0021, 463},
    {0x0046, 464}, {0x006b, 465}, {0x0090, 466}, {0x00b5, 467},
    {0x00da, 468}, {0x00ff, 469}, {0x0024, 470}, {0x0049, 471},
    {0x006e, 472}, {0x0093, 473}, {0x00b8, 474}, {0x00dd, 475},
    {0x0002, 476}, {0x0027, 477}, {0x004c, 478}, {0x0071, 479},
    {0x0096, 480}, {0x00bb, 481}, {0x00e0, 482}, {0x0005, 116},
    {0x002a, 2}, {0x004f, 3}, {0x0074, 4}, {0x0099, 5},
    {0x00be, 6},
};

rc_map_list pinnacle_grey_map = RC_MAP_LIST(pinnacle_grey, RC_TYPE_UNKNOWN, "rc-pinnacle-grey");

int __init init_rc_map_pinnacle_grey(void) { return rc_map_register(&pinnacle_grey_map); }
void __exit exit_rc_map_pinnacle_grey(void) { rc_map_unregister(&pinnacle_grey_map); }

}  // namespace

module_init(init_rc_map_pinnacle_grey);
module_exit(exit_rc_map_pinnacle_grey);
