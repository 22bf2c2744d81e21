#include <drelm/init.h>
#include <drelm/media/rc-map.h>

namespace {

const rc_map_table msi_tvanywhere_plus[] = {
    {0x0042, 433}, {0x0067, 434}, {0x008c, 435}, {0x00b1, 436},
    {0x00d6, 437}, {0x00fb, 438}, {0x0020, 439}, {0x0045, 440},
    {0x006a, 441}, {0x008f, 442}, {0x00b4, 443}, {0x00d9, 444},
    {0x00fe, 445}, {0x0023, 446}, {0x0048, 447}, {0x006d, 448},
    {0x0092, 449}, {0x00b7, 450}, {0x00dc, 451}, {0x0001, 452},
    {0x0026, 453}, {0x004b, 454}, {0x0070, 455}, {0x0095, 456},
    {0x00ba, 457}, {0x00df, 458}, {0x0004, 459}, {0x0029, 460},
    {0x004e, 461}, {0x0073, 462}, {0x0098, 463}, {0x00bd, 464},
    {0x00e2, 465}, {0x0007, 466}, {0x002c, 467}, {0x0051, 468},
};

rc_map_list msi_tvanywhere_plus_map = RC_MAP_LIST(msi_tvanywhere_plus, RC_TYPE_UNKNOWN, "rc-msi-tvanywhere-plus");

int __init init_rc_map_msi_tvanywhere_plus(void) { return rc_map_register(&msi_tvanywhere_plus_map); }
void __exit exit_rc_map_msi_tvanywhere_plus(void) { rc_map_unregister(&msi_tvanywhere_plus_map); }

}  // namespace

module_init(init_rc_map_msi_tvanywhere_plus);
module_exit(exit_rc_map_msi_tvanywhere_plus);
