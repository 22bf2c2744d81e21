#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table dntv_live_dvbt_pro[] = {
    {0x004d, 226}, {0x0072, 364}, {0x0097, 362}, {0x00bc, 138},
    {0x00e1, 1}, {0x0006, 14}, {0x002b, 28}, {0x0050, 55},
    {0x0075, 30}, {0x009a, 48}, {0x00bf, 46}, {0x00e4, 32},
    {0x0009, 18}, {0x002e, 33}, {0x0053, 34}, {0x0078, 35},
    {0x009d, 23}, {0x00c2, 36}, {0x00e7, 37}, {0x000c, 38},
    {0x0031, 50}, {0x0056, 49}, {0x007b, 24}, {0x00a0, 25},
    {0x00c5, 16}, {0x00ea, 19}, {0x000f, 31}, {0x0034, 20},
    {0x0059, 22}, {0x007e, 47}, {0x00a3, 17}, {0x00c8, 45},
    {0x00ed, 21}, {0x0012, 44}, {0x0037, 57}, {0x005c, 172},
    {0x0081, 150}, {0x00a6, 155}, {0x00cb, 157}, {0x00f0, 159},
    {0x0015, 158}, {0x003a, 140}, {0x005f, 217}, {0x0084, 373},
    {0x00a9, 374}, {0x00ce, 375}, {0x00f3, 376}, {0x0018, 378},
    {0x003d, 380}, {0x0062, 381}, {0x0087, 382}, {0x00ac, 383},
    {0x00d1, 384},
};

rc_map_list dntv_live_dvbt_pro_map = RC_MAP_LIST(dntv_live_dvbt_pro, RC_TYPE_UNKNOWN, "rc-dntv-live-dvbt-pro");

int __init init_rc_map_dntv_live_dvbt_pro(void) { return rc_map_register(&dntv_live_dvbt_pro_map); }
void __exit exit_rc_map_dntv_live_dvbt_pro(void) { rc_map_unregister(&dntv_live_dvbt_pro_map); }

}  // namespace

module_init(init_rc_map_dntv_live_dvbt_pro);
module_exit(exit_rc_map_dntv_live_dvbt_pro);
