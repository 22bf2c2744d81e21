#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table videomate_tv_pvr[] = {
    {0x005f, 139}, {0x0084, 365}, {0x00a9, 358}, {0x00ce, 128},
    {0x00f3, 207}, {0x0018, 119}, {0x003d, 168}, {0x0062, 208},
    {0x0087, 167}, {0x00ac, 164}, {0x00d1, 166}, {0x00f6, 165},
    {0x001b, 163}, {0x0040, 393}, {0x0065, 377}, {0x008a, 392},
    {0x00af, 395}, {0x00d4, 398}, {0x00f9, 399}, {0x001e, 400},
    {0x0043, 401}, {0x0068, 370}, {0x008d, 412}, {0x00b2, 385},
    {0x00d7, 386}, {0x00fc, 372}, {0x0021, 66}, {0x0046, 102},
    {0x006b, 377}, {0x0090, 366}, {0x00b5, 369}, {0x00da, 212},
    {0x00ff, 371}, {0x0024, 241}, {0x0049, 226}, {0x006e, 364},
    {0x0093, 362},
};

rc_map_list videomate_tv_pvr_map = RC_MAP_LIST(videomate_tv_pvr, RC_TYPE_UNKNOWN, "rc-videomate-tv-pvr");

int __init init_rc_map_videomate_tv_pvr(void) { return rc_map_register(&videomate_tv_pvr_map); }
void __exit exit_rc_map_videomate_tv_pvr(void) { rc_map_unregister(&videomate_tv_pvr_map); }

}  // namespace

module_init(init_rc_map_videomate_tv_pvr);
module_exit(exit_rc_map_videomate_tv_pvr);
