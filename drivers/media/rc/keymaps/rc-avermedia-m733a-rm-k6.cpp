#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table avermedia_m733a_rm_k6[] = {
    {0x8c97c7, 106}, {0x8c97e4, 352}, {0x8c9701, 174}, {0x8c971e, 139},
    {0x8c973b, 365}, {0x8c9758, 358}, {0x8c9775, 128}, {0x8c9792, 207},
    {0x8c97af, 119}, {0x8c97cc, 168}, {0x8c97e9, 208}, {0x8c9706, 167},
    {0x8c9723, 164}, {0x8c9740, 166}, {0x8c975d, 165}, {0x8c977a, 163},
    {0x8c9797, 393}, {0x8c97b4, 377}, {0x8c97d1, 392}, {0x8c97ee, 395},
    {0x8c970b, 398}, {0x8c9728, 399}, {0x8c9745, 400}, {0x8c9762, 401},
    {0x8c977f, 370}, {0x8c979c, 412}, {0x8c97b9, 385}, {0x8c97d6, 386},
    {0x8c97f3, 372}, {0x8c9710, 66}, {0x8c972d, 102}, {0x8c974a, 377},
    {0x8c9767, 366}, {0x8c9784, 369}, {0x8c97a1, 212}, {0x8c97be, 371},
    {0x8c97db, 241}, {0x8c97f8, 226}, {0x8c9715, 364}, {0x8c9732, 362},
    {0x8c974f, 138}, {0x8c976c, 1}, {0x8c9789, 14}, {0x8c97a6, 28},
};

rc_map_list avermedia_m733a_rm_k6_map = RC_MAP_LIST(avermedia_m733a_rm_k6, RC_TYPE_NEC, "rc-avermedia-m733a-rm-k6");

int __init init_rc_map_avermedia_m733a_rm_k6(void) { return rc_map_register(&avermedia_m733a_rm_k6_map); }
void __exit exit_rc_map_avermedia_m733a_rm_k6(void) { rc_map_unregister(&avermedia_m733a_rm_k6_map); }

}  // namespace

module_init(init_rc_map_avermedia_m733a_rm_k6);
module_exit(exit_rc_map_avermedia_m733a_rm_k6);
