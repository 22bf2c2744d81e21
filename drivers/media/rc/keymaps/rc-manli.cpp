#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table manli[] = {
    {0x006c, 447}, {0x0091, 448}, {0x00b6, 449}, {0x00db, 450},
    {0x0000, 451}, {0x0025, 452}, {0x004a, 453}, {0x006f, 454},
    {0x0094, 455}, {0x00b9, 456}, {0x00de, 457}, {0x0003, 458},
    {0x0028, 459}, {0x004d, 460}, {0x0072, 461}, {0x0097, 462},
    {0x00bc, 463}, {0x00e1, 464}, {0x0006, 465}, {0x002b, 466},
    {0x0050, 467}, {0x0075, 468}, {0x009a, 469}, {0x00bf, 470},
    {0x00e4, 471}, {0x0009, 472}, {0x002e, 473}, {0x0053, 474},
    {0x0078, 475}, {0x009d, 476}, {0x00c2, 477},
};

rc_map_list manli_map = RC_MAP_LIST(manli, RC_TYPE_UNKNOWN, "rc-manli");

int __init init_rc_map_manli(void) { return rc_map_register(&manli_map); }
void __exit exit_rc_map_manli(void) { rc_map_unregister(&manli_map); }

}  // namespace

module_init(init_rc_map_manli);
module_exit(exit_rc_map_manli);
