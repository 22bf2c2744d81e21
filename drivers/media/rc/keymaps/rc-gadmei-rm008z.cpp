#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table gadmei_rm008z[] = {
    {0x00be, 46}, {0x00e3, 32}, {0x0008, 18}, {0x002d, 33},
    {0x0052, 34}, {0x0077, 35}, {0x009c, 23}, {0x00c1, 36},
    {0x00e6, 37}, {0x000b, 38}, {0x0030, 50}, {0x0055, 49},
    {0x007a, 24}, {0x009f, 25}, {0x00c4, 16}, {0x00e9, 19},
    {0x000e, 31}, {0x0033, 20}, {0x0058, 22}, {0x007d, 47},
    {0x00a2, 17}, {0x00c7, 45}, {0x00ec, 21}, {0x0011, 44},
    {0x0036, 57}, {0x005b, 172}, {0x0080, 150}, {0x00a5, 155},
    {0x00ca, 157}, {0x00ef, 159}, {0x0014, 158},
};

rc_map_list gadmei_rm008z_map = RC_MAP_LIST(gadmei_rm008z, RC_TYPE_UNKNOWN, "rc-gadmei-rm008z");

int __init init_rc_map_gadmei_rm008z(void) { return rc_map_register(&gadmei_rm008z_map); }
void __exit exit_rc_map_gadmei_rm008z(void) { rc_map_unregister(&gadmei_rm008z_map); }

}  // namespace

module_init(init_rc_map_gadmei_rm008z);
module_exit(exit_rc_map_gadmei_rm008z);
