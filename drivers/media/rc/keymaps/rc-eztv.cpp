#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table eztv[] = {
    {0x0001, 410}, {0x0026, 411}, {0x004b, 413}, {0x0070, 414},
    {0x0095, 415}, {0x00ba, 416}, {0x00df, 417}, {0x0004, 418},
    {0x0029, 419}, {0x004e, 420}, {0x0073, 421}, {0x0098, 422},
    {0x00bd, 423}, {0x00e2, 424}, {0x0007, 425}, {0x002c, 426},
    {0x0051, 427}, {0x0076, 428}, {0x009b, 429}, {0x00c0, 430},
    {0x00e5, 431}, {0x000a, 432}, {0x002f, 433}, {0x0054, 434},
    {0x0079, 435}, {0x009e, 436}, {0x00c3, 437}, {0x00e8, 438},
    {0x000d, 439}, {0x0032, 440}, {0x0057, 441}, {0x007c, 442},
    {0x00a1, 443}, {0x00c6, 444}, {0x00eb, 445}, {0x0010, 446},
    {0x0035, 447}, {0x005a, 448}, {0x007f, 449}, {0x00a4, 450},
    {0x00c9, 451}, {0x00ee, 452}, {0x0013, 453}, {0x0038, 454},
};

rc_map_list eztv_map = RC_MAP_LIST(eztv, RC_TYPE_UNKNOWN, "rc-eztv");

int __init init_rc_map_eztv(void) { return rc_map_register(&eztv_map); }
void __exit exit_rc_map_eztv(void) { rc_map_unregister(&eztv_map); }

}  // namespace

module_init(init_rc_map_eztv);
module_exit(exit_rc_map_eztv);
