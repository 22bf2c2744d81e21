#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table pinnacle_pctv_hd[] = {
    {0x0120, 452}, {0x012d, 453}, {0x013a, 454}, {0x0107, 455},
    {0x0114, 456}, {0x0121, 457}, {0x012e, 458}, {0x013b, 459},
    {0x0108, 460}, {0x0115, 461}, {0x0122, 462}, {0x012f, 463},
    {0x013c, 464}, {0x0109, 465}, {0x0116, 466}, {0x0123, 467},
    {0x0130, 468}, {0x013d, 469}, {0x010a, 470}, {0x0117, 471},
    {0x0124, 472}, {0x0131, 473}, {0x013e, 474}, {0x010b, 475},
    {0x0118, 476}, {0x0125, 477},
};

rc_map_list pinnacle_pctv_hd_map = RC_MAP_LIST(pinnacle_pctv_hd, RC_TYPE_RC5, "rc-pinnacle-pctv-hd");

int __init init_rc_map_pinnacle_pctv_hd(void) { return rc_map_register(&pinnacle_pctv_hd_map); }
void __exit exit_rc_map_pinnacle_pctv_hd(void) { rc_map_unregister(&pinnacle_pctv_hd_map); }

}  // namespace

module_init(init_rc_map_pinnacle_pctv_hd);
module_exit(exit_rc_map_pinnacle_pctv_hd);
