#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table dntv_live_dvb_t[] = {
    {0x00f4, 434}, {0x0019, 435}, {0x003e, 436}, {0x0063, 437},
    {0x0088, 438}, {0x00ad, 439}, {0x00d2, 440}, {0x00f7, 441},
    {0x001c, 442}, {0x0041, 443}, {0x0066, 444}, {0x008b, 445},
    {0x00b0, 446}, {0x00d5, 447}, {0x00fa, 448}, {0x001f, 449},
    {0x0044, 450}, {0x0069, 451}, {0x008e, 452}, {0x00b3, 453},
    {0x00d8, 454}, {0x00fd, 455}, {0x0022, 456}, {0x0047, 457},
    {0x006c, 458}, {0x0091, 459}, {0x00b6, 460}, {0x00db, 461},
    {0x0000, 462}, {0x0025, 463}, {0x004a, 464}, {0x006f, 465},
};

rc_map_list dntv_live_dvb_t_map = RC_MAP_LIST(dntv_live_dvb_t, RC_TYPE_UNKNOWN, "rc-dntv-live-dvb-t");

int __init init_rc_map_dntv_live_dvb_t(void) { return rc_map_register(&dntv_live_dvb_t_map); }
void __exit exit_rc_map_dntv_live_dvb_t(void) { rc_map_unregister(&dntv_live_dvb_t_map); }

}  // namespace

module_init(init_rc_map_dntv_live_dvb_t);
module_exit(exit_rc_map_dntv_live_dvb_t);
