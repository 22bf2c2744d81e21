#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table it913x_v2[] = {
    {0x866b1b, 391}, {0x866b38, 394}, {0x866b55, 396}, {0x866b72, 397},
    {0x866b8f, 404}, {0x866bac, 405}, {0x866bc9, 406}, {0x866b18, 114},
    {0x866be6, 407}, {0x866b03, 408}, {0x866b20, 409}, {0x866b3d, 410},
    {0x866b5a, 411}, {0x866b77, 413}, {0x866b94, 414}, {0x866bb1, 415},
    {0x866bce, 416}, {0x866beb, 417}, {0x866b08, 418}, {0x866b25, 419},
    {0x866b42, 420}, {0x866b5f, 421}, {0x866b7c, 422}, {0x866b99, 423},
    {0x866bb6, 424}, {0x866bd3, 425}, {0x866bf0, 426}, {0x866b0d, 427},
    {0x866b2a, 428}, {0x866b47, 429}, {0x866b64, 430}, {0x866b81, 431},
    {0x866b9e, 432}, {0x866bbb, 433}, {0x866bd8, 434}, {0x866bf5, 435},
    {0x866b12, 436}, {0x866b2f, 437}, {0x866b4c, 438}, {0x866b69, 439},
    {0x866b86, 440}, {0x866ba3, 441}, {0x866bc0, 442}, {0x866bdd, 443},
    {0x866bfa, 444}, {0x866b17, 445}, {0x866b18, 403},
};

rc_map_list it913x_v2_map = RC_MAP_LIST(it913x_v2, RC_TYPE_NEC, "rc-it913x-v2");

int __init init_rc_map_it913x_v2(void) { return rc_map_register(&it913x_v2_map); }
void __exit exit_rc_map_it913x_v2(void) { rc_map_unregister(&it913x_v2_map); }

}  // namespace

module_init(init_rc_map_it913x_v2);
module_exit(exit_rc_map_it913x_v2);
