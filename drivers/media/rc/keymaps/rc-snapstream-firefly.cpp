#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table snapstream_firefly[] = {
    {0x0022, 385}, {0x0047, 386}, {0x006c, 372}, {0x0091, 66},
    {0x00b6, 102}, {0x00db, 377}, {0x0000, 366}, {0x0025, 369},
    {0x004a, 212}, {0x006f, 371}, {0x0094, 241}, {0x00b9, 226},
    {0x00de, 364}, {0x0003, 362}, {0x0028, 138}, {0x004d, 1},
    {0x0072, 14}, {0x0097, 28}, {0x00bc, 55}, {0x00e1, 30},
    {0x0006, 48}, {0x002b, 46}, {0x0050, 32}, {0x0075, 18},
    {0x009a, 33}, {0x00bf, 34}, {0x00e4, 35}, {0x0009, 23},
    {0x002e, 36}, {0x0053, 37}, {0x0078, 38}, {0x009d, 50},
    {0x00c2, 49}, {0x00e7, 24}, {0x000c, 25}, {0x0031, 16},
    {0x0056, 19}, {0x007b, 31}, {0x00a0, 20}, {0x00c5, 22},
    {0x00ea, 47}, {0x000f, 17}, {0x0034, 45}, {0x0059, 21},
    {0x007e, 44}, {0x00a3, 57}, {0x00c8, 172}, {0x00ed, 150},
};

rc_map_list snapstream_firefly_map = RC_MAP_LIST(snapstream_firefly, RC_TYPE_OTHER, "rc-snapstream-firefly");

int __init init_rc_map_snapstream_firefly(void) { return rc_map_register(&snapstream_firefly_map); }
void __exit exit_rc_map_snapstream_firefly(void) { rc_map_unregister(&snapstream_firefly_map); }

}  // namespace

module_init(init_rc_map_snapstream_firefly);
module_exit(exit_rc_map_snapstream_firefly);
