#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table total_media_in_hand_02[] = {
    {0x192b, 408}, {0x1938, 409}, {0x1905, 410}, {0x1912, 411},
    {0x191f, 413}, {0x192c, 414}, {0x1939, 415}, {0x1906, 416},
    {0x1913, 417}, {0x1920, 418}, {0x192d, 419}, {0x193a, 420},
    {0x1907, 421}, {0x1914, 422}, {0x1921, 423}, {0x192e, 424},
    {0x193b, 425}, {0x1908, 426}, {0x1915, 427}, {0x1922, 428},
    {0x192f, 429}, {0x193c, 430}, {0x1909, 431}, {0x1916, 432},
    {0x1923, 433}, {0x1930, 434}, {0x193d, 435}, {0x190a, 436},
    {0x1917, 437}, {0x1924, 438}, {0x1931, 439}, {0x193e, 440},
    {0x190b, 441}, {0x1918, 442}, {0x1925, 443},
};

rc_map_list total_media_in_hand_02_map = RC_MAP_LIST(total_media_in_hand_02, RC_TYPE_RC5, "rc-total-media-in-hand-02");

int __init init_rc_map_total_media_in_hand_02(void) { return rc_map_register(&total_media_in_hand_02_map); }
void __exit exit_rc_map_total_media_in_hand_02(void) { rc_map_unregister(&total_media_in_hand_02_map); }

}  // namespace

module_init(init_rc_map_total_media_in_hand_02);
module_exit(exit_rc_map_total_media_in_hand_02);
