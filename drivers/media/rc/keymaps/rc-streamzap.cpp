#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table streamzap[] = {
    {0x28c0, 512}, {0x28c1, 513}, {0x28c2, 514}, {0x28c3, 515},
    {0x28c4, 516}, {0x28c5, 517}, {0x28c6, 518}, {0x28c7, 519},
    {0x28c8, 520}, {0x28c9, 521}, {0x28ca, 116}, {0x28cb, 113},
    {0x28cc, 402}, {0x28cd, 115}, {0x28ce, 403}, {0x28cf, 114},
    {0x28d0, 103}, {0x28d1, 105}, {0x28d2, 352}, {0x28d3, 106},
    {0x28d4, 108}, {0x28d5, 139}, {0x28d6, 174}, {0x28d7, 207},
    {0x28d8, 119}, {0x28d9, 128}, {0x28da, 158}, {0x28db, 159},
    {0x28dc, 167}, {0x28dd, 168}, {0x28de, 208}, {0x28e0, 398},
    {0x28e1, 399}, {0x28e2, 400}, {0x28e3, 401},
};

rc_map_list streamzap_map = RC_MAP_LIST(streamzap, RC_TYPE_RC5_SZ, "rc-streamzap");

int __init init_rc_map_streamzap(void) { return rc_map_register(&streamzap_map); }
void __exit exit_rc_map_streamzap(void) { rc_map_unregister(&streamzap_map); }

}  // namespace

module_init(init_rc_map_streamzap);
module_exit(exit_rc_map_streamzap);
