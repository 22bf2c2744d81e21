#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table azurewave_ad_tu700[] = {
    {0x391d80, 17}, {0x391d9d, 45}, {0x391dba, 21}, {0x391dd7, 44},
    {0x391df4, 57}, {0x391d11, 172}, {0x391d2e, 150}, {0x391d4b, 155},
    {0x391d68, 157}, {0x391d85, 159}, {0x391da2, 158}, {0x391dbf, 140},
    {0x391ddc, 217}, {0x391df9, 373}, {0x391d16, 374}, {0x391d33, 375},
    {0x391d50, 376}, {0x391d6d, 378}, {0x391d8a, 380}, {0x391da7, 381},
    {0x391dc4, 382}, {0x391de1, 383}, {0x391dfe, 384}, {0x391d1b, 387},
    {0x391d38, 388}, {0x391d55, 389}, {0x391d72, 390}, {0x391d8f, 391},
    {0x391dac, 394}, {0x391dc9, 396}, {0x391de6, 397}, {0x391d03, 404},
    {0x391d20, 405}, {0x391d3d, 406}, {0x391d5a, 407}, {0x391d77, 408},
    {0x391d94, 409}, {0x391db1, 410}, {0x391dce, 411}, {0x391deb, 413},
    {0x391d08, 414}, {0x391d25, 415}, {0x391d42, 416}, {0x391d5f, 417},
    {0x391d7c, 418}, {0x391d99, 419}, {0x391db6, 420}, {0x391dd3, 421},
    {0x391df0, 422}, {0x391d0d, 423}, {0x391d2a, 424}, {0x391d47, 425},
    {0x391d64, 426},
};

rc_map_list azurewave_ad_tu700_map = RC_MAP_LIST(azurewave_ad_tu700, RC_TYPE_NEC, "rc-azurewave-ad-tu700");

int __init init_rc_map_azurewave_ad_tu700(void) { return rc_map_register(&azurewave_ad_tu700_map); }
void __exit exit_rc_map_azurewave_ad_tu700(void) { rc_map_unregister(&azurewave_ad_tu700_map); }

}  // namespace

module_init(init_rc_map_azurewave_ad_tu700);
module_exit(exit_rc_map_azurewave_ad_tu700);
