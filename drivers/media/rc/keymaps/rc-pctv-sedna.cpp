#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table pctv_sedna[] = {
    {0x00b0, 401}, {0x00d5, 370}, {0x00fa, 412}, {0x001f, 385},
    {0x0044, 386}, {0x0069, 372}, {0x008e, 66}, {0x00b3, 102},
    {0x00d8, 377}, {0x00fd, 366}, {0x0022, 369}, {0x0047, 212},
    {0x006c, 371}, {0x0091, 241}, {0x00b6, 226}, {0x00db, 364},
    {0x0000, 362}, {0x0025, 138}, {0x004a, 1}, {0x006f, 14},
    {0x0094, 28}, {0x00b9, 55}, {0x00de, 30}, {0x0003, 48},
    {0x0028, 46}, {0x004d, 32}, {0x0072, 18}, {0x0097, 33},
    {0x00bc, 34}, {0x00e1, 35}, {0x0006, 23}, {0x002b, 36},
};

rc_map_list pctv_sedna_map = RC_MAP_LIST(pctv_sedna, RC_TYPE_UNKNOWN, "rc-pctv-sedna");

int __init init_rc_map_pctv_sedna(void) { return rc_map_register(&pctv_sedna_map); }
void __exit exit_rc_map_pctv_sedna(void) { rc_map_unregister(&pctv_sedna_map); }

}  // namespace

module_init(init_rc_map_pctv_sedna);
module_exit(exit_rc_map_pctv_sedna);
