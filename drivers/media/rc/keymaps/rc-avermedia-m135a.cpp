#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table avermedia_m135a[] = {
    {0xf56fa2, 8}, {0xf56fbf, 9}, {0xf56fdc, 10}, {0xf56ff9, 11},
    {0xf56f16, 115}, {0xf56f33, 114}, {0xf56f50, 113}, {0xf56f6d, 402},
    {0xf56f8a, 403}, {0xf56fa7, 103}, {0xf56fc4, 108}, {0xf56fe1, 105},
    {0xf56ffe, 106}, {0xf56f1b, 352}, {0xf56f38, 174}, {0xf56f55, 139},
    {0xf56f72, 365}, {0xf56f8f, 358}, {0xf56fac, 128}, {0xf56fc9, 207},
    {0xf56fe6, 119}, {0xf56f03, 168}, {0xf56f20, 208}, {0xf56f3d, 167},
    {0xf56f5a, 164}, {0xf56f77, 166}, {0xf56f94, 165}, {0xf56fb1, 163},
    {0xf56fce, 393}, {0xf56feb, 377}, {0xf56f08, 392}, {0xf56f25, 395},
    {0xf56f42, 398}, {0xf56f5f, 399}, {0xf56f7c, 400}, {0xf56f99, 401},
    {0xf56fb6, 370}, {0xf56fd3, 412}, {0xf56ff0, 385}, {0xf56f0d, 386},
    {0xf56f2a, 372}, {0xf56f47, 66}, {0xf56f64, 102}, {0xf56f81, 377},
    {0xf56f9e, 366}, {0xf56fbb, 369}, {0xf56fd8, 212}, {0xf56ff5, 371},
    {0xf56f12, 241}, {0xf56f2f, 226}, {0xf56f4c, 364}, {0xf56f69, 362},
    {0xf56f86, 138}, {0xf56fa3, 1}, {0xf56fc0, 14}, {0xf56fdd, 28},
    {0xf56ffa, 55}, {0xf56f17, 30}, {0xf56f34, 48}, {0xf56f51, 46},
    {0xf56f6e, 32}, {0xf56f8b, 18}, {0xf56fa8, 33}, {0xf56fc5, 34},
    {0xf56fe2, 35}, {0xf56fff, 23}, {0xf56f1c, 36}, {0xf56f39, 37},
    {0xf56f56, 38}, {0xf56f73, 50}, {0xf56f90, 49}, {0xf56fad, 24},
    {0xf56fca, 25}, {0xf56fe7, 16}, {0xf56f04, 19}, {0xf56f21, 31},
    {0xf56f3e, 20}, {0xf56f5b, 22}, {0xf56f78, 47},
};

rc_map_list avermedia_m135a_map = RC_MAP_LIST(avermedia_m135a, RC_TYPE_NEC, "rc-avermedia-m135a");

int __init init_rc_map_avermedia_m135a(void) { return rc_map_register(&avermedia_m135a_map); }
void __exit exit_rc_map_avermedia_m135a(void) { rc_map_unregister(&avermedia_m135a_map); }

}  // namespace

module_init(init_rc_map_avermedia_m135a);
module_exit(exit_rc_map_avermedia_m135a);
