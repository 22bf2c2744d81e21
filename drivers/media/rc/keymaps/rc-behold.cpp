#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table behold[] = {
    {0x8e32, 416}, {0x8e4f, 417}, {0x8e6c, 418}, {0x8e89, 419},
    {0x8ea6, 420}, {0x8ec3, 421}, {0x8ee0, 422}, {0x8efd, 423},
    {0x8e1a, 424}, {0x8e37, 425}, {0x8e54, 426}, {0x8e71, 427},
    {0x8e8e, 428}, {0x8eab, 429}, {0x8ec8, 430}, {0x8ee5, 431},
    {0x8e02, 432}, {0x8e1f, 433}, {0x8e3c, 434}, {0x8e59, 435},
    {0x8e76, 436}, {0x8e93, 437}, {0x8eb0, 438}, {0x8ecd, 439},
    {0x8eea, 440}, {0x8e07, 441}, {0x8e24, 442}, {0x8e41, 443},
    {0x8e5e, 444}, {0x8e7b, 445}, {0x8e98, 446}, {0x8eb5, 447},
    {0x8ed2, 448}, {0x8eef, 449},
};

rc_map_list behold_map = RC_MAP_LIST(behold, RC_TYPE_NEC, "rc-behold");

int __init init_rc_map_behold(void) { return rc_map_register(&behold_map); }
void __exit exit_rc_map_behold(void) { rc_map_unregister(&behold_map); }

}  // namespace

module_init(init_rc_map_behold);
module_exit(exit_rc_map_behold);
