#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table dib0700_nec[] = {
    {0xc805, 433}, {0xc822, 434}, {0xc83f, 435}, {0xc85c, 436},
    {0xc879, 437}, {0xc896, 438}, {0xc8b3, 439}, {0xc8d0, 440},
    {0xc8ed, 441}, {0xc80a, 442}, {0xc827, 443}, {0xc844, 444},
    {0xc861, 445}, {0xc87e, 446}, {0xc89b, 447}, {0xc8b8, 448},
    {0xc8d5, 449}, {0xc8f2, 450}, {0xc80f, 451}, {0xc82c, 452},
    {0xc849, 453}, {0xc866, 454}, {0xc883, 455}, {0xc8a0, 456},
    {0xc8bd, 457}, {0xc8da, 458}, {0xc8f7, 459}, {0xc814, 460},
    {0xc831, 461}, {0xc84e, 462}, {0xc86b, 463}, {0xc888, 464},
    {0xc8a5, 465}, {0xc8c2, 466}, {0xc8df, 467}, {0xc8fc, 468},
    {0xc819, 469}, {0xc836, 470}, {0xc853, 471}, {0xc870, 472},
    {0xc88d, 473}, {0xc8aa, 474}, {0xc8c7, 475}, {0xc8e4, 476},
    {0xc801, 477}, {0xc81e, 478}, {0xc83b, 479}, {0xc858, 480},
    {0xc875, 481}, {0xc892, 482}, {0xc8af, 116}, {0xc8cc, 2},
    {0xc8e9, 3}, {0xc806, 4}, {0xc823, 5}, {0xc840, 6},
    {0xc85d, 7}, {0xc87a, 8}, {0xc897, 9}, {0xc8b4, 10},
    {0xc8d1, 11}, {0xc8ee, 115}, {0xc80b, 114}, {0xc828, 113},
    {0xc845, 402}, {0xc862, 403}, {0xc87f, 103}, {0xc89c, 108},
    {0xc8b9, 105}, {0xc8d6, 106},
};

rc_map_list dib0700_nec_map = RC_MAP_LIST(dib0700_nec, RC_TYPE_NEC, "rc-dib0700-nec");

int __init init_rc_map_dib0700_nec(void) { return rc_map_register(&dib0700_nec_map); }
void __exit exit_rc_map_dib0700_nec(void) { rc_map_unregister(&dib0700_nec_map); }

}  // namespace

module_init(init_rc_map_dib0700_nec);
module_exit(exit_rc_map_dib0700_nec);
