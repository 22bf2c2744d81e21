#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table kworld_pc150u[] = {
    {0x00ea, 414}, {0x000f, 415}, {0x0034, 416}, {0x0059, 417},
    {0x007e, 418}, {0x00a3, 419}, {0x00c8, 420}, {0x00ed, 421},
    {0x0012, 422}, {0x0037, 423}, {0x005c, 424}, {0x0081, 425},
    {0x00a6, 426}, {0x00cb, 427}, {0x00f0, 428}, {0x0015, 429},
    {0x003a, 430}, {0x005f, 431}, {0x0084, 432}, {0x00a9, 433},
    {0x00ce, 434}, {0x00f3, 435}, {0x0018, 436}, {0x003d, 437},
    {0x0062, 438}, {0x0087, 439}, {0x00ac, 440}, {0x00d1, 441},
    {0x00f6, 442}, {0x001b, 443}, {0x0040, 444}, {0x0065, 445},
    {0x008a, 446}, {0x00af, 447}, {0x00d4, 448}, {0x00f9, 449},
    {0x001e, 450}, {0x0043, 451}, {0x0068, 452}, {0x008d, 453},
    {0x00b2, 454}, {0x00d7, 455}, {0x00fc, 456}, {0x0021, 457},
};

rc_map_list kworld_pc150u_map = RC_MAP_LIST(kworld_pc150u, RC_TYPE_UNKNOWN, "rc-kworld-pc150u");

int __init init_rc_map_kworld_pc150u(void) { return rc_map_register(&kworld_pc150u_map); }
void __exit exit_rc_map_kworld_pc150u(void) { rc_map_unregister(&kworld_pc150u_map); }

}  // namespace

module_init(init_rc_map_kworld_pc150u);
module_exit(exit_rc_map_kworld_pc150u);
