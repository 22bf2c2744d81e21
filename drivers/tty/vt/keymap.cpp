// The keyboard requests: keymap entries, function strings, the accent
// table, the keyboard mode, the Meta mode and the LED flags.
#include "vt_internal.h"
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/uaccess.h>

// Answers the keyboard ioctls by reading and changing tables that the keyboard code uses while it
// handles events. Keymaps, function strings and accents change under kbd_event_lock. Since that is
// a spinlock taken with interrupts off, sleeping allocations and copies to or from user space
// happen outside it, with kernel buffers carrying the data across. Function strings share one
// packed buffer: kbd_func_set asks func_make_room for space, and allocates a larger buffer and
// retries when there is none.
extern "C" char func_buf[];

namespace {
// The buffer in use: func_buf at first, later a kmalloc'ed one. Its used part is funcbufsize -
// funcbufleft bytes long, and the free bytes all lie at the end.
constinit char* funcbufptr = func_buf;
constinit int funcbufsize = 153;
constinit int funcbufleft = 0;
}  // namespace

// Sets the keyboard mode of one console. An unknown arg leaves the mode as it was and gives
// -EINVAL.
extern "C" int vt_do_kdskbmode(int console, unsigned int arg)
{
    kbd_struct* k = kbd_table + console;
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&kbd_event_lock, flags);
    switch (arg) {
    case K_RAW:
        k->kbdmode = VC_RAW;
        break;
    case K_MEDIUMRAW:
        k->kbdmode = VC_MEDIUMRAW;
        break;
    case K_XLATE:
        k->kbdmode = VC_XLATE;
        // Both translating modes rebuild the shift state on entry, under the same lock as the mode
        // change, so no key event sees the new mode with the old shift state.
        do_compute_shiftstate();
        break;
    case K_UNICODE:
        k->kbdmode = VC_UNICODE;
        do_compute_shiftstate();
        break;
    case K_OFF:
        k->kbdmode = VC_OFF;
        break;
    default:
        ret = -EINVAL;
    }
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    return ret;
}

extern "C" int vt_do_kdgkbmode(int console)
{
    switch (kbd_table[console].kbdmode) {
    case VC_RAW:
        return K_RAW;
    case VC_MEDIUMRAW:
        return K_MEDIUMRAW;
    case VC_UNICODE:
        return K_UNICODE;
    case VC_OFF:
        return K_OFF;
    // VC_XLATE has no case of its own and is reported here.
    default:
        return K_XLATE;
    }
}

extern "C" int vt_do_kdskbmeta(int console, unsigned int arg)
{
    kbd_struct* k = kbd_table + console;
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&kbd_event_lock, flags);
    switch (arg) {
    case K_METABIT:
        k->modeflags &= ~(1 << VC_META);
        break;
    case K_ESCPREFIX:
        k->modeflags |= 1 << VC_META;
        break;
    default:
        ret = -EINVAL;
    }
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    return ret;
}

extern "C" int vt_do_kdgkbmeta(int console)
{
    // The shift and mask bind tighter than ?:, so the tested value is the single VC_META bit.
    return (kbd_table[console].modeflags >> VC_META) & 1 ? K_ESCPREFIX : K_METABIT;
}

extern "C" int vt_do_kdsk_ioctl(int cmd, kbentry* user_kbe, int perm, int console)
{
    kbentry tmp;
    unsigned short *key_map, *new_map, val, ov;
    unsigned long flags;
    int i, s;

    if (copy_from_user(&tmp, user_kbe, sizeof(kbentry)))
        return -EFAULT;
    // The caller's perm can only be taken away here; the capability alone does not grant it.
    if (!capable(CAP_SYS_TTY_CONFIG))
        perm = 0;

    switch (cmd) {
    case KDGKBENT:
        spin_lock_irqsave(&kbd_event_lock, flags);
        key_map = key_maps[tmp.kb_table];
        if (key_map) {
            // Entries are stored XORed with 0xf000, and the same XOR turns them back: 0x0061 is
            // stored as 0xf061, while 0xd0ac is stored as 0x20ac.
            val = key_map[tmp.kb_index] ^ 0xf000;
            // Types from 15 up have meaning only in Unicode mode; a console in another mode is
            // told the key is a hole.
            if (kbd_table[console].kbdmode != VC_UNICODE && KTYP(val) >= 15)
                val = K_HOLE;
        } else {
            // With no map at all, index 0 answers K_NOSUCHMAP, so a caller can tell a missing
            // table from an empty one by asking for entry 0.
            val = tmp.kb_index ? K_HOLE : K_NOSUCHMAP;
        }
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        return put_user(val, &user_kbe->kb_value);
    case KDSKBENT:
        if (!perm)
            return -EPERM;
        i = tmp.kb_index;
        s = tmp.kb_table;
        val = tmp.kb_value;
        // K_NOSUCHMAP written to entry 0 removes the whole table. Table 0 is never removed, and
        // removing a missing table succeeds.
        if (!i && val == K_NOSUCHMAP) {
            spin_lock_irqsave(&kbd_event_lock, flags);
            key_map = key_maps[s];
            if (s && key_map) {
                key_maps[s] = nullptr;
                // Only maps created below carry K_ALLOCATED in entry 0; other maps did not come
                // from kmalloc here and must not be freed. The pointer is cleared before the lock
                // is dropped, so nobody can find the map while it is being freed.
                if (key_map[0] == (K_ALLOCATED ^ 0xf000)) {
                    spin_unlock_irqrestore(&kbd_event_lock, flags);
                    kfree(key_map);
                    spin_lock_irqsave(&kbd_event_lock, flags);
                    keymap_count--;
                }
            }
            spin_unlock_irqrestore(&kbd_event_lock, flags);
            return 0;
        }
        // For types below 15 the value is checked against the largest one its type allows; higher
        // types are accepted in Unicode mode only.
        if (KTYP(val) < 15) {
            if (KVAL(val) > max_vals[KTYP(val)])
                return -EINVAL;
        } else if (kbd_table[console].kbdmode != VC_UNICODE) {
            return -EINVAL;
        }
        // Entry 0 holds the K_ALLOCATED mark, so a write to it is accepted and ignored. Storing it
        // would make the removal above misjudge who owns the map.
        if (!i)
            return 0;
        // Allocated before the lock is taken because GFP_KERNEL may sleep; it is freed again below
        // if the table already exists.
        new_map = static_cast<unsigned short*>(kmalloc(NR_KEYS * sizeof(unsigned short), GFP_KERNEL));
        if (!new_map)
            return -ENOMEM;
        spin_lock_irqsave(&kbd_event_lock, flags);
        key_map = key_maps[s];
        if (key_map == nullptr) {
            if (keymap_count >= MAX_NR_KEYMAPS && !capable(CAP_SYS_RESOURCE)) {
                spin_unlock_irqrestore(&kbd_event_lock, flags);
                kfree(new_map);
                return -EPERM;
            }
            key_maps[s] = new_map;
            key_map = new_map;
            // A new map starts with the ownership mark and holes everywhere else, so only the key
            // being set gains a meaning.
            key_map[0] = K_ALLOCATED ^ 0xf000;
            for (int j = 1; j < NR_KEYS; j++)
                key_map[j] = K_HOLE ^ 0xf000;
            keymap_count++;
        } else {
            kfree(new_map);
        }
        ov = key_map[i] ^ 0xf000;
        // Rewriting the current value succeeds early, before the K_SAK check.
        if (val == ov)
            goto out;
        // Binding or unbinding the secure-attention key is an
        // administrator's decision.
        if ((ov == K_SAK || val == K_SAK) && !capable(CAP_SYS_ADMIN)) {
            spin_unlock_irqrestore(&kbd_event_lock, flags);
            return -EPERM;
        }
        key_map[i] = val ^ 0xf000;
        // Shift state is recomputed only when table 0 gains or loses a KT_SHIFT entry.
        if (!s && (KTYP(ov) == KT_SHIFT || KTYP(val) == KT_SHIFT))
            do_compute_shiftstate();
    out:
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        break;
    }
    return 0;
}

namespace {

// Moves the function strings so that string i can take the new text s;
// returns false when the buffer is too small and new_buf (of new_size
// bytes, or none) cannot take them either.  Called with kbd_event_lock
// held: the keyboard reads the strings under it.
bool func_make_room(unsigned int i, const char* s, char* new_buf, int new_size, char** old_buf)
{
    char* q = func_table[i];
    // End of the used part, where the next string after the last one would start.
    char* first_free = funcbufptr + (funcbufsize - funcbufleft);
    unsigned int k;
    // The strings lie in index order: the new one goes before the next
    // string that exists.
    for (k = i + 1; k < MAX_NR_FUNC && !func_table[k]; k++)
        ;
    char* fj = k < MAX_NR_FUNC ? func_table[k] : first_free;
    // Growth in bytes. Replacing "abc" by "hello" gives -3 + 5 = 2, since the terminator is
    // already there; a new "xy" gives 1 + 2 = 3.
    int delta = (q ? -(int)strlen(q) : 1) + (int)strlen(s);

    // Enough room, or the text shrinks and delta is negative. Say string 0 is "abc" at offset 0,
    // string 2 is "de" at 4 and the used part ends at 7. Setting string 1 to "xy" makes k 2 and
    // delta 3: "de" moves to 7 and string 1 starts at 4.
    if (delta <= funcbufleft) {
        if (fj < first_free)
            memmove(fj + delta, fj, first_free - fj);
        for (unsigned int m = k; m < MAX_NR_FUNC; m++)
            if (func_table[m])
                func_table[m] += delta;
        if (!q)
            func_table[i] = fj;
        funcbufleft -= delta;
        return true;
    }
    // Nothing has been changed up to here, so the caller may drop the lock, allocate and call
    // again.
    if (!new_buf || new_size < funcbufsize - funcbufleft + delta)
        return false;
    // This is still an address in the old buffer; the loop over m < k below moves it to the new
    // one, as i is less than k.
    if (!q)
        func_table[i] = fj;
    if (fj > funcbufptr)
        memmove(new_buf, funcbufptr, fj - funcbufptr);
    for (unsigned int m = 0; m < k; m++)
        if (func_table[m])
            func_table[m] = new_buf + (func_table[m] - funcbufptr);
    if (first_free > fj) {
        // Strings after i land delta bytes further on than a plain copy would put them, leaving
        // the gap for s.
        memmove(new_buf + (fj - funcbufptr) + delta, fj, first_free - fj);
        for (unsigned int m = k; m < MAX_NR_FUNC; m++)
            if (func_table[m])
                func_table[m] = new_buf + (func_table[m] - funcbufptr) + delta;
    }
    *old_buf = funcbufptr != func_buf ? funcbufptr : nullptr;
    funcbufptr = new_buf;
    // Uses the old funcbufsize, so it must come before the next line. With size 153, 3 bytes left,
    // delta 10 and new_size 256, 96 bytes are left, which matches 160 used.
    funcbufleft = funcbufleft - delta + new_size - funcbufsize;
    funcbufsize = new_size;
    return true;
}

// The size a grown buffer needs for string i to become s.
int func_grown_size(unsigned int i, const char* s)
{
    char* q = func_table[i];
    int delta = (q ? -(int)strlen(q) : 1) + (int)strlen(s);
    int sz = 256;
    // Doubles from 256 until the used bytes plus the growth fit: 160 needed gives 256, 300 gives
    // 512. It reads the shared state, so the lock must be held.
    while (sz < funcbufsize - funcbufleft + delta)
        sz <<= 1;
    return sz;
}

}  // namespace

// Stores a copy of s as function string i. An empty s is stored as a lone terminator, not as a
// null entry.
extern "C" int kbd_func_set(unsigned int i, const char* s)
{
    unsigned long flags;
    char* new_buf = nullptr;
    char* old_buf = nullptr;
    int new_size = 0;

    if (i >= MAX_NR_FUNC)
        return -EINVAL;
    // Allocation cannot happen under the lock; when another writer changed
    // the strings meanwhile, the size is worked out again.
    for (;;) {
        spin_lock_irqsave(&kbd_event_lock, flags);
        // The first pass brings no buffer and succeeds if the current one has room; success leaves
        // the loop with the lock still held.
        if (func_make_room(i, s, new_buf, new_size, &old_buf))
            break;
        int want = func_grown_size(i, s);
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        // A buffer from an earlier pass proved too small and is replaced.
        kfree(new_buf);
        new_buf = static_cast<char*>(kmalloc(want, GFP_KERNEL));
        if (!new_buf)
            return -ENOMEM;
        new_size = want;
    }
    // Must happen under the same lock as the move: until the copy is done, slot i does not hold a
    // valid new string.
    strcpy(func_table[i], s);
    // Decided under the lock, because another writer may replace funcbufptr once it is released.
    // The buffer goes unused when room appeared during the allocation.
    bool used = new_buf && funcbufptr == new_buf;
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    if (!used)
        kfree(new_buf);
    // old_buf is null if no switch took place or the former buffer was the static func_buf, and
    // kfree accepts null.
    kfree(old_buf);
    return 0;
}

extern "C" int vt_do_kdgkb_ioctl(int cmd, kbsentry* user_kdgkb, int perm)
{
    unsigned long flags;
    int ret;

    if (!capable(CAP_SYS_TTY_CONFIG))
        perm = 0;
    auto* kbs = static_cast<kbsentry*>(kmalloc(sizeof(kbsentry), GFP_KERNEL));
    if (!kbs)
        return -ENOMEM;
    if (copy_from_user(kbs, user_kdgkb, sizeof(kbsentry))) {
        ret = -EFAULT;
        goto out;
    }
    // User space need not have terminated the string, yet kbd_func_set measures and copies it up
    // to its terminator.
    kbs->kb_string[sizeof(kbs->kb_string) - 1] = '\0';
    switch (cmd) {
    case KDGKBSENT: {
        // Copied out under the lock: a writer may move or free the string.
        int len = 0;
        bool longer = false;
        spin_lock_irqsave(&kbd_event_lock, flags);
        if (const char* p = func_table[kbs->kb_func]) {
            // Leaves one byte for the terminator. A longer string is still delivered cut short,
            // together with -EOVERFLOW.
            while (p[len] && len < (int)sizeof(kbs->kb_string) - 1) {
                kbs->kb_string[len] = p[len];
                len++;
            }
            longer = p[len] != '\0';
        }
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        kbs->kb_string[len] = '\0';
        // Copies only the string and its terminator; a missing function string reads as an empty
        // one.
        if (copy_to_user(user_kdgkb->kb_string, kbs->kb_string, len + 1))
            ret = -EFAULT;
        else
            ret = longer ? -EOVERFLOW : 0;
        break;
    }
    case KDSKBSENT:
        if (!perm) {
            ret = -EPERM;
            break;
        }
        ret = kbd_func_set(kbs->kb_func, reinterpret_cast<char*>(kbs->kb_string));
        break;
    default:
        ret = -EINVAL;
    }
out:
    kfree(kbs);
    return ret;
}

extern "C" int vt_do_diacrit(unsigned int cmd, void* udp, int perm)
{
    unsigned long flags;
    int asize;
    int ret = 0;

    switch (cmd) {
    case KDGKBDIACR: {
        auto* a = static_cast<kbdiacrs*>(udp);
        // Sized for the largest table, since the real count is known only under the lock, where a
        // sleeping allocation is not allowed.
        auto* dia = static_cast<kbdiacr*>(kmalloc(MAX_DIACR * sizeof(kbdiacr), GFP_KERNEL));
        if (!dia)
            return -ENOMEM;
        spin_lock_irqsave(&kbd_event_lock, flags);
        asize = accent_table_size;
        for (int i = 0; i < asize; i++) {
            // The table holds Unicode values; this request's entries are 8-bit, so each field is
            // converted.
            dia[i].diacr = conv_uni_to_8bit(accent_table[i].diacr);
            dia[i].base = conv_uni_to_8bit(accent_table[i].base);
            dia[i].result = conv_uni_to_8bit(accent_table[i].result);
        }
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        if (put_user(asize, &a->kb_cnt))
            ret = -EFAULT;
        else if (copy_to_user(a->kbdiacr, dia, asize * sizeof(kbdiacr)))
            ret = -EFAULT;
        kfree(dia);
        return ret;
    }
    case KDGKBDIACRUC: {
        auto* a = static_cast<kbdiacrsuc*>(udp);
        auto* buf = static_cast<kbdiacruc*>(kmalloc(MAX_DIACR * sizeof(kbdiacruc), GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        spin_lock_irqsave(&kbd_event_lock, flags);
        asize = accent_table_size;
        memcpy(buf, accent_table, asize * sizeof(kbdiacruc));
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        if (put_user(asize, &a->kb_cnt))
            ret = -EFAULT;
        else if (copy_to_user(a->kbdiacruc, buf, asize * sizeof(kbdiacruc)))
            ret = -EFAULT;
        kfree(buf);
        return ret;
    }
    case KDSKBDIACR: {
        auto* a = static_cast<kbdiacrs*>(udp);
        kbdiacr* dia = nullptr;
        unsigned int ct;
        if (!perm)
            return -EPERM;
        if (get_user(ct, &a->kb_cnt))
            return -EFAULT;
        // Keeps the count below MAX_DIACR, which is also why the buffers of the two read requests
        // are large enough.
        if (ct >= MAX_DIACR)
            return -EINVAL;
        // A count of 0 empties the table; dia stays null and the final kfree does nothing.
        if (ct) {
            dia = static_cast<kbdiacr*>(kmalloc(sizeof(kbdiacr) * ct, GFP_KERNEL));
            if (!dia)
                return -ENOMEM;
            if (copy_from_user(dia, a->kbdiacr, sizeof(kbdiacr) * ct)) {
                kfree(dia);
                return -EFAULT;
            }
        }
        // The user's data is complete by now, so a failed copy leaves the old table whole and
        // readers never see a mix of both.
        spin_lock_irqsave(&kbd_event_lock, flags);
        accent_table_size = ct;
        for (unsigned int i = 0; i < ct; i++) {
            accent_table[i].diacr = conv_8bit_to_uni(dia[i].diacr);
            accent_table[i].base = conv_8bit_to_uni(dia[i].base);
            accent_table[i].result = conv_8bit_to_uni(dia[i].result);
        }
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        kfree(dia);
        return 0;
    }
    case KDSKBDIACRUC: {
        auto* a = static_cast<kbdiacrsuc*>(udp);
        unsigned int ct;
        kbdiacruc* buf = nullptr;
        if (!perm)
            return -EPERM;
        if (get_user(ct, &a->kb_cnt))
            return -EFAULT;
        if (ct >= MAX_DIACR)
            return -EINVAL;
        if (ct) {
            buf = static_cast<kbdiacruc*>(kmalloc(ct * sizeof(kbdiacruc), GFP_KERNEL));
            if (!buf)
                return -ENOMEM;
            if (copy_from_user(buf, a->kbdiacruc, ct * sizeof(kbdiacruc))) {
                kfree(buf);
                return -EFAULT;
            }
        }
        spin_lock_irqsave(&kbd_event_lock, flags);
        // With a count of 0 there is no buffer to copy from.
        if (ct)
            memcpy(accent_table, buf, ct * sizeof(kbdiacruc));
        accent_table_size = ct;
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        kfree(buf);
        return 0;
    }
    }
    return ret;
}

extern "C" int vt_do_kdskled(int console, int cmd, unsigned long arg, int perm)
{
    kbd_struct* k = kbd_table + console;
    unsigned long flags;
    unsigned char ucval;

    switch (cmd) {
    case KDGKBLED:
        spin_lock_irqsave(&kbd_event_lock, flags);
        // Current flags go in the low half and defaults in the high half: flags 5 with defaults 2
        // read as 0x25.
        ucval = k->ledflagstate | (k->default_ledflagstate << 4);
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        return put_user(ucval, reinterpret_cast<char*>(arg));
    case KDSKBLED:
        if (!perm)
            return -EPERM;
        // Only bits 0-2 and 4-6 may be set. 0x25 gives flags 5 and defaults 2, while 0x08 is
        // refused.
        if (arg & ~0x77)
            return -EINVAL;
        spin_lock_irqsave(&led_lock, flags);
        k->ledflagstate = arg & 7;
        k->default_ledflagstate = (arg >> 4) & 7;
        spin_unlock_irqrestore(&led_lock, flags);
        kbd_schedule_leds();
        return 0;
    case KDGETLED:
        // ledstate is one value for all consoles, unlike the flags that KDGKBLED reads from the
        // given console.
        ucval = ledstate;
        return put_user(ucval, reinterpret_cast<char*>(arg));
    case KDSETLED:
        if (!perm)
            return -EPERM;
        vt_set_led_state(console, arg);
        return 0;
    }
    return -ENOIOCTLCMD;
}
