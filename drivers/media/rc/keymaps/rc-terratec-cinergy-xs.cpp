#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table terratec_cinergy_xs[] = {
    {0x004d, 241}, {0x0072, 226}, {0x0097, 364}, {0x00bc, 362},
    {0x00e1, 138}, {0x0006, 1}, {0x002b, 14}, {0x0050, 28},
    {0x0075, 55}, {0x009a, 30}, {0x00bf, 48}, {0x00e4, 46},
    {0x0009, 32}, {0x002e, 18}, {0x0053, 33}, {0x0078, 34},
    {0x009d, 35}, {0x00c2, 23}, {0x00e7, 36}, {0x000c, 37},
    {0x0031, 38}, {0x0056, 50}, {0x007b, 49}, {0x00a0, 24},
    {0x00c5, 25}, {0x00ea, 16}, {0x000f, 19}, {0x0034, 31},
    {0x0059, 20}, {0x007e, 22}, {0x00a3, 47}, {0x00c8, 17},
    {0x00ed, 45}, {0x0012, 21}, {0x0037, 44}, {0x005c, 57},
    {0x0081, 172}, {0x00a6, 150}, {0x00cb, 155}, {0x00f0, 157},
    {0x0015, 159}, {0x003a, 158}, {0x005f, 140}, {0x0084, 217},
    {0x00a9, 373}, {0x00ce, 374}, {0x00f3, 375},
};

rc_map_list terratec_cinergy_xs_map = RC_MAP_LIST(terratec_cinergy_xs, RC_TYPE_UNKNOWN, "rc-terratec-cinergy-xs");

int __init init_rc_map_terratec_cinergy_xs(void) { return rc_map_register(&terratec_cinergy_xs_map); }
void __exit exit_rc_map_terratec_cinergy_xs(void) { rc_map_unregister(&terratec_cinergy_xs_map); }

}  // namespace

module_init(init_rc_map_terratec_cinergy_xs);
module_exit(exit_rc_map_terratec_cinergy_xs);
