#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table alink_dtu_m[] = {
    {0xd92742, 431}, {0xd9275f, 432}, {0xd9277c, 433}, {0xd92799, 434},
    {0xd927b6, 435}, {0xd927d3, 436}, {0xd927f0, 437}, {0xd9270d, 438},
    {0xd9272a, 439}, {0xd92747, 440}, {0xd92764, 441}, {0xd92781, 442},
    {0xd9279e, 443}, {0xd927bb, 444}, {0xd927d8, 445}, {0xd927f5, 446},
    {0xd92712, 447}, {0xd9272f, 448},
};

rc_map_list alink_dtu_m_map = RC_MAP_LIST(alink_dtu_m, RC_TYPE_NEC, "rc-alink-dtu-m");

int __init init_rc_map_alink_dtu_m(void) { return rc_map_register(&alink_dtu_m_map); }
void __exit exit_rc_map_alink_dtu_m(void) { rc_map_unregister(&alink_dtu_m_map); }

}  // namespace

module_init(init_rc_map_alink_dtu_m);
module_exit(exit_rc_map_alink_dtu_m);
