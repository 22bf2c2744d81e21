#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table anysee[] = {
    {0x002a, 427}, {0x0047, 428}, {0x0064, 429}, {0x0081, 430},
    {0x009e, 431}, {0x00bb, 432}, {0x00d8, 433}, {0x00f5, 434},
    {0x0012, 435}, {0x002f, 436}, {0x004c, 437}, {0x0069, 438},
    {0x0086, 439}, {0x00a3, 440}, {0x00c0, 441}, {0x00dd, 442},
    {0x00fa, 443}, {0x0017, 444}, {0x0034, 445}, {0x0051, 446},
    {0x006e, 447}, {0x008b, 448}, {0x00a8, 449}, {0x00c5, 450},
    {0x00e2, 451}, {0x00ff, 452}, {0x001c, 453}, {0x0039, 454},
    {0x0056, 455}, {0x0073, 456}, {0x0090, 457}, {0x00ad, 458},
    {0x00ca, 459}, {0x00e7, 460}, {0x0004, 461}, {0x0021, 462},
    {0x003e, 463}, {0x005b, 464}, {0x0078, 465}, {0x0095, 466},
    {0x00b2, 467}, {0x00cf, 468}, {0x00ec, 469}, {0x0009, 470},
};

rc_map_list anysee_map = RC_MAP_LIST(anysee, RC_TYPE_NEC, "rc-anysee");

int __init init_rc_map_anysee(void) { return rc_map_register(&anysee_map); }
void __exit exit_rc_map_anysee(void) { rc_map_unregister(&anysee_map); }

}  // namespace

module_init(init_rc_map_anysee);
module_exit(exit_rc_map_anysee);
