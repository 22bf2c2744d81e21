#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table npgtech[] = {
    {0x00ea, 395}, {0x000f, 398}, {0x0034, 399}, {0x0059, 400},
    {0x007e, 401}, {0x00a3, 370}, {0x00c8, 412}, {0x00ed, 385},
    {0x0012, 386}, {0x0037, 372}, {0x005c, 66}, {0x0081, 102},
    {0x00a6, 377}, {0x00cb, 366}, {0x00f0, 369}, {0x0015, 212},
    {0x003a, 371}, {0x005f, 241}, {0x0084, 226}, {0x00a9, 364},
    {0x00ce, 362}, {0x00f3, 138}, {0x0018, 1}, {0x003d, 14},
    {0x0062, 28}, {0x0087, 55}, {0x00ac, 30}, {0x00d1, 48},
    {0x00f6, 46}, {0x001b, 32}, {0x0040, 18}, {0x0065, 33},
    {0x008a, 34}, {0x00af, 35}, {0x00d4, 23},
};

rc_map_list npgtech_map = RC_MAP_LIST(npgtech, RC_TYPE_UNKNOWN, "rc-npgtech");

int __init init_rc_map_npgtech(void) { return rc_map_register(&npgtech_map); }
void __exit exit_rc_map_npgtech(void) { rc_map_unregister(&npgtech_map); }

}  // namespace

module_init(init_rc_map_npgtech);
module_exit(exit_rc_map_npgtech);
