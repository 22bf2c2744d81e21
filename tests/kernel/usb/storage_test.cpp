// usb-storage's tables and parameters: the "usb_storage.quirks" entries,
// which row of the id table a device or interface class meets first and
// what its unusual-device row says, and the quirk names of the proc text.
#include <drelm/ktest.h>
#include <drelm/string.h>
#include <drelm/usb.h>

#include "../../../drivers/usb/storage/initializers.h"
#include "../../../drivers/usb/storage/scsiglue.h"
#include "../../../drivers/usb/storage/usb.h"

namespace {

// The table's length: 280 device rows (0 to 279), 18 class rows (280 to 297) and the end row
// (298). The tests below use these bounds as plain numbers, so adding or removing a row means
// changing them together.
constexpr int kRows = 299;

// The first row a device meets, as the USB core's matching walks the
// table: a device row by vendor, product and bcdDevice range, a class row
// by the interface's class, subclass and protocol.
int match(u16 vid, u16 pid, u16 bcd, u8 subclass = 0x06, u8 protocol = 0x50)
{
    // The end row has no match flags and takes neither branch. A class row looks at neither vendor
    // nor product, so with the default subclass and protocol an unlisted device lands on a class
    // row, not on -1.
    for (int i = 0; i < kRows; i++) {
        const usb_device_id& id = usb_storage_usb_ids[i];
        if (id.match_flags == USB_DEVICE_ID_MATCH_DEVICE_AND_VERSION) {
            if (id.idVendor == vid && id.idProduct == pid && id.bcdDevice_lo <= bcd && bcd <= id.bcdDevice_hi)
                return i;
        } else if (id.match_flags == USB_DEVICE_ID_MATCH_INT_INFO) {
            if (id.bInterfaceClass == 8 && id.bInterfaceSubClass == subclass && id.bInterfaceProtocol == protocol)
                return i;
        }
    }
    return -1;
}

}  // namespace

KTEST(usb_storage, quirks_parameter)
{
    // A matching entry replaces the bits the parameter governs and keeps the rest:
    // US_FL_SINGLE_LUN goes unless the entry says "s", while US_FL_SCM_MULT_TARG stays. If the
    // product differs or the second colon is missing, the row comes back unchanged.
    const u32 row = US_FL_SINGLE_LUN | US_FL_SCM_MULT_TARG;
    static const struct {
        const char* param;
        u32 want;
    } cases[] = {
        {"0781:0001:", US_FL_SCM_MULT_TARG},  // clears the fifteen, keeps the others
        {"0781:0001:SR", US_FL_SCM_MULT_TARG | US_FL_SINGLE_LUN | US_FL_IGNORE_RESIDUE},
        {"zz81:0001:s,0781:0001:r", US_FL_SCM_MULT_TARG | US_FL_IGNORE_RESIDUE},
        {"1234:5678:s,0781:0001:l,0781:0001:s", US_FL_SCM_MULT_TARG | US_FL_NOT_LOCKABLE},
        {"0781:0001:xyzc", US_FL_SCM_MULT_TARG | US_FL_FIX_CAPACITY},
        {"0781:0001:abcdehilmnoprsw", US_FL_SCM_MULT_TARG | US_FL_PARAM_MASK},
        {"0781:0002:c", row},
        {"0781:0001", row},
        {"781:1:m", US_FL_SCM_MULT_TARG | US_FL_MAX_SECTORS_64},
        {",,0781:0001:o", US_FL_SCM_MULT_TARG | US_FL_CAPACITY_OK},
        {"", row},
    };
    // The cases also fix the parsing: letters count in either case, unknown letters and unreadable
    // entries are skipped, and the first entry for a device wins, so "l" and then a second entry
    // with "s" adds US_FL_NOT_LOCKABLE but not US_FL_SINGLE_LUN.
    for (const auto& c : cases) {
        const u32 got = usb_stor_adjust_quirks_for(c.param, 0x0781, 0x0001, row);
        if (got != c.want)
            ktest_fail(__ktest, __FILE__, __LINE__, "\"%s\": %x, want %x", c.param, got, c.want);
    }
    // Pins the mask itself, since the case with all the letters takes its expected value from the
    // same constant. The number has fifteen bits set, one for each letter.
    KEXPECT_EQ(US_FL_PARAM_MASK, 0x3f9eb1u);
}

KTEST(usb_storage, id_table)
{
    // Device rows, then the class rows, then the end.
    for (int i = 0; i < 280; i++)
        KEXPECT_EQ(usb_storage_usb_ids[i].match_flags, 0x000f);
    static const u8 transports[3] = {USB_PR_CB, USB_PR_CBI, USB_PR_BULK};
    // Three transports in blocks of six subclasses. Row 293 is 13 rows in: 13 % 6 + 1 gives
    // subclass 2, and 13 / 6 gives transports[2], USB_PR_BULK.
    for (int i = 280; i < 298; i++) {
        const usb_device_id& id = usb_storage_usb_ids[i];
        KEXPECT_EQ(id.match_flags, 0x0380);
        KEXPECT_EQ(id.driver_info, 0u);
        KEXPECT_EQ(id.bInterfaceSubClass, (i - 280) % 6 + 1);
        KEXPECT_EQ(id.bInterfaceProtocol, transports[(i - 280) / 6]);
        // The two tables run in parallel, row i of one describing row i of the other; a row
        // inserted in one alone would shift the meaning of those after it.
        KEXPECT_EQ(us_unusual_dev_list[i].useProtocol, id.bInterfaceSubClass);
        KEXPECT_EQ(us_unusual_dev_list[i].useTransport, id.bInterfaceProtocol);
    }
    KEXPECT_EQ(usb_storage_usb_ids[298].match_flags, 0);
    KEXPECT_EQ(usb_storage_usb_ids[298].driver_info, 0u);

    // No two device rows overlap, so the first match is the only one.
    for (int i = 0; i < 280; i++) {
        const usb_device_id& a = usb_storage_usb_ids[i];
        // Both ends of the range must lead back to this row. An end that falls inside an earlier
        // row with the same ids would return that row's index instead.
        KEXPECT_EQ(match(a.idVendor, a.idProduct, a.bcdDevice_lo), i);
        KEXPECT_EQ(match(a.idVendor, a.idProduct, a.bcdDevice_hi), i);
        // Local INQUIRY answers need the names.
        if (a.driver_info & US_FL_FIX_INQUIRY)
            KEXPECT_TRUE(us_unusual_dev_list[i].vendorName && us_unusual_dev_list[i].productName);
    }
}

KTEST(usb_storage, rows)
{
    struct Row {
        u16 vid, pid, bcd;
        u32 flags;
        u8 protocol, transport;
        int (*init)(us_data*);
    };
    // 0x071b:0x3203 stands here twice because its flags depend on bcdDevice: 0x0000 and 0x0100
    // must reach different rows.
    static const Row rows[] = {
        {0x0ace, 0x2011, 0x0101, US_FL_IGNORE_DEVICE, USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
        {0x05e3, 0x0701, 0x1234, US_FL_IGNORE_RESIDUE | US_FL_GO_SLOW | US_FL_MAX_SECTORS_64, USB_SC_DEVICE,
         USB_PR_DEVICE, nullptr},
        {0x0781, 0x0001, 0x0200, US_FL_SINGLE_LUN, USB_SC_SCSI, USB_PR_CB, nullptr},
        {0x12d1, 0x1401, 0x0000, 0, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init},
        {0x12d1, 0x143f, 0x0000, 0, USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init},
        {0x1199, 0x0fff, 0x0500, 0, USB_SC_DEVICE, USB_PR_DEVICE, sierra_ms_init},
        {0x1186, 0x3e04, 0x0000, US_FL_IGNORE_DEVICE, USB_SC_DEVICE, USB_PR_DEVICE, option_ms_init},
        {0x050d, 0x0115, 0x0133, US_FL_SCM_MULT_TARG, USB_SC_SCSI, USB_PR_BULK, usb_stor_euscsi_init},
        {0x071b, 0x3203, 0x0000, US_FL_NO_WP_DETECT | US_FL_MAX_SECTORS_64 | US_FL_NO_READ_CAPACITY_16,
         USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
        {0x071b, 0x3203, 0x0100, US_FL_MAX_SECTORS_64, USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
        {0x054c, 0x0010, 0x0500, US_FL_SINGLE_LUN, USB_SC_8070, USB_PR_DEVICE, nullptr},
        {0x0525, 0xa4a5, 0x9999, US_FL_CAPACITY_OK, USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
    };
    for (const Row& r : rows) {
        const int i = match(r.vid, r.pid, r.bcd);
        KEXPECT_TRUE(i >= 0 && i < 280);
        // A failed KEXPECT does not end the test, so -1 must be kept from indexing the tables.
        if (i < 0)
            continue;
        KEXPECT_EQ(usb_storage_usb_ids[i].driver_info, r.flags);
        KEXPECT_EQ(us_unusual_dev_list[i].useProtocol, r.protocol);
        KEXPECT_EQ(us_unusual_dev_list[i].useTransport, r.transport);
        KEXPECT_TRUE(us_unusual_dev_list[i].initFunction == r.init);
    }
    // Outside a row's range the class rows apply.
    KEXPECT_EQ(match(0x0ace, 0x2011, 0x0102), 280 + 12 + 5);
    // USB_PR_CBI is the second block of six (+6) and USB_SC_UFI, subclass 4, the fourth row in it
    // (+3).
    KEXPECT_EQ(match(0x1234, 0x5678, 0x0100, USB_SC_UFI, USB_PR_CBI), 280 + 6 + 3);
    const int sony = match(0x054c, 0x0058, 0x0100);
    KEXPECT_STREQ(us_unusual_dev_list[sony].vendorName, "Sony");
    KEXPECT_STREQ(us_unusual_dev_list[sony].productName, "PEG N760c Memorystick");
}

KTEST(usb_storage, quirk_names)
{
    char buf[512];
    usb_stor_show_quirks(buf, sizeof(buf), 0);
    KEXPECT_STREQ(buf, "       Quirks:\n");
    // Each name brings its own leading space, so the line has none before the newline, with or
    // without names.
    usb_stor_show_quirks(buf, sizeof(buf), US_FL_SINGLE_LUN | US_FL_IGNORE_RESIDUE | US_FL_WRITE_CACHE);
    KEXPECT_STREQ(buf, "       Quirks: SINGLE_LUN IGNORE_RESIDUE WRITE_CACHE\n");
}
