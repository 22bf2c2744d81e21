#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table videomate_s350[] = {
    {0x00b8, 453}, {0x00dd, 454}, {0x0002, 455}, {0x0027, 456},
    {0x004c, 457}, {0x0071, 458}, {0x0096, 459}, {0x00bb, 460},
    {0x00e0, 461}, {0x0005, 462}, {0x002a, 463}, {0x004f, 464},
    {0x0074, 465}, {0x0099, 466}, {0x00be, 467}, {0x00e3, 468},
    {0x0008, 469}, {0x002d, 470}, {0x0052, 471}, {0x0077, 472},
    {0x009c, 473}, {0x00c1, 474}, {0x00e6, 475}, {0x000b, 476},
    {0x0030, 477}, {0x0055, 478}, {0x007a, 479}, {0x009f, 480},
    {0x00c4, 481}, {0x00e9, 482}, {0x000e, 116}, {0x0033, 2},
    {0x0058, 3}, {0x007d, 4}, {0x00a2, 5}, {0x00c7, 6},
    {0x00ec, 7}, {0x0011, 8}, {0x0036, 9}, {0x005b, 10},
    {0x0080, 11}, {0x00a5, 115}, {0x00ca, 114}, {0x00ef, 113},
};

rc_map_list videomate_s350_map = RC_MAP_LIST(videomate_s350, RC_TYPE_UNKNOWN, "rc-videomate-s350");

int __init init_rc_map_videomate_s350(void) { return rc_map_register(&videomate_s350_map); }
void __exit exit_rc_map_videomate_s350(void) { rc_map_unregister(&videomate_s350_map); }

}  // namespace

module_init(init_rc_map_videomate_s350);
module_exit(exit_rc_map_videomate_s350);
