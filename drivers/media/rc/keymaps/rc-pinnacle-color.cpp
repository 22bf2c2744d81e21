#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table pinnacle_color[] = {
    {0x00aa, 45}, {0x00cf, 21}, {0x00f4, 44}, {0x0019, 57},
    {0x003e, 172}, {0x0063, 150}, {0x0088, 155}, {0x00ad, 157},
    {0x00d2, 159}, {0x00f7, 158}, {0x001c, 140}, {0x0041, 217},
    {0x0066, 373}, {0x008b, 374}, {0x00b0, 375}, {0x00d5, 376},
    {0x00fa, 378}, {0x001f, 380}, {0x0044, 381}, {0x0069, 382},
    {0x008e, 383}, {0x00b3, 384}, {0x00d8, 387}, {0x00fd, 388},
    {0x0022, 389}, {0x0047, 390}, {0x006c, 391}, {0x0091, 394},
    {0x00b6, 396}, {0x00db, 397}, {0x0000, 404}, {0x0025, 405},
    {0x004a, 406}, {0x006f, 407}, {0x0094, 408}, {0x00b9, 409},
    {0x00de, 410}, {0x0003, 411}, {0x0028, 413}, {0x004d, 414},
    {0x0072, 415}, {0x0097, 416},
};

rc_map_list pinnacle_color_map = RC_MAP_LIST(pinnacle_color, RC_TYPE_UNKNOWN, "rc-pinnacle-color");

int __init init_rc_map_pinnacle_color(void) { return rc_map_register(&pinnacle_color_map); }
void __exit exit_rc_map_pinnacle_color(void) { rc_map_unregister(&pinnacle_color_map); }

}  // namespace

module_init(init_rc_map_pinnacle_color);
module_exit(exit_rc_map_pinnacle_color);
