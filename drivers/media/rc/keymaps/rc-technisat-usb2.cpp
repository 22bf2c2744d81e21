#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table technisat_usb2[] = {
    {0x061e, 140}, {0x062b, 217}, {0x0638, 373}, {0x0605, 374},
    {0x0612, 375}, {0x061f, 376}, {0x062c, 378}, {0x0639, 380},
    {0x0606, 381}, {0x0613, 382}, {0x0620, 383}, {0x062d, 384},
    {0x063a, 387}, {0x0607, 388}, {0x0614, 389}, {0x0621, 390},
    {0x062e, 391}, {0x063b, 394}, {0x0608, 396}, {0x0615, 397},
    {0x0622, 404}, {0x062f, 405}, {0x063c, 406}, {0x0609, 407},
    {0x0616, 408}, {0x0623, 409}, {0x0630, 410}, {0x063d, 411},
    {0x060a, 413}, {0x0617, 414}, {0x0624, 415}, {0x0631, 416},
    {0x063e, 417},
};

rc_map_list technisat_usb2_map = RC_MAP_LIST(technisat_usb2, RC_TYPE_RC5, "rc-technisat-usb2");

int __init init_rc_map_technisat_usb2(void) { return rc_map_register(&technisat_usb2_map); }
void __exit exit_rc_map_technisat_usb2(void) { rc_map_unregister(&technisat_usb2_map); }

}  // namespace

module_init(init_rc_map_technisat_usb2);
module_exit(exit_rc_map_technisat_usb2);
