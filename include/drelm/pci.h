// The PCI bus: functions, buses, host bridges, drivers and the services
// drivers and the platform call.
#pragma once

#include <drelm/device.h>
#include <drelm/dma-mapping.h>
#include <drelm/ioport.h>
#include <drelm/list.h>
#include <drelm/mod_devicetable.h>
#include <drelm/module.h>
#include <drelm/pci_regs.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>
#include <asm/atomic.h>
#include <asm/io.h>

struct proc_dir_entry;
struct vm_area_struct;
struct bin_attribute;
struct pci_vpd;
struct pci_slot;

#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)

#define PCI_ANY_ID (~0u)

// Configuration accessor results.
#define PCIBIOS_SUCCESSFUL 0x00
#define PCIBIOS_FUNC_NOT_SUPPORTED 0x81
#define PCIBIOS_BAD_VENDOR_ID 0x83
#define PCIBIOS_DEVICE_NOT_FOUND 0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87
#define PCIBIOS_SET_FAILED 0x88
#define PCIBIOS_BUFFER_TOO_SMALL 0x89

// Resource numbers of a function: six BARs, the expansion ROM, then the
// four windows of a bridge.
enum {
    PCI_STD_RESOURCES = 0,
    PCI_STD_RESOURCE_END = 5,
    PCI_ROM_RESOURCE = 6,
    PCI_BRIDGE_RESOURCES = 7,
    PCI_BRIDGE_RESOURCE_END = 10,
    PCI_NUM_RESOURCES = 11,
    DEVICE_COUNT_RESOURCE = PCI_NUM_RESOURCES,
};
#define PCI_BRIDGE_RESOURCE_NUM 4

// Extra flags of PCI resources: a fixed (legacy) range, the ROM enable and
// shadow bits of resource 6, and the 64-bit range type of a window.
#define IORESOURCE_PCI_FIXED 0x00000010
#define IORESOURCE_ROM_ENABLE 0x00000001
#define IORESOURCE_ROM_SHADOW 0x00000002
#define IORESOURCE_ROM_COPY 0x00000004
#define IORESOURCE_ROM_BIOS_COPY 0x00000008
#define IORESOURCE_ROM_BIOS_COPY 0x00000008
#define IORESOURCE_READONLY 0x00004000
#define IORESOURCE_CACHEABLE 0x00008000

// Power states; an error answer of the platform is -1.
typedef int pci_power_t;
#define PCI_D0 0
#define PCI_D1 1
#define PCI_D2 2
#define PCI_D3hot 3
#define PCI_D3cold 4
#define PCI_UNKNOWN 5
#define PCI_POWER_ERROR (-1)

// Power-management events passed to pci_choose_state.
#define PM_EVENT_ON 0x0000
#define PM_EVENT_FREEZE 0x0001
#define PM_EVENT_SUSPEND 0x0002
#define PM_EVENT_HIBERNATE 0x0004
#define PM_EVENT_PRETHAW 0x0008

// Bus speed codes.
enum pci_bus_speed {
    PCI_SPEED_33MHz = 0x00,
    PCI_SPEED_66MHz = 0x01,
    PCI_SPEED_66MHz_PCIX = 0x02,
    PCI_SPEED_100MHz_PCIX = 0x03,
    PCI_SPEED_133MHz_PCIX = 0x04,
    PCI_SPEED_66MHz_PCIX_ECC = 0x05,
    PCI_SPEED_100MHz_PCIX_ECC = 0x06,
    PCI_SPEED_133MHz_PCIX_ECC = 0x07,
    PCI_SPEED_66MHz_PCIX_266 = 0x09,
    PCI_SPEED_100MHz_PCIX_266 = 0x0a,
    PCI_SPEED_133MHz_PCIX_266 = 0x0b,
    AGP_UNKNOWN = 0x0c,
    AGP_1X = 0x0d,
    AGP_2X = 0x0e,
    AGP_4X = 0x0f,
    AGP_8X = 0x10,
    PCI_SPEED_66MHz_PCIX_533 = 0x11,
    PCI_SPEED_100MHz_PCIX_533 = 0x12,
    PCI_SPEED_133MHz_PCIX_533 = 0x13,
    PCIE_SPEED_2_5GT = 0x14,
    PCIE_SPEED_5_0GT = 0x15,
    PCIE_SPEED_8_0GT = 0x16,
    PCI_SPEED_UNKNOWN = 0xff,
};

// pci_flags: probe only (keep firmware's assignments), scan every device
// number below PCI Express ports.
#define PCI_PROBE_ONLY 0x00000004
#define PCI_SCAN_ALL_PCIE_DEVS 0x00000040

// pci_bus.bus_flags.
#define PCI_BUS_FLAGS_NO_MSI 0x1
#define PCI_BUS_FLAGS_NO_MMRBC 0x2

// PCI Express payload tuning policy ("pci=pcie_bus_*").
enum pcie_bus_config_types {
    PCIE_BUS_TUNE_OFF = 0,
    PCIE_BUS_SAFE = 1,
    PCIE_BUS_PERFORMANCE = 2,
    PCIE_BUS_PEER2PEER = 3,
};

// pci_dev.dev_flags.
#define PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG 0x1
#define PCI_DEV_FLAGS_NO_D3 0x2
#define PCI_DEV_FLAGS_ASSIGNED 0x4

// Lost-interrupt reasons.
enum pci_lost_interrupt_reason {
    PCI_LOST_IRQ_NO_INFORMATION = 0,
    PCI_LOST_IRQ_DISABLE_MSI = 1,
    PCI_LOST_IRQ_DISABLE_MSIX = 2,
};

// Fixup phases.
enum pci_fixup_pass {
    pci_fixup_early = 0,
    pci_fixup_header = 1,
    pci_fixup_final = 2,
    pci_fixup_enable = 3,
    pci_fixup_resume = 4,
    pci_fixup_suspend = 5,
    pci_fixup_resume_early = 6,
};

// VGA routing flags of pci_set_vga_state.
#define PCI_VGA_STATE_CHANGE_BRIDGE (1 << 0)
#define PCI_VGA_STATE_CHANGE_DECODES (1 << 1)

// pci_enable_obff signal types; pci_enable_ido kinds.
enum pci_obff_signal_type { PCI_EXP_OBFF_SIGNAL_L0 = 0, PCI_EXP_OBFF_SIGNAL_ALWAYS = 1 };
#define PCI_EXP_IDO_REQUEST (1 << 0)
#define PCI_EXP_IDO_COMPLETION (1 << 1)

// The PCI Express reset states of pci_set_pcie_reset_state.
enum pcie_reset_state { pcie_deassert_reset = 1, pcie_warm_reset = 2, pcie_hot_reset = 3 };

extern "C" {
struct pci_bus;
struct pci_dev;

// Configuration-space access of a host bridge; each returns 0 or a PCI BIOS
// status (PCIBIOS_*).
struct pci_ops {
    int (*read)(pci_bus* bus, unsigned int devfn, int where, int size, u32* val);
    int (*write)(pci_bus* bus, unsigned int devfn, int where, int size, u32 val);
};

// One row of a driver's match table; a table ends with a row whose vendor,
// subvendor and class mask are all 0.
struct pci_device_id {
    u32 vendor, device;
    u32 subvendor, subdevice;
    u32 class_, class_mask;
    unsigned long driver_data;
};
static_assert(sizeof(pci_device_id) == 28);

// A saved capability: the registers of one capability a power transition or
// reset would lose.
struct pci_cap_saved_data {
    u8 cap_nr;
    u32 size;  // bytes of data
    u32 data[0];
};

struct pci_cap_saved_state {
    list_head next;
    pci_cap_saved_data cap;
};

// A self-contained copy of a function's saved state, for drivers: the
// configuration header, then the saved capabilities, ended by size 0.
struct pci_saved_state {
    u32 config_space[16];
    pci_cap_saved_data cap[0];
};

struct pci_dev {
    list_head bus_list;       // in the bus's devices
    pci_bus* bus;             // the bus it sits on
    pci_bus* subordinate;     // the bus behind it, for bridges
    void* sysdata;            // the host controller
    proc_dir_entry* procent;  // its /proc/bus/pci file
    pci_slot* slot;           // the physical slot it sits in
    unsigned int devfn;
    u16 vendor, device;
    u16 subsystem_vendor, subsystem_device;
    u32 class_;  // base class, sub-class, programming interface
    u8 revision;
    u8 hdr_type;  // without the multi-function bit
    u8 pcie_cap;  // offset of the PCI Express capability, 0 = none
    u8 pcie_mpss : 3;
    u8 rom_base_reg;  // 0x30 or 0x38
    u8 pin;           // interrupt pin, 0 = none
    u16 pcie_flags_reg;
    struct pci_driver* driver;
    u64 dma_mask;
    device_dma_parameters dma_parms;

    pci_power_t current_state;
    u8 pm_cap;  // offset of the power-management capability, 0 = none
    unsigned int pme_support : 5;
    unsigned int pme_interrupt : 1;
    unsigned int pme_poll : 1;
    unsigned int d1_support : 1;
    unsigned int d2_support : 1;
    unsigned int no_d1d2 : 1;
    unsigned int mmio_always_on : 1;
    unsigned int wakeup_prepared : 1;
    unsigned int runtime_d3cold : 1;
    unsigned int d3cold_allowed : 1;
    unsigned int d3_delay;      // ms
    unsigned int d3cold_delay;  // ms

    int error_state;
    ::device dev;
    int cfg_size;  // 256 or 4096
    unsigned int irq;
    ::resource resource[DEVICE_COUNT_RESOURCE];

    bool match_driver;
    unsigned int transparent : 1;
    unsigned int multifunction : 1;
    unsigned int is_added : 1;
    unsigned int is_busmaster : 1;
    unsigned int no_msi : 1;
    unsigned int block_cfg_access : 1;
    unsigned int broken_parity_status : 1;
    unsigned int msi_enabled : 1;
    unsigned int msix_enabled : 1;
    unsigned int ari_enabled : 1;
    unsigned int is_managed : 1;
    unsigned int is_pcie : 1;
    unsigned int state_saved : 1;
    unsigned int reset_fn : 1;
    unsigned int is_hotplug_bridge : 1;
    unsigned int broken_intx_masking : 1;
    unsigned int io_window_1k : 1;
    u32 dev_flags;
    atomic_t enable_cnt;

    u32 saved_config_space[16];
    list_head saved_cap_space;
    bin_attribute* rom_attr;
    int rom_attr_enabled;
    bin_attribute* res_attr[DEVICE_COUNT_RESOURCE];
    bin_attribute* res_attr_wc[DEVICE_COUNT_RESOURCE];
    bin_attribute* cfg_attr;  // the "config" file
    pci_vpd* vpd;
    phys_addr_t rom;  // physical address of a firmware copy of the ROM, 0 if none
    size_t romlen;
};

struct pci_bus {
    list_head node;      // in pci_root_buses or the parent's children
    pci_bus* parent;
    list_head children;
    list_head devices;
    pci_dev* self;       // the bridge device leading here, none for a root bus
    list_head slots;
    ::resource* resource[PCI_BRIDGE_RESOURCE_NUM];
    list_head resources;  // further windows (pci_bus_resource)
    ::resource busn_res;  // bus numbers below: start = number, end = subordinate
    pci_ops* ops;
    void* sysdata;
    proc_dir_entry* procdir;
    u8 number;
    u8 primary;
    u8 max_bus_speed;
    u8 cur_bus_speed;
    char name[48];
    u16 bridge_ctl;
    u16 bus_flags;
    device* bridge;  // the host bridge or the bridge device's struct device
    device dev;      // of class "pci_bus"
    unsigned int is_added : 1;
};

// A window of a bus beyond its four bridge windows.
struct pci_bus_resource {
    list_head list;
    ::resource* res;
    unsigned int flags;  // 1: taken over from the parent by subtractive decode
};
#define PCI_SUBTRACTIVE_DECODE 0x1

// A host bridge window as the CPU sees it, with the CPU-minus-bus offset;
// also the entry of the resource lists callers hand to pci_scan_root_bus.
struct pci_host_bridge_window {
    list_head list;
    ::resource* res;
    resource_size_t offset;
};

struct pci_host_bridge {
    device dev;
    pci_bus* bus;
    list_head windows;
    void (*release_fn)(pci_host_bridge* bridge);
    void* release_data;
};

struct pci_bus_region {
    resource_size_t start;
    resource_size_t end;
};

struct pci_dynids {
    spinlock_t lock;
    list_head list;
};

struct pci_dynid {
    list_head node;
    pci_device_id id;
};

// Error recovery: what a channel error left the device in, and what its
// driver asks the recovery to do next.
typedef unsigned int pci_channel_state_t;
enum : pci_channel_state_t {
    pci_channel_io_normal = 1,  // also the error_state of a working device
    pci_channel_io_frozen = 2,
    pci_channel_io_perm_failure = 3,
};
typedef unsigned int pci_ers_result_t;
enum : pci_ers_result_t {
    PCI_ERS_RESULT_NONE = 1,
    PCI_ERS_RESULT_CAN_RECOVER = 2,
    PCI_ERS_RESULT_NEED_RESET = 3,
    PCI_ERS_RESULT_DISCONNECT = 4,
    PCI_ERS_RESULT_RECOVERED = 5,
};

struct pci_error_handlers {
    pci_ers_result_t (*error_detected)(pci_dev* dev, pci_channel_state_t error);
    pci_ers_result_t (*mmio_enabled)(pci_dev* dev);
    pci_ers_result_t (*link_reset)(pci_dev* dev);
    pci_ers_result_t (*slot_reset)(pci_dev* dev);
    void (*resume)(pci_dev* dev);
};

struct pci_driver {
    list_head node;
    const char* name;
    const pci_device_id* id_table;
    int (*probe)(pci_dev* dev, const pci_device_id* id);
    void (*remove)(pci_dev* dev);
    int (*suspend)(pci_dev* dev, pm_message_t state);
    int (*suspend_late)(pci_dev* dev, pm_message_t state);
    int (*resume_early)(pci_dev* dev);
    int (*resume)(pci_dev* dev);
    void (*shutdown)(pci_dev* dev);
    int (*sriov_configure)(pci_dev* dev, int num_vfs);
    const pci_error_handlers* err_handler;
    device_driver driver;
    pci_dynids dynids;
};

// A physical slot of a bus.
struct pci_slot {
    pci_bus* bus;
    list_head list;
    void* hotplug;  // the hotplug driver's record; set: the slot is claimed
    unsigned char number;  // 0xff: a placeholder without a number
    kobject kobj;  // in /sys/bus/pci/slots
};

static inline const char* pci_slot_name(const pci_slot* slot) { return slot->kobj.name; }

extern kset* pci_slots_kset;
pci_slot* pci_create_slot(pci_bus* parent, int slot_nr, const char* name, void* hotplug);
void pci_destroy_slot(pci_slot* slot);
void pci_renumber_slot(pci_slot* slot, int slot_nr);

// Platform power-management methods; none exist in this system.
struct pci_platform_pm_ops {
    bool (*is_manageable)(pci_dev* dev);
    int (*set_state)(pci_dev* dev, pci_power_t state);
    pci_power_t (*choose_state)(pci_dev* dev);
    int (*sleep_wake)(pci_dev* dev, bool enable);
    int (*run_wake)(pci_dev* dev, bool enable);
};

// Globals.
extern bus_type pci_bus_type;
extern device_type pci_dev_type;
extern list_head pci_root_buses;
extern unsigned int pci_flags;
extern int pci_domains_supported;
extern int pcie_bus_config;
extern bool pcie_ari_disabled;
extern unsigned int pci_pm_d3_delay;
extern u8 pci_dfl_cache_line_size;
extern u8 pci_cache_line_size;
extern int pcibios_max_latency;
extern unsigned long pci_cardbus_io_size, pci_cardbus_mem_size;
extern unsigned long pci_hotplug_io_size, pci_hotplug_mem_size;
extern int pci_realloc_enable;

// Configuration access (bus level: any context, 0 or a PCIBIOS code).
int pci_bus_read_config_byte(pci_bus* bus, unsigned int devfn, int where, u8* val);
int pci_bus_read_config_word(pci_bus* bus, unsigned int devfn, int where, u16* val);
int pci_bus_read_config_dword(pci_bus* bus, unsigned int devfn, int where, u32* val);
int pci_bus_write_config_byte(pci_bus* bus, unsigned int devfn, int where, u8 val);
int pci_bus_write_config_word(pci_bus* bus, unsigned int devfn, int where, u16 val);
int pci_bus_write_config_dword(pci_bus* bus, unsigned int devfn, int where, u32 val);
pci_ops* pci_bus_set_ops(pci_bus* bus, pci_ops* ops);
// User-space requests: may sleep while the function is blocked; 0 or -errno.
int pci_user_read_config_byte(pci_dev* dev, int pos, u8* val);
int pci_user_read_config_word(pci_dev* dev, int pos, u16* val);
int pci_user_read_config_dword(pci_dev* dev, int pos, u32* val);
int pci_user_write_config_byte(pci_dev* dev, int pos, u8 val);
int pci_user_write_config_word(pci_dev* dev, int pos, u16 val);
int pci_user_write_config_dword(pci_dev* dev, int pos, u32 val);
void pci_cfg_access_lock(pci_dev* dev);
bool pci_cfg_access_trylock(pci_dev* dev);
void pci_cfg_access_unlock(pci_dev* dev);
// Registers of the PCI Express capability, by offset within it.
bool pcie_capability_reg_implemented(pci_dev* dev, int pos);
int pcie_capability_read_word(pci_dev* dev, int pos, u16* val);
int pcie_capability_read_dword(pci_dev* dev, int pos, u32* val);
int pcie_capability_write_word(pci_dev* dev, int pos, u16 val);
int pcie_capability_write_dword(pci_dev* dev, int pos, u32 val);
int pcie_capability_clear_and_set_word(pci_dev* dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_dword(pci_dev* dev, int pos, u32 clear, u32 set);
// Vital product data.
int pci_vpd_pci22_init(pci_dev* dev);
void pci_vpd_pci22_release(pci_dev* dev);
ssize_t pci_read_vpd(pci_dev* dev, loff_t pos, size_t count, void* buf);
ssize_t pci_write_vpd(pci_dev* dev, loff_t pos, size_t count, const void* buf);
int pci_vpd_truncate(pci_dev* dev, size_t size);
int pci_vpd_find_tag(const u8* buf, unsigned int off, unsigned int len, u8 rdt);
int pci_vpd_find_info_keyword(const u8* buf, unsigned int off, unsigned int len, const char* kw);

// Enumeration.
pci_bus* pci_scan_root_bus(device* parent, int bus, pci_ops* ops, void* sysdata, list_head* resources);
pci_bus* pci_create_root_bus(device* parent, int bus, pci_ops* ops, void* sysdata, list_head* resources);
pci_bus* pci_scan_bus(int bus, pci_ops* ops, void* sysdata);
pci_bus* pci_scan_bus_parented(device* parent, int bus, pci_ops* ops, void* sysdata);
unsigned int pci_scan_child_bus(pci_bus* bus);
int pci_scan_slot(pci_bus* bus, int devfn);
pci_dev* pci_scan_single_device(pci_bus* bus, int devfn);
bool pci_bus_read_dev_vendor_id(pci_bus* bus, int devfn, u32* l, int crs_timeout);
pci_dev* pci_alloc_dev(pci_bus* bus);
int pci_setup_device(pci_dev* dev);
void pci_device_add(pci_dev* dev, pci_bus* bus);
int pci_cfg_space_size(pci_dev* dev);
int pci_cfg_space_size_ext(pci_dev* dev);
void pci_bus_add_devices(const pci_bus* bus);
int pci_bus_add_device(pci_dev* dev);
unsigned int pci_rescan_bus(pci_bus* bus);
unsigned int pci_rescan_bus_bridge_resize(pci_dev* bridge);
int __pci_read_base(pci_dev* dev, int type, resource* res, unsigned int reg);
int pcibios_root_bridge_prepare(pci_host_bridge* bridge);
int pcibios_add_device(pci_dev* dev);
void pcibios_resource_survey_bus(pci_bus* bus);
pci_host_bridge* pci_find_host_bridge(pci_bus* bus);

// Bridges and bus numbers.
int pci_scan_bridge(pci_bus* bus, pci_dev* dev, int max, int pass);
pci_bus* pci_add_new_bus(pci_bus* parent, pci_dev* dev, int busnr);
bool pci_bus_insert_busn_res(pci_bus* b, int bus, int busmax);
int pci_bus_update_busn_res_end(pci_bus* b, int busmax);
void pci_bus_release_busn_res(pci_bus* b);
void pci_read_bridge_bases(pci_bus* child);
void pcie_update_link_speed(pci_bus* bus, u16 link_status);
void pcie_bus_configure_settings(pci_bus* bus, u8 mpss);
int pcie_get_mps(pci_dev* dev);
int pcie_set_mps(pci_dev* dev, int mps);
int pcie_get_readrq(pci_dev* dev);
int pcie_set_readrq(pci_dev* dev, int rq);

// BARs, interrupt lines, lost interrupts.
resource* pci_find_parent_resource(const pci_dev* dev, resource* res);
int pci_claim_resource(pci_dev* dev, int resource);
int pci_assign_resource(pci_dev* dev, int resno);
int pci_reassign_resource(pci_dev* dev, int resno, resource_size_t addsize, resource_size_t min_align);
void pci_update_resource(pci_dev* dev, int resno);
int pci_resource_bar(pci_dev* dev, int resno, int* type);
int pci_enable_resources(pci_dev* dev, int mask);
void pci_disable_bridge_window(pci_dev* dev);
void pci_fixup_irqs(u8 (*swizzle)(pci_dev*, u8*), int (*map_irq)(const pci_dev*, u8, u8));
void pcibios_update_irq(pci_dev* dev, int irq);
u8 pci_swizzle_interrupt_pin(const pci_dev* dev, u8 pin);
int pci_get_interrupt_pin(pci_dev* dev, pci_dev** bridge);
u8 pci_common_swizzle(pci_dev* dev, u8* pinp);
int pci_lost_interrupt(pci_dev* dev);
resource_size_t pcibios_retrieve_fw_addr(pci_dev* dev, int idx);

// Enabling, regions, bus mastering.
int pci_enable_device(pci_dev* dev);
int pci_enable_device_io(pci_dev* dev);
int pci_enable_device_mem(pci_dev* dev);
int pci_reenable_device(pci_dev* dev);
void pci_disable_device(pci_dev* dev);
void pci_disable_enabled_device(pci_dev* dev);
int pcim_enable_device(pci_dev* pdev);
void pcim_pin_device(pci_dev* pdev);
void pci_enable_bridges(pci_bus* bus);
void pci_set_master(pci_dev* dev);
void pci_clear_master(pci_dev* dev);
void pcibios_set_master(pci_dev* dev);
void pci_intx(pci_dev* pdev, int enable);
bool pci_intx_mask_supported(pci_dev* dev);
bool pci_check_and_mask_intx(pci_dev* dev);
bool pci_check_and_unmask_intx(pci_dev* dev);
int pci_set_cacheline_size(pci_dev* dev);
int pci_set_mwi(pci_dev* dev);
int pci_try_set_mwi(pci_dev* dev);
void pci_clear_mwi(pci_dev* dev);
int pci_request_region(pci_dev* pdev, int bar, const char* res_name);
int pci_request_region_exclusive(pci_dev* pdev, int bar, const char* res_name);
void pci_release_region(pci_dev* pdev, int bar);
int pci_request_selected_regions(pci_dev* pdev, int bars, const char* res_name);
int pci_request_selected_regions_exclusive(pci_dev* pdev, int bars, const char* res_name);
void pci_release_selected_regions(pci_dev* pdev, int bars);
int pci_request_regions(pci_dev* pdev, const char* res_name);
int pci_request_regions_exclusive(pci_dev* pdev, const char* res_name);
void pci_release_regions(pci_dev* pdev);
int pci_select_bars(pci_dev* dev, unsigned long flags);
void __iomem* pci_ioremap_bar(pci_dev* pdev, int bar);
int pci_set_dma_max_seg_size(pci_dev* dev, unsigned int size);
int pci_set_dma_seg_boundary(pci_dev* dev, unsigned long mask);
int pci_set_vga_state(pci_dev* dev, bool decode, unsigned int command_bits, u32 flags);
void pci_register_set_vga_state(int (*func)(pci_dev* pdev, bool decode, unsigned int command_bits, u32 flags));

// Power management and saved state.
void pci_pm_init(pci_dev* dev);
void pci_allocate_cap_save_buffers(pci_dev* dev);
void pci_free_cap_save_buffers(pci_dev* dev);
int pci_set_platform_pm(pci_platform_pm_ops* ops);
int pci_set_power_state(pci_dev* dev, pci_power_t state);
void __pci_complete_power_transition(pci_dev* dev, pci_power_t state);
void pci_power_up(pci_dev* dev);
void pci_update_current_state(pci_dev* dev, pci_power_t state);
pci_power_t pci_choose_state(pci_dev* dev, pm_message_t state);
pci_power_t pci_target_state(pci_dev* dev);
int pci_prepare_to_sleep(pci_dev* dev);
int pci_back_from_sleep(pci_dev* dev);
int pci_finish_runtime_suspend(pci_dev* dev);
bool pci_dev_run_wake(pci_dev* dev);
bool pci_pme_capable(pci_dev* dev, pci_power_t state);
void pci_pme_active(pci_dev* dev, bool enable);
int __pci_enable_wake(pci_dev* dev, pci_power_t state, bool runtime, bool enable);
int pci_wake_from_d3(pci_dev* dev, bool enable);
bool pci_check_pme_status(pci_dev* dev);
int pci_pme_wakeup(pci_dev* dev, void* pme_poll_reset);
void pci_pme_wakeup_bus(pci_bus* bus);
void pci_wakeup_bus(pci_bus* bus);
void pci_config_pm_runtime_get(pci_dev* dev);
void pci_config_pm_runtime_put(pci_dev* dev);
int pci_save_state(pci_dev* dev);
void pci_restore_state(pci_dev* dev);
pci_saved_state* pci_store_saved_state(pci_dev* dev);
int pci_load_saved_state(pci_dev* dev, pci_saved_state* state);
int pci_load_and_free_saved_state(pci_dev* dev, pci_saved_state** state);

// Boot options and forced alignment.
int pci_setup(char* str);
void pci_realloc_get_opt(char* str);
ssize_t pci_set_resource_alignment_param(const char* buf, size_t count);
ssize_t pci_get_resource_alignment_param(char* buf, size_t size);
resource_size_t pci_specified_resource_alignment(pci_dev* dev);
void pci_reassigndev_resource_alignment(pci_dev* dev);

// Bridge windows and bus-wide assignment.
void pci_bus_size_bridges(pci_bus* bus);
void pci_bus_assign_resources(const pci_bus* bus);
void pci_setup_bridge(pci_bus* bus);
void pci_setup_cardbus(pci_bus* bus);
void pci_bus_release_bridge_resources(pci_bus* bus, unsigned long type, int rel_type);
void pci_assign_unassigned_resources(void);
void pci_assign_unassigned_bridge_resources(pci_dev* bridge);
void pci_assign_unassigned_bus_resources(pci_bus* bus);
void pci_bus_dump_resources(pci_bus* bus);
int pci_bus_get_depth(pci_bus* bus);
resource_size_t pcibios_window_alignment(pci_bus* bus, unsigned long type);

// Capabilities, reset, PCI Express and PCI-X features.
int pci_find_capability(pci_dev* dev, int cap);
int pci_find_next_capability(pci_dev* dev, u8 pos, int cap);
int pci_bus_find_capability(pci_bus* bus, unsigned int devfn, int cap);
int pci_find_ht_capability(pci_dev* dev, int ht_cap);
int pci_find_next_ht_capability(pci_dev* dev, int pos, int ht_cap);
int pci_find_ext_capability(pci_dev* dev, int cap);
int pci_find_next_ext_capability(pci_dev* dev, int start, int cap);
int pci_reset_function(pci_dev* dev);
int __pci_reset_function(pci_dev* dev);
int __pci_reset_function_locked(pci_dev* dev);
int pci_probe_reset_function(pci_dev* dev);
void pci_configure_ari(pci_dev* dev);
void pci_request_acs(void);
void pci_enable_acs(pci_dev* dev);
bool pci_acs_enabled(pci_dev* pdev, u16 acs_flags);
bool pci_acs_path_enabled(pci_dev* start, pci_dev* end, u16 acs_flags);
int pci_enable_ltr(pci_dev* dev);
void pci_disable_ltr(pci_dev* dev);
int pci_set_ltr(pci_dev* dev, int snoop_lat_ns, int nosnoop_lat_ns);
int pci_enable_obff(pci_dev* dev, enum pci_obff_signal_type type);
void pci_disable_obff(pci_dev* dev);
void pci_enable_ido(pci_dev* dev, unsigned long type);
void pci_disable_ido(pci_dev* dev, unsigned long type);
int pcix_get_max_mmrbc(pci_dev* dev);
int pcix_get_mmrbc(pci_dev* dev);
int pcix_set_mmrbc(pci_dev* dev, int mmrbc);
void pci_msi_off(pci_dev* dev);
int pci_set_pcie_reset_state(pci_dev* dev, enum pcie_reset_state state);
unsigned char pci_bus_max_busnr(pci_bus* bus);
int pci_ext_cfg_avail(pci_dev* dev);

// Bus resources, translation, walks and removal.
void pci_add_resource(list_head* resources, ::resource* res);
void pci_add_resource_offset(list_head* resources, ::resource* res, resource_size_t offset);
void pci_free_resource_list(list_head* resources);
void pci_bus_add_resource(pci_bus* bus, ::resource* res, unsigned int flags);
void pci_bus_remove_resources(pci_bus* bus);
::resource* pci_bus_resource_n(const pci_bus* bus, int n);
int pci_bus_alloc_resource(pci_bus* bus, ::resource* res, resource_size_t size, resource_size_t align,
                           resource_size_t min, unsigned int type_mask,
                           resource_size_t (*alignf)(void*, const ::resource*, resource_size_t, resource_size_t),
                           void* alignf_data);
void pci_walk_bus(pci_bus* top, int (*cb)(pci_dev*, void*), void* userdata);
void pcibios_resource_to_bus(pci_dev* dev, pci_bus_region* region, ::resource* res);
void pcibios_bus_to_resource(pci_dev* dev, ::resource* res, pci_bus_region* region);
void pci_set_host_bridge_release(pci_host_bridge* bridge, void (*release_fn)(pci_host_bridge*),
                                 void* release_data);
void pci_stop_and_remove_bus_device(pci_dev* dev);
void pci_stop_bus_device(pci_dev* dev);
void pci_remove_bus_device(pci_dev* dev);
void pci_remove_bus(pci_bus* bus);
void pci_stop_root_bus(pci_bus* bus);
void pci_remove_root_bus(pci_bus* bus);
bool no_pci_devices(void);
void pci_sort_breadthfirst(void);

// Drivers.
int __pci_register_driver(pci_driver* drv, module* owner, const char* mod_name);
void pci_unregister_driver(pci_driver* drv);
int pci_add_dynid(pci_driver* drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
                  unsigned int subdevice, unsigned int class_, unsigned int class_mask,
                  unsigned long driver_data);
const pci_device_id* pci_match_id(const pci_device_id* ids, pci_dev* dev);
pci_dev* pci_dev_get(pci_dev* dev);
void pci_dev_put(pci_dev* dev);
pci_driver* pci_dev_driver(const pci_dev* dev);

// Lookup.
pci_bus* pci_find_next_bus(const pci_bus* from);
pci_bus* pci_find_bus(int domain, int busnr);
pci_dev* pci_get_slot(pci_bus* bus, unsigned int devfn);
pci_dev* pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
                        unsigned int ss_device, pci_dev* from);
pci_dev* pci_get_device(unsigned int vendor, unsigned int device, pci_dev* from);
pci_dev* pci_get_class(unsigned int class_, pci_dev* from);
pci_dev* pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);
int pci_dev_present(const pci_device_id* ids);
pci_dev* pci_find_upstream_pcie_bridge(pci_dev* pdev);

// Quirks, sysfs and /proc views.
void pci_fixup_device(enum pci_fixup_pass pass, pci_dev* dev);
int pci_dev_specific_reset(pci_dev* dev, int probe);
int pci_dev_specific_acs_enabled(pci_dev* dev, u16 acs_flags);
int pci_create_sysfs_dev_files(pci_dev* pdev);
void pci_remove_sysfs_dev_files(pci_dev* pdev);
int pci_proc_attach_device(pci_dev* dev);
int pci_proc_detach_device(pci_dev* dev);
int pci_proc_detach_bus(pci_bus* bus);
void pci_cleanup_rom(pci_dev* dev);

// Expansion ROMs: decoding, mapping and the length of the image chain.
int pci_enable_rom(pci_dev* pdev);
void pci_disable_rom(pci_dev* pdev);
void __iomem* pci_map_rom(pci_dev* pdev, size_t* size);
void pci_unmap_rom(pci_dev* pdev, void __iomem* rom);
size_t pci_get_rom_size(pci_dev* pdev, void __iomem* rom, size_t size);
void __iomem* pci_platform_rom(pci_dev* pdev, size_t* size);

// I/O cookies of BARs.
void __iomem* pci_iomap(pci_dev* dev, int bar, unsigned long maxlen);
void pci_iounmap(pci_dev* dev, void __iomem* addr);
void __iomem* const* pcim_iomap_table(pci_dev* pdev);
void __iomem* pcim_iomap(pci_dev* pdev, int bar, unsigned long maxlen);
void pcim_iounmap(pci_dev* pdev, void __iomem* addr);
int pcim_iomap_regions(pci_dev* pdev, int mask, const char* name);
// Requests every BAR not in mask, then maps those in mask as above.
int pcim_iomap_regions_request_all(pci_dev* pdev, int mask, const char* name);
void pcim_iounmap_regions(pci_dev* pdev, int mask);

// Platform hooks (arch/mips/pci).
int pcibios_enable_device(pci_dev* dev, int mask);
void pcibios_disable_device(pci_dev* dev);
void pcibios_fixup_bus(pci_bus* bus);
int pcibios_assign_all_busses(void);
char* pcibios_setup(char* str);
resource_size_t pcibios_align_resource(void* data, const ::resource* res, resource_size_t size,
                                       resource_size_t align);
int pci_domain_nr(const pci_bus* bus);
int pci_proc_domain(pci_bus* bus);
}

// Chipset limits on peer-to-peer transfers found by the fixups, for drivers
// that move data between devices (pci_pci_problems).
enum {
    PCIPCI_FAIL = 0x01,
    PCIPCI_TRITON = 0x02,
    PCIPCI_NATOMA = 0x04,
    PCIPCI_VIAETBF = 0x08,
    PCIPCI_VSFX = 0x10,
    PCIPCI_ALIMAGIK = 0x20,
    PCIAGP_FAIL = 0x40,
};

extern "C" {
extern int pci_pci_problems;
extern int isa_dma_bridge_buggy;
extern int asus_hides_smbus;
extern void __iomem* asus_rcba_base;
extern int via_vlink_dev_lo;
extern int via_vlink_dev_hi;
}

// A fixup: a hook run for the functions that match vendor, device and class
// (class compared after shifting the function's class right by class_shift;
// 0xffff and 0xffffffff match anything) in one phase.
struct pci_fixup {
    u16 vendor;
    u16 device;
    u32 class_;
    unsigned int class_shift;
    void (*hook)(pci_dev* dev);
};
static_assert(sizeof(pci_fixup) == 16);

#define __PCI_FIXUP_NAME2(a, b) a##b
#define __PCI_FIXUP_NAME(a, b) __PCI_FIXUP_NAME2(a, b)
#define DECLARE_PCI_FIXUP_SECTION(section, name, vendor, device, class_, class_shift, hook) \
    static const pci_fixup __PCI_FIXUP_NAME(name, __LINE__) __used __section(section) __aligned(4) = { \
        (u16)(vendor), (u16)(device), (u32)(class_), class_shift, hook}
#define DECLARE_PCI_FIXUP_CLASS_EARLY(vendor, device, class_, class_shift, hook)        \
    DECLARE_PCI_FIXUP_SECTION(".pci_fixup_early", __pci_fixup_early_##hook##_, vendor, device, \
                              class_, class_shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_HEADER(vendor, device, class_, class_shift, hook)         \
    DECLARE_PCI_FIXUP_SECTION(".pci_fixup_header", __pci_fixup_header_##hook##_, vendor, device, \
                              class_, class_shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_FINAL(vendor, device, class_, class_shift, hook)        \
    DECLARE_PCI_FIXUP_SECTION(".pci_fixup_final", __pci_fixup_final_##hook##_, vendor, device, \
                              class_, class_shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_ENABLE(vendor, device, class_, class_shift, hook)         \
    DECLARE_PCI_FIXUP_SECTION(".pci_fixup_enable", __pci_fixup_enable_##hook##_, vendor, device, \
                              class_, class_shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_RESUME(vendor, device, class_, class_shift, hook)         \
    DECLARE_PCI_FIXUP_SECTION(".pci_fixup_resume", __pci_fixup_resume_##hook##_, vendor, device, \
                              class_, class_shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_RESUME_EARLY(vendor, device, class_, class_shift, hook)               \
    DECLARE_PCI_FIXUP_SECTION(".pci_fixup_resume_early", __pci_fixup_resume_early_##hook##_, vendor, \
                              device, class_, class_shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_SUSPEND(vendor, device, class_, class_shift, hook)          \
    DECLARE_PCI_FIXUP_SECTION(".pci_fixup_suspend", __pci_fixup_suspend_##hook##_, vendor, device, \
                              class_, class_shift, hook)
#define DECLARE_PCI_FIXUP_RESUME(vendor, device, hook) \
    DECLARE_PCI_FIXUP_CLASS_RESUME(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_RESUME_EARLY(vendor, device, hook) \
    DECLARE_PCI_FIXUP_CLASS_RESUME_EARLY(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_SUSPEND(vendor, device, hook) \
    DECLARE_PCI_FIXUP_CLASS_SUSPEND(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_EARLY(vendor, device, hook) \
    DECLARE_PCI_FIXUP_CLASS_EARLY(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_HEADER(vendor, device, hook) \
    DECLARE_PCI_FIXUP_CLASS_HEADER(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_FINAL(vendor, device, hook) \
    DECLARE_PCI_FIXUP_CLASS_FINAL(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_ENABLE(vendor, device, hook) \
    DECLARE_PCI_FIXUP_CLASS_ENABLE(vendor, device, PCI_ANY_ID, 0, hook)

#define to_pci_dev(n) container_of(n, pci_dev, dev)
#define to_pci_bus(n) container_of(n, pci_bus, dev)
#define to_pci_driver(drv) container_of(drv, pci_driver, driver)
#define to_pci_host_bridge(n) container_of(n, pci_host_bridge, dev)
#define for_each_pci_dev(d) while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d)) != nullptr)

#define pci_resource_start(dev, bar) ((dev)->resource[(bar)].start)
#define pci_resource_end(dev, bar) ((dev)->resource[(bar)].end)
#define pci_resource_flags(dev, bar) ((dev)->resource[(bar)].flags)
#define pci_resource_len(dev, bar)                                                     \
    ((pci_resource_start((dev), (bar)) == 0 && pci_resource_end((dev), (bar)) ==        \
      pci_resource_start((dev), (bar))) ? 0 :                                          \
     (pci_resource_end((dev), (bar)) - pci_resource_start((dev), (bar)) + 1))

#define PCI_DEVICE(vend, dev) (vend), (dev), PCI_ANY_ID, PCI_ANY_ID
#define PCI_DEVICE_CLASS(dev_class, dev_class_mask) \
    PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, (dev_class), (dev_class_mask)

// Built-in drivers that define DRELM_MODNAME appear under that module name.
#ifdef DRELM_MODNAME
#define pci_register_driver(driver) __pci_register_driver(driver, THIS_MODULE, DRELM_MODNAME)
#else
#define pci_register_driver(driver) __pci_register_driver(driver, THIS_MODULE, nullptr)
#endif

// Device-level configuration access: the bus-level calls with the
// function's bus and devfn.
static inline int pci_read_config_byte(const pci_dev* dev, int where, u8* val)
{
    return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val);
}
static inline int pci_read_config_word(const pci_dev* dev, int where, u16* val)
{
    return pci_bus_read_config_word(dev->bus, dev->devfn, where, val);
}
static inline int pci_read_config_dword(const pci_dev* dev, int where, u32* val)
{
    return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val);
}
static inline int pci_write_config_byte(const pci_dev* dev, int where, u8 val)
{
    return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val);
}
static inline int pci_write_config_word(const pci_dev* dev, int where, u16 val)
{
    return pci_bus_write_config_word(dev->bus, dev->devfn, where, val);
}
static inline int pci_write_config_dword(const pci_dev* dev, int where, u32 val)
{
    return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val);
}

static inline int pcie_capability_set_word(pci_dev* dev, int pos, u16 set)
{
    return pcie_capability_clear_and_set_word(dev, pos, 0, set);
}
static inline int pcie_capability_clear_word(pci_dev* dev, int pos, u16 clear)
{
    return pcie_capability_clear_and_set_word(dev, pos, clear, 0);
}

static inline bool pci_is_enabled(pci_dev* pdev) { return atomic_read(&pdev->enable_cnt) > 0; }
static inline bool pci_is_root_bus(const pci_bus* pbus) { return !pbus->parent; }
static inline bool pci_is_pcie(const pci_dev* dev) { return dev->pcie_cap != 0; }
static inline int pci_pcie_type(const pci_dev* dev) { return (dev->pcie_flags_reg & PCI_EXP_FLAGS_TYPE) >> 4; }
static inline int pcie_cap_version(const pci_dev* dev) { return dev->pcie_flags_reg & PCI_EXP_FLAGS_VERS; }
static inline pci_dev* pci_upstream_bridge(pci_dev* dev) { return dev->bus->self; }
static inline bool pci_is_bridge(const pci_dev* dev)
{
    return dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;
}
static inline void* pci_get_drvdata(pci_dev* pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void pci_set_drvdata(pci_dev* pdev, void* data) { dev_set_drvdata(&pdev->dev, data); }
static inline const char* pci_name(const pci_dev* pdev) { return dev_name(&pdev->dev); }
static inline int pci_enable_wake(pci_dev* dev, pci_power_t state, bool enable)
{
    return __pci_enable_wake(dev, state, false, enable);
}
static inline bool pci_dev_msi_enabled(const pci_dev* dev) { return dev->msi_enabled || dev->msix_enabled; }

// Iterate the bus's windows in pci_bus_resource_n order, skipping empty ones.
#define pci_bus_for_each_resource(bus, res, i)                                \
    for (i = 0; (res = pci_bus_resource_n(bus, i)) || i < 4; i++)             \
        if (!res) continue; else
