#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table avermedia_rm_ks[] = {
    {0x54f0, 108}, {0x540d, 105}, {0x542a, 106}, {0x5447, 352},
    {0x5464, 174}, {0x5481, 139}, {0x549e, 365}, {0x54bb, 358},
    {0x54d8, 128}, {0x54f5, 207}, {0x5412, 119}, {0x542f, 168},
    {0x544c, 208}, {0x5469, 167}, {0x5486, 164}, {0x54a3, 166},
    {0x54c0, 165}, {0x54dd, 163}, {0x54fa, 393}, {0x5417, 377},
    {0x5434, 392}, {0x5451, 395}, {0x546e, 398}, {0x548b, 399},
    {0x54a8, 400}, {0x54c5, 401}, {0x54e2, 370},
};

rc_map_list avermedia_rm_ks_map = RC_MAP_LIST(avermedia_rm_ks, RC_TYPE_NEC, "rc-avermedia-rm-ks");

int __init init_rc_map_avermedia_rm_ks(void) { return rc_map_register(&avermedia_rm_ks_map); }
void __exit exit_rc_map_avermedia_rm_ks(void) { rc_map_unregister(&avermedia_rm_ks_map); }

}  // namespace

module_init(init_rc_map_avermedia_rm_ks);
module_exit(exit_rc_map_avermedia_rm_ks);
