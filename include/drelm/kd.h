// Request numbers and user records of the virtual terminals' VT and KD
// requests, with the keysym encoding the keyboard tables use.
#pragma once

#include <drelm/types.h>

#define KIOCSOUND 0x4B2F
#define KDMKTONE 0x4B30
#define KDGETLED 0x4B31
#define KDSETLED 0x4B32
#define KDGKBTYPE 0x4B33
#define KB_101 0x02
#define KDSETMODE 0x4B3A
#define KDGETMODE 0x4B3B
#define KDMAPDISP 0x4B3C
#define KDUNMAPDISP 0x4B3D
#define GIO_SCRNMAP 0x4B40
#define PIO_SCRNMAP 0x4B41
#define KDGKBMODE 0x4B44
#define KDSKBMODE 0x4B45
#define KDGKBENT 0x4B46
#define KDSKBENT 0x4B47
#define KDGKBSENT 0x4B48
#define KDSKBSENT 0x4B49
#define KDGKBDIACR 0x4B4A
#define KDSKBDIACR 0x4B4B
#define KDGKBDIACRUC 0x4BFA
#define KDSKBDIACRUC 0x4BFB
#define KDGETKEYCODE 0x4B4C
#define KDSETKEYCODE 0x4B4D
#define KDSIGACCEPT 0x4B4E
#define KDKBDREP 0x4B52
#define GIO_FONT 0x4B60
#define PIO_FONT 0x4B61
#define KDGKBMETA 0x4B62
#define KDSKBMETA 0x4B63
#define KDGKBLED 0x4B64
#define KDSKBLED 0x4B65
#define GIO_UNIMAP 0x4B66
#define PIO_UNIMAP 0x4B67
#define PIO_UNIMAPCLR 0x4B68
#define GIO_UNISCRNMAP 0x4B69
#define PIO_UNISCRNMAP 0x4B6A
#define GIO_FONTX 0x4B6B
#define PIO_FONTX 0x4B6C
#define PIO_FONTRESET 0x4B6D
#define GIO_CMAP 0x4B70
#define PIO_CMAP 0x4B71
#define KDFONTOP 0x4B72

#define VT_OPENQRY 0x5600
#define VT_GETMODE 0x5601
#define VT_SETMODE 0x5602
#define VT_GETSTATE 0x5603
#define VT_SENDSIG 0x5604
#define VT_RELDISP 0x5605
#define VT_ACTIVATE 0x5606
#define VT_WAITACTIVE 0x5607
#define VT_DISALLOCATE 0x5608
#define VT_RESIZE 0x5609
#define VT_RESIZEX 0x560A
#define VT_LOCKSWITCH 0x560B
#define VT_UNLOCKSWITCH 0x560C
#define VT_GETHIFONTMASK 0x560D
#define VT_WAITEVENT 0x560E
#define VT_SETACTIVATE 0x560F
#define TIOCDRELM 0x5483

#define VT_AUTO 0x00
#define VT_PROCESS 0x01
#define VT_ACKACQ 0x02

#define VT_EVENT_SWITCH 0x0001
#define VT_EVENT_BLANK 0x0002
#define VT_EVENT_UNBLANK 0x0004
#define VT_EVENT_RESIZE 0x0008
#define VT_MAX_EVENT 0x000F

// Keyboard modes as user space numbers them.
#define K_RAW 0x00
#define K_XLATE 0x01
#define K_MEDIUMRAW 0x02
#define K_UNICODE 0x03
#define K_OFF 0x04
#define K_METABIT 0x03
#define K_ESCPREFIX 0x04

#define K_SCROLLLOCK 0x01
#define K_NUMLOCK 0x02
#define K_CAPSLOCK 0x04

#define KD_FONT_OP_SET 0
#define KD_FONT_OP_GET 1
#define KD_FONT_OP_SET_DEFAULT 2
#define KD_FONT_OP_COPY 3
#define KD_FONT_FLAG_DONT_RECALC 1
#define KD_FONT_FLAG_OLD 0x80000000

extern "C" {
struct vt_stat {
    unsigned short v_active, v_signal, v_state;
};
struct vt_sizes {
    unsigned short v_rows, v_cols, v_scrollsize;
};
struct vt_consize {
    unsigned short v_rows, v_cols, v_vlin, v_clin, v_vcol, v_ccol;
};
struct vt_event {
    unsigned int event, oldev, newev, pad[4];
};
static_assert(sizeof(vt_event) == 28);
struct kbentry {
    unsigned char kb_table, kb_index;
    unsigned short kb_value;
};
struct kbsentry {
    unsigned char kb_func;
    unsigned char kb_string[512];
};
struct kbdiacr {
    unsigned char diacr, base, result;
};
struct kbdiacrs {
    unsigned int kb_cnt;
    kbdiacr kbdiacr[256];
};
struct kbdiacruc {
    unsigned int diacr, base, result;
};
struct kbdiacrsuc {
    unsigned int kb_cnt;
    kbdiacruc kbdiacruc[256];
};
struct kbkeycode {
    unsigned int scancode, keycode;
};
struct kbd_repeat {
    int delay, period;
};
struct unipair {
    unsigned short unicode, fontpos;
};
struct unimapdesc {
    unsigned short entry_ct;
    unipair* entries;
};
static_assert(sizeof(unimapdesc) == 8);
struct unimapinit {
    unsigned short advised_hashsize, advised_hashstep, advised_hashlevel;
};
struct console_font_op {
    unsigned int op, flags, width, height, charcount;
    unsigned char* data;
};
static_assert(sizeof(console_font_op) == 24);
struct consolefontdesc {
    unsigned short charcount, charheight;
    char* chardata;
};
}

// Keysyms: high byte 0xf0 + type for typed entries.
#define KT_LATIN 0
#define KT_FN 1
#define KT_SPEC 2
#define KT_PAD 3
#define KT_DEAD 4
#define KT_CONS 5
#define KT_CUR 6
#define KT_SHIFT 7
#define KT_META 8
#define KT_ASCII 9
#define KT_LOCK 10
#define KT_LETTER 11
#define KT_SLOCK 12
#define KT_DEAD2 13
#define KT_BRL 14

#define K(t, v) (((t) << 8) | (v))
#define KTYP(x) ((x) >> 8)
#define KVAL(x) ((x) & 0xff)

#define K_HOLE K(KT_SPEC, 0)
#define K_ALLOCATED K(KT_SPEC, 126)
#define K_NOSUCHMAP K(KT_SPEC, 127)
#define K_SAK K(KT_SPEC, 15)
#define K_ENTER K(KT_SPEC, 1)

#define KG_SHIFT 0
#define KG_CTRL 2
#define KG_ALT 3
#define KG_ALTGR 1
#define KG_SHIFTL 4
#define KG_SHIFTR 5
#define KG_CTRLL 6
#define KG_CTRLR 7
#define KG_CAPSSHIFT 8
#define NR_SHIFT 9

#define MAX_NR_KEYMAPS 256
#define NR_KEYS 256
#define MAX_NR_FUNC 256
#define MAX_DIACR 256
#define NR_LOCK 8
