#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table winfast[] = {
    {0x00bf, 48}, {0x00e4, 46}, {0x0009, 32}, {0x002e, 18},
    {0x0053, 33}, {0x0078, 34}, {0x009d, 35}, {0x00c2, 23},
    {0x00e7, 36}, {0x000c, 37}, {0x0031, 38}, {0x0056, 50},
    {0x007b, 49}, {0x00a0, 24}, {0x00c5, 25}, {0x00ea, 16},
    {0x000f, 19}, {0x0034, 31}, {0x0059, 20}, {0x007e, 22},
    {0x00a3, 47}, {0x00c8, 17}, {0x00ed, 45}, {0x0012, 21},
    {0x0037, 44}, {0x005c, 57}, {0x0081, 172}, {0x00a6, 150},
    {0x00cb, 155}, {0x00f0, 157}, {0x0015, 159}, {0x003a, 158},
    {0x005f, 140}, {0x0084, 217}, {0x00a9, 373}, {0x00ce, 374},
    {0x00f3, 375}, {0x0018, 376}, {0x003d, 378}, {0x0062, 380},
    {0x0087, 381}, {0x00ac, 382}, {0x00d1, 383}, {0x00f6, 384},
    {0x001b, 387}, {0x0040, 388}, {0x0065, 389}, {0x008a, 390},
    {0x00af, 391}, {0x00d4, 394}, {0x00f9, 396}, {0x001e, 397},
    {0x0043, 404}, {0x0068, 405}, {0x008d, 406}, {0x00b2, 407},
};

rc_map_list winfast_map = RC_MAP_LIST(winfast, RC_TYPE_UNKNOWN, "rc-winfast");

int __init init_rc_map_winfast(void) { return rc_map_register(&winfast_map); }
void __exit exit_rc_map_winfast(void) { rc_map_unregister(&winfast_map); }

}  // namespace

module_init(init_rc_map_winfast);
module_exit(exit_rc_map_winfast);
