#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table imon_mce[] = {
    {0x009d, 450}, {0x00c2, 451}, {0x00e7, 452}, {0x000c, 453},
    {0x0031, 454}, {0x0056, 455}, {0x007b, 456}, {0x00a0, 457},
    {0x00c5, 458}, {0x00ea, 459}, {0x000f, 460}, {0x0034, 461},
    {0x0059, 462}, {0x007e, 463}, {0x00a3, 464}, {0x00c8, 465},
    {0x00ed, 466}, {0x0012, 467}, {0x0037, 468}, {0x005c, 469},
    {0x0081, 470}, {0x00a6, 471}, {0x00cb, 472}, {0x00f0, 473},
    {0x0015, 474}, {0x003a, 475}, {0x005f, 476}, {0x0084, 477},
    {0x00a9, 478}, {0x00ce, 479}, {0x00f3, 480}, {0x0018, 481},
    {0x003d, 482}, {0x0062, 116}, {0x0087, 2}, {0x00ac, 3},
    {0x00d1, 4}, {0x00f6, 5}, {0x001b, 6}, {0x0040, 7},
    {0x0065, 8}, {0x008a, 9}, {0x00af, 10}, {0x00d4, 11},
    {0x00f9, 115}, {0x001e, 114}, {0x0043, 113}, {0x0068, 402},
    {0x008d, 403}, {0x00b2, 103}, {0x00d7, 108}, {0x00fc, 105},
    {0x0021, 106}, {0x0046, 352}, {0x006b, 174}, {0x0090, 139},
    {0x00b5, 365}, {0x00da, 358}, {0x00ff, 128}, {0x0024, 207},
    {0x0049, 119}, {0x006e, 168}, {0x0093, 208}, {0x00b8, 167},
    {0x00dd, 164}, {0x0002, 166}, {0x0027, 165}, {0x004c, 163},
    {0x0071, 393}, {0x0096, 377}, {0x00bb, 392}, {0x00e0, 395},
    {0x0005, 398}, {0x002a, 399},
};

rc_map_list imon_mce_map = RC_MAP_LIST(imon_mce, RC_TYPE_RC6_MCE, "rc-imon-mce");

int __init init_rc_map_imon_mce(void) { return rc_map_register(&imon_mce_map); }
void __exit exit_rc_map_imon_mce(void) { rc_map_unregister(&imon_mce_map); }

}  // namespace

module_init(init_rc_map_imon_mce);
module_exit(exit_rc_map_imon_mce);
