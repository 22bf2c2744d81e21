#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table dm1105_nec[] = {
    {0x00d0, 375}, {0x00f5, 376}, {0x001a, 378}, {0x003f, 380},
    {0x0064, 381}, {0x0089, 382}, {0x00ae, 383}, {0x00d3, 384},
    {0x00f8, 387}, {0x001d, 388}, {0x0042, 389}, {0x0067, 390},
    {0x008c, 391}, {0x00b1, 394}, {0x00d6, 396}, {0x00fb, 397},
    {0x0020, 404}, {0x0045, 405}, {0x006a, 406}, {0x008f, 407},
    {0x00b4, 408}, {0x00d9, 409}, {0x00fe, 410}, {0x0023, 411},
    {0x0048, 413}, {0x006d, 414}, {0x0092, 415}, {0x00b7, 416},
    {0x00dc, 417}, {0x0001, 418}, {0x0026, 419},
};

rc_map_list dm1105_nec_map = RC_MAP_LIST(dm1105_nec, RC_TYPE_UNKNOWN, "rc-dm1105-nec");

int __init init_rc_map_dm1105_nec(void) { return rc_map_register(&dm1105_nec_map); }
void __exit exit_rc_map_dm1105_nec(void) { rc_map_unregister(&dm1105_nec_map); }

}  // namespace

module_init(init_rc_map_dm1105_nec);
module_exit(exit_rc_map_dm1105_nec);
