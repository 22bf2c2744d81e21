// Walks the fields of a radiotap capture header: alignment, chained
// presence bitmaps and vendor namespaces.  Every field returned lies
// within the header's length.
#include <drelm/errno.h>
#include <drelm/string.h>
#include <net/cfg80211.h>

namespace {

// Steps through a capture header one field at a time: ieee80211_radiotap_iterator_init checks the
// header and finds where the data starts, then ieee80211_radiotap_iterator_next consumes presence
// bits until one of them yields a field. The size tables pack a field's alignment in the low four
// bits and its size in the high four, so align_size(2, 4) gives 0x42. The iterator holds the state
// between calls, including the current namespace, so init must succeed before the first call of
// next. Callers repeat next until it returns an error, where -ENOENT is the normal end.
constexpr u8 align_size(int align, int size) { return (u8)(align | size << 4); }

constexpr u8 rtap_namespace_sizes[] = {
    align_size(8, 8),  // TSFT
    align_size(1, 1),  // flags
    align_size(1, 1),  // rate
    align_size(2, 4),  // channel
    align_size(2, 2),  // FHSS
    align_size(1, 1),  // antenna signal
    align_size(1, 1),  // antenna noise
    align_size(2, 2),  // lock quality
    align_size(2, 2),  // transmit attenuation
    align_size(2, 2),  // transmit attenuation (dB)
    align_size(1, 1),  // transmit power
    align_size(1, 1),  // antenna
    align_size(1, 1),  // antenna signal (dB)
    align_size(1, 1),  // antenna noise (dB)
    align_size(2, 2),  // receive flags
    align_size(2, 2),  // transmit flags
    align_size(1, 1),  // RTS retries
    align_size(1, 1),  // data retries
    0,                 // not defined
    align_size(1, 3),  // MCS
    align_size(4, 8),  // A-MPDU status
};
static_assert(sizeof(rtap_namespace_sizes) == 21);

// The 21 is the table's length; a bit at or past it is unknown. The iterator compares pointers
// with this object to tell the standard namespace from a vendor's.
constexpr radiotap_namespace radiotap_ns = {rtap_namespace_sizes, 21, 0, 0};

constexpr int RADIOTAP_NAMESPACE = 29, VENDOR_NAMESPACE = 30, EXT = 31;

// Reads byte by byte, so p may be unaligned and the host of either byte order: 2f 40 00 a0 gives
// 0xa000402f. The cast on the top byte keeps the shift out of the sign bit of an int.
u32 get_le32(const void* p)
{
    const u8* b = static_cast<const u8*>(p);
    return b[0] | b[1] << 8 | b[2] << 16 | (u32)b[3] << 24;
}

u16 get_le16(const void* p)
{
    const u8* b = static_cast<const u8*>(p);
    return b[0] | b[1] << 8;
}

// Leaves current_namespace null when the caller gave no vendor tables or none matches both oui and
// subns; the iterator then treats the vendor data as opaque.
void find_ns(ieee80211_radiotap_iterator* it, u32 oui, u8 subns)
{
    it->current_namespace = nullptr;
    if (!it->_vns)
        return;
    for (int i = 0; i < it->_vns->n_ns; i++) {
        if (it->_vns->ns[i].oui != oui)
            continue;
        if (it->_vns->ns[i].subns != subns)
            continue;
        it->current_namespace = &it->_vns->ns[i];
        break;
    }
}

}  // namespace

extern "C" {

int ieee80211_radiotap_iterator_init(ieee80211_radiotap_iterator* iterator, ieee80211_radiotap_header* radiotap_header,
                                     int max_length, const radiotap_vendor_namespaces* vns)
{
    if (max_length < (int)sizeof(ieee80211_radiotap_header))
        return -EINVAL;
    if (radiotap_header->it_version)
        return -EINVAL;
    int len = get_le16(&radiotap_header->it_len);
    if (max_length < len)
        return -EINVAL;

    iterator->_rtheader = radiotap_header;
    // From here on the limit is the header's own length and not the buffer's, so frame bytes
    // behind the header are not taken for fields.
    iterator->_max_length = len;
    iterator->_arg_index = 0;
    iterator->_bitmap_shifter = get_le32(&radiotap_header->it_present);
    iterator->_arg = (u8*)radiotap_header + sizeof(*radiotap_header);
    iterator->_reset_on_ext = 0;
    // The second bitmap, if there is one, follows the 8-byte fixed header. The pointer is read
    // only when bit 31 of the current bitmap is set.
    iterator->_next_bitmap = reinterpret_cast<u32*>(reinterpret_cast<u8*>(radiotap_header) + 8);
    iterator->_vns = vns;
    iterator->current_namespace = &radiotap_ns;
    iterator->is_radiotap_ns = 1;
    iterator->_next_ns_data = nullptr;

    if (iterator->_bitmap_shifter & (1u << EXT)) {
        // Every further bitmap must lie within the header.
        if ((unsigned long)iterator->_arg - (unsigned long)iterator->_rtheader + sizeof(u32) >
            (unsigned long)iterator->_max_length)
            return -EINVAL;
        while (get_le32(iterator->_arg) & (1u << EXT)) {
            iterator->_arg += sizeof(u32);
            if ((unsigned long)iterator->_arg - (unsigned long)iterator->_rtheader + sizeof(u32) >
                (unsigned long)iterator->_max_length)
                return -EINVAL;
        }
        // Steps over the last bitmap, the one without bit 31, to the first data byte. With one
        // extra bitmap the data starts at offset 8 + 4 = 12.
        iterator->_arg += sizeof(u32);
    }
    iterator->this_arg = iterator->_arg;
    return 0;
}

int ieee80211_radiotap_iterator_next(ieee80211_radiotap_iterator* iterator)
{
    for (;;) {
        int hit = 0;
        int pad, align, size, subns;
        u32 oui;

        // Bit 31 clear means no further bitmap follows, so the walk is over.
        if ((iterator->_arg_index % 32) == EXT && !(iterator->_bitmap_shifter & 1))
            return -ENOENT;
        if (!(iterator->_bitmap_shifter & 1))
            goto next_entry;

        switch (iterator->_arg_index % 32) {
        case RADIOTAP_NAMESPACE:
        case EXT:
            align = 1;
            size = 0;
            break;
        case VENDOR_NAMESPACE:
            align = 2;
            size = 6;
            break;
        default:
            if (!iterator->current_namespace || iterator->_arg_index >= iterator->current_namespace->n_bits) {
                if (iterator->current_namespace == &radiotap_ns)
                    return -ENOENT;
                align = 0;
            } else {
                align = iterator->current_namespace->align_size[iterator->_arg_index] & 0xf;
                size = iterator->current_namespace->align_size[iterator->_arg_index] >> 4;
            }
            if (!align) {
                // An unknown field of a vendor namespace: skip its data.
                if (iterator->current_namespace == &radiotap_ns)
                    return -ENOENT;
                // Without a known size the following fields cannot be located, so the walk jumps
                // to the end of the vendor block. Later bits of this namespace come here again and
                // set the same position.
                iterator->_arg = iterator->_next_ns_data;
                iterator->current_namespace = nullptr;
                goto next_entry;
            }
            break;
        }

        // Alignment counts from the start of the header, not from the memory address. At offset 13
        // with align 4, pad is 1 and the argument moves by 3 to offset 16; align must be a power
        // of two.
        pad = ((unsigned long)iterator->_arg - (unsigned long)iterator->_rtheader) & (align - 1);
        if (pad)
            iterator->_arg += align - pad;

        if (iterator->_arg_index % 32 == VENDOR_NAMESPACE) {
            int vnslen;
            if ((unsigned long)iterator->_arg + size - (unsigned long)iterator->_rtheader >
                (unsigned long)iterator->_max_length)
                return -EINVAL;
            oui = (*iterator->_arg << 16) | (*(iterator->_arg + 1) << 8) | *(iterator->_arg + 2);
            subns = *(iterator->_arg + 3);
            find_ns(iterator, oui, subns);
            vnslen = get_le16(iterator->_arg + 4);
            iterator->_next_ns_data = iterator->_arg + size + vnslen;
            // A vendor block without a table is returned whole, as one field of 6 + vnslen bytes;
            // a known one is entered and its fields are returned singly.
            if (!iterator->current_namespace)
                size += vnslen;
        }

        iterator->this_arg_index = iterator->_arg_index;
        iterator->this_arg = iterator->_arg;
        iterator->this_arg_size = size;
        iterator->_arg += size;
        if ((unsigned long)iterator->_arg - (unsigned long)iterator->_rtheader > (unsigned long)iterator->_max_length)
            return -EINVAL;

        switch (iterator->_arg_index % 32) {
        case VENDOR_NAMESPACE:
            iterator->_reset_on_ext = 1;
            iterator->is_radiotap_ns = 0;
            iterator->this_arg_index = VENDOR_NAMESPACE;
            if (!iterator->current_namespace)
                hit = 1;
            // The label lies behind hit = 1 in the default case, so the jump advances the bitmap
            // without reporting a field, unless hit was set just above.
            goto next_entry;
        case RADIOTAP_NAMESPACE:
            iterator->_reset_on_ext = 1;
            iterator->current_namespace = &radiotap_ns;
            iterator->is_radiotap_ns = 1;
            goto next_entry;
        case EXT:
            iterator->_bitmap_shifter = get_le32(iterator->_next_bitmap);
            iterator->_next_bitmap++;
            // After a namespace switch the next bitmap numbers its fields from 0. Otherwise the
            // count runs on from 31 to 32, so the index stays unique across chained bitmaps.
            if (iterator->_reset_on_ext)
                iterator->_arg_index = 0;
            else
                iterator->_arg_index++;
            iterator->_reset_on_ext = 0;
            break;
        default:
            hit = 1;
        next_entry:
            iterator->_bitmap_shifter >>= 1;
            iterator->_arg_index++;
        }

        if (hit)
            return 0;
    }
}
}
