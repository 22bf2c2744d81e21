#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table encore_enltv[] = {
    {0x00a4, 397}, {0x00c9, 404}, {0x00ee, 405}, {0x0013, 406},
    {0x0038, 407}, {0x005d, 408}, {0x0082, 409}, {0x00a7, 410},
    {0x00cc, 411}, {0x00f1, 413}, {0x0016, 414}, {0x003b, 415},
    {0x0060, 416}, {0x0085, 417}, {0x00aa, 418}, {0x00cf, 419},
    {0x00f4, 420}, {0x0019, 421}, {0x003e, 422}, {0x0063, 423},
    {0x0088, 424}, {0x00ad, 425}, {0x00d2, 426}, {0x00f7, 427},
    {0x001c, 428}, {0x0041, 429}, {0x0066, 430}, {0x008b, 431},
    {0x00b0, 432}, {0x00d5, 433}, {0x00fa, 434}, {0x001f, 435},
    {0x0044, 436}, {0x0069, 437}, {0x008e, 438}, {0x00b3, 439},
    {0x00d8, 440}, {0x00fd, 441}, {0x0022, 442}, {0x0047, 443},
    {0x006c, 444}, {0x0091, 445}, {0x00b6, 446}, {0x00db, 447},
    {0x0000, 448}, {0x0025, 449}, {0x004a, 450}, {0x006f, 451},
    {0x0094, 452}, {0x00b9, 453}, {0x00de, 454}, {0x0003, 455},
};

rc_map_list encore_enltv_map = RC_MAP_LIST(encore_enltv, RC_TYPE_UNKNOWN, "rc-encore-enltv");

int __init init_rc_map_encore_enltv(void) { return rc_map_register(&encore_enltv_map); }
void __exit exit_rc_map_encore_enltv(void) { rc_map_unregister(&encore_enltv_map); }

}  // namespace

module_init(init_rc_map_encore_enltv);
module_exit(exit_rc_map_encore_enltv);
