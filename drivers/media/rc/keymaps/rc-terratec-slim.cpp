#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table terratec_slim[] = {
    {0x1828, 415}, {0x1845, 416}, {0x1862, 417}, {0x187f, 418},
    {0x189c, 419}, {0x18b9, 420}, {0x18d6, 421}, {0x18f3, 422},
    {0x1810, 423}, {0x182d, 424}, {0x184a, 425}, {0x1867, 426},
    {0x1884, 427}, {0x18a1, 428}, {0x18be, 429}, {0x18db, 430},
    {0x18f8, 431}, {0x1815, 432}, {0x1832, 433}, {0x184f, 434},
    {0x186c, 435}, {0x1889, 436}, {0x18a6, 437}, {0x18c3, 438},
    {0x18e0, 439}, {0x18fd, 440}, {0x181a, 441}, {0x1837, 442},
};

rc_map_list terratec_slim_map = RC_MAP_LIST(terratec_slim, RC_TYPE_NEC, "rc-terratec-slim");

int __init init_rc_map_terratec_slim(void) { return rc_map_register(&terratec_slim_map); }
void __exit exit_rc_map_terratec_slim(void) { rc_map_unregister(&terratec_slim_map); }

}  // namespace

module_init(init_rc_map_terratec_slim);
module_exit(exit_rc_map_terratec_slim);
