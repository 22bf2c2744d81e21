#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table lme2510[] = {
    {0x528a03, 469}, {0x528a20, 470}, {0x528a3d, 471}, {0x528a5a, 472},
    {0x528a77, 473}, {0x528a94, 474}, {0x528ab1, 475}, {0x528ace, 476},
    {0x528aeb, 477}, {0x528a08, 478}, {0x528a25, 479}, {0x528a42, 480},
    {0x528a5f, 481}, {0x528a7c, 482}, {0x528a99, 116}, {0x528ab6, 2},
    {0x528ad3, 3}, {0x528af0, 4}, {0x528a0d, 5}, {0x528a2a, 6},
    {0x528a47, 7}, {0x528a64, 8}, {0x528a81, 9}, {0x528a9e, 10},
    {0x528abb, 11}, {0x528ad8, 115}, {0x528af5, 114}, {0x528a12, 113},
    {0x528a2f, 402}, {0x528a4c, 403}, {0x528a69, 103}, {0x528a86, 108},
    {0x528aa3, 105}, {0x528ac0, 106}, {0x528add, 352}, {0x528afa, 174},
    {0x528a17, 139}, {0x528a34, 365}, {0x528a51, 358}, {0x528a6e, 128},
    {0x528a8b, 207}, {0x528aa8, 119}, {0x528ac5, 168}, {0x528ae2, 208},
    {0x528aff, 167}, {0x528a1c, 164}, {0x528a39, 166}, {0x528a56, 165},
    {0x528a73, 163}, {0x528a90, 393}, {0x528aad, 377}, {0x528aca, 392},
    {0x528ae7, 395}, {0x528a04, 398}, {0x528a21, 399}, {0x528a3e, 400},
    {0x528a5b, 401}, {0x528a78, 370}, {0x528a95, 412}, {0x528ab2, 385},
    {0x528acf, 386}, {0x528aec, 372}, {0x528a09, 66}, {0x528a26, 102},
    {0x528a43, 377}, {0x528a60, 366},
};

rc_map_list lme2510_map = RC_MAP_LIST(lme2510, RC_TYPE_NEC, "rc-lme2510");

int __init init_rc_map_lme2510(void) { return rc_map_register(&lme2510_map); }
void __exit exit_rc_map_lme2510(void) { rc_map_unregister(&lme2510_map); }

}  // namespace

module_init(init_rc_map_lme2510);
module_exit(exit_rc_map_lme2510);
