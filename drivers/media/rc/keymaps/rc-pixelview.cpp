#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table pixelview[] = {
    {0x00f3, 407}, {0x0018, 408}, {0x003d, 409}, {0x0062, 410},
    {0x0087, 411}, {0x00ac, 413}, {0x00d1, 414}, {0x00f6, 415},
    {0x001b, 416}, {0x0040, 417}, {0x0065, 418}, {0x008a, 419},
    {0x00af, 420}, {0x00d4, 421}, {0x00f9, 422}, {0x001e, 423},
    {0x0043, 424}, {0x0068, 425}, {0x008d, 426}, {0x00b2, 427},
    {0x00d7, 428}, {0x00fc, 429}, {0x0021, 430}, {0x0046, 431},
    {0x006b, 432}, {0x0090, 433}, {0x00b5, 434}, {0x00da, 435},
    {0x00ff, 436}, {0x0024, 437}, {0x0049, 438}, {0x006e, 439},
};

rc_map_list pixelview_map = RC_MAP_LIST(pixelview, RC_TYPE_UNKNOWN, "rc-pixelview");

int __init init_rc_map_pixelview(void) { return rc_map_register(&pixelview_map); }
void __exit exit_rc_map_pixelview(void) { rc_map_unregister(&pixelview_map); }

}  // namespace

module_init(init_rc_map_pixelview);
module_exit(exit_rc_map_pixelview);
