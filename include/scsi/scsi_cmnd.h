// One SCSI command on its way between an upper driver, the midlayer and a
// host driver, with its data-buffer records.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/scatterlist.h>
#include <drelm/blkdev.h>
#include <scsi/scsi.h>

struct scsi_device;
struct Scsi_Host;

extern "C" {

struct scsi_data_buffer {
    sg_table table;
    unsigned int length;
    int resid;
};

// The driver's scratch area.
struct scsi_pointer {
    char* ptr;
    int this_residual;
    scatterlist* buffer;
    int buffers_residual;
    dma_addr_t dma_handle;
    volatile int Status;
    volatile int Message;
    volatile int have_data_in;
    volatile int sent_command;
    volatile int phase;
};
static_assert(sizeof(scsi_pointer) == 40);

struct scsi_cmnd {
    scsi_device* device;
    list_head list;
    list_head eh_entry;
    unsigned int eh_eflags;
    unsigned long serial_number;
    unsigned long jiffies_at_alloc;
    int retries;
    int allowed;
    unsigned char prot_op;
    unsigned char prot_type;
    unsigned short cmd_len;
    int sc_data_direction;
    unsigned char* cmnd;
    scsi_data_buffer sdb;
    scsi_data_buffer* prot_sdb;
    unsigned int underflow;
    unsigned int transfersize;
    request* request;
    unsigned char* sense_buffer;
    void (*scsi_done)(scsi_cmnd*);
    scsi_pointer SCp;
    unsigned char* host_scribble;
    int result;
    unsigned char tag;
};

// Bit of eh_eflags: given to the error handler by a timeout.
constexpr unsigned int SCSI_EH_CANCEL_CMD = 0x1;

// Protection operations.
enum {
    SCSI_PROT_NORMAL = 0,
    SCSI_PROT_READ_INSERT = 1,
    SCSI_PROT_WRITE_STRIP = 2,
    SCSI_PROT_READ_STRIP = 3,
    SCSI_PROT_WRITE_INSERT = 4,
    SCSI_PROT_READ_PASS = 5,
    SCSI_PROT_WRITE_PASS = 6,
};

scsi_cmnd* scsi_get_command(scsi_device* sdev, gfp_t gfp_mask);
void scsi_put_command(scsi_cmnd* cmd);
scsi_cmnd* __scsi_get_command(Scsi_Host* shost, gfp_t gfp_mask);
void __scsi_put_command(Scsi_Host* shost, scsi_cmnd* cmd, device* dev);
scsi_cmnd* scsi_allocate_command(gfp_t gfp_mask);
void scsi_free_command(gfp_t gfp_mask, scsi_cmnd* cmd);
void scsi_finish_command(scsi_cmnd* cmd);
int scsi_dma_map(scsi_cmnd* cmd);
void scsi_dma_unmap(scsi_cmnd* cmd);
void scsi_cmd_get_serial(Scsi_Host* host, scsi_cmnd* cmd);
void* scsi_kmap_atomic_sg(scatterlist* sg, int sg_count, size_t* offset, size_t* len);
void scsi_kunmap_atomic_sg(void* virt);
int scsi_init_io(scsi_cmnd* cmd, gfp_t gfp_mask);
void scsi_release_buffers(scsi_cmnd* cmd);
}

static inline unsigned int scsi_sg_count(scsi_cmnd* cmd) { return cmd->sdb.table.nents; }
static inline scatterlist* scsi_sglist(scsi_cmnd* cmd) { return cmd->sdb.table.sgl; }
static inline unsigned int scsi_bufflen(scsi_cmnd* cmd) { return cmd->sdb.length; }
static inline void scsi_set_resid(scsi_cmnd* cmd, int resid) { cmd->sdb.resid = resid; }
static inline int scsi_get_resid(scsi_cmnd* cmd) { return cmd->sdb.resid; }
static inline bool scsi_bidi_cmnd(scsi_cmnd* cmd)
{
    return blk_rq_is_pc(cmd->request) && cmd->request->next_rq && cmd->request->next_rq->special;
}
static inline scsi_data_buffer* scsi_in(scsi_cmnd* cmd)
{
    return scsi_bidi_cmnd(cmd) ? static_cast<scsi_data_buffer*>(cmd->request->next_rq->special) : &cmd->sdb;
}
static inline scsi_data_buffer* scsi_out(scsi_cmnd* cmd) { return &cmd->sdb; }
static inline void set_host_byte(scsi_cmnd* cmd, char status)
{
    cmd->result = (cmd->result & 0xff00ffff) | ((unsigned char)status << 16);
}
static inline void set_driver_byte(scsi_cmnd* cmd, char status)
{
    cmd->result = (cmd->result & 0x00ffffff) | ((unsigned char)status << 24);
}
static inline void set_msg_byte(scsi_cmnd* cmd, char status)
{
    cmd->result = (cmd->result & 0xffff00ff) | ((unsigned char)status << 8);
}
static inline unsigned char scsi_get_prot_op(scsi_cmnd* cmd) { return cmd->prot_op; }
static inline void scsi_set_prot_op(scsi_cmnd* cmd, unsigned char op) { cmd->prot_op = op; }
static inline void scsi_set_prot_type(scsi_cmnd* cmd, unsigned char type) { cmd->prot_type = type; }
static inline unsigned int scsi_prot_sg_count(scsi_cmnd* cmd)
{
    return cmd->prot_sdb ? cmd->prot_sdb->table.nents : 0;
}

// Messages about a command: the device prefix, and the disk's name in
// brackets when the command's request belongs to a disk.
#define scmd_printk(level, scmd, fmt, ...)                                     \
    ((scmd)->request && (scmd)->request->rq_disk                               \
         ? dev_printk(level, &(scmd)->device->sdev_gendev, "[%s] " fmt,        \
                      (scmd)->request->rq_disk->disk_name, ##__VA_ARGS__)      \
         : dev_printk(level, &(scmd)->device->sdev_gendev, fmt, ##__VA_ARGS__))
