#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table adstech_dvb_t_pci[] = {
    {0x0075, 11}, {0x009a, 115}, {0x00bf, 114}, {0x00e4, 113},
    {0x0009, 402}, {0x002e, 403}, {0x0053, 103}, {0x0078, 108},
    {0x009d, 105}, {0x00c2, 106}, {0x00e7, 352}, {0x000c, 174},
    {0x0031, 139}, {0x0056, 365}, {0x007b, 358}, {0x00a0, 128},
    {0x00c5, 207}, {0x00ea, 119}, {0x000f, 168}, {0x0034, 208},
    {0x0059, 167}, {0x007e, 164}, {0x00a3, 166}, {0x00c8, 165},
    {0x00ed, 163}, {0x0012, 393}, {0x0037, 377}, {0x005c, 392},
    {0x0081, 395}, {0x00a6, 398}, {0x00cb, 399}, {0x00f0, 400},
    {0x0015, 401}, {0x003a, 370}, {0x005f, 412}, {0x0084, 385},
    {0x00a9, 386}, {0x00ce, 372}, {0x00f3, 66}, {0x0018, 102},
    {0x003d, 377}, {0x0062, 366}, {0x0087, 369}, {0x00ac, 212},
};

rc_map_list adstech_dvb_t_pci_map = RC_MAP_LIST(adstech_dvb_t_pci, RC_TYPE_UNKNOWN, "rc-adstech-dvb-t-pci");

int __init init_rc_map_adstech_dvb_t_pci(void) { return rc_map_register(&adstech_dvb_t_pci_map); }
void __exit exit_rc_map_adstech_dvb_t_pci(void) { rc_map_unregister(&adstech_dvb_t_pci_map); }

}  // namespace

module_init(init_rc_map_adstech_dvb_t_pci);
module_exit(exit_rc_map_adstech_dvb_t_pci);
