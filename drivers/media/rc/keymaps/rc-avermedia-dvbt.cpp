#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table avermedia_dvbt[] = {
    {0x0059, 450}, {0x007e, 451}, {0x00a3, 452}, {0x00c8, 453},
    {0x00ed, 454}, {0x0012, 455}, {0x0037, 456}, {0x005c, 457},
    {0x0081, 458}, {0x00a6, 459}, {0x00cb, 460}, {0x00f0, 461},
    {0x0015, 462}, {0x003a, 463}, {0x005f, 464}, {0x0084, 465},
    {0x00a9, 466}, {0x00ce, 467}, {0x00f3, 468}, {0x0018, 469},
    {0x003d, 470}, {0x0062, 471}, {0x0087, 472}, {0x00ac, 473},
    {0x00d1, 474}, {0x00f6, 475}, {0x001b, 476}, {0x0040, 477},
    {0x0065, 478}, {0x008a, 479}, {0x00af, 480}, {0x00d4, 481},
    {0x00f9, 482}, {0x001e, 116},
};

rc_map_list avermedia_dvbt_map = RC_MAP_LIST(avermedia_dvbt, RC_TYPE_UNKNOWN, "rc-avermedia-dvbt");

int __init init_rc_map_avermedia_dvbt(void) { return rc_map_register(&avermedia_dvbt_map); }
void __exit exit_rc_map_avermedia_dvbt(void) { rc_map_unregister(&avermedia_dvbt_map); }

}  // namespace

module_init(init_rc_map_avermedia_dvbt);
module_exit(exit_rc_map_avermedia_dvbt);
