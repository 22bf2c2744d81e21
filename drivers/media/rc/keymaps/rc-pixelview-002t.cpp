#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table pixelview_002t[] = {
    {0xb78f, 46}, {0xb7ac, 32}, {0xb7c9, 18}, {0xb7e6, 33},
    {0xb703, 34}, {0xb720, 35}, {0xb73d, 23}, {0xb75a, 36},
    {0xb777, 37}, {0xb794, 38}, {0xb7b1, 50}, {0xb7ce, 49},
    {0xb7eb, 24}, {0xb708, 25}, {0xb725, 16}, {0xb742, 19},
    {0xb75f, 31}, {0xb77c, 20}, {0xb799, 22}, {0xb7b6, 47},
    {0xb7d3, 17}, {0xb7f0, 45}, {0xb70d, 21}, {0xb72a, 44},
    {0xb747, 57}, {0xb764, 172},
};

rc_map_list pixelview_002t_map = RC_MAP_LIST(pixelview_002t, RC_TYPE_NEC, "rc-pixelview-002t");

int __init init_rc_map_pixelview_002t(void) { return rc_map_register(&pixelview_002t_map); }
void __exit exit_rc_map_pixelview_002t(void) { rc_map_unregister(&pixelview_002t_map); }

}  // namespace

module_init(init_rc_map_pixelview_002t);
module_exit(exit_rc_map_pixelview_002t);
