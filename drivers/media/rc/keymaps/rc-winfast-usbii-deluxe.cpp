#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table winfast_usbii_deluxe[] = {
    {0x004a, 208}, {0x006f, 167}, {0x0094, 164}, {0x00b9, 166},
    {0x00de, 165}, {0x0003, 163}, {0x0028, 393}, {0x004d, 377},
    {0x0072, 392}, {0x0097, 395}, {0x00bc, 398}, {0x00e1, 399},
    {0x0006, 400}, {0x002b, 401}, {0x0050, 370}, {0x0075, 412},
    {0x009a, 385}, {0x00bf, 386}, {0x00e4, 372}, {0x0009, 66},
    {0x002e, 102}, {0x0053, 377}, {0x0078, 366}, {0x009d, 369},
    {0x00c2, 212}, {0x00e7, 371}, {0x000c, 241}, {0x0031, 226},
};

rc_map_list winfast_usbii_deluxe_map = RC_MAP_LIST(winfast_usbii_deluxe, RC_TYPE_UNKNOWN, "rc-winfast-usbii-deluxe");

int __init init_rc_map_winfast_usbii_deluxe(void) { return rc_map_register(&winfast_usbii_deluxe_map); }
void __exit exit_rc_map_winfast_usbii_deluxe(void) { rc_map_unregister(&winfast_usbii_deluxe_map); }

}  // namespace

module_init(init_rc_map_winfast_usbii_deluxe);
module_exit(exit_rc_map_winfast_usbii_deluxe);
