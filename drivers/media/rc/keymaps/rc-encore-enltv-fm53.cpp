#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table encore_enltv_fm53[] = {
    {0x00b8, 455}, {0x00dd, 456}, {0x0002, 457}, {0x0027, 458},
    {0x004c, 459}, {0x0071, 460}, {0x0096, 461}, {0x00bb, 462},
    {0x00e0, 463}, {0x0005, 464}, {0x002a, 465}, {0x004f, 466},
    {0x0074, 467}, {0x0099, 468}, {0x00be, 469}, {0x00e3, 470},
    {0x0008, 471}, {0x002d, 472}, {0x0052, 473}, {0x0077, 474},
    {0x009c, 475}, {0x00c1, 476}, {0x00e6, 477}, {0x000b, 478},
    {0x0030, 479}, {0x0055, 480}, {0x007a, 481}, {0x009f, 482},
    {0x00c4, 116},
};

rc_map_list encore_enltv_fm53_map = RC_MAP_LIST(encore_enltv_fm53, RC_TYPE_UNKNOWN, "rc-encore-enltv-fm53");

int __init init_rc_map_encore_enltv_fm53(void) { return rc_map_register(&encore_enltv_fm53_map); }
void __exit exit_rc_map_encore_enltv_fm53(void) { rc_map_unregister(&encore_enltv_fm53_map); }

}  // namespace

module_init(init_rc_map_encore_enltv_fm53);
module_exit(exit_rc_map_encore_enltv_fm53);
