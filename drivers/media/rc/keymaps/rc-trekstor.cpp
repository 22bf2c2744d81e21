#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table trekstor[] = {
    {0x028d, 50}, {0x02aa, 49}, {0x02c7, 24}, {0x02e4, 25},
    {0x0201, 16}, {0x021e, 19}, {0x023b, 31}, {0x0258, 20},
    {0x0275, 22}, {0x0292, 47}, {0x02af, 17}, {0x02cc, 45},
    {0x02e9, 21}, {0x0206, 44}, {0x0223, 57}, {0x0240, 172},
    {0x025d, 150}, {0x027a, 155}, {0x0297, 157}, {0x02b4, 159},
    {0x02d1, 158}, {0x02ee, 140}, {0x020b, 217}, {0x0228, 373},
    {0x0245, 374}, {0x0262, 375}, {0x027f, 376}, {0x029c, 378},
};

rc_map_list trekstor_map = RC_MAP_LIST(trekstor, RC_TYPE_NEC, "rc-trekstor");

int __init init_rc_map_trekstor(void) { return rc_map_register(&trekstor_map); }
void __exit exit_rc_map_trekstor(void) { rc_map_unregister(&trekstor_map); }

}  // namespace

module_init(init_rc_map_trekstor);
module_exit(exit_rc_map_trekstor);
