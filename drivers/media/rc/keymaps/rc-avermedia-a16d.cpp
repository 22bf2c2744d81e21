#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table avermedia_a16d[] = {
    {0x0032, 450}, {0x0057, 451}, {0x007c, 452}, {0x00a1, 453},
    {0x00c6, 454}, {0x00eb, 455}, {0x0010, 456}, {0x0035, 457},
    {0x005a, 458}, {0x007f, 459}, {0x00a4, 460}, {0x00c9, 461},
    {0x00ee, 462}, {0x0013, 463}, {0x0038, 464}, {0x005d, 465},
    {0x0082, 466}, {0x00a7, 467}, {0x00cc, 468}, {0x00f1, 469},
    {0x0016, 470}, {0x003b, 471}, {0x0060, 472}, {0x0085, 473},
    {0x00aa, 474}, {0x00cf, 475}, {0x00f4, 476}, {0x0019, 477},
    {0x003e, 478}, {0x0063, 479}, {0x0088, 480}, {0x00ad, 481},
    {0x00d2, 482}, {0x00f7, 116},
};

rc_map_list avermedia_a16d_map = RC_MAP_LIST(avermedia_a16d, RC_TYPE_UNKNOWN, "rc-avermedia-a16d");

int __init init_rc_map_avermedia_a16d(void) { return rc_map_register(&avermedia_a16d_map); }
void __exit exit_rc_map_avermedia_a16d(void) { rc_map_unregister(&avermedia_a16d_map); }

}  // namespace

module_init(init_rc_map_avermedia_a16d);
module_exit(exit_rc_map_avermedia_a16d);
