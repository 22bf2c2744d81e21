#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table tevii_nec[] = {
    {0x0034, 451}, {0x0059, 452}, {0x007e, 453}, {0x00a3, 454},
    {0x00c8, 455}, {0x00ed, 456}, {0x0012, 457}, {0x0037, 458},
    {0x005c, 459}, {0x0081, 460}, {0x00a6, 461}, {0x00cb, 462},
    {0x00f0, 463}, {0x0015, 464}, {0x003a, 465}, {0x005f, 466},
    {0x0084, 467}, {0x00a9, 468}, {0x00ce, 469}, {0x00f3, 470},
    {0x0018, 471}, {0x003d, 472}, {0x0062, 473}, {0x0087, 474},
    {0x00ac, 475}, {0x00d1, 476}, {0x00f6, 477}, {0x001b, 478},
    {0x0040, 479}, {0x0065, 480}, {0x008a, 481}, {0x00af, 482},
    {0x00d4, 116}, {0x00f9, 2}, {0x001e, 3}, {0x0043, 4},
    {0x0068, 5}, {0x008d, 6}, {0x00b2, 7}, {0x00d7, 8},
    {0x00fc, 9}, {0x0021, 10}, {0x0046, 11}, {0x006b, 115},
    {0x0090, 114}, {0x00b5, 113}, {0x00da, 402},
};

rc_map_list tevii_nec_map = RC_MAP_LIST(tevii_nec, RC_TYPE_UNKNOWN, "rc-tevii-nec");

int __init init_rc_map_tevii_nec(void) { return rc_map_register(&tevii_nec_map); }
void __exit exit_rc_map_tevii_nec(void) { rc_map_unregister(&tevii_nec_map); }

}  // namespace

module_init(init_rc_map_tevii_nec);
module_exit(exit_rc_map_tevii_nec);
