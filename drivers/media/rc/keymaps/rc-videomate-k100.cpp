#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table videomate_k100[] = {
    {0x00e6, 404}, {0x000b, 405}, {0x0030, 406}, {0x0055, 407},
    {0x007a, 408}, {0x009f, 409}, {0x00c4, 410}, {0x00e9, 411},
    {0x000e, 413}, {0x0033, 414}, {0x0058, 415}, {0x007d, 416},
    {0x00a2, 417}, {0x00c7, 418}, {0x00ec, 419}, {0x0011, 420},
    {0x0036, 421}, {0x005b, 422}, {0x0080, 423}, {0x00a5, 424},
    {0x00ca, 425}, {0x00ef, 426}, {0x0014, 427}, {0x0039, 428},
    {0x005e, 429}, {0x0083, 430}, {0x00a8, 431}, {0x00cd, 432},
    {0x00f2, 433}, {0x0017, 434}, {0x003c, 435}, {0x0061, 436},
    {0x0086, 437}, {0x00ab, 438}, {0x00d0, 439}, {0x00f5, 440},
    {0x001a, 441}, {0x003f, 442}, {0x0064, 443}, {0x0089, 444},
    {0x00ae, 445}, {0x00d3, 446}, {0x00f8, 447}, {0x001d, 448},
    {0x0042, 449}, {0x0067, 450}, {0x008c, 451}, {0x00b1, 452},
    {0x00d6, 453}, {0x00fb, 454}, {0x0020, 455},
};

rc_map_list videomate_k100_map = RC_MAP_LIST(videomate_k100, RC_TYPE_UNKNOWN, "rc-videomate-k100");

int __init init_rc_map_videomate_k100(void) { return rc_map_register(&videomate_k100_map); }
void __exit exit_rc_map_videomate_k100(void) { rc_map_unregister(&videomate_k100_map); }

}  // namespace

module_init(init_rc_map_videomate_k100);
module_exit(exit_rc_map_videomate_k100);
