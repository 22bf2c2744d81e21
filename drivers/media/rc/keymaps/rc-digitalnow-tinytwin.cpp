#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table digitalnow_tinytwin[] = {
    {0x99f5a5, 479}, {0x99f5c2, 480}, {0x99f5df, 481}, {0x99f5fc, 482},
    {0x99f519, 116}, {0x99f536, 2}, {0x99f553, 3}, {0x99f570, 4},
    {0x99f58d, 5}, {0x99f5aa, 6}, {0x99f5c7, 7}, {0x99f5e4, 8},
    {0x99f501, 9}, {0x99f51e, 10}, {0x99f53b, 11}, {0x99f558, 115},
    {0x99f575, 114}, {0x99f592, 113}, {0x99f5af, 402}, {0x99f5cc, 403},
    {0x99f5e9, 103}, {0x99f506, 108}, {0x99f523, 105}, {0x99f540, 106},
    {0x99f55d, 352}, {0x99f57a, 174}, {0x99f597, 139}, {0x99f5b4, 365},
    {0x99f5d1, 358}, {0x99f5ee, 128}, {0x99f50b, 207}, {0x99f528, 119},
    {0x99f545, 168}, {0x99f562, 208}, {0x99f57f, 167}, {0x99f59c, 164},
    {0x99f5b9, 166}, {0x99f5d6, 165}, {0x99f5f3, 163}, {0x99f510, 393},
    {0x99f52d, 377}, {0x99f54a, 392}, {0x99f567, 395}, {0x99f584, 398},
    {0x99f5a1, 399}, {0x99f5be, 400}, {0x99f5db, 401}, {0x99f5f8, 370},
    {0x99f515, 412},
};

rc_map_list digitalnow_tinytwin_map = RC_MAP_LIST(digitalnow_tinytwin, RC_TYPE_NEC, "rc-digitalnow-tinytwin");

int __init init_rc_map_digitalnow_tinytwin(void) { return rc_map_register(&digitalnow_tinytwin_map); }
void __exit exit_rc_map_digitalnow_tinytwin(void) { rc_map_unregister(&digitalnow_tinytwin_map); }

}  // namespace

module_init(init_rc_map_digitalnow_tinytwin);
module_exit(exit_rc_map_digitalnow_tinytwin);
