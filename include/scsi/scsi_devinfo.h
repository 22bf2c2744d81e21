// Quirk flags of SCSI devices, found by their INQUIRY vendor and model.
#pragma once

#include <drelm/types.h>

struct scsi_device;

extern "C" {

constexpr unsigned int BLIST_NOLUN = 0x001;
constexpr unsigned int BLIST_FORCELUN = 0x002;
constexpr unsigned int BLIST_BROKEN = 0x004;
constexpr unsigned int BLIST_KEY = 0x008;
constexpr unsigned int BLIST_SINGLELUN = 0x010;
constexpr unsigned int BLIST_NOTQ = 0x020;
constexpr unsigned int BLIST_SPARSELUN = 0x040;
constexpr unsigned int BLIST_MAX5LUN = 0x080;
constexpr unsigned int BLIST_ISROM = 0x100;
constexpr unsigned int BLIST_LARGELUN = 0x200;
constexpr unsigned int BLIST_INQUIRY_36 = 0x400;
constexpr unsigned int BLIST_INQUIRY_58 = 0x800;
constexpr unsigned int BLIST_NOSTARTONADD = 0x1000;
constexpr unsigned int BLIST_MS_SKIP_PAGE_08 = 0x2000;
constexpr unsigned int BLIST_MS_SKIP_PAGE_3F = 0x4000;
constexpr unsigned int BLIST_USE_10_BYTE_MS = 0x8000;
constexpr unsigned int BLIST_MS_192_BYTES_FOR_3F = 0x10000;
constexpr unsigned int BLIST_REPORTLUN2 = 0x20000;
constexpr unsigned int BLIST_NOREPORTLUN = 0x40000;
constexpr unsigned int BLIST_NOT_LOCKABLE = 0x80000;
constexpr unsigned int BLIST_NO_ULD_ATTACH = 0x100000;
constexpr unsigned int BLIST_SELECT_NO_ATN = 0x200000;
constexpr unsigned int BLIST_RETRY_HWERROR = 0x400000;
constexpr unsigned int BLIST_MAX_512 = 0x800000;
constexpr unsigned int BLIST_ATTACH_PQ3 = 0x1000000;
constexpr unsigned int BLIST_NO_DIF = 0x2000000;

// Key of the list that scanning consults.
constexpr int SCSI_DEVINFO_GLOBAL = 0;

int scsi_get_device_flags(scsi_device* sdev, const unsigned char* vendor, const unsigned char* model);
int scsi_get_device_flags_keyed(scsi_device* sdev, const unsigned char* vendor, const unsigned char* model,
                                int key);
int scsi_dev_info_list_add_keyed(int compatible, const char* vendor, const char* model, const char* strflags,
                                 int flags, int key);
int scsi_dev_info_list_del_keyed(const char* vendor, const char* model, int key);
int scsi_dev_info_add_list(int key, const char* name);
int scsi_dev_info_remove_list(int key);
}
