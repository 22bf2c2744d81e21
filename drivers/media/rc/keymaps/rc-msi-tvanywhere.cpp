#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table msi_tvanywhere[] = {
    {0x009c, 437}, {0x00c1, 438}, {0x00e6, 439}, {0x000b, 440},
    {0x0030, 441}, {0x0055, 442}, {0x007a, 443}, {0x009f, 444},
    {0x00c4, 445}, {0x00e9, 446}, {0x000e, 447}, {0x0033, 448},
    {0x0058, 449}, {0x007d, 450}, {0x00a2, 451}, {0x00c7, 452},
    {0x00ec, 453}, {0x0011, 454}, {0x0036, 455}, {0x005b, 456},
    {0x0080, 457}, {0x00a5, 458}, {0x00ca, 459}, {0x00ef, 460},
};

rc_map_list msi_tvanywhere_map = RC_MAP_LIST(msi_tvanywhere, RC_TYPE_UNKNOWN, "rc-msi-tvanywhere");

int __init init_rc_map_msi_tvanywhere(void) { return rc_map_register(&msi_tvanywhere_map); }
void __exit exit_rc_map_msi_tvanywhere(void) { rc_map_unregister(&msi_tvanywhere_map); }

}  // namespace

module_init(init_rc_map_msi_tvanywhere);
module_exit(exit_rc_map_msi_tvanywhere);
