#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table dvbsky[] = {
    {0x0f1c, 455}, {0x0f29, 456}, {0x0f36, 457}, {0x0f03, 458},
    {0x0f10, 459}, {0x0f1d, 460}, {0x0f2a, 461}, {0x0f37, 462},
    {0x0f04, 463}, {0x0f11, 464}, {0x0f1e, 465}, {0x0f2b, 466},
    {0x0f38, 467}, {0x0f05, 468}, {0x0f12, 469}, {0x0f1f, 470},
    {0x0f2c, 471}, {0x0f39, 472}, {0x0f06, 473}, {0x0f13, 474},
    {0x0f20, 475}, {0x0f2d, 476}, {0x0f3a, 477}, {0x0f07, 478},
    {0x0f14, 479}, {0x0f21, 480}, {0x0f2e, 481}, {0x0f3b, 482},
    {0x0f08, 116}, {0x0f15, 2}, {0x0f22, 3}, {0x0f2f, 4},
};

rc_map_list dvbsky_map = RC_MAP_LIST(dvbsky, RC_TYPE_RC5, "rc-dvbsky");

int __init init_rc_map_dvbsky(void) { return rc_map_register(&dvbsky_map); }
void __exit exit_rc_map_dvbsky(void) { rc_map_unregister(&dvbsky_map); }

}  // namespace

module_init(init_rc_map_dvbsky);
module_exit(exit_rc_map_dvbsky);
