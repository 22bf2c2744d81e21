// Sense data in both formats reduced to one header, the descriptors and
// information field, sense built for emulated devices, and the printing of
// commands, results and sense in the kernel log.  This system carries no
// text tables: every code is printed in hexadecimal.
#include <drelm/kernel.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/printk.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_dbg.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_eh.h>

namespace {

void print_opcode_name(const unsigned char* cdbp, int cdb_len)
{
    int cdb0 = cdbp[0];
    if (cdb0 == VARIABLE_LENGTH_CMD) {
        int len = scsi_varlen_cdb_length(cdbp);
        if (len < 10) {
            printk(KERN_CONT "short opcode=0x%x command, len=%d ext_len=%d", cdb0, len, cdb_len);
            return;
        }
        int sa = (cdbp[8] << 8) + cdbp[9];
        printk(KERN_CONT "cdb[0]=0x%x, sa=0x%x", cdb0, sa);
        if (len != cdb_len)
            printk(KERN_CONT ", in_cdb_len=%d, ext_len=%d", len, cdb_len);
        return;
    }
    switch (cdb0) {
    case 0x9e:
    case 0x9f:
    case 0xa3:
    case 0xa4:
    case 0xa9:
    case 0xab:
        printk(KERN_CONT "cdb[0]=0x%x, sa=0x%x", cdb0, cdbp[1] & 0x1f);
        return;
    }
    if (cdb0 < 0xc0)
        printk(KERN_CONT "cdb[0]=0x%x", cdb0);
    else
        printk(KERN_CONT "cdb[0]=0x%x (vendor)", cdb0);
}

void print_hex_lines(const unsigned char* buf, int num)
{
    for (int k = 0; k < num; ++k) {
        if (k % 16 == 0) {
            printk(KERN_CONT "\n");
            printk(KERN_INFO "        ");
        }
        printk(KERN_CONT "%02x ", buf[k]);
    }
    printk(KERN_CONT "\n");
}

void scsi_decode_sense_buffer(const unsigned char* sense_buffer, int sense_len, scsi_sense_hdr* sshdr)
{
    if (scsi_normalize_sense(sense_buffer, sense_len, sshdr))
        return;
    // Perhaps sense data of the first SCSI standard: shown as bytes.
    printk(KERN_CONT "Unrecognized sense data (in hex):");
    print_hex_lines(sense_buffer, sense_len < 32 ? sense_len : 32);
}

void scsi_decode_sense_extras(const unsigned char* sense_buffer, int sense_len, const scsi_sense_hdr* sshdr)
{
    if (sshdr->response_code < 0x72) {
        char buff[80];
        int blen = sizeof(buff) - 1;
        int res = 0;
        memset(buff, 0, sizeof(buff));
        unsigned int info = ((unsigned int)sense_buffer[3] << 24) | (sense_buffer[4] << 16) | (sense_buffer[5] << 8) |
                            sense_buffer[6];
        if (sense_buffer[0] & 0x80)
            res += scnprintf(buff + res, blen - res, "Info fld=0x%x", info);
        static constexpr struct {
            unsigned char bit;
            const char* text;
        } flags[] = {{0x80, "FMK"}, {0x40, "EOM"}, {0x20, "ILI"}};
        for (const auto& f : flags) {
            if (!(sense_buffer[2] & f.bit))
                continue;
            if (res > 0)
                res += scnprintf(buff + res, blen - res, ", ");
            res += scnprintf(buff + res, blen - res, "%s", f.text);
        }
        if (res > 0)
            printk(KERN_CONT "%s\n", buff);
    } else if (sshdr->additional_length > 0) {
        int num = 8 + sshdr->additional_length;
        num = sense_len < num ? sense_len : num;
        printk(KERN_CONT "Descriptor sense data with sense descriptors (in hex):");
        print_hex_lines(sense_buffer, num);
    }
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Sense data.

bool scsi_normalize_sense(const u8* sense_buffer, int sb_len, scsi_sense_hdr* sshdr)
{
    if (!sense_buffer || !sb_len)
        return false;
    memset(sshdr, 0, sizeof(*sshdr));
    sshdr->response_code = sense_buffer[0] & 0x7f;
    if (!scsi_sense_valid(sshdr))
        return false;

    if (sshdr->response_code >= 0x72) {
        if (sb_len > 1)
            sshdr->sense_key = sense_buffer[1] & 0xf;
        if (sb_len > 2)
            sshdr->asc = sense_buffer[2];
        if (sb_len > 3)
            sshdr->ascq = sense_buffer[3];
        if (sb_len > 7)
            sshdr->additional_length = sense_buffer[7];
    } else {
        if (sb_len > 2)
            sshdr->sense_key = sense_buffer[2] & 0xf;
        if (sb_len > 7) {
            // The device's own length bounds what is read.
            sb_len = sb_len < sense_buffer[7] + 8 ? sb_len : sense_buffer[7] + 8;
            if (sb_len > 12)
                sshdr->asc = sense_buffer[12];
            if (sb_len > 13)
                sshdr->ascq = sense_buffer[13];
        }
    }
    return true;
}

bool scsi_command_normalize_sense(scsi_cmnd* cmd, scsi_sense_hdr* sshdr)
{
    if (!cmd->sense_buffer)
        return false;
    return scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, sshdr);
}

const u8* scsi_sense_desc_find(const u8* sense_buffer, int sb_len, int desc_type)
{
    int add_sen_len;
    if (sb_len < 8 || (add_sen_len = sense_buffer[7]) == 0)
        return nullptr;
    if (sense_buffer[0] < 0x72 || sense_buffer[0] > 0x73)
        return nullptr;
    add_sen_len = add_sen_len < sb_len - 8 ? add_sen_len : sb_len - 8;

    const u8* descp = &sense_buffer[8];
    for (int desc_len = 0, k = 0; k < add_sen_len; k += desc_len) {
        descp += desc_len;
        // A descriptor at the last byte is judged by its type alone.
        int add_len = k < add_sen_len - 1 ? descp[1] : -1;
        desc_len = add_len + 2;
        if (descp[0] == desc_type)
            return descp;
        if (add_len < 0)
            break;
    }
    return nullptr;
}

int scsi_get_sense_info_fld(const u8* sense_buffer, int sb_len, u64* info_out)
{
    if (sb_len < 7)
        return 0;
    switch (sense_buffer[0] & 0x7f) {
    case 0x70:
    case 0x71:
        if (sense_buffer[0] & 0x80) {
            *info_out = ((u32)sense_buffer[3] << 24) | ((u32)sense_buffer[4] << 16) | ((u32)sense_buffer[5] << 8) |
                        sense_buffer[6];
            return 1;
        }
        return 0;
    case 0x72:
    case 0x73: {
        const u8* ucp = scsi_sense_desc_find(sense_buffer, sb_len, 0);
        if (ucp && ucp[1] == 0xa) {
            u64 ull = 0;
            for (int j = 0; j < 8; ++j)
                ull = (ull << 8) | ucp[4 + j];
            *info_out = ull;
            return 1;
        }
        return 0;
    }
    default:
        return 0;
    }
}

void scsi_build_sense_buffer(int desc, u8* buf, u8 key, u8 asc, u8 ascq)
{
    if (desc) {
        buf[0] = 0x72;
        buf[1] = key;
        buf[2] = asc;
        buf[3] = ascq;
        buf[7] = 0;
    } else {
        buf[0] = 0x70;
        buf[2] = key;
        buf[7] = 0xa;
        buf[12] = asc;
        buf[13] = ascq;
    }
}

const char* scsi_sense_key_string(unsigned char) { return nullptr; }

const char* scsi_extd_sense_format(unsigned char, unsigned char) { return nullptr; }

const char* scsi_trace_parse_cdb(char* text, size_t, const unsigned char*, int) { return text; }

// ---------------------------------------------------------------------------
// Printing.

void scsi_print_command(scsi_cmnd* cmd)
{
    if (!cmd->cmnd)
        return;
    scmd_printk(KERN_INFO, cmd, "CDB: ");
    print_opcode_name(cmd->cmnd, cmd->cmd_len);
    printk(KERN_CONT ":");
    for (int k = 0; k < cmd->cmd_len; ++k)
        printk(KERN_CONT " %02x", cmd->cmnd[k]);
    printk(KERN_CONT "\n");
}

void __scsi_print_command(const unsigned char* cdb)
{
    print_opcode_name(cdb, 0);
    int len = scsi_command_size(cdb);
    for (int k = 0; k < len; ++k)
        printk(KERN_CONT " %02x", cdb[k]);
    printk(KERN_CONT "\n");
}

void scsi_print_status(unsigned char status) { printk(KERN_INFO "0x%0x", status); }

void scsi_show_result(int result)
{
    printk(KERN_CONT "Result: hostbyte=0x%02x driverbyte=0x%02x\n", host_byte(result), driver_byte(result));
}

void scsi_print_result(scsi_cmnd* cmd)
{
    scmd_printk(KERN_INFO, cmd, " ");
    scsi_show_result(cmd->result);
}

void scsi_show_sense_hdr(const scsi_sense_hdr* sshdr)
{
    printk(KERN_CONT "Sense Key : 0x%x ", sshdr->sense_key);
    printk(KERN_CONT "%s", scsi_sense_is_deferred(sshdr) ? "[deferred] " : "[current] ");
    if (sshdr->response_code >= 0x72)
        printk(KERN_CONT "[descriptor]");
    printk(KERN_CONT "\n");
}

void scsi_show_extd_sense(unsigned char asc, unsigned char ascq)
{
    if (asc >= 0x80)
        printk(KERN_CONT "<<vendor>> ASC=0x%x ASCQ=0x%x", asc, ascq);
    else if (ascq >= 0x80)
        printk(KERN_CONT "ASC=0x%x <<vendor>> ASCQ=0x%x", asc, ascq);
    else
        printk(KERN_CONT "ASC=0x%x ASCQ=0x%x", asc, ascq);
    printk(KERN_CONT "\n");
}

void scsi_print_sense_hdr(const char* name, const scsi_sense_hdr* sshdr)
{
    printk(KERN_INFO "%s: ", name);
    scsi_show_sense_hdr(sshdr);
    printk(KERN_INFO "%s: ", name);
    scsi_show_extd_sense(sshdr->asc, sshdr->ascq);
}

void scsi_cmd_print_sense_hdr(scsi_cmnd* scmd, const char* desc, const scsi_sense_hdr* sshdr)
{
    scmd_printk(KERN_INFO, scmd, "%s: ", desc);
    scsi_show_sense_hdr(sshdr);
    scmd_printk(KERN_INFO, scmd, "%s: ", desc);
    scsi_show_extd_sense(sshdr->asc, sshdr->ascq);
}

void scsi_print_sense(const char*, scsi_cmnd* cmd)
{
    scsi_sense_hdr sshdr;
    scmd_printk(KERN_INFO, cmd, " ");
    scsi_decode_sense_buffer(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &sshdr);
    scsi_show_sense_hdr(&sshdr);
    scsi_decode_sense_extras(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &sshdr);
    scmd_printk(KERN_INFO, cmd, " ");
    scsi_show_extd_sense(sshdr.asc, sshdr.ascq);
}

void __scsi_print_sense(const char* name, const unsigned char* sense_buffer, int sense_len)
{
    scsi_sense_hdr sshdr;
    printk(KERN_INFO "%s: ", name);
    scsi_decode_sense_buffer(sense_buffer, sense_len, &sshdr);
    scsi_show_sense_hdr(&sshdr);
    scsi_decode_sense_extras(sense_buffer, sense_len, &sshdr);
    printk(KERN_INFO "%s: ", name);
    scsi_show_extd_sense(sshdr.asc, sshdr.ascq);
}

}  // extern "C"
