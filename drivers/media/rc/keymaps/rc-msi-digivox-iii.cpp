#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table msi_digivox_iii[] = {
    {0xca85, 414}, {0xcaa2, 415}, {0xcabf, 416}, {0xcadc, 417},
    {0xcaf9, 418}, {0xca16, 419}, {0xca33, 420}, {0xca50, 421},
    {0xca6d, 422}, {0xca8a, 423}, {0xcaa7, 424}, {0xcac4, 425},
    {0xcae1, 426}, {0xcafe, 427}, {0xca1b, 428}, {0xca38, 429},
    {0xca55, 430}, {0xca72, 431}, {0xca8f, 432}, {0xcaac, 433},
    {0xcac9, 434}, {0xcae6, 435}, {0xca03, 436}, {0xca20, 437},
    {0xca3d, 438}, {0xca5a, 439}, {0xca77, 440}, {0xca94, 441},
    {0xcab1, 442}, {0xcace, 443}, {0xcaeb, 444}, {0xca08, 445},
};

rc_map_list msi_digivox_iii_map = RC_MAP_LIST(msi_digivox_iii, RC_TYPE_NEC, "rc-msi-digivox-iii");

int __init init_rc_map_msi_digivox_iii(void) { return rc_map_register(&msi_digivox_iii_map); }
void __exit exit_rc_map_msi_digivox_iii(void) { rc_map_unregister(&msi_digivox_iii_map); }

}  // namespace

module_init(init_rc_map_msi_digivox_iii);
module_exit(exit_rc_map_msi_digivox_iii);
