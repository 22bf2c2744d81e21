#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table leadtek_y04g0051[] = {
    {0xf24a3c, 106}, {0xf24a59, 352}, {0xf24a76, 174}, {0xf24a93, 139},
    {0xf24ab0, 365}, {0xf24acd, 358}, {0xf24aea, 128}, {0xf24a07, 207},
    {0xf24a24, 119}, {0xf24a41, 168}, {0xf24a5e, 208}, {0xf24a7b, 167},
    {0xf24a98, 164}, {0xf24ab5, 166}, {0xf24ad2, 165}, {0xf24aef, 163},
    {0xf24a0c, 393}, {0xf24a29, 377}, {0xf24a46, 392}, {0xf24a63, 395},
    {0xf24a80, 398}, {0xf24a9d, 399}, {0xf24aba, 400}, {0xf24ad7, 401},
    {0xf24af4, 370}, {0xf24a11, 412}, {0xf24a2e, 385}, {0xf24a4b, 386},
    {0xf24a68, 372}, {0xf24a85, 66}, {0xf24aa2, 102}, {0xf24abf, 377},
    {0xf24adc, 366}, {0xf24af9, 369}, {0xf24a16, 212}, {0xf24a33, 371},
    {0xf24a50, 241}, {0xf24a6d, 226}, {0xf24a8a, 364}, {0xf24aa7, 362},
    {0xf24ac4, 138}, {0xf24ae1, 1}, {0xf24afe, 14}, {0xf24a1b, 28},
    {0xf24a38, 55}, {0xf24a55, 30}, {0xf24a72, 48}, {0xf24a8f, 46},
    {0xf24aac, 32}, {0xf24ac9, 18},
};

rc_map_list leadtek_y04g0051_map = RC_MAP_LIST(leadtek_y04g0051, RC_TYPE_NEC, "rc-leadtek-y04g0051");

int __init init_rc_map_leadtek_y04g0051(void) { return rc_map_register(&leadtek_y04g0051_map); }
void __exit exit_rc_map_leadtek_y04g0051(void) { rc_map_unregister(&leadtek_y04g0051_map); }

}  // namespace

module_init(init_rc_map_leadtek_y04g0051);
module_exit(exit_rc_map_leadtek_y04g0051);
