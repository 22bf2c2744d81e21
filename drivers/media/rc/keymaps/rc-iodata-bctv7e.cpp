#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table iodata_bctv7e[] = {
    {0x001c, 217}, {0x0041, 373}, {0x0066, 374}, {0x008b, 375},
    {0x00b0, 376}, {0x00d5, 378}, {0x00fa, 380}, {0x001f, 381},
    {0x0044, 382}, {0x0069, 383}, {0x008e, 384}, {0x00b3, 387},
    {0x00d8, 388}, {0x00fd, 389}, {0x0022, 390}, {0x0047, 391},
    {0x006c, 394}, {0x0091, 396}, {0x00b6, 397}, {0x00db, 404},
    {0x0000, 405}, {0x0025, 406}, {0x004a, 407}, {0x006f, 408},
    {0x0094, 409}, {0x00b9, 410}, {0x00de, 411}, {0x0003, 413},
    {0x0028, 414}, {0x004d, 415}, {0x0072, 416}, {0x0097, 417},
    {0x00bc, 418}, {0x00e1, 419}, {0x0006, 420}, {0x002b, 421},
};

rc_map_list iodata_bctv7e_map = RC_MAP_LIST(iodata_bctv7e, RC_TYPE_UNKNOWN, "rc-iodata-bctv7e");

int __init init_rc_map_iodata_bctv7e(void) { return rc_map_register(&iodata_bctv7e_map); }
void __exit exit_rc_map_iodata_bctv7e(void) { rc_map_unregister(&iodata_bctv7e_map); }

}  // namespace

module_init(init_rc_map_iodata_bctv7e);
module_exit(exit_rc_map_iodata_bctv7e);
