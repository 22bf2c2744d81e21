#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table asus_pc39[] = {
    {0x021f, 388}, {0x022c, 389}, {0x0239, 390}, {0x0206, 391},
    {0x0213, 394}, {0x0220, 396}, {0x022d, 397}, {0x023a, 404},
    {0x0207, 405}, {0x0214, 406}, {0x0221, 407}, {0x022e, 408},
    {0x023b, 409}, {0x0208, 410}, {0x0215, 411}, {0x0222, 413},
    {0x022f, 414}, {0x023c, 415}, {0x0209, 416}, {0x0216, 417},
    {0x0223, 418}, {0x0230, 419}, {0x023d, 420}, {0x020a, 421},
    {0x0217, 422}, {0x0224, 423}, {0x0231, 424}, {0x023e, 425},
    {0x020b, 426}, {0x0218, 427}, {0x0225, 428}, {0x0232, 429},
    {0x023f, 430}, {0x020c, 431}, {0x0219, 432}, {0x0226, 433},
    {0x0233, 434}, {0x0200, 435}, {0x020d, 436},
};

rc_map_list asus_pc39_map = RC_MAP_LIST(asus_pc39, RC_TYPE_RC5, "rc-asus-pc39");

int __init init_rc_map_asus_pc39(void) { return rc_map_register(&asus_pc39_map); }
void __exit exit_rc_map_asus_pc39(void) { rc_map_unregister(&asus_pc39_map); }

}  // namespace

module_init(init_rc_map_asus_pc39);
module_exit(exit_rc_map_asus_pc39);
