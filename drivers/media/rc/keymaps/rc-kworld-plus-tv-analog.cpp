#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table kworld_plus_tv_analog[] = {
    {0x0056, 453}, {0x007b, 454}, {0x00a0, 455}, {0x00c5, 456},
    {0x00ea, 457}, {0x000f, 458}, {0x0034, 459}, {0x0059, 460},
    {0x007e, 461}, {0x00a3, 462}, {0x00c8, 463}, {0x00ed, 464},
    {0x0012, 465}, {0x0037, 466}, {0x005c, 467}, {0x0081, 468},
    {0x00a6, 469}, {0x00cb, 470}, {0x00f0, 471}, {0x0015, 472},
    {0x003a, 473}, {0x005f, 474}, {0x0084, 475}, {0x00a9, 476},
    {0x00ce, 477}, {0x00f3, 478}, {0x0018, 479}, {0x003d, 480},
    {0x0062, 481}, {0x0087, 482}, {0x00ac, 116},
};

rc_map_list kworld_plus_tv_analog_map = RC_MAP_LIST(kworld_plus_tv_analog, RC_TYPE_UNKNOWN, "rc-kworld-plus-tv-analog");

int __init init_rc_map_kworld_plus_tv_analog(void) { return rc_map_register(&kworld_plus_tv_analog_map); }
void __exit exit_rc_map_kworld_plus_tv_analog(void) { rc_map_unregister(&kworld_plus_tv_analog_map); }

}  // namespace

module_init(init_rc_map_kworld_plus_tv_analog);
module_exit(exit_rc_map_kworld_plus_tv_analog);
