#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table tbs_nec[] = {
    {0x00e2, 380}, {0x0007, 381}, {0x002c, 382}, {0x0051, 383},
    {0x0076, 384}, {0x009b, 387}, {0x00c0, 388}, {0x00e5, 389},
    {0x000a, 390}, {0x002f, 391}, {0x0054, 394}, {0x0079, 396},
    {0x009e, 397}, {0x00c3, 404}, {0x00e8, 405}, {0x000d, 406},
    {0x0032, 407}, {0x0057, 408}, {0x007c, 409}, {0x00a1, 410},
    {0x00c6, 411}, {0x00eb, 413}, {0x0010, 414}, {0x0035, 415},
    {0x005a, 416}, {0x007f, 417}, {0x00a4, 418}, {0x00c9, 419},
    {0x00ee, 420}, {0x0013, 421}, {0x0038, 422}, {0x005d, 423},
    {0x0082, 424}, {0x00a7, 425},
};

rc_map_list tbs_nec_map = RC_MAP_LIST(tbs_nec, RC_TYPE_UNKNOWN, "rc-tbs-nec");

int __init init_rc_map_tbs_nec(void) { return rc_map_register(&tbs_nec_map); }
void __exit exit_rc_map_tbs_nec(void) { rc_map_unregister(&tbs_nec_map); }

}  // namespace

module_init(init_rc_map_tbs_nec);
module_exit(exit_rc_map_tbs_nec);
