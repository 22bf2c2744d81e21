#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table behold_columbus[] = {
    {0x00e4, 375}, {0x0009, 376}, {0x002e, 378}, {0x0053, 380},
    {0x0078, 381}, {0x009d, 382}, {0x00c2, 383}, {0x00e7, 384},
    {0x000c, 387}, {0x0031, 388}, {0x0056, 389}, {0x007b, 390},
    {0x00a0, 391}, {0x00c5, 394}, {0x00ea, 396}, {0x000f, 397},
    {0x0034, 404}, {0x0059, 405}, {0x007e, 406}, {0x00a3, 407},
    {0x00c8, 408}, {0x00ed, 409}, {0x0012, 410}, {0x0037, 411},
    {0x005c, 413}, {0x0081, 414}, {0x00a6, 415}, {0x00cb, 416},
};

rc_map_list behold_columbus_map = RC_MAP_LIST(behold_columbus, RC_TYPE_UNKNOWN, "rc-behold-columbus");

int __init init_rc_map_behold_columbus(void) { return rc_map_register(&behold_columbus_map); }
void __exit exit_rc_map_behold_columbus(void) { rc_map_unregister(&behold_columbus_map); }

}  // namespace

module_init(init_rc_map_behold_columbus);
module_exit(exit_rc_map_behold_columbus);
