#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table pixelview_new[] = {
    {0x00f7, 400}, {0x001c, 401}, {0x0041, 370}, {0x0066, 412},
    {0x008b, 385}, {0x00b0, 386}, {0x00d5, 372}, {0x00fa, 66},
    {0x001f, 102}, {0x0044, 377}, {0x0069, 366}, {0x008e, 369},
    {0x00b3, 212}, {0x00d8, 371}, {0x00fd, 241}, {0x0022, 226},
    {0x0047, 364}, {0x006c, 362}, {0x0091, 138}, {0x00b6, 1},
    {0x00db, 14}, {0x0000, 28}, {0x0025, 55}, {0x004a, 30},
    {0x006f, 48}, {0x0094, 46}, {0x00b9, 32}, {0x00de, 18},
    {0x0003, 33}, {0x0028, 34}, {0x004d, 35},
};

rc_map_list pixelview_new_map = RC_MAP_LIST(pixelview_new, RC_TYPE_UNKNOWN, "rc-pixelview-new");

int __init init_rc_map_pixelview_new(void) { return rc_map_register(&pixelview_new_map); }
void __exit exit_rc_map_pixelview_new(void) { rc_map_unregister(&pixelview_new_map); }

}  // namespace

module_init(init_rc_map_pixelview_new);
module_exit(exit_rc_map_pixelview_new);
