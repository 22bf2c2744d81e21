// The quirk table: INQUIRY vendor and model strings mapped to quirk flags
// that steer scanning, configuration and error handling.  Built at
// start-up from the built-in list and "scsi_mod.dev_flags", extended and
// listed through /proc/scsi/device_info; further keyed lists may be made
// for other users.
#define MODULE_PARAM_PREFIX "scsi_mod."

#include <drelm/moduleparam.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/mm.h>
#include <drelm/gfp.h>
#include <drelm/printk.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <asm/uaccess.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_devinfo.h>
#include "scsi_priv.h"

// Boot-time text of vendor:model:flags entries separated by commas. scsi_dev_info_add_boot_flags
// parses it in place, so its separators have become string ends afterwards. Mode 0 keeps it out of
// sysfs.
static char scsi_dev_flags[256];
module_param_string(dev_flags, scsi_dev_flags, sizeof(scsi_dev_flags), 0);

// The last resort of a global lookup, used when neither the list nor the device supplies flags. It
// is writable in sysfs, and a change takes effect with the next lookup.
static unsigned int scsi_default_dev_flags;
module_param_named(default_dev_flags, scsi_default_dev_flags, int, 0644);

namespace {

// One quirk. The strings fill fixed fields and need not end in a NUL, so they must be read with a
// length limit, as the matching and the listing do.
struct scsi_dev_info_list_entry {
    list_head dev_info_list;
    char vendor[8];
    char model[16];
    unsigned int flags;
    // Selects how the strings are stored and matched. Nonzero means that the text is a prefix;
    // zero means blank-padded fields compared in full.
    int compatible;
};

// A list of quirks found by its key. Tables are linked on the outer scsi_dev_info_list through
// node, while the member of the same name heads the table's own entries.
struct scsi_dev_info_list_table {
    list_head node;
    list_head scsi_dev_info_list;
    // Heading in the listing, or null for none. The pointer is stored as given and not copied, so
    // the string must outlive the table.
    const char* name;
    int key;
};

// A built-in row. scsi_init_devinfo copies each into an allocated entry, so that removing a list
// can free its entries alike.
struct static_device {
    const char* vendor;
    const char* model;
    unsigned int flags;
};

// Matched by prefix in this order; a few rows can never be reached
// behind earlier ones and stay in the list all the same.
constexpr static_device scsi_static_device_list[] = {
    {"Aashima", "IMAGERY 2400SP", 0x1},
    {"CHINON", "CD-ROM CDS-431", 0x1},
    {"CHINON", "CD-ROM CDS-535", 0x1},
    {"DENON", "DRD-25X", 0x1},
    {"HITACHI", "DK312C", 0x1},
    {"HITACHI", "DK314C", 0x1},
    {"IBM", "2104-DU3", 0x1},
    {"IBM", "2104-TU3", 0x1},
    {"IMS", "CDD521/10", 0x1},
    {"MAXTOR", "XT-3280", 0x1},
    {"MAXTOR", "XT-4380S", 0x1},
    {"MAXTOR", "MXT-1240S", 0x1},
    {"MAXTOR", "XT-4170S", 0x1},
    {"MAXTOR", "XT-8760S", 0x1},
    {"MEDIAVIS", "RENO CD-ROMX2A", 0x1},
    {"MICROTEK", "ScanMakerIII", 0x1},
    {"NEC", "CD-ROM DRIVE:841", 0x1},
    {"PHILIPS", "PCA80SC", 0x1},
    {"RODIME", "RO3000S", 0x1},
    {"SUN", "SENA", 0x1},
    {"SANYO", "CRD-250S", 0x1},
    {"SEAGATE", "ST157N", 0x1},
    {"SEAGATE", "ST296", 0x1},
    {"SEAGATE", "ST1581", 0x1},
    {"SONY", "CD-ROM CDU-541", 0x1},
    {"SONY", "CD-ROM CDU-55S", 0x1},
    {"SONY", "CD-ROM CDU-561", 0x1},
    {"SONY", "CD-ROM CDU-8012", 0x1},
    {"SONY", "SDT-5000", 0x200000},
    {"TANDBERG", "TDC 3600", 0x1},
    {"TEAC", "CD-R55S", 0x1},
    {"TEAC", "CD-ROM", 0x1},
    {"TEAC", "MT-2ST/45S2-27", 0x1},
    {"HP", "C1750A", 0x1},
    {"HP", "C1790A", 0x1},
    {"HP", "C2500A", 0x1},
    {"MEDIAVIS", "CDR-H93MV", 0x1},
    {"MICROTEK", "ScanMaker II", 0x1},
    {"MITSUMI", "CD-R CR-2201CS", 0x1},
    {"NEC", "D3856", 0x1},
    {"QUANTUM", "LPS525S", 0x1},
    {"QUANTUM", "PD1225S", 0x1},
    {"QUANTUM", "FIREBALL ST4.3S", 0x1},
    {"RELISYS", "Scorpio", 0x1},
    {"SANKYO", "CP525", 0x1},
    {"TEXEL", "CD-ROM", 0x1},
    {"transtec", "T5008", 0x40000},
    {"YAMAHA", "CDR100", 0x1},
    {"YAMAHA", "CDR102", 0x1},
    {"YAMAHA", "CRW8424S", 0x1},
    {"YAMAHA", "CRW6416S", 0x1},
    {"", "Scanner", 0x1},
    {"3PARdata", "VV", 0x20000},
    {"ADAPTEC", "AACRAID", 0x2},
    {"ADAPTEC", "Adaptec 5400S", 0x2},
    {"AFT PRO", "-IX CF", 0x2},
    {"BELKIN", "USB 2 HS-CF", 0x402},
    {"BROWNIE", "1200U3P", 0x40000},
    {"BROWNIE", "1600U3P", 0x40000},
    {"CANON", "IPUBJD", 0x40},
    {"CBOX3", "USB Storage-SMC", 0x402},
    {"CMD", "CRA-7280", 0x40},
    {"CNSI", "G7324", 0x40},
    {"CNSi", "G8324", 0x40},
    {"COMPAQ", "ARRAY CONTROLLER", 0x820240},
    {"COMPAQ", "LOGICAL VOLUME", 0x800002},
    {"COMPAQ", "CR3500", 0x2},
    {"COMPAQ", "MSA1000", 0x1040},
    {"COMPAQ", "MSA1000 VOLUME", 0x1040},
    {"COMPAQ", "HSV110", 0x21000},
    {"DDN", "SAN DataDirector", 0x40},
    {"DEC", "HSG80", 0x21000},
    {"DELL", "PV660F", 0x40},
    {"DELL", "PV660F   PSEUDO", 0x40},
    {"DELL", "PSEUDO DEVICE .", 0x40},
    {"DELL", "PV530F", 0x40},
    {"DELL", "PERCRAID", 0x2},
    {"DGC", "RAID", 0x40},
    {"DGC", "DISK", 0x40},
    {"EMC", "Invista", 0x240},
    {"EMC", "SYMMETRIX", 0x242},
    {"EMULEX", "MD21/S2     ESDI", 0x10},
    {"easyRAID", "16P", 0x40000},
    {"easyRAID", "X6P", 0x40000},
    {"easyRAID", "F8", 0x40000},
    {"FSC", "CentricStor", 0x240},
    {"Generic", "USB SD Reader", 0x402},
    {"Generic", "USB Storage-SMC", 0x402},
    {"Generic", "USB Storage-SMC", 0x402},
    {"HITACHI", "DF400", 0x20000},
    {"HITACHI", "DF500", 0x20000},
    {"HITACHI", "DISK-SUBSYSTEM", 0x20000},
    {"HITACHI", "HUS1530", 0x2000000},
    {"HITACHI", "OPEN-", 0x20000},
    {"HITACHI", "OP-C-", 0x240},
    {"HITACHI", "3380-", 0x240},
    {"HITACHI", "3390-", 0x240},
    {"HITACHI", "6586-", 0x240},
    {"HITACHI", "6588-", 0x240},
    {"HP", "A6189A", 0x240},
    {"HP", "OPEN-", 0x20000},
    {"HP", "NetRAID-4M", 0x2},
    {"HP", "HSV100", 0x21000},
    {"HP", "C1557A", 0x2},
    {"HP", "C3323-300", 0x20},
    {"HP", "C5713A", 0x40000},
    {"HP", "DF400", 0x240},
    {"HP", "DF500", 0x240},
    {"HP", "DF600", 0x240},
    {"HP", "OP-C-", 0x240},
    {"HP", "3380-", 0x240},
    {"HP", "3390-", 0x240},
    {"HP", "6586-", 0x240},
    {"HP", "6588-", 0x240},
    {"IBM", "AuSaV1S2", 0x2},
    {"IBM", "ProFibre 4000R", 0x240},
    {"IBM", "2105", 0x400000},
    {"iomega", "jaz 1GB", 0x21},
    {"IOMEGA", "ZIP", 0x21},
    {"IOMEGA", "Io20S         *F", 0x8},
    {"INSITE", "Floptical   F*8I", 0x8},
    {"INSITE", "I325VM", 0x8},
    {"iRiver", "iFP Mass Driver", 0x80400},
    {"LASOUND", "CDX7405", 0x90},
    {"MATSHITA", "PD-1", 0x12},
    {"MATSHITA", "DMC-LC5", 0x80400},
    {"MATSHITA", "DMC-LC40", 0x80400},
    {"Medion", "Flash XL  MMC/SD", 0x2},
    {"MegaRAID", "LD", 0x2},
    {"MICROP", "4110", 0x20},
    {"MYLEX", "DACARMRB", 0x20000},
    {"nCipher", "Fastness Crypto", 0x2},
    {"NAKAMICH", "MJ-4.8S", 0x12},
    {"NAKAMICH", "MJ-5.16S", 0x12},
    {"NEC", "PD-1 ODX654P", 0x12},
    {"NEC", "iStorage", 0x20000},
    {"NRC", "MBR-7", 0x12},
    {"NRC", "MBR-7.4", 0x12},
    {"PIONEER", "CD-ROM DRM-600", 0x12},
    {"PIONEER", "CD-ROM DRM-602X", 0x12},
    {"PIONEER", "CD-ROM DRM-604X", 0x12},
    {"PIONEER", "CD-ROM DRM-624X", 0x12},
    {"Promise", "", 0x40},
    {"QUANTUM", "XP34301", 0x20},
    {"REGAL", "CDC-4X", 0x90},
    {"SanDisk", "ImageMate CF-SD1", 0x2},
    {"SEAGATE", "ST34555N", 0x20},
    {"SEAGATE", "ST3390N", 0x20},
    {"SGI", "RAID3", 0x40},
    {"SGI", "RAID5", 0x40},
    {"SGI", "TP9100", 0x20000},
    {"SGI", "Universal Xport", 0x100000},
    {"IBM", "Universal Xport", 0x100000},
    {"SUN", "Universal Xport", 0x100000},
    {"DELL", "Universal Xport", 0x100000},
    {"SMSC", "USB 2 HS-CF", 0x440},
    {"SONY", "CD-ROM CDU-8001", 0x4},
    {"SONY", "TSL", 0x2},
    {"ST650211", "CF", 0x400000},
    {"SUN", "T300", 0x40},
    {"SUN", "T4", 0x40},
    {"TEXEL", "CD-ROM", 0x4},
    {"Tornado-", "F4", 0x40000},
    {"TOSHIBA", "CDROM", 0x100},
    {"TOSHIBA", "CD-ROM", 0x100},
    {"Traxdata", "CDR4120", 0x1},
    {"USB2.0", "SMARTMEDIA/XD", 0x402},
    {"WangDAT", "Model 2600", 0x200000},
    {"WangDAT", "Model 3200", 0x200000},
    {"WangDAT", "Model 1300", 0x200000},
    {"WDC WD25", "00JB-00FUA0", 0x40000},
    {"XYRATEX", "RS", 0x240},
    {"Zzyzx", "RocketStor 500S", 0x40},
    {"Zzyzx", "RocketStor 2000", 0x40},
};
// Has to be changed along with the rows, so that one lost or doubled by accident stops the build.
static_assert(ARRAY_SIZE(scsi_static_device_list) == 174);

LIST_HEAD(scsi_dev_info_list);

// Padding for exact entries. It must hold at least as many blanks as the widest field, the 16 of
// model, since strncpy would fill up with NULs beyond its end and the comparison would then fail.
constexpr char spaces[] = "                ";

// Returns an error pointer rather than null for an unknown key, so callers must test with IS_ERR.
scsi_dev_info_list_table* scsi_devinfo_lookup_by_key(int key)
{
    for (scsi_dev_info_list_table* t : list_entries(&scsi_dev_info_list, &scsi_dev_info_list_table::node))
        if (t->key == key)
            return t;
    return (scsi_dev_info_list_table*)ERR_PTR(-EINVAL);
}

// Fills one fixed field. A compatible "SONY" is stored with a NUL after it, which marks where the
// prefix ends; an exact one becomes "SONY" and four blanks, as INQUIRY data pads it. Text that
// fills the field gets no NUL, and longer text is cut off with a warning but still used.
void scsi_strcpy_devinfo(const char* name, char* to, size_t to_length, const char* from, int compatible)
{
    size_t from_length = strlen(from);
    strncpy(to, from, min(to_length, from_length));
    if (from_length < to_length) {
        if (compatible)
            to[from_length] = '\0';
        else
            strncpy(&to[from_length], spaces, to_length - from_length);
    }
    if (from_length > to_length)
        printk(KERN_WARNING "%s: %s string '%s' is too long\n", __func__, name, from);
}

// The device's strings must have 8 and 16 readable bytes, as raw INQUIRY fields do; no NUL is
// expected in them.
bool devinfo_matches(const scsi_dev_info_list_entry* devinfo, const char* vendor, const char* model)
{
    if (!devinfo->compatible)
        return !memcmp(devinfo->vendor, vendor, sizeof(devinfo->vendor)) &&
               !memcmp(devinfo->model, model, sizeof(devinfo->model));

    // Leading blanks of the device's strings are passed over; the entry's
    // text then only has to begin the rest.
    size_t max = 8;
    // max shrinks with each blank passed, so the comparison stays inside the 8-byte field. For "
    // SONY  " and the entry "SONY", max is 6 and 4 bytes are compared; the trailing blanks do not
    // matter.
    while (max > 0 && *vendor == ' ') {
        max--;
        vendor++;
    }
    if (memcmp(devinfo->vendor, vendor, min(max, strnlen(devinfo->vendor, sizeof(devinfo->vendor)))))
        return false;
    max = 16;
    while (max > 0 && *model == ' ') {
        max--;
        model++;
    }
    return !memcmp(devinfo->model, model, min(max, strnlen(devinfo->model, sizeof(devinfo->model))));
}

// The first match wins, so the order of the list decides between overlapping entries. An unknown
// key gives -EINVAL and no match -ENOENT, both as error pointers; scsi_get_device_flags_keyed
// treats them differently.
scsi_dev_info_list_entry* scsi_dev_info_list_find(const char* vendor, const char* model, int key)
{
    scsi_dev_info_list_table* devinfo_table = scsi_devinfo_lookup_by_key(key);
    if (IS_ERR(devinfo_table))
        return (scsi_dev_info_list_entry*)devinfo_table;
    for (scsi_dev_info_list_entry* devinfo :
         list_entries(&devinfo_table->scsi_dev_info_list, &scsi_dev_info_list_entry::dev_info_list))
        if (devinfo_matches(devinfo, vendor, model))
            return devinfo;
    return (scsi_dev_info_list_entry*)ERR_PTR(-ENOENT);
}

// Takes the next field up to one of the separators, terminating it.
char* next_field(char** pos, const char* seps)
{
    // A null position means that the text is used up. A separator at the very end leaves an empty
    // field still to come, whereas a last field without one sets the position to null.
    char* start = *pos;
    if (!start)
        return nullptr;
    char* end = strpbrk(start, seps);
    if (end) {
        *end = '\0';
        *pos = end + 1;
    } else {
        *pos = nullptr;
    }
    return start;
}

// Adds the vendor:model:flags triples of a "dev_flags" text.
int scsi_dev_info_list_add_str(char* dev_list)
{
    char* vendor;
    char* model;
    char* strflags;
    char* next = dev_list;
    int res = 0;

    if (next && next[0] == '"') {
        // A quoted text ends its last flags at the closing quote.
        next++;
        char* end = strchr(next, '"');
        if (end)
            *end = '\0';
    }

    // "SONY:TSL:0x2,SUN:T4:0x40" gives SONY, TSL and 0x2 on the first pass, then SUN, T4 and 0x40.
    // An empty vendor ends the loop without an error, which also covers a trailing comma.
    for (vendor = next_field(&next, ":"); vendor && vendor[0] != '\0' && res == 0;
         vendor = next_field(&next, ":")) {
        model = next_field(&next, ":");
        strflags = model ? next_field(&next, ",") : nullptr;
        if (!model || !strflags) {
            printk(KERN_ERR "%s: bad dev info string '%s' '%s' '%s'\n", __func__, vendor, model ? model : "",
                   strflags ? strflags : "");
            res = -EINVAL;
        } else {
            // Zero for compatible makes the entry exact: the device's strings must equal the
            // padded text, not merely begin with it.
            res = scsi_dev_info_list_add_keyed(0, vendor, model, strflags, 0, SCSI_DEVINFO_GLOBAL);
        }
    }
    return res;
}

// The boot parameter is parsed leniently: a typo on the command line must
// not take every SCSI disk away, so a bad entry is reported and skipped.
// Only running out of memory is an error.
int scsi_dev_info_add_boot_flags(char* dev_list)
{
    char* next = dev_list;
    if (next && next[0] == '"') {
        next++;
        char* end = strchr(next, '"');
        if (end)
            *end = '\0';
    }
    while (next) {
        char* entry = next_field(&next, ",");
        // Empty entries, such as those from doubled or trailing commas, are passed over silently.
        if (!entry[0])
            continue;
        char* model = strchr(entry, ':');
        char* flags = model ? strchr(model + 1, ':') : nullptr;
        char* endp = nullptr;
        if (flags && flags[1])
            simple_strtoul(flags + 1, &endp, 0);
        // Refuses an empty vendor, fewer or more than two colons, and flags that are missing or
        // followed by other characters. "SONY:TSL:0x2" passes, while "SONY:TSL:0x2z" leaves endp
        // at the z. An empty model is accepted.
        if (model == entry || !flags || strchr(flags + 1, ':') || !endp || *endp) {
            printk(KERN_ERR "scsi: ignoring bad entry '%s' of scsi_mod.dev_flags (vendor:model:flags expected)\n",
                   entry);
            continue;
        }
        *model++ = '\0';
        *flags++ = '\0';
        int error = scsi_dev_info_list_add_keyed(0, entry, model, flags, 0, SCSI_DEVINFO_GLOBAL);
        if (error)
            return error;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// /proc/scsi/device_info: every list, named ones with a heading.

struct devinfo_pos {
    scsi_dev_info_list_table* table;
    scsi_dev_info_list_entry* entry;
};

// Numbers the entries of all tables in one sequence and finds the one at pos by counting from the
// start. With 3 entries in the first table, pos 3 is the first of the second. False means that pos
// is past the end and leaves out as it was.
bool devinfo_seek(loff_t pos, devinfo_pos* out)
{
    for (scsi_dev_info_list_table* t : list_entries(&scsi_dev_info_list, &scsi_dev_info_list_table::node))
        for (scsi_dev_info_list_entry* e : list_entries(&t->scsi_dev_info_list, &scsi_dev_info_list_entry::dev_info_list))
            if (pos-- == 0) {
                out->table = t;
                out->entry = e;
                return true;
            }
    return false;
}

devinfo_pos seq_cursor;

void* devinfo_seq_start(seq_file*, loff_t* ppos) { return devinfo_seek(*ppos, &seq_cursor) ? &seq_cursor : nullptr; }

// The position must advance even at the end, since seq_file uses it to know where the next read
// resumes. The entry is then sought afresh rather than by following a link from the old one.
void* devinfo_seq_next(seq_file*, void*, loff_t* ppos)
{
    ++*ppos;
    return devinfo_seek(*ppos, &seq_cursor) ? &seq_cursor : nullptr;
}

void devinfo_seq_stop(seq_file*, void*) {}

int devinfo_seq_show(seq_file* m, void* v)
{
    devinfo_pos* p = static_cast<devinfo_pos*>(v);
    // The heading is printed along with a table's first entry, so a table without entries does not
    // appear at all. The global list is created without a name and has no heading.
    if (p->table->scsi_dev_info_list.next == &p->entry->dev_info_list && p->table->name)
        seq_printf(m, "[%s]:\n", p->table->name);
    // The precisions keep the output within the fields, which may lack a NUL.
    seq_printf(m, "'%.8s' '%.16s' 0x%x\n", p->entry->vendor, p->entry->model, p->entry->flags);
    return 0;
}

const seq_operations scsi_devinfo_seq_ops = {
    .start = devinfo_seq_start,
    .stop = devinfo_seq_stop,
    .next = devinfo_seq_next,
    .show = devinfo_seq_show,
};

int proc_scsi_devinfo_open(inode*, file* f) { return seq_open(f, &scsi_devinfo_seq_ops); }

// Adds entries from text written to the proc file. Each write is parsed on its own, so a triple
// must not be split between two writes.
ssize_t proc_scsi_devinfo_write(file*, const char* buf, size_t length, loff_t*)
{
    if (!buf || length > PAGE_SIZE)
        return -EINVAL;
    char* buffer = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!buffer)
        return -ENOMEM;
    // The full length is reported as written, so that the caller does not send the remainder
    // again.
    ssize_t err = length;
    if (copy_from_user(buffer, buf, length)) {
        err = -EFAULT;
        goto out;
    }
    // The parser needs a terminated string. Below a full page there is room to add the NUL; a full
    // page is accepted only if its last byte already is one.
    if (length < PAGE_SIZE) {
        buffer[length] = '\0';
    } else if (buffer[PAGE_SIZE - 1]) {
        err = -EINVAL;
        goto out;
    }
    // A bad triple is reported; the write itself still succeeds.
    scsi_dev_info_list_add_str(buffer);
// Reached on success too, as the parser keeps no pointers into the page: the entries hold copies
// of the strings.
out:
    free_page(reinterpret_cast<unsigned long>(buffer));
    return err;
}

const file_operations scsi_devinfo_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = proc_scsi_devinfo_write,
    .open = proc_scsi_devinfo_open,
    .release = seq_release,
};

}  // namespace

extern "C" {

// Returns the flags of the first matching entry, or a negative error if the key names no list.
// Lists other than the global one give 0 when nothing matches.
int scsi_get_device_flags_keyed(scsi_device* sdev, const unsigned char* vendor, const unsigned char* model, int key)
{
    scsi_dev_info_list_entry* devinfo = scsi_dev_info_list_find((const char*)vendor, (const char*)model, key);
    if (!IS_ERR(devinfo))
        return devinfo->flags;
    int err = PTR_ERR(devinfo);
    if (err != -ENOENT)
        return err;
    if (key != SCSI_DEVINFO_GLOBAL)
        return 0;
    // The global list falls back to the device's own flags, then the
    // default.
    if (sdev->sdev_bflags)
        return sdev->sdev_bflags;
    return scsi_default_dev_flags;
}

int scsi_get_device_flags(scsi_device* sdev, const unsigned char* vendor, const unsigned char* model)
{
    return scsi_get_device_flags_keyed(sdev, vendor, model, SCSI_DEVINFO_GLOBAL);
}

// Adds one entry to the list of the given key, which must exist. The strings are copied. strflags,
// if not null, takes precedence over flags and is read as decimal, octal or hexadecimal according
// to its prefix.
int scsi_dev_info_list_add_keyed(int compatible, const char* vendor, const char* model, const char* strflags,
                                 int flags, int key)
{
    scsi_dev_info_list_table* devinfo_table = scsi_devinfo_lookup_by_key(key);
    if (IS_ERR(devinfo_table))
        return PTR_ERR(devinfo_table);

    scsi_dev_info_list_entry* devinfo = static_cast<scsi_dev_info_list_entry*>(kmalloc(sizeof(*devinfo), GFP_KERNEL));
    if (!devinfo) {
        printk(KERN_ERR "%s: no memory\n", __func__);
        return -ENOMEM;
    }
    scsi_strcpy_devinfo("vendor", devinfo->vendor, sizeof(devinfo->vendor), vendor, compatible);
    scsi_strcpy_devinfo("model", devinfo->model, sizeof(devinfo->model), model, compatible);
    devinfo->flags = strflags ? simple_strtoul(strflags, nullptr, 0) : flags;
    devinfo->compatible = compatible;

    // Run-time and parameter entries are tried before the built-in rows.
    if (compatible)
        list_add_tail(&devinfo->dev_info_list, &devinfo_table->scsi_dev_info_list);
    else
        list_add(&devinfo->dev_info_list, &devinfo_table->scsi_dev_info_list);
    return 0;
}

// Removes the entry that a lookup with these strings would return, and no more than that one. With
// a prefix entry the strings may be longer than its own text, and an entry hidden behind it may
// come into effect.
int scsi_dev_info_list_del_keyed(const char* vendor, const char* model, int key)
{
    scsi_dev_info_list_entry* found = scsi_dev_info_list_find(vendor, model, key);
    if (IS_ERR(found))
        return PTR_ERR(found);
    list_del(&found->dev_info_list);
    kfree(found);
    return 0;
}

// Makes an empty list under a new key; a key already in use gives -EEXIST and leaves the existing
// list alone. Entries can be added only once this has succeeded.
int scsi_dev_info_add_list(int key, const char* name)
{
    scsi_dev_info_list_table* devinfo_table = scsi_devinfo_lookup_by_key(key);
    if (!IS_ERR(devinfo_table))
        return -EEXIST;
    devinfo_table = static_cast<scsi_dev_info_list_table*>(kmalloc(sizeof(*devinfo_table), GFP_KERNEL));
    if (!devinfo_table)
        return -ENOMEM;
    INIT_LIST_HEAD(&devinfo_table->node);
    INIT_LIST_HEAD(&devinfo_table->scsi_dev_info_list);
    devinfo_table->name = name;
    devinfo_table->key = key;
    // At the tail, so the proc listing shows the lists in the order they were made.
    list_add_tail(&devinfo_table->node, &scsi_dev_info_list);
    return 0;
}

// Frees the list with its entries, so pointers obtained by a lookup in it are invalid afterwards.
// The name is not freed, as it belongs to whoever made the list.
int scsi_dev_info_remove_list(int key)
{
    scsi_dev_info_list_table* devinfo_table = scsi_devinfo_lookup_by_key(key);
    if (IS_ERR(devinfo_table))
        return -EINVAL;
    list_del(&devinfo_table->node);
    list_head* pos;
    list_head* tmp;
    // The safe form has fetched the next link before the body runs, which is needed because the
    // body frees the current entry.
    list_for_each_safe(pos, tmp, &devinfo_table->scsi_dev_info_list) {
        scsi_dev_info_list_entry* devinfo = list_entry(pos, scsi_dev_info_list_entry, dev_info_list);
        list_del(&devinfo->dev_info_list);
        kfree(devinfo);
    }
    kfree(devinfo_table);
    return 0;
}

// Has to run before the first lookup, which would otherwise find no global list and return
// -EINVAL. The list is made first, since both the boot text and the built-in rows are added to it.
int scsi_init_devinfo(void)
{
    int error = scsi_dev_info_add_list(SCSI_DEVINFO_GLOBAL, nullptr);
    if (error)
        return error;

    // A malformed boot entry does not end up here as an error; running out of memory does, and
    // then gives up the whole set-up.
    error = scsi_dev_info_add_boot_flags(scsi_dev_flags);
    if (error)
        goto out;

    for (const static_device& d : scsi_static_device_list) {
        // Added as compatible, so the rows match by prefix and line up behind the boot entries. A
        // user can thus override a built-in row from the command line.
        error = scsi_dev_info_list_add_keyed(1, d.vendor, d.model, nullptr, d.flags, SCSI_DEVINFO_GLOBAL);
        if (error)
            goto out;
    }

    if (!proc_create("scsi/device_info", 0, nullptr, &scsi_devinfo_proc_fops)) {
        error = -ENOMEM;
        goto out;
    }
    return 0;

out:
    remove_proc_entry("scsi/device_info", nullptr);
    scsi_dev_info_remove_list(SCSI_DEVINFO_GLOBAL);
    return error;
}

// The proc entry goes first, so that no new reader or writer can reach the list while it is being
// freed.
void scsi_exit_devinfo(void)
{
    remove_proc_entry("scsi/device_info", nullptr);
    scsi_dev_info_remove_list(SCSI_DEVINFO_GLOBAL);
}

}  // extern "C"
