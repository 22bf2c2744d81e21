#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table kaiomy[] = {
    {0x001c, 434}, {0x0041, 435}, {0x0066, 436}, {0x008b, 437},
    {0x00b0, 438}, {0x00d5, 439}, {0x00fa, 440}, {0x001f, 441},
    {0x0044, 442}, {0x0069, 443}, {0x008e, 444}, {0x00b3, 445},
    {0x00d8, 446}, {0x00fd, 447}, {0x0022, 448}, {0x0047, 449},
    {0x006c, 450}, {0x0091, 451}, {0x00b6, 452}, {0x00db, 453},
    {0x0000, 454}, {0x0025, 455}, {0x004a, 456}, {0x006f, 457},
    {0x0094, 458}, {0x00b9, 459}, {0x00de, 460}, {0x0003, 461},
    {0x0028, 462}, {0x004d, 463}, {0x0072, 464}, {0x0097, 465},
};

rc_map_list kaiomy_map = RC_MAP_LIST(kaiomy, RC_TYPE_UNKNOWN, "rc-kaiomy");

int __init init_rc_map_kaiomy(void) { return rc_map_register(&kaiomy_map); }
void __exit exit_rc_map_kaiomy(void) { rc_map_unregister(&kaiomy_map); }

}  // namespace

module_init(init_rc_map_kaiomy);
module_exit(exit_rc_map_kaiomy);
