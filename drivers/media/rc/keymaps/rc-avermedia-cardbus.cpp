#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table avermedia_cardbus[] = {
    {0x00ef, 472}, {0x0014, 473}, {0x0039, 474}, {0x005e, 475},
    {0x0083, 476}, {0x00a8, 477}, {0x00cd, 478}, {0x00f2, 479},
    {0x0017, 480}, {0x003c, 481}, {0x0061, 482}, {0x0086, 116},
    {0x00ab, 2}, {0x00d0, 3}, {0x00f5, 4}, {0x001a, 5},
    {0x003f, 6}, {0x0064, 7}, {0x0089, 8}, {0x00ae, 9},
    {0x00d3, 10}, {0x00f8, 11}, {0x001d, 115}, {0x0042, 114},
    {0x0067, 113}, {0x008c, 402}, {0x00b1, 403}, {0x00d6, 103},
    {0x00fb, 108}, {0x0020, 105}, {0x0045, 106}, {0x006a, 352},
    {0x008f, 174}, {0x00b4, 139}, {0x00d9, 365}, {0x00fe, 358},
    {0x0023, 128}, {0x0048, 207}, {0x006d, 119}, {0x0092, 168},
    {0x00b7, 208}, {0x00dc, 167}, {0x0001, 164}, {0x0026, 166},
    {0x004b, 165}, {0x0070, 163}, {0x0095, 393}, {0x00ba, 377},
    {0x00df, 392}, {0x0004, 395}, {0x0029, 398}, {0x004e, 399},
    {0x0073, 400}, {0x0098, 401},
};

rc_map_list avermedia_cardbus_map = RC_MAP_LIST(avermedia_cardbus, RC_TYPE_UNKNOWN, "rc-avermedia-cardbus");

int __init init_rc_map_avermedia_cardbus(void) { return rc_map_register(&avermedia_cardbus_map); }
void __exit exit_rc_map_avermedia_cardbus(void) { rc_map_unregister(&avermedia_cardbus_map); }

}  // namespace

module_init(init_rc_map_avermedia_cardbus);
module_exit(exit_rc_map_avermedia_cardbus);
