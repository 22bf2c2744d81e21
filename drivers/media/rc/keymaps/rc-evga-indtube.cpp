#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table evga_indtube[] = {
    {0x00c7, 383}, {0x00ec, 384}, {0x0011, 387}, {0x0036, 388},
    {0x005b, 389}, {0x0080, 390}, {0x00a5, 391}, {0x00ca, 394},
    {0x00ef, 396}, {0x0014, 397}, {0x0039, 404}, {0x005e, 405},
    {0x0083, 406}, {0x00a8, 407}, {0x00cd, 408}, {0x00f2, 409},
};

rc_map_list evga_indtube_map = RC_MAP_LIST(evga_indtube, RC_TYPE_UNKNOWN, "rc-evga-indtube");

int __init init_rc_map_evga_indtube(void) { return rc_map_register(&evga_indtube_map); }
void __exit exit_rc_map_evga_indtube(void) { rc_map_unregister(&evga_indtube_map); }

}  // namespace

module_init(init_rc_map_evga_indtube);
module_exit(exit_rc_map_evga_indtube);
