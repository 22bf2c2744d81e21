#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table digittrade[] = {
    {0xa89d5f, 413}, {0xa89d7c, 414}, {0xa89d99, 415}, {0xa89db6, 416},
    {0xa89dd3, 417}, {0xa89df0, 418}, {0xa89d0d, 419}, {0xa89d2a, 420},
    {0xa89d47, 421}, {0xa89d64, 422}, {0xa89d81, 423}, {0xa89d9e, 424},
    {0xa89dbb, 425}, {0xa89dd8, 426}, {0xa89df5, 427}, {0xa89d12, 428},
    {0xa89d2f, 429}, {0xa89d4c, 430}, {0xa89d69, 431}, {0xa89d86, 432},
    {0xa89da3, 433}, {0xa89dc0, 434}, {0xa89ddd, 435}, {0xa89dfa, 436},
    {0xa89d17, 437}, {0xa89d34, 438}, {0xa89d51, 439}, {0xa89d6e, 440},
};

rc_map_list digittrade_map = RC_MAP_LIST(digittrade, RC_TYPE_NEC, "rc-digittrade");

int __init init_rc_map_digittrade(void) { return rc_map_register(&digittrade_map); }
void __exit exit_rc_map_digittrade(void) { rc_map_unregister(&digittrade_map); }

}  // namespace

module_init(init_rc_map_digittrade);
module_exit(exit_rc_map_digittrade);
