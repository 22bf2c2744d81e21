// Error handling and sense data: the reduced sense header, the saved state
// of a command reused for recovery, and the services of recovery.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/scatterlist.h>
#include <scsi/scsi_cmnd.h>

struct scsi_device;
struct Scsi_Host;

extern "C" {

// Either sense format reduced to what the system switches on.
struct scsi_sense_hdr {
    u8 response_code;
    u8 sense_key;
    u8 asc;
    u8 ascq;
    u8 byte4;
    u8 byte5;
    u8 byte6;
    u8 additional_length;
};
static_assert(sizeof(scsi_sense_hdr) == 8);

static inline bool scsi_sense_valid(const scsi_sense_hdr* sshdr)
{
    if (!sshdr)
        return false;
    return (sshdr->response_code & 0x70) == 0x70;
}

static inline bool scsi_sense_is_deferred(const scsi_sense_hdr* sshdr)
{
    return scsi_sense_valid(sshdr) && (sshdr->response_code & 1) && sshdr->response_code >= 0x70;
}

// What scsi_eh_prep_cmnd keeps of a command it borrows.
struct scsi_eh_save {
    int result;
    int data_direction;
    unsigned int underflow;
    unsigned char cmd_len;
    unsigned char prot_op;
    unsigned char* cmnd;
    scsi_data_buffer sdb;
    request* next_rq;
    unsigned char eh_cmnd[16];
    scatterlist sense_sgl;
};

// Sense data.
bool scsi_normalize_sense(const u8* sense_buffer, int sb_len, scsi_sense_hdr* sshdr);
bool scsi_command_normalize_sense(scsi_cmnd* cmd, scsi_sense_hdr* sshdr);
const u8* scsi_sense_desc_find(const u8* sense_buffer, int sb_len, int desc_type);
int scsi_get_sense_info_fld(const u8* sense_buffer, int sb_len, u64* info_out);
void scsi_build_sense_buffer(int desc, u8* buf, u8 key, u8 asc, u8 ascq);

// Entry into recovery.
blk_eh_timer_return scsi_times_out(request* req);
int scsi_eh_scmd_add(scsi_cmnd* scmd, int eh_flag);
void scsi_eh_wakeup(Scsi_Host* shost);
int scsi_block_when_processing_errors(scsi_device* sdev);
int scsi_error_handler(void* data);

// Classification.
int scsi_decide_disposition(scsi_cmnd* scmd);
int scsi_check_sense(scsi_cmnd* scmd);
int scsi_noretry_cmd(scsi_cmnd* scmd);

// Utilities for drivers.
void scsi_eh_prep_cmnd(scsi_cmnd* scmd, scsi_eh_save* ses, unsigned char* cmnd, int cmnd_size, unsigned sense_bytes);
void scsi_eh_restore_cmnd(scsi_cmnd* scmd, scsi_eh_save* ses);
void scsi_eh_finish_cmd(scsi_cmnd* scmd, list_head* done_q);
void scsi_eh_flush_done_q(list_head* done_q);
int scsi_reset_provider(scsi_device* dev, int flag);
void scsi_eh_done(scsi_cmnd* scmd);

// Kinds of scsi_reset_provider.
enum {
    SCSI_TRY_RESET_DEVICE = 1,
    SCSI_TRY_RESET_BUS = 2,
    SCSI_TRY_RESET_HOST = 3,
    SCSI_TRY_RESET_TARGET = 4,
};
}
