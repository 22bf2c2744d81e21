#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table budget_ci_old[] = {
    {0x0052, 447}, {0x0077, 448}, {0x009c, 449}, {0x00c1, 450},
    {0x00e6, 451}, {0x000b, 452}, {0x0030, 453}, {0x0055, 454},
    {0x007a, 455}, {0x009f, 456}, {0x00c4, 457}, {0x00e9, 458},
    {0x000e, 459}, {0x0033, 460}, {0x0058, 461}, {0x007d, 462},
    {0x00a2, 463}, {0x00c7, 464}, {0x00ec, 465}, {0x0011, 466},
    {0x0036, 467}, {0x005b, 468}, {0x0080, 469}, {0x00a5, 470},
    {0x00ca, 471}, {0x00ef, 472}, {0x0014, 473}, {0x0039, 474},
    {0x005e, 475}, {0x0083, 476}, {0x00a8, 477}, {0x00cd, 478},
    {0x00f2, 479}, {0x0017, 480}, {0x003c, 481}, {0x0061, 482},
    {0x0086, 116}, {0x00ab, 2}, {0x00d0, 3}, {0x00f5, 4},
    {0x001a, 5}, {0x003f, 6}, {0x0064, 7}, {0x0089, 8},
    {0x00ae, 9},
};

rc_map_list budget_ci_old_map = RC_MAP_LIST(budget_ci_old, RC_TYPE_UNKNOWN, "rc-budget-ci-old");

int __init init_rc_map_budget_ci_old(void) { return rc_map_register(&budget_ci_old_map); }
void __exit exit_rc_map_budget_ci_old(void) { rc_map_unregister(&budget_ci_old_map); }

}  // namespace

module_init(init_rc_map_budget_ci_old);
module_exit(exit_rc_map_budget_ci_old);
