#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table it913x_v1[] = {
    {0x61d612, 116}, {0x61d62f, 2}, {0x61d64c, 3}, {0x61d669, 4},
    {0x61d686, 5}, {0x61d6a3, 6}, {0x61d6c0, 7}, {0x61d6dd, 8},
    {0x61d6fa, 9}, {0x61d617, 10}, {0x61d634, 11}, {0x61d651, 115},
    {0x61d66e, 114}, {0x61d68b, 113}, {0x61d6a8, 402}, {0x61d6c5, 403},
    {0x61d6e2, 103}, {0x61d6ff, 108}, {0x61d61c, 105}, {0x61d639, 106},
    {0x61d656, 352}, {0x61d673, 174}, {0x61d690, 139}, {0x61d6ad, 365},
    {0x61d6ca, 358}, {0x61d6e7, 128}, {0x61d604, 207}, {0x61d621, 119},
    {0x61d63e, 168}, {0x61d65b, 208}, {0x61d678, 167}, {0x61d695, 164},
    {0x61d6b2, 166}, {0x61d6cf, 165}, {0x61d6ec, 163}, {0x61d609, 393},
    {0x61d626, 377}, {0x61d643, 392}, {0x61d660, 395}, {0x61d67d, 398},
    {0x61d69a, 399}, {0x61d6b7, 400}, {0x61d6d4, 401}, {0x61d6f1, 370},
    {0x61d60e, 412}, {0x61d62b, 385}, {0x61d648, 386}, {0x61d665, 372},
    {0x61d682, 66}, {0x61d69f, 102}, {0x61d6bc, 377}, {0x61d6d9, 366},
};

rc_map_list it913x_v1_map = RC_MAP_LIST(it913x_v1, RC_TYPE_NEC, "rc-it913x-v1");

int __init init_rc_map_it913x_v1(void) { return rc_map_register(&it913x_v1_map); }
void __exit exit_rc_map_it913x_v1(void) { rc_map_unregister(&it913x_v1_map); }

}  // namespace

module_init(init_rc_map_it913x_v1);
module_exit(exit_rc_map_it913x_v1);
