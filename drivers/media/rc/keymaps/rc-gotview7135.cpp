#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table gotview7135[] = {
    {0x0006, 382}, {0x002b, 383}, {0x0050, 384}, {0x0075, 387},
    {0x009a, 388}, {0x00bf, 389}, {0x00e4, 390}, {0x0009, 391},
    {0x002e, 394}, {0x0053, 396}, {0x0078, 397}, {0x009d, 404},
    {0x00c2, 405}, {0x00e7, 406}, {0x000c, 407}, {0x0031, 408},
    {0x0056, 409}, {0x007b, 410}, {0x00a0, 411}, {0x00c5, 413},
    {0x00ea, 414}, {0x000f, 415}, {0x0034, 416}, {0x0059, 417},
    {0x007e, 418}, {0x00a3, 419}, {0x00c8, 420}, {0x00ed, 421},
    {0x0012, 422}, {0x0037, 423}, {0x005c, 424}, {0x0081, 425},
    {0x00a6, 426}, {0x00cb, 427},
};

rc_map_list gotview7135_map = RC_MAP_LIST(gotview7135, RC_TYPE_UNKNOWN, "rc-gotview7135");

int __init init_rc_map_gotview7135(void) { return rc_map_register(&gotview7135_map); }
void __exit exit_rc_map_gotview7135(void) { rc_map_unregister(&gotview7135_map); }

}  // namespace

module_init(init_rc_map_gotview7135);
module_exit(exit_rc_map_gotview7135);
