// Remote-control keymaps: scancode-to-keycode tables, the protocol
// numbering they are tagged with, and the registry that receivers look
// keymaps up in by name.
#pragma once

#include <drelm/kernel.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>

enum rc_type : u32 {
    RC_TYPE_UNKNOWN = 0,
    RC_TYPE_OTHER = 1,
    RC_TYPE_DIRC = 2,
    RC_TYPE_RC5 = 3,
    RC_TYPE_RC5X = 4,
    RC_TYPE_RC5_SZ = 5,
    RC_TYPE_JVC = 6,
    RC_TYPE_SONY12 = 7,
    RC_TYPE_SONY15 = 8,
    RC_TYPE_SONY20 = 9,
    RC_TYPE_NEC = 10,
    RC_TYPE_SANYO = 11,
    RC_TYPE_MCE_KBD = 12,
    RC_TYPE_RC6_0 = 13,
    RC_TYPE_RC6_6A_20 = 14,
    RC_TYPE_RC6_6A_24 = 15,
    RC_TYPE_RC6_6A_32 = 16,
    RC_TYPE_RC6_MCE = 17,
};

#define RC_BIT(n) (1ULL << (n))
#define RC_BIT_UNKNOWN RC_BIT(RC_TYPE_UNKNOWN)
#define RC_BIT_OTHER RC_BIT(RC_TYPE_OTHER)
#define RC_BIT_DIRC RC_BIT(RC_TYPE_DIRC)
#define RC_BIT_RC5 RC_BIT(RC_TYPE_RC5)
#define RC_BIT_RC5X RC_BIT(RC_TYPE_RC5X)
#define RC_BIT_RC5_SZ RC_BIT(RC_TYPE_RC5_SZ)
#define RC_BIT_JVC RC_BIT(RC_TYPE_JVC)
#define RC_BIT_SONY12 RC_BIT(RC_TYPE_SONY12)
#define RC_BIT_SONY15 RC_BIT(RC_TYPE_SONY15)
#define RC_BIT_SONY20 RC_BIT(RC_TYPE_SONY20)
#define RC_BIT_NEC RC_BIT(RC_TYPE_NEC)
#define RC_BIT_SANYO RC_BIT(RC_TYPE_SANYO)
#define RC_BIT_MCE_KBD RC_BIT(RC_TYPE_MCE_KBD)
#define RC_BIT_RC6_0 RC_BIT(RC_TYPE_RC6_0)
#define RC_BIT_RC6_MCE RC_BIT(RC_TYPE_RC6_MCE)
#define RC_BIT_RC6_ALL 0x3e000ULL
#define RC_BIT_SONY_ALL 0x380ULL

extern "C" {

struct rc_map_table {
    u32 scancode;
    u32 keycode;
};
static_assert(sizeof(rc_map_table) == 8);

struct rc_map {
    rc_map_table* scan;
    u32 size;
    u32 len;
    u32 alloc;
    u32 rc_type;
    const char* name;
    spinlock_t lock;
};

struct rc_map_list {
    list_head list;
    rc_map map;
};

int rc_map_register(rc_map_list* map);
void rc_map_unregister(rc_map_list* map);
rc_map* rc_map_get(const char* name);
}

// A built-in keymap's registry record, filled from its table.
#define RC_MAP_LIST(table_, proto_, name_)                                    \
    {.list = {},                                            \
     .map = {.scan = const_cast<rc_map_table*>(table_),                      \
             .size = ARRAY_SIZE(table_),                                      \
             .len = 0,                                                        \
             .alloc = 0,                                                      \
             .rc_type = (proto_),                                             \
             .name = (name_),                                                 \
             .lock = {}}}
