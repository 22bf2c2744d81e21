#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table norwood[] = {
    {0x004b, 387}, {0x0070, 388}, {0x0095, 389}, {0x00ba, 390},
    {0x00df, 391}, {0x0004, 394}, {0x0029, 396}, {0x004e, 397},
    {0x0073, 404}, {0x0098, 405}, {0x00bd, 406}, {0x00e2, 407},
    {0x0007, 408}, {0x002c, 409}, {0x0051, 410}, {0x0076, 411},
    {0x009b, 413}, {0x00c0, 414}, {0x00e5, 415}, {0x000a, 416},
    {0x002f, 417}, {0x0054, 418}, {0x0079, 419}, {0x009e, 420},
    {0x00c3, 421}, {0x00e8, 422}, {0x000d, 423}, {0x0032, 424},
    {0x0057, 425}, {0x007c, 426}, {0x00a1, 427}, {0x00c6, 428},
    {0x00eb, 429}, {0x0010, 430}, {0x0035, 431},
};

rc_map_list norwood_map = RC_MAP_LIST(norwood, RC_TYPE_UNKNOWN, "rc-norwood");

int __init init_rc_map_norwood(void) { return rc_map_register(&norwood_map); }
void __exit exit_rc_map_norwood(void) { rc_map_unregister(&norwood_map); }

}  // namespace

module_init(init_rc_map_norwood);
module_exit(exit_rc_map_norwood);
