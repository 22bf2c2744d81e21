#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table cinergy_1400[] = {
    {0x001a, 119}, {0x003f, 168}, {0x0064, 208}, {0x0089, 167},
    {0x00ae, 164}, {0x00d3, 166}, {0x00f8, 165}, {0x001d, 163},
    {0x0042, 393}, {0x0067, 377}, {0x008c, 392}, {0x00b1, 395},
    {0x00d6, 398}, {0x00fb, 399}, {0x0020, 400}, {0x0045, 401},
    {0x006a, 370}, {0x008f, 412}, {0x00b4, 385}, {0x00d9, 386},
    {0x00fe, 372}, {0x0023, 66}, {0x0048, 102}, {0x006d, 377},
    {0x0092, 366}, {0x00b7, 369}, {0x00dc, 212}, {0x0001, 371},
    {0x0026, 241}, {0x004b, 226}, {0x0070, 364}, {0x0095, 362},
    {0x00ba, 138}, {0x00df, 1}, {0x0004, 14}, {0x0029, 28},
    {0x004e, 55},
};

rc_map_list cinergy_1400_map = RC_MAP_LIST(cinergy_1400, RC_TYPE_UNKNOWN, "rc-cinergy-1400");

int __init init_rc_map_cinergy_1400(void) { return rc_map_register(&cinergy_1400_map); }
void __exit exit_rc_map_cinergy_1400(void) { rc_map_unregister(&cinergy_1400_map); }

}  // namespace

module_init(init_rc_map_cinergy_1400);
module_exit(exit_rc_map_cinergy_1400);
