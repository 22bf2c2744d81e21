#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table medion_x10[] = {
    {0x00e4, 172}, {0x0009, 150}, {0x002e, 155}, {0x0053, 157},
    {0x0078, 159}, {0x009d, 158}, {0x00c2, 140}, {0x00e7, 217},
    {0x000c, 373}, {0x0031, 374}, {0x0056, 375}, {0x007b, 376},
    {0x00a0, 378}, {0x00c5, 380}, {0x00ea, 381}, {0x000f, 382},
    {0x0034, 383}, {0x0059, 384}, {0x007e, 387}, {0x00a3, 388},
    {0x00c8, 389}, {0x00ed, 390}, {0x0012, 391}, {0x0037, 394},
    {0x005c, 396}, {0x0081, 397}, {0x00a6, 404}, {0x00cb, 405},
    {0x00f0, 406}, {0x0015, 407}, {0x003a, 408}, {0x005f, 409},
    {0x0084, 410}, {0x00a9, 411}, {0x00ce, 413}, {0x00f3, 414},
    {0x0018, 415}, {0x003d, 416}, {0x0062, 417}, {0x0087, 418},
    {0x00ac, 419}, {0x00d1, 420}, {0x00f6, 421}, {0x001b, 422},
    {0x0040, 423}, {0x0065, 424}, {0x008a, 425}, {0x00af, 426},
    {0x00d4, 427}, {0x00f9, 428}, {0x001e, 429}, {0x0043, 430},
    {0x0068, 431},
};

rc_map_list medion_x10_map = RC_MAP_LIST(medion_x10, RC_TYPE_OTHER, "rc-medion-x10");

int __init init_rc_map_medion_x10(void) { return rc_map_register(&medion_x10_map); }
void __exit exit_rc_map_medion_x10(void) { rc_map_unregister(&medion_x10_map); }

}  // namespace

module_init(init_rc_map_medion_x10);
module_exit(exit_rc_map_medion_x10);
