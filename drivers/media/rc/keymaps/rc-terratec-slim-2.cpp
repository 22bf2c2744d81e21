#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table terratec_slim_2[] = {
    {0x4480, 436}, {0x449d, 437}, {0x44ba, 438}, {0x44d7, 439},
    {0x44f4, 440}, {0x4411, 441}, {0x442e, 442}, {0x444b, 443},
    {0x4468, 444}, {0x4485, 445}, {0x44a2, 446}, {0x44bf, 447},
    {0x44dc, 448}, {0x44f9, 449}, {0x4416, 450}, {0x4433, 451},
    {0x4450, 452}, {0x446d, 453},
};

rc_map_list terratec_slim_2_map = RC_MAP_LIST(terratec_slim_2, RC_TYPE_NEC, "rc-terratec-slim-2");

int __init init_rc_map_terratec_slim_2(void) { return rc_map_register(&terratec_slim_2_map); }
void __exit exit_rc_map_terratec_slim_2(void) { rc_map_unregister(&terratec_slim_2_map); }

}  // namespace

module_init(init_rc_map_terratec_slim_2);
module_exit(exit_rc_map_terratec_slim_2);
