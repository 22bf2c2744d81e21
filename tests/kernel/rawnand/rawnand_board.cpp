// The test board's raw NAND chip: the command and address latches, the
// data port and the ready line of the emulator's raw NAND model, handed to
// the generic NAND layer with software ECC and an on-flash bad-block
// table.
#include "rawnand_board.h"

#include <drelm/init.h>
#include <drelm/mtd/nand_ecc.h>
#include <drelm/mtd/partitions.h>
#include <drelm/printk.h>
#include <drelm/string.h>
#include <asm/io.h>

namespace {

constexpr unsigned long kPort = 0xb0600000;
constexpr unsigned long kData = kPort + 0x00, kCmd = kPort + 0x04, kAddr = kPort + 0x08, kStatus = kPort + 0x0c,
                        kEnable = kPort + 0x10;

volatile void* port(unsigned long a) { return reinterpret_cast<volatile void*>(a); }

void board_cmd_ctrl(mtd_info*, int dat, unsigned int ctrl)
{
    if (ctrl & NAND_CTRL_CHANGE)
        writeb((ctrl & NAND_NCE) ? 1 : 0, port(kEnable));
    if (dat == NAND_CMD_NONE)
        return;
    if (ctrl & NAND_CLE)
        writeb((u8)dat, port(kCmd));
    else if (ctrl & NAND_ALE)
        writeb((u8)dat, port(kAddr));
}

int board_dev_ready(mtd_info*) { return readl(port(kStatus)) & 1; }

void engine_hwctl(mtd_info*, int) {}

// Engines that correct from their own syndrome get no calculated code:
// work it out from the data here.
int engine_correct(mtd_info* mtd, u8* dat, u8* read_ecc, u8* calc_ecc)
{
    u8 calc[3];
    if (!calc_ecc) {
        nand_calculate_ecc(mtd, dat, calc);
        calc_ecc = calc;
    }
    return nand_correct_data(mtd, dat, read_ecc, calc_ecc);
}

constinit rawnand_board board = {};
constinit bool board_up = false;

int __init rawnand_board_init()
{
    int err = rawnand_probe(&board, BBT_ON_FLASH);
    if (err)
        pr_err("rawnand: no chip registered (%d)\n", err);
    board_up = !err;
    return 0;
}

}  // namespace

rawnand_board* rawnand_registered() { return board_up ? &board : nullptr; }

int rawnand_probe(rawnand_board* b, u32 bbt_options, int ecc_mode)
{
    nand_chip_info* chip = &b->chip;
    b->mtd.priv = chip;
    b->mtd.name = "rawnand";
    chip->read_addr = chip->write_addr = const_cast<void*>(port(kData));
    chip->cmd_ctrl = board_cmd_ctrl;
    chip->dev_ready = board_dev_ready;
    chip->ecc.mode = ecc_mode;
    if (ecc_mode == NAND_ECC_HW || ecc_mode == NAND_ECC_HW_SYNDROME || ecc_mode == NAND_ECC_HW_OOB_FIRST) {
        chip->ecc.hwctl = engine_hwctl;
        chip->ecc.calculate = nand_calculate_ecc;
        chip->ecc.correct = engine_correct;
        chip->ecc.size = 256;
        chip->ecc.bytes = 3;
        chip->ecc.strength = 1;
    }
    chip->bbt_options = bbt_options;

    int err = nand_scan(&b->mtd, 1);
    if (err)
        return err;
    err = mtd_device_parse_register(&b->mtd, nullptr, 0, nullptr, 0);
    if (err)
        nand_release(&b->mtd);
    return err;
}

void rawnand_remove(rawnand_board* b)
{
    nand_release(&b->mtd);
    if (b == &board)
        board_up = false;
}

// Test objects link after the kernel's: this runs after the flash registry
// of the same level, and before UBI attaches what "ubi.mtd=" names.
module_init(rawnand_board_init);
