#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table flydvb[] = {
    {0x000d, 446}, {0x0032, 447}, {0x0057, 448}, {0x007c, 449},
    {0x00a1, 450}, {0x00c6, 451}, {0x00eb, 452}, {0x0010, 453},
    {0x0035, 454}, {0x005a, 455}, {0x007f, 456}, {0x00a4, 457},
    {0x00c9, 458}, {0x00ee, 459}, {0x0013, 460}, {0x0038, 461},
    {0x005d, 462}, {0x0082, 463}, {0x00a7, 464}, {0x00cc, 465},
    {0x00f1, 466}, {0x0016, 467}, {0x003b, 468}, {0x0060, 469},
    {0x0085, 470}, {0x00aa, 471}, {0x00cf, 472}, {0x00f4, 473},
    {0x0019, 474}, {0x003e, 475}, {0x0063, 476}, {0x0088, 477},
};

rc_map_list flydvb_map = RC_MAP_LIST(flydvb, RC_TYPE_UNKNOWN, "rc-flydvb");

int __init init_rc_map_flydvb(void) { return rc_map_register(&flydvb_map); }
void __exit exit_rc_map_flydvb(void) { rc_map_unregister(&flydvb_map); }

}  // namespace

module_init(init_rc_map_flydvb);
module_exit(exit_rc_map_flydvb);
