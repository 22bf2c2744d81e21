#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table kworld_315u[] = {
    {0x2999, 241}, {0x29b6, 226}, {0x29d3, 364}, {0x29f0, 362},
    {0x290d, 138}, {0x292a, 1}, {0x2947, 14}, {0x2964, 28},
    {0x2981, 55}, {0x299e, 30}, {0x29bb, 48}, {0x29d8, 46},
    {0x29f5, 32}, {0x2912, 18}, {0x292f, 33}, {0x294c, 34},
    {0x2969, 35}, {0x2986, 23}, {0x29a3, 36}, {0x29c0, 37},
    {0x29dd, 38}, {0x29fa, 50}, {0x2917, 49}, {0x2934, 24},
    {0x2951, 25}, {0x296e, 16}, {0x298b, 19}, {0x29a8, 31},
    {0x29c5, 20}, {0x29e2, 22}, {0x29ff, 47}, {0x291c, 17},
};

rc_map_list kworld_315u_map = RC_MAP_LIST(kworld_315u, RC_TYPE_NEC, "rc-kworld-315u");

int __init init_rc_map_kworld_315u(void) { return rc_map_register(&kworld_315u_map); }
void __exit exit_rc_map_kworld_315u(void) { rc_map_unregister(&kworld_315u_map); }

}  // namespace

module_init(init_rc_map_kworld_315u);
module_exit(exit_rc_map_kworld_315u);
