#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table ati_x10[] = {
    {0x00c5, 435}, {0x00ea, 436}, {0x000f, 437}, {0x0034, 438},
    {0x0059, 439}, {0x007e, 440}, {0x00a3, 441}, {0x00c8, 442},
    {0x00ed, 443}, {0x0012, 444}, {0x0037, 445}, {0x005c, 446},
    {0x0081, 447}, {0x00a6, 448}, {0x00cb, 449}, {0x00f0, 450},
    {0x0015, 451}, {0x003a, 452}, {0x005f, 453}, {0x0084, 454},
    {0x00a9, 455}, {0x00ce, 456}, {0x00f3, 457}, {0x0018, 458},
    {0x003d, 459}, {0x0062, 460}, {0x0087, 461}, {0x00ac, 462},
    {0x00d1, 463}, {0x00f6, 464}, {0x001b, 465}, {0x0040, 466},
    {0x0065, 467}, {0x008a, 468}, {0x00af, 469}, {0x00d4, 470},
    {0x00f9, 471}, {0x001e, 472}, {0x0043, 473}, {0x0068, 474},
    {0x008d, 475}, {0x00b2, 476}, {0x00d7, 477}, {0x00fc, 478},
    {0x0021, 479}, {0x0046, 480}, {0x006b, 481}, {0x0090, 482},
};

rc_map_list ati_x10_map = RC_MAP_LIST(ati_x10, RC_TYPE_OTHER, "rc-ati-x10");

int __init init_rc_map_ati_x10(void) { return rc_map_register(&ati_x10_map); }
void __exit exit_rc_map_ati_x10(void) { rc_map_unregister(&ati_x10_map); }

}  // namespace

module_init(init_rc_map_ati_x10);
module_exit(exit_rc_map_ati_x10);
