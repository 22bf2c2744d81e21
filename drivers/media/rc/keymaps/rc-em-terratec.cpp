#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table em_terratec[] = {
    {0x0006, 49}, {0x002b, 24}, {0x0050, 25}, {0x0075, 16},
    {0x009a, 19}, {0x00bf, 31}, {0x00e4, 20}, {0x0009, 22},
    {0x002e, 47}, {0x0053, 17}, {0x0078, 45}, {0x009d, 21},
    {0x00c2, 44}, {0x00e7, 57}, {0x000c, 172}, {0x0031, 150},
    {0x0056, 155}, {0x007b, 157}, {0x00a0, 159}, {0x00c5, 158},
    {0x00ea, 140}, {0x000f, 217}, {0x0034, 373}, {0x0059, 374},
    {0x007e, 375}, {0x00a3, 376}, {0x00c8, 378}, {0x00ed, 380},
};

rc_map_list em_terratec_map = RC_MAP_LIST(em_terratec, RC_TYPE_UNKNOWN, "rc-em-terratec");

int __init init_rc_map_em_terratec(void) { return rc_map_register(&em_terratec_map); }
void __exit exit_rc_map_em_terratec(void) { rc_map_unregister(&em_terratec_map); }

}  // namespace

module_init(init_rc_map_em_terratec);
module_exit(exit_rc_map_em_terratec);
