#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table ati_tv_wonder_hd_600[] = {
    {0x0094, 388}, {0x00b9, 389}, {0x00de, 390}, {0x0003, 391},
    {0x0028, 394}, {0x004d, 396}, {0x0072, 397}, {0x0097, 404},
    {0x00bc, 405}, {0x00e1, 406}, {0x0006, 407}, {0x002b, 408},
    {0x0050, 409}, {0x0075, 410}, {0x009a, 411}, {0x00bf, 413},
    {0x00e4, 414}, {0x0009, 415}, {0x002e, 416}, {0x0053, 417},
    {0x0078, 418}, {0x009d, 419}, {0x00c2, 420}, {0x00e7, 421},
};

rc_map_list ati_tv_wonder_hd_600_map = RC_MAP_LIST(ati_tv_wonder_hd_600, RC_TYPE_UNKNOWN, "rc-ati-tv-wonder-hd-600");

int __init init_rc_map_ati_tv_wonder_hd_600(void) { return rc_map_register(&ati_tv_wonder_hd_600_map); }
void __exit exit_rc_map_ati_tv_wonder_hd_600(void) { rc_map_unregister(&ati_tv_wonder_hd_600_map); }

}  // namespace

module_init(init_rc_map_ati_tv_wonder_hd_600);
module_exit(exit_rc_map_ati_tv_wonder_hd_600);
