#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table total_media_in_hand[] = {
    {0xe90a, 478}, {0xe927, 479}, {0xe944, 480}, {0xe961, 481},
    {0xe97e, 482}, {0xe99b, 116}, {0xe9b8, 2}, {0xe9d5, 3},
    {0xe9f2, 4}, {0xe90f, 5}, {0xe92c, 6}, {0xe949, 7},
    {0xe966, 8}, {0xe983, 9}, {0xe9a0, 10}, {0xe9bd, 11},
    {0xe9da, 115}, {0xe9f7, 114}, {0xe914, 113}, {0xe931, 402},
    {0xe94e, 403}, {0xe96b, 103}, {0xe988, 108}, {0xe9a5, 105},
    {0xe9c2, 106}, {0xe9df, 352}, {0xe9fc, 174}, {0xe919, 139},
    {0xe936, 365}, {0xe953, 358}, {0xe970, 128}, {0xe98d, 207},
    {0xe9aa, 119}, {0xe9c7, 168}, {0xe9e4, 208},
};

rc_map_list total_media_in_hand_map = RC_MAP_LIST(total_media_in_hand, RC_TYPE_NEC, "rc-total-media-in-hand");

int __init init_rc_map_total_media_in_hand(void) { return rc_map_register(&total_media_in_hand_map); }
void __exit exit_rc_map_total_media_in_hand(void) { rc_map_unregister(&total_media_in_hand_map); }

}  // namespace

module_init(init_rc_map_total_media_in_hand);
module_exit(exit_rc_map_total_media_in_hand);
