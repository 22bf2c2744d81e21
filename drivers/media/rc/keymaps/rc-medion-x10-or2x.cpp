#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table medion_x10_or2x[] = {
    {0x00fa, 381}, {0x001f, 382}, {0x0044, 383}, {0x0069, 384},
    {0x008e, 387}, {0x00b3, 388}, {0x00d8, 389}, {0x00fd, 390},
    {0x0022, 391}, {0x0047, 394}, {0x006c, 396}, {0x0091, 397},
    {0x00b6, 404}, {0x00db, 405}, {0x0000, 406}, {0x0025, 407},
    {0x004a, 408}, {0x006f, 409}, {0x0094, 410}, {0x00b9, 411},
    {0x00de, 413}, {0x0003, 414}, {0x0028, 415}, {0x004d, 416},
    {0x0072, 417}, {0x0097, 418}, {0x00bc, 419}, {0x00e1, 420},
    {0x0006, 421}, {0x002b, 422}, {0x0050, 423}, {0x0075, 424},
    {0x009a, 425}, {0x00bf, 426}, {0x00e4, 427}, {0x0009, 428},
    {0x002e, 429}, {0x0053, 430}, {0x0078, 431}, {0x009d, 432},
    {0x00c2, 433}, {0x00e7, 434}, {0x000c, 435}, {0x0031, 436},
    {0x0056, 437},
};

rc_map_list medion_x10_or2x_map = RC_MAP_LIST(medion_x10_or2x, RC_TYPE_OTHER, "rc-medion-x10-or2x");

int __init init_rc_map_medion_x10_or2x(void) { return rc_map_register(&medion_x10_or2x_map); }
void __exit exit_rc_map_medion_x10_or2x(void) { rc_map_unregister(&medion_x10_or2x_map); }

}  // namespace

module_init(init_rc_map_medion_x10_or2x);
module_exit(exit_rc_map_medion_x10_or2x);
