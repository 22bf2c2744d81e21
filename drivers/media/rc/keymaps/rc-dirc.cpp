#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table dirc[] = {
    {0x0000, 0},
};

rc_map_list dirc_map = RC_MAP_LIST(dirc, RC_TYPE_DIRC, "rc-dirc");

int __init init_rc_map_dirc(void) { return rc_map_register(&dirc_map); }
void __exit exit_rc_map_dirc(void) { rc_map_unregister(&dirc_map); }

}  // namespace

module_init(init_rc_map_dirc);
module_exit(exit_rc_map_dirc);
