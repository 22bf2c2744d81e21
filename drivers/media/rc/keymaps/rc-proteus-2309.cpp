#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table proteus_2309[] = {
    {0x00b0, 460}, {0x00d5, 461}, {0x00fa, 462}, {0x001f, 463},
    {0x0044, 464}, {0x0069, 465}, {0x008e, 466}, {0x00b3, 467},
    {0x00d8, 468}, {0x00fd, 469}, {0x0022, 470}, {0x0047, 471},
    {0x006c, 472}, {0x0091, 473}, {0x00b6, 474}, {0x00db, 475},
    {0x0000, 476}, {0x0025, 477}, {0x004a, 478}, {0x006f, 479},
    {0x0094, 480}, {0x00b9, 481}, {0x00de, 482}, {0x0003, 116},
};

rc_map_list proteus_2309_map = RC_MAP_LIST(proteus_2309, RC_TYPE_UNKNOWN, "rc-proteus-2309");

int __init init_rc_map_proteus_2309(void) { return rc_map_register(&proteus_2309_map); }
void __exit exit_rc_map_proteus_2309(void) { rc_map_unregister(&proteus_2309_map); }

}  // namespace

module_init(init_rc_map_proteus_2309);
module_exit(exit_rc_map_proteus_2309);
