#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table flyvideo[] = {
    {0x00fd, 45}, {0x0022, 21}, {0x0047, 44}, {0x006c, 57},
    {0x0091, 172}, {0x00b6, 150}, {0x00db, 155}, {0x0000, 157},
    {0x0025, 159}, {0x004a, 158}, {0x006f, 140}, {0x0094, 217},
    {0x00b9, 373}, {0x00de, 374}, {0x0003, 375}, {0x0028, 376},
    {0x004d, 378}, {0x0072, 380}, {0x0097, 381}, {0x00bc, 382},
    {0x00e1, 383}, {0x0006, 384}, {0x002b, 387}, {0x0050, 388},
    {0x0075, 389}, {0x009a, 390}, {0x00bf, 391},
};

rc_map_list flyvideo_map = RC_MAP_LIST(flyvideo, RC_TYPE_UNKNOWN, "rc-flyvideo");

int __init init_rc_map_flyvideo(void) { return rc_map_register(&flyvideo_map); }
void __exit exit_rc_map_flyvideo(void) { rc_map_unregister(&flyvideo_map); }

}  // namespace

module_init(init_rc_map_flyvideo);
module_exit(exit_rc_map_flyvideo);
