// How the midlayer classifies completed commands, what the device state
// machine allows, and how a recovery command borrows a failed one.
#include "ramhost.h"
#include <drelm/string.h>
#include <drelm/blkdev.h>
#include <drelm/printk.h>
#include <scsi/scsi_eh.h>

namespace {

struct fake_cmd {
    scsi_cmnd cmd = {};
    request rq = {};
    u8 cdb[16] = {};
    u8 sense[SCSI_SENSE_BUFFERSIZE] = {};

    fake_cmd(scsi_device* sdev, u8 opcode, int result)
    {
        cmd.device = sdev;
        cmd.request = &rq;
        rq.cmd_type = REQ_TYPE_FS;
        cdb[0] = opcode;
        cmd.cmnd = cdb;
        cmd.cmd_len = 10;
        cmd.sense_buffer = sense;
        cmd.result = result;
        cmd.allowed = 5;
    }
    void fixed_sense(u8 key, u8 asc, u8 ascq)
    {
        sense[0] = 0x70;
        sense[2] = key;
        sense[7] = 10;
        sense[12] = asc;
        sense[13] = ascq;
    }
};

constexpr int status(int s) { return s << 1; }
constexpr int host(int h) { return h << 16; }

}  // namespace

KTEST_STAGE(KTEST_LATE, scsi_eh, disposition_of_completed_commands)
{
    kt_host h = {};
    h.unit[0] = kt_disk(64);
    KASSERT_EQ(kt_host_add(&h), 0);
    scsi_device* sdev = kt_sdev(&h, 0);
    KASSERT_TRUE(sdev != nullptr);

    constexpr int none = -1;
    struct {
        const char* what;
        u8 opcode;
        int result;
        int key, asc, ascq;
        int want;
        int want_host;  // host byte afterwards
    } const cases[] = {
        {"good", READ_10, 0, none, 0, 0, SUCCESS, DID_OK},
        {"passthrough host byte cleared", READ_10, host(DID_PASSTHROUGH), none, 0, 0, SUCCESS, DID_OK},
        {"no connect", READ_10, host(DID_NO_CONNECT), none, 0, 0, SUCCESS, DID_NO_CONNECT},
        {"imm retry", READ_10, host(DID_IMM_RETRY), none, 0, 0, NEEDS_RETRY, DID_IMM_RETRY},
        {"requeue", READ_10, host(DID_REQUEUE), none, 0, 0, ADD_TO_MLQUEUE, DID_REQUEUE},
        {"soft error retried", READ_10, host(DID_SOFT_ERROR), none, 0, 0, NEEDS_RETRY, DID_SOFT_ERROR},
        {"timeout on INQUIRY", INQUIRY, host(DID_TIME_OUT), none, 0, 0, SUCCESS, DID_TIME_OUT},
        {"timeout on READ(10)", READ_10, host(DID_TIME_OUT), none, 0, 0, FAILED, DID_TIME_OUT},
        {"unknown host byte", READ_10, host(0x20), none, 0, 0, FAILED, 0x20},
        {"message byte", READ_10, 1 << 8, none, 0, 0, FAILED, DID_OK},
        {"busy", READ_10, status(BUSY), none, 0, 0, ADD_TO_MLQUEUE, DID_OK},
        {"queue full", READ_10, status(QUEUE_FULL), none, 0, 0, ADD_TO_MLQUEUE, DID_OK},
        {"task aborted", READ_10, status(TASK_ABORTED), none, 0, 0, NEEDS_RETRY, DID_OK},
        {"reservation conflict", READ_10, status(RESERVATION_CONFLICT), none, 0, 0, SUCCESS, DID_NEXUS_FAILURE},
        {"DID_ERROR with reservation conflict", READ_10, host(DID_ERROR) | status(RESERVATION_CONFLICT), none, 0,
         0, SUCCESS, DID_NEXUS_FAILURE},
        {"check condition without sense", READ_10, status(CHECK_CONDITION), none, 0, 0, FAILED, DID_OK},
        {"recovered error", READ_10, status(CHECK_CONDITION), RECOVERED_ERROR, 0, 0, SUCCESS, DID_OK},
        {"unrecovered read error", READ_10, status(CHECK_CONDITION), MEDIUM_ERROR, 0x11, 0, SUCCESS,
         DID_TARGET_FAILURE},
        {"other medium error retried", READ_10, status(CHECK_CONDITION), MEDIUM_ERROR, 0x0c, 0, NEEDS_RETRY,
         DID_OK},
        {"hardware error", READ_10, status(CHECK_CONDITION), HARDWARE_ERROR, 0x44, 0, SUCCESS, DID_TARGET_FAILURE},
        {"invalid opcode", READ_10, status(CHECK_CONDITION), ILLEGAL_REQUEST, 0x20, 0, SUCCESS, DID_TARGET_FAILURE},
        {"other illegal request", READ_10, status(CHECK_CONDITION), ILLEGAL_REQUEST, 0x25, 0, SUCCESS, DID_OK},
        {"data protect", WRITE_10, status(CHECK_CONDITION), DATA_PROTECT, 0x27, 0, SUCCESS, DID_TARGET_FAILURE},
        {"aborted command retried", READ_10, status(CHECK_CONDITION), ABORTED_COMMAND, 0x47, 0, NEEDS_RETRY,
         DID_OK},
        {"aborted command, protection", READ_10, status(CHECK_CONDITION), ABORTED_COMMAND, 0x10, 1, SUCCESS,
         DID_OK},
        {"becoming ready", READ_10, status(CHECK_CONDITION), NOT_READY, 0x04, 0x01, NEEDS_RETRY, DID_OK},
        {"start needed with restart allowed", READ_10, status(CHECK_CONDITION), NOT_READY, 0x04, 0x02, FAILED,
         DID_OK},
        {"unit attention passed up", READ_10, status(CHECK_CONDITION), UNIT_ATTENTION, 0x29, 0, SUCCESS, DID_OK},
        {"TUR sees its own sense", TEST_UNIT_READY, status(CHECK_CONDITION), MEDIUM_ERROR, 0x0c, 0, SUCCESS,
         DID_OK},
    };
    for (const auto& c : cases) {
        sdev->allow_restart = 1;
        sdev->expecting_cc_ua = 0;
        fake_cmd f(sdev, c.opcode, c.result);
        if (c.key != none)
            f.fixed_sense(u8(c.key), u8(c.asc), u8(c.ascq));
        bool ok = KEXPECT_EQ(scsi_decide_disposition(&f.cmd), c.want);
        ok &= KEXPECT_EQ(host_byte(f.cmd.result), c.want_host);
        if (!ok)
            printk("  in case: %s\n", c.what);
    }

    // Retries run out after `allowed`; pass-through and fail-fast
    // requests are not retried after a retryable check condition.
    {
        fake_cmd f(sdev, READ_10, host(DID_SOFT_ERROR));
        f.cmd.allowed = 2;
        KEXPECT_EQ(scsi_decide_disposition(&f.cmd), NEEDS_RETRY);
        KEXPECT_EQ(scsi_decide_disposition(&f.cmd), NEEDS_RETRY);
        KEXPECT_EQ(scsi_decide_disposition(&f.cmd), SUCCESS);
    }
    {
        fake_cmd f(sdev, READ_10, status(CHECK_CONDITION));
        f.fixed_sense(MEDIUM_ERROR, 0x0c, 0);
        f.rq.cmd_type = REQ_TYPE_BLOCK_PC;
        KEXPECT_EQ(scsi_decide_disposition(&f.cmd), SUCCESS);
    }
    {
        fake_cmd f(sdev, READ_10, host(DID_BUS_BUSY));
        f.rq.cmd_flags = REQ_FAILFAST_TRANSPORT;
        KEXPECT_EQ(scsi_decide_disposition(&f.cmd), SUCCESS);
    }

    // After a reset the next UNIT ATTENTION is swallowed once; a media
    // change never is.
    {
        sdev->expecting_cc_ua = 1;
        fake_cmd f(sdev, READ_10, status(CHECK_CONDITION));
        f.fixed_sense(UNIT_ATTENTION, 0x29, 0);
        KEXPECT_EQ(scsi_check_sense(&f.cmd), NEEDS_RETRY);
        KEXPECT_EQ(sdev->expecting_cc_ua, 0u);
        KEXPECT_EQ(scsi_check_sense(&f.cmd), SUCCESS);
        sdev->expecting_cc_ua = 1;
        f.fixed_sense(UNIT_ATTENTION, 0x28, 0);
        KEXPECT_EQ(scsi_check_sense(&f.cmd), SUCCESS);
        KEXPECT_EQ(sdev->expecting_cc_ua, 1u);
        sdev->expecting_cc_ua = 0;
    }
    // Deferred sense is retried; filemark/EOM/ILI complete.
    {
        fake_cmd f(sdev, READ_10, status(CHECK_CONDITION));
        f.fixed_sense(MEDIUM_ERROR, 0x11, 0);
        f.sense[0] = 0x71;
        KEXPECT_EQ(scsi_check_sense(&f.cmd), NEEDS_RETRY);
        f.sense[0] = 0x70;
        f.sense[2] |= 0x20;
        KEXPECT_EQ(scsi_check_sense(&f.cmd), SUCCESS);
    }
    // Commands of a device that is no longer online are passed up as
    // they are.
    {
        KEXPECT_EQ(scsi_device_set_state(sdev, SDEV_OFFLINE), 0);
        fake_cmd f(sdev, READ_10, host(DID_TIME_OUT));
        KEXPECT_EQ(scsi_decide_disposition(&f.cmd), SUCCESS);
        KEXPECT_EQ(scsi_device_set_state(sdev, SDEV_RUNNING), 0);
    }

    // A recovery REQUEST SENSE never reads more than the sense buffer,
    // and restoring gives the command back whole.
    {
        fake_cmd f(sdev, READ_10, status(CHECK_CONDITION));
        f.cdb[5] = 0x42;
        f.cmd.underflow = 4096;
        f.sense[0] = 0x70;
        scsi_eh_save ses;
        scsi_eh_prep_cmnd(&f.cmd, &ses, nullptr, 0, 200);
        KEXPECT_EQ(f.cmd.cmnd[0], REQUEST_SENSE);
        KEXPECT_EQ(f.cmd.cmnd[4], SCSI_SENSE_BUFFERSIZE);
        KEXPECT_EQ(f.cmd.cmd_len, 6);
        KEXPECT_EQ(f.cmd.sdb.length, u32(SCSI_SENSE_BUFFERSIZE));
        KEXPECT_EQ(f.cmd.sc_data_direction, DMA_FROM_DEVICE);
        KEXPECT_EQ(f.cmd.underflow, 0u);
        KEXPECT_EQ(f.sense[0], 0);
        scsi_eh_restore_cmnd(&f.cmd, &ses);
        KEXPECT_TRUE(f.cmd.cmnd == f.cdb);
        KEXPECT_EQ(f.cmd.cmnd[5], 0x42);
        KEXPECT_EQ(f.cmd.cmd_len, 10);
        KEXPECT_EQ(f.cmd.underflow, 4096u);
        KEXPECT_EQ(f.cmd.result, status(CHECK_CONDITION));
    }

    scsi_device_put(sdev);
    kt_host_remove(&h);
}

KTEST_STAGE(KTEST_LATE, scsi_state, transitions)
{
    // Rows: the new state; columns: the old state, in enum order from
    // "created" to "created-blocked".
    constexpr scsi_device_state states[] = {SDEV_CREATED, SDEV_RUNNING, SDEV_CANCEL,  SDEV_DEL,          SDEV_QUIESCE,
                                            SDEV_OFFLINE, SDEV_TRANSPORT_OFFLINE, SDEV_BLOCK, SDEV_CREATED_BLOCK};
    //                          cr run can del qui off tof blk cbl
    constexpr bool allowed[9][9] = {
        /* created        */ {1, 0, 0, 0, 0, 0, 0, 0, 1},
        /* running        */ {1, 1, 0, 0, 1, 1, 1, 1, 0},
        /* cancel         */ {1, 1, 1, 0, 1, 1, 1, 1, 0},
        /* deleted        */ {1, 1, 1, 1, 0, 1, 1, 0, 0},
        /* quiesce        */ {0, 1, 0, 0, 1, 1, 1, 0, 0},
        /* offline        */ {1, 1, 0, 0, 1, 1, 0, 1, 0},
        /* transport-off  */ {1, 1, 0, 0, 1, 0, 1, 1, 0},
        /* blocked        */ {0, 1, 0, 0, 0, 0, 0, 1, 1},
        /* created-blocked*/ {1, 0, 0, 0, 0, 0, 0, 0, 1},
    };
    scsi_device sdev = {};
    for (int to = 0; to < 9; to++)
        for (int from = 0; from < 9; from++) {
            sdev.sdev_state = states[from];
            int ret = scsi_device_set_state(&sdev, states[to]);
            KEXPECT_EQ(ret, allowed[to][from] ? 0 : -EINVAL);
            KEXPECT_EQ(sdev.sdev_state, allowed[to][from] ? states[to] : states[from]);
        }
}

KTEST_STAGE(KTEST_LATE, scsi_state, block_unblock_quiesce)
{
    kt_host h = {};
    h.unit[0] = kt_disk(64);
    KASSERT_EQ(kt_host_add(&h), 0);
    scsi_device* sdev = kt_sdev(&h, 0);
    KASSERT_TRUE(sdev != nullptr);
    request_queue* q = sdev->request_queue;

    KEXPECT_EQ(scsi_internal_device_block(sdev), 0);
    KEXPECT_EQ(sdev->sdev_state, SDEV_BLOCK);
    KEXPECT_TRUE(blk_queue_stopped(q));
    KEXPECT_EQ(scsi_internal_device_unblock(sdev, SDEV_RUNNING), 0);
    KEXPECT_EQ(sdev->sdev_state, SDEV_RUNNING);
    KEXPECT_FALSE(blk_queue_stopped(q));
    // Only blocked, transport-offline, created-blocked, cancel and
    // offline devices may be unblocked.
    KEXPECT_EQ(scsi_internal_device_unblock(sdev, SDEV_RUNNING), -EINVAL);

    // A blocked device that was still being created stays created.
    struct {
        scsi_device_state unblock_to, want;
    } const created[] = {{SDEV_RUNNING, SDEV_CREATED}, {SDEV_OFFLINE, SDEV_OFFLINE},
                         {SDEV_TRANSPORT_OFFLINE, SDEV_TRANSPORT_OFFLINE}};
    for (const auto& c : created) {
        sdev->sdev_state = SDEV_CREATED;
        KEXPECT_EQ(scsi_internal_device_block(sdev), 0);
        KEXPECT_EQ(sdev->sdev_state, SDEV_CREATED_BLOCK);
        KEXPECT_EQ(scsi_internal_device_unblock(sdev, c.unblock_to), 0);
        KEXPECT_EQ(sdev->sdev_state, c.want);
    }
    sdev->sdev_state = SDEV_RUNNING;

    // Quiesced: I/O waits; resume of a device not quiesced does nothing.
    KEXPECT_EQ(scsi_device_quiesce(sdev), 0);
    KEXPECT_EQ(sdev->sdev_state, SDEV_QUIESCE);
    scsi_device_resume(sdev);
    KEXPECT_EQ(sdev->sdev_state, SDEV_RUNNING);
    KEXPECT_EQ(scsi_internal_device_block(sdev), 0);
    scsi_device_resume(sdev);
    KEXPECT_EQ(sdev->sdev_state, SDEV_BLOCK);
    KEXPECT_EQ(scsi_device_quiesce(sdev), -EINVAL);
    KEXPECT_EQ(sdev->sdev_state, SDEV_BLOCK);
    KEXPECT_EQ(scsi_internal_device_unblock(sdev, SDEV_RUNNING), 0);

    // The disk still works after all of it.
    gendisk* gd = kt_disk_of(&h, 0);
    KASSERT_TRUE(gd != nullptr);
    char buf[512];
    KEXPECT_EQ(kt_rw(gd, READ, 0, buf, sizeof(buf)), 0);

    scsi_device_put(sdev);
    kt_host_remove(&h);
}
