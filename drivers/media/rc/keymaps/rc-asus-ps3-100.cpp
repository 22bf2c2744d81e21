#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table asus_ps3_100[] = {
    {0x140a, 442}, {0x1417, 443}, {0x1424, 444}, {0x1431, 445},
    {0x143e, 446}, {0x140b, 447}, {0x1418, 448}, {0x1425, 449},
    {0x1432, 450}, {0x143f, 451}, {0x140c, 452}, {0x1419, 453},
    {0x1426, 454}, {0x1433, 455}, {0x1400, 456}, {0x140d, 457},
    {0x141a, 458}, {0x1427, 459}, {0x1434, 460}, {0x1401, 461},
    {0x140e, 462}, {0x141b, 463}, {0x1428, 464}, {0x1435, 465},
    {0x1402, 466}, {0x140f, 467}, {0x141c, 468}, {0x1429, 469},
    {0x1436, 470}, {0x1403, 471}, {0x1410, 472}, {0x141d, 473},
    {0x142a, 474}, {0x1437, 475}, {0x1404, 476}, {0x1411, 477},
    {0x141e, 478}, {0x142b, 479}, {0x1438, 480}, {0x1405, 481},
    {0x1412, 482},
};

rc_map_list asus_ps3_100_map = RC_MAP_LIST(asus_ps3_100, RC_TYPE_RC5, "rc-asus-ps3-100");

int __init init_rc_map_asus_ps3_100(void) { return rc_map_register(&asus_ps3_100_map); }
void __exit exit_rc_map_asus_ps3_100(void) { rc_map_unregister(&asus_ps3_100_map); }

}  // namespace

module_init(init_rc_map_asus_ps3_100);
module_exit(exit_rc_map_asus_ps3_100);
