#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table tt_1500[] = {
    {0x0f21, 435}, {0x0f2e, 436}, {0x0f3b, 437}, {0x0f08, 438},
    {0x0f15, 439}, {0x0f22, 440}, {0x0f2f, 441}, {0x0f3c, 442},
    {0x0f09, 443}, {0x0f16, 444}, {0x0f23, 445}, {0x0f30, 446},
    {0x0f3d, 447}, {0x0f0a, 448}, {0x0f17, 449}, {0x0f24, 450},
    {0x0f31, 451}, {0x0f3e, 452}, {0x0f0b, 453}, {0x0f18, 454},
    {0x0f25, 455}, {0x0f32, 456}, {0x0f3f, 457}, {0x0f0c, 458},
    {0x0f19, 459}, {0x0f26, 460}, {0x0f33, 461}, {0x0f00, 462},
    {0x0f0d, 463}, {0x0f1a, 464}, {0x0f27, 465}, {0x0f34, 466},
    {0x0f01, 467}, {0x0f0e, 468}, {0x0f1b, 469}, {0x0f28, 470},
    {0x0f35, 471}, {0x0f02, 472}, {0x0f0f, 473},
};

rc_map_list tt_1500_map = RC_MAP_LIST(tt_1500, RC_TYPE_RC5, "rc-tt-1500");

int __init init_rc_map_tt_1500(void) { return rc_map_register(&tt_1500_map); }
void __exit exit_rc_map_tt_1500(void) { rc_map_unregister(&tt_1500_map); }

}  // namespace

module_init(init_rc_map_tt_1500);
module_exit(exit_rc_map_tt_1500);
