#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table msi_digivox_ii[] = {
    {0x6c55, 8}, {0x6c72, 9}, {0x6c8f, 10}, {0x6cac, 11},
    {0x6cc9, 115}, {0x6ce6, 114}, {0x6c03, 113}, {0x6c20, 402},
    {0x6c3d, 403}, {0x6c5a, 103}, {0x6c77, 108}, {0x6c94, 105},
    {0x6cb1, 106}, {0x6cce, 352}, {0x6ceb, 174}, {0x6c08, 139},
    {0x6c25, 365}, {0x6c42, 358},
};

rc_map_list msi_digivox_ii_map = RC_MAP_LIST(msi_digivox_ii, RC_TYPE_NEC, "rc-msi-digivox-ii");

int __init init_rc_map_msi_digivox_ii(void) { return rc_map_register(&msi_digivox_ii_map); }
void __exit exit_rc_map_msi_digivox_ii(void) { rc_map_unregister(&msi_digivox_ii_map); }

}  // namespace

module_init(init_rc_map_msi_digivox_ii);
module_exit(exit_rc_map_msi_digivox_ii);
