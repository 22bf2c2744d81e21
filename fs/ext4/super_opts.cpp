// ext4 mount options: the option table, parsing, how options are shown in
// the mount table and in /proc/fs/ext4/<device>/options, and remount.
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/log2.h>
#include <drelm/parser.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/string.h>
#include <drelm/writeback.h>

#include "ext4.h"
#include "ext4_jbd2.h"
#include "mballoc.h"
#include "super.h"

namespace {

// Turns the comma-separated option string of a mount or remount into fields and flag bits of the
// in-core superblock, and turns these back into text. Two tables serve both directions: tokens
// links spellings to tokens, and ext4_mount_opts links tokens to a mask and handling flags.
// parse_options cuts the string up and passes each piece to handle_mount_opt, while
// _ext4_show_options walks the rows and gets the names from token2str. ext4_remount saves
// settings, runs the parser, carries out a change between read-only and read-write, and puts the
// saved values back when a step fails.
enum {
    Opt_bsd_df, Opt_minix_df, Opt_grpid, Opt_nogrpid, Opt_resgid, Opt_resuid, Opt_sb, Opt_err_cont,
    Opt_err_panic, Opt_err_ro, Opt_nouid32, Opt_debug, Opt_removed, Opt_user_xattr, Opt_nouser_xattr,
    Opt_acl, Opt_noacl, Opt_auto_da_alloc, Opt_noauto_da_alloc, Opt_noload, Opt_commit,
    Opt_min_batch_time, Opt_max_batch_time, Opt_journal_dev, Opt_journal_checksum,
    Opt_journal_async_commit, Opt_abort, Opt_data_journal, Opt_data_ordered, Opt_data_writeback,
    Opt_data_err_abort, Opt_data_err_ignore, Opt_usrjquota, Opt_grpjquota, Opt_offusrjquota,
    Opt_offgrpjquota, Opt_jqfmt_vfsold, Opt_jqfmt_vfsv0, Opt_jqfmt_vfsv1, Opt_quota, Opt_noquota,
    Opt_barrier, Opt_nobarrier, Opt_err, Opt_usrquota, Opt_grpquota, Opt_i_version, Opt_stripe,
    Opt_delalloc, Opt_nodelalloc, Opt_block_validity, Opt_noblock_validity, Opt_inode_readahead_blks,
    Opt_journal_ioprio, Opt_dioread_nolock, Opt_dioread_lock, Opt_discard, Opt_nodiscard,
    Opt_init_itable, Opt_noinit_itable, Opt_max_dir_size_kb,
};

// The entry with the null pattern has to stay last: it matches whatever the others did not and
// yields Opt_err. Spellings may share a token, and an option whose value is optional needs two
// entries, such as "barrier=%u" and "barrier". The order also picks the name shown for a token, so
// Opt_noload appears as "norecovery", the first of its two.
constexpr match_pattern tokens[] = {
    {Opt_bsd_df, "bsddf"},
    {Opt_minix_df, "minixdf"},
    {Opt_grpid, "grpid"},
    {Opt_grpid, "bsdgroups"},
    {Opt_nogrpid, "nogrpid"},
    {Opt_nogrpid, "sysvgroups"},
    {Opt_resgid, "resgid=%u"},
    {Opt_resuid, "resuid=%u"},
    {Opt_sb, "sb=%u"},
    {Opt_err_cont, "errors=continue"},
    {Opt_err_panic, "errors=panic"},
    {Opt_err_ro, "errors=remount-ro"},
    {Opt_nouid32, "nouid32"},
    {Opt_debug, "debug"},
    {Opt_removed, "oldalloc"},
    {Opt_removed, "orlov"},
    {Opt_user_xattr, "user_xattr"},
    {Opt_nouser_xattr, "nouser_xattr"},
    {Opt_acl, "acl"},
    {Opt_noacl, "noacl"},
    {Opt_noload, "norecovery"},
    {Opt_noload, "noload"},
    {Opt_removed, "nobh"},
    {Opt_removed, "bh"},
    {Opt_commit, "commit=%u"},
    {Opt_min_batch_time, "min_batch_time=%u"},
    {Opt_max_batch_time, "max_batch_time=%u"},
    {Opt_journal_dev, "journal_dev=%u"},
    {Opt_journal_checksum, "journal_checksum"},
    {Opt_journal_async_commit, "journal_async_commit"},
    {Opt_abort, "abort"},
    {Opt_data_journal, "data=journal"},
    {Opt_data_ordered, "data=ordered"},
    {Opt_data_writeback, "data=writeback"},
    {Opt_data_err_abort, "data_err=abort"},
    {Opt_data_err_ignore, "data_err=ignore"},
    {Opt_offusrjquota, "usrjquota="},
    {Opt_usrjquota, "usrjquota=%s"},
    {Opt_offgrpjquota, "grpjquota="},
    {Opt_grpjquota, "grpjquota=%s"},
    {Opt_jqfmt_vfsold, "jqfmt=vfsold"},
    {Opt_jqfmt_vfsv0, "jqfmt=vfsv0"},
    {Opt_jqfmt_vfsv1, "jqfmt=vfsv1"},
    {Opt_grpquota, "grpquota"},
    {Opt_noquota, "noquota"},
    {Opt_quota, "quota"},
    {Opt_usrquota, "usrquota"},
    {Opt_barrier, "barrier=%u"},
    {Opt_barrier, "barrier"},
    {Opt_nobarrier, "nobarrier"},
    {Opt_i_version, "i_version"},
    {Opt_stripe, "stripe=%u"},
    {Opt_delalloc, "delalloc"},
    {Opt_nodelalloc, "nodelalloc"},
    {Opt_removed, "mblk_io_submit"},
    {Opt_removed, "nomblk_io_submit"},
    {Opt_block_validity, "block_validity"},
    {Opt_noblock_validity, "noblock_validity"},
    {Opt_inode_readahead_blks, "inode_readahead_blks=%u"},
    {Opt_journal_ioprio, "journal_ioprio=%u"},
    {Opt_auto_da_alloc, "auto_da_alloc=%u"},
    {Opt_auto_da_alloc, "auto_da_alloc"},
    {Opt_noauto_da_alloc, "noauto_da_alloc"},
    {Opt_dioread_nolock, "dioread_nolock"},
    {Opt_dioread_lock, "dioread_lock"},
    {Opt_discard, "discard"},
    {Opt_nodiscard, "nodiscard"},
    {Opt_init_itable, "init_itable=%u"},
    {Opt_init_itable, "init_itable"},
    {Opt_noinit_itable, "noinit_itable"},
    {Opt_max_dir_size_kb, "max_dir_size_kb=%u"},
    {Opt_removed, "check=none"},
    {Opt_removed, "nocheck"},
    {Opt_removed, "reservation"},
    {Opt_removed, "noreservation"},
    {Opt_removed, "journal=%u"},
    {Opt_err, nullptr},
};
// The count includes the terminator, so adding or dropping a pattern means changing this number as
// well.
static_assert(sizeof(tokens) / sizeof(tokens[0]) == 77);

// Handling flags of the option table.
constexpr unsigned MOPT_SET = 0x0001;
// Inverts the option's value before it is applied, so that the row's bits are cleared by a plain
// option and set by one given as "=0".
constexpr unsigned MOPT_CLEAR = 0x0002;
// Takes precedence over the other ways of applying a row: a message is logged, no mount bit
// changes, and the option still counts as accepted.
constexpr unsigned MOPT_NOSUPPORT = 0x0004;
// Records in the second option word that delalloc or nodelalloc was named, because the DELALLOC
// bit alone cannot tell a default from a request.
constexpr unsigned MOPT_EXPLICIT = 0x0008;
// Clears all error-behaviour bits before the row's own bit is set, so the last errors= option wins
// and two behaviours are never combined.
constexpr unsigned MOPT_CLEAR_ERR = 0x0010;
// Refuses a negative value. The rows with this flag have no mask; handle_mount_opt picks their
// field by token.
constexpr unsigned MOPT_GTE0 = 0x0020;
// The mask is a value of the DATA_FLAGS field and not an independent switch, so the old value has
// to be removed before it is set.
constexpr unsigned MOPT_DATAJ = 0x0080;

struct mount_opts {
    int token;
    // May hold several bits: journal_async_commit sets the checksum bit along with its own. It is
    // 0 where the value goes to a field or the option is handled by token.
    unsigned int mount_opt;
    unsigned int flags;
};

// A token that handle_mount_opt does not settle in its first switch needs a row here, or the
// option is reported as unrecognized. The Opt_err row ends both the search and the display loop,
// so it stays last. The display follows the order of the rows.
constexpr mount_opts ext4_mount_opts[] = {
    {Opt_minix_df, EXT4_MOUNT_MINIX_DF, MOPT_SET},
    {Opt_bsd_df, EXT4_MOUNT_MINIX_DF, MOPT_CLEAR},
    {Opt_grpid, EXT4_MOUNT_GRPID, MOPT_SET},
    {Opt_nogrpid, EXT4_MOUNT_GRPID, MOPT_CLEAR},
    {Opt_block_validity, EXT4_MOUNT_BLOCK_VALIDITY, MOPT_SET},
    {Opt_noblock_validity, EXT4_MOUNT_BLOCK_VALIDITY, MOPT_CLEAR},
    {Opt_dioread_nolock, EXT4_MOUNT_DIOREAD_NOLOCK, MOPT_SET},
    {Opt_dioread_lock, EXT4_MOUNT_DIOREAD_NOLOCK, MOPT_CLEAR},
    {Opt_discard, EXT4_MOUNT_DISCARD, MOPT_SET},
    {Opt_nodiscard, EXT4_MOUNT_DISCARD, MOPT_CLEAR},
    {Opt_delalloc, EXT4_MOUNT_DELALLOC, MOPT_SET | MOPT_EXPLICIT},
    {Opt_nodelalloc, EXT4_MOUNT_DELALLOC, MOPT_CLEAR | MOPT_EXPLICIT},
    {Opt_journal_checksum, EXT4_MOUNT_JOURNAL_CHECKSUM, MOPT_SET},
    {Opt_journal_async_commit, (EXT4_MOUNT_JOURNAL_ASYNC_COMMIT | EXT4_MOUNT_JOURNAL_CHECKSUM), MOPT_SET},
    {Opt_noload, EXT4_MOUNT_NOLOAD, MOPT_SET},
    {Opt_err_panic, EXT4_MOUNT_ERRORS_PANIC, MOPT_SET | MOPT_CLEAR_ERR},
    {Opt_err_ro, EXT4_MOUNT_ERRORS_RO, MOPT_SET | MOPT_CLEAR_ERR},
    {Opt_err_cont, EXT4_MOUNT_ERRORS_CONT, MOPT_SET | MOPT_CLEAR_ERR},
    {Opt_data_err_abort, EXT4_MOUNT_DATA_ERR_ABORT, MOPT_SET},
    {Opt_data_err_ignore, EXT4_MOUNT_DATA_ERR_ABORT, MOPT_CLEAR},
    {Opt_barrier, EXT4_MOUNT_BARRIER, MOPT_SET},
    {Opt_nobarrier, EXT4_MOUNT_BARRIER, MOPT_CLEAR},
    {Opt_noauto_da_alloc, EXT4_MOUNT_NO_AUTO_DA_ALLOC, MOPT_SET},
    {Opt_auto_da_alloc, EXT4_MOUNT_NO_AUTO_DA_ALLOC, MOPT_CLEAR},
    {Opt_noinit_itable, EXT4_MOUNT_INIT_INODE_TABLE, MOPT_CLEAR},
    {Opt_commit, 0, MOPT_GTE0},
    {Opt_max_batch_time, 0, MOPT_GTE0},
    {Opt_min_batch_time, 0, MOPT_GTE0},
    {Opt_inode_readahead_blks, 0, MOPT_GTE0},
    {Opt_init_itable, 0, MOPT_GTE0},
    {Opt_stripe, 0, MOPT_GTE0},
    {Opt_resuid, 0, MOPT_GTE0},
    {Opt_resgid, 0, MOPT_GTE0},
    {Opt_journal_dev, 0, MOPT_GTE0},
    {Opt_journal_ioprio, 0, MOPT_GTE0},
    {Opt_data_journal, EXT4_MOUNT_JOURNAL_DATA, MOPT_DATAJ},
    {Opt_data_ordered, EXT4_MOUNT_ORDERED_DATA, MOPT_DATAJ},
    {Opt_data_writeback, EXT4_MOUNT_WRITEBACK_DATA, MOPT_DATAJ},
    {Opt_user_xattr, EXT4_MOUNT_XATTR_USER, MOPT_SET},
    {Opt_nouser_xattr, EXT4_MOUNT_XATTR_USER, MOPT_CLEAR},
    {Opt_acl, 0, MOPT_NOSUPPORT},
    {Opt_noacl, 0, MOPT_NOSUPPORT},
    {Opt_nouid32, EXT4_MOUNT_NO_UID32, MOPT_SET},
    {Opt_debug, EXT4_MOUNT_DEBUG, MOPT_SET},
    {Opt_quota, EXT4_MOUNT_QUOTA | EXT4_MOUNT_USRQUOTA, MOPT_SET | MOPT_NOSUPPORT},
    {Opt_usrquota, EXT4_MOUNT_QUOTA | EXT4_MOUNT_USRQUOTA, MOPT_SET | MOPT_NOSUPPORT},
    {Opt_grpquota, EXT4_MOUNT_QUOTA | EXT4_MOUNT_GRPQUOTA, MOPT_SET | MOPT_NOSUPPORT},
    {Opt_noquota, (EXT4_MOUNT_QUOTA | EXT4_MOUNT_USRQUOTA | EXT4_MOUNT_GRPQUOTA), MOPT_CLEAR | MOPT_NOSUPPORT},
    {Opt_usrjquota, 0, MOPT_NOSUPPORT},
    {Opt_grpjquota, 0, MOPT_NOSUPPORT},
    {Opt_offusrjquota, 0, MOPT_NOSUPPORT},
    {Opt_offgrpjquota, 0, MOPT_NOSUPPORT},
    {Opt_jqfmt_vfsold, 0, MOPT_NOSUPPORT},
    {Opt_jqfmt_vfsv0, 0, MOPT_NOSUPPORT},
    {Opt_jqfmt_vfsv1, 0, MOPT_NOSUPPORT},
    {Opt_max_dir_size_kb, 0, MOPT_GTE0},
    {Opt_err, 0, 0},
};

void deprecated_msg(super_block* sb, const char* opt, const char* version)
{
    ext4_msg(sb, KERN_WARNING,
             "Mount option \"%s\" will be removed by %s\n"
             "Contact fs-devel@drelm.invalid if you think we should keep it.\n",
             opt, version);
}

// The text of an option for showing it: the first pattern of its token
// without "=", else its first pattern.
const char* token2str(int token)
{
    // Remembers the fallback while the search goes on for a spelling without "=". Opt_barrier
    // meets "barrier=%u" first but returns "barrier"; Opt_data_err_abort has only "data_err=abort"
    // and returns that.
    const match_pattern* first = nullptr;
    for (const match_pattern& t : tokens) {
        if (t.token == Opt_err)
            break;
        if (t.token != token)
            continue;
        if (!strchr(t.pattern, '='))
            return t.pattern;
        if (!first)
            first = &t;
    }
    return first ? first->pattern : "";
}

// One option: 1 when accepted, -1 on failure.
int handle_mount_opt(super_block* sb, char* opt, int token, match_substring* args,
                     unsigned long* journal_devnum, unsigned int* journal_ioprio, int is_remount)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    const mount_opts* m;
    int arg = 0;

    if (token == Opt_nouser_xattr || token == Opt_noacl)
        deprecated_msg(sb, opt, "3.5");

    // These tokens have no row in ext4_mount_opts, so they have to return before the search, which
    // would reject them.
    switch (token) {
    case Opt_sb:
        return 1;  // taken before the parse
    case Opt_removed:
        ext4_msg(sb, KERN_WARNING, "Ignoring removed %s option", opt);
        return 1;
    case Opt_abort:
        ext4_mark_fs_aborted(sb);
        return 1;
    case Opt_i_version:
        sb->s_flags |= MS_I_VERSION;
        return 1;
    }

    for (m = ext4_mount_opts; m->token != Opt_err; m++)
        if (token == m->token)
            break;

    if (m->token == Opt_err) {
        ext4_msg(sb, KERN_ERR, "Unrecognized mount option \"%s\" or missing value", opt);
        return -1;
    }

    // args->from is null for a pattern without a value, thanks to the reset in parse_options. The
    // value is read here once for all rows, before the branches that use it.
    if (args->from && match_int(args, &arg))
        return -1;
    if (args->from && (m->flags & MOPT_GTE0) && (arg < 0))
        return -1;
    if (m->flags & MOPT_EXPLICIT)
        set_opt2(sb, EXPLICIT_DELALLOC);
    if (m->flags & MOPT_CLEAR_ERR)
        clear_opt(sb, ERRORS_MASK);

    // Has to be the first test of the chain: the quota rows also carry MOPT_SET or MOPT_CLEAR and
    // would otherwise change their bits in the last branch.
    if (m->flags & MOPT_NOSUPPORT) {
        ext4_msg(sb, KERN_ERR, "%s option not supported", opt);
    } else if (token == Opt_commit) {
        // Zero asks for the default interval, not for constant commits. The value is in seconds
        // and the field in jiffies, so commit=5 stores 5 * HZ. max_batch_time treats 0 in the same
        // way, whereas min_batch_time stores it as it is.
        if (arg == 0)
            arg = EXT4_DEF_COMMIT_INTERVAL_MS / 1000;
        sbi->s_commit_interval = HZ * arg;
    } else if (token == Opt_max_batch_time) {
        if (arg == 0)
            arg = EXT4_DEF_MAX_BATCH_TIME;
        sbi->s_max_batch_time = arg;
    } else if (token == Opt_min_batch_time) {
        sbi->s_min_batch_time = arg;
    } else if (token == Opt_inode_readahead_blks) {
        // 1 << 30 is the largest power of two an int can hold. 32 passes, 33 is refused, and 0
        // skips the test altogether.
        if (arg && (arg > (1 << 30) || !is_power_of_2(arg))) {
            ext4_msg(sb, KERN_ERR, "EXT4-fs: inode_readahead_blks must be 0 or a power of 2 smaller than 2^31");
            return -1;
        }
        sbi->s_inode_readahead_blks = arg;
    } else if (token == Opt_init_itable) {
        set_opt(sb, INIT_INODE_TABLE);
        // Looks for a missing value and not for zero: plain "init_itable" gets the default
        // multiplier, while "init_itable=0" stores 0.
        if (!args->from)
            arg = EXT4_DEF_LI_WAIT_MULT;
        sbi->s_li_wait_mult = arg;
    } else if (token == Opt_max_dir_size_kb) {
        sbi->s_max_dir_size_kb = arg;
    } else if (token == Opt_stripe) {
        // At mount the superblock's fields are not read yet: the stripe is
        // settled later. At remount it is settled here, by the same rule,
        // except that 0 switches striping off, and written once as
        // allocations read it meanwhile.
        if (is_remount)
            WRITE_ONCE(sbi->s_stripe, arg ? ext4_stripe_size(sbi, (unsigned long)arg) : 0);
        else
            sbi->s_stripe = arg;
    } else if (token == Opt_resuid) {
        sbi->s_resuid = arg;
    } else if (token == Opt_resgid) {
        sbi->s_resgid = arg;
    } else if (token == Opt_journal_dev) {
        if (is_remount) {
            ext4_msg(sb, KERN_ERR, "Cannot specify journal on remount");
            return -1;
        }
        *journal_devnum = arg;
    } else if (token == Opt_journal_ioprio) {
        // MOPT_GTE0 has already refused negative values, so the upper bound is enough. The level
        // then fills the low bits beneath the class.
        if (arg > 7) {
            ext4_msg(sb, KERN_ERR, "Invalid journal IO priority (must be 0-7)");
            return -1;
        }
        *journal_ioprio = (EXT4_IOPRIO_CLASS_BE << EXT4_IOPRIO_CLASS_SHIFT) | arg;
    } else if (m->flags & MOPT_DATAJ) {
        // The data mode cannot change while the volume is mounted. Naming the mode already in
        // force is accepted, so a remount may repeat the options of the mount.
        if (is_remount) {
            if (!sbi->s_journal) {
                ext4_msg(sb, KERN_WARNING, "Remounting file system with no journal so ignoring journalled data option");
            } else if (test_opt(sb, DATA_FLAGS) != m->mount_opt) {
                ext4_msg(sb, KERN_ERR, "Cannot change data mode on remount");
                return -1;
            }
        } else {
            // Clearing first makes the last mode win: "data=journal,data=writeback" ends as
            // writeback and not as a mix of both bit patterns.
            clear_opt(sb, DATA_FLAGS);
            sbi->s_mount_opt |= m->mount_opt;
        }
    } else {
        // An option without a value counts as 1, and MOPT_CLEAR then inverts it. "barrier=0"
        // clears its bit; "nobarrier" goes from 1 to 0 and clears the same bit; "auto_da_alloc=0"
        // goes from 0 to 1 and sets NO_AUTO_DA_ALLOC.
        if (!args->from)
            arg = 1;
        if (m->flags & MOPT_CLEAR)
            arg = !arg;
        if (arg != 0)
            sbi->s_mount_opt |= m->mount_opt;
        else
            sbi->s_mount_opt &= ~m->mount_opt;
    }
    return 1;
}

}  // namespace

// Returns 1 on success and 0 at the first option refused. Options ahead of that one have already
// taken effect, so undoing them is up to the caller. strsep writes into the string, so a caller
// that wants the text afterwards has to copy it first. s_es must already point to the superblock,
// as the block-size test reads it.
int parse_options(char* options, super_block* sb, unsigned long* journal_devnum, unsigned int* journal_ioprio,
                  int is_remount)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    char* p;
    match_substring args[MAX_OPT_ARGS];
    int token;
    unsigned long dummy_devnum;
    unsigned int dummy_ioprio;

    if (!journal_devnum)
        journal_devnum = &dummy_devnum;
    if (!journal_ioprio)
        journal_ioprio = &dummy_ioprio;
    if (!options)
        return 1;

    while ((p = strsep(&options, ",")) != nullptr) {
        // Doubled, leading or trailing commas give empty pieces: "debug,,discard" is read as two
        // options.
        if (!*p)
            continue;
        // The argument pointers are only set for patterns that take one.
        args[0].to = args[0].from = nullptr;
        token = match_token(p, tokens, args);
        // A superblock location the mount could not read ("sb=12x") was
        // already reported there; the mount goes on from block 1.
        if (token == Opt_err && strncmp(p, "sb=", 3) == 0)
            token = Opt_sb;
        if (handle_mount_opt(sb, p, token, args, journal_devnum, journal_ioprio, is_remount) < 0)
            return 0;
    }
    // Tested after the loop because a later option can undo an earlier one:
    // "dioread_nolock,dioread_lock" passes. With 4096-byte pages, s_log_block_size 0 gives
    // 1024-byte blocks and is refused, while 2 gives 4096 and passes.
    if (test_opt(sb, DIOREAD_NOLOCK)) {
        int blocksize = EXT4_MIN_BLOCK_SIZE << le32_to_cpu(sbi->s_es->s_log_block_size);
        if (blocksize < (int)PAGE_SIZE) {
            ext4_msg(sb, KERN_ERR, "can't mount with dioread_nolock if block size != PAGE_SIZE");
            return 0;
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Showing options.

#define SEQ_OPTS_PUTS(str) seq_printf(seq, "%c" str, sep)
// The separator goes in front of each option, so the line must already have a beginning, such as
// the "rw" that options_seq_show writes. str is joined to "%c" at compile time and has to be a
// literal.
#define SEQ_OPTS_PRINT(str, ...) seq_printf(seq, "%c" str, sep, __VA_ARGS__)

// nodefs: show everything in force (the /proc file), else only what
// differs from the defaults (the mount table).
static int _ext4_show_options(seq_file* seq, super_block* sb, int nodefs)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    int def_errors;
    // Compared with 0, each bit that is set counts as a difference, which is how the same loop
    // lists everything in force for the /proc file.
    unsigned int def_mount_opt = nodefs ? 0 : sbi->s_def_mount_opt;
    char sep = nodefs ? '\n' : ',';

    if (sbi->s_sb_block != 1)
        SEQ_OPTS_PRINT("sb=%llu", (unsigned long long)sbi->s_sb_block);

    for (const mount_opts* m = ext4_mount_opts; m->token != Opt_err; m++) {
        int want_set = m->flags & MOPT_SET;
        // The errors= rows, the data modes and the options with values are left to the separate
        // tests below.
        if (((m->flags & (MOPT_SET | MOPT_CLEAR)) == 0) || (m->flags & MOPT_CLEAR_ERR))
            continue;
        if (!(m->mount_opt & (sbi->s_mount_opt ^ def_mount_opt)))
            continue;  // the same as the default
        // With barriers on by default and "nobarrier" given, both barrier rows see a changed bit.
        // The set row is passed over because the bit is clear, and only "nobarrier" is printed. A
        // set row needs its whole mask, so journal_checksum alone does not also show
        // journal_async_commit.
        if ((want_set && (sbi->s_mount_opt & m->mount_opt) != m->mount_opt) ||
            (!want_set && (sbi->s_mount_opt & m->mount_opt) != 0))
            continue;  // the row of the other sense
        SEQ_OPTS_PRINT("%s", token2str(m->token));
    }

    // The superblock's own default is tested too. If it names another user and the mount went back
    // to EXT4_DEF_RESUID, the value in force would look like the default and yet differ from what
    // a plain mount gives.
    if (nodefs || sbi->s_resuid != EXT4_DEF_RESUID || le16_to_cpu(es->s_def_resuid) != EXT4_DEF_RESUID)
        SEQ_OPTS_PRINT("resuid=%u", sbi->s_resuid);
    if (nodefs || sbi->s_resgid != EXT4_DEF_RESGID || le16_to_cpu(es->s_def_resgid) != EXT4_DEF_RESGID)
        SEQ_OPTS_PRINT("resgid=%u", sbi->s_resgid);
    // -1 equals none of the behaviours stored on disk, so the /proc file shows whichever is in
    // force.
    def_errors = nodefs ? -1 : le16_to_cpu(es->s_errors);
    if (test_opt(sb, ERRORS_RO) && def_errors != EXT4_ERRORS_RO)
        SEQ_OPTS_PUTS("errors=remount-ro");
    if (test_opt(sb, ERRORS_CONT) && def_errors != EXT4_ERRORS_CONTINUE)
        SEQ_OPTS_PUTS("errors=continue");
    if (test_opt(sb, ERRORS_PANIC) && def_errors != EXT4_ERRORS_PANIC)
        SEQ_OPTS_PUTS("errors=panic");
    if (nodefs || sbi->s_commit_interval != (unsigned long)msecs_to_jiffies(EXT4_DEF_COMMIT_INTERVAL_MS))
        SEQ_OPTS_PRINT("commit=%lu", sbi->s_commit_interval / HZ);
    if (nodefs || sbi->s_min_batch_time != EXT4_DEF_MIN_BATCH_TIME)
        SEQ_OPTS_PRINT("min_batch_time=%u", sbi->s_min_batch_time);
    if (nodefs || sbi->s_max_batch_time != EXT4_DEF_MAX_BATCH_TIME)
        SEQ_OPTS_PRINT("max_batch_time=%u", sbi->s_max_batch_time);
    if (sb->s_flags & MS_I_VERSION)
        SEQ_OPTS_PUTS("i_version");
    if (nodefs || sbi->s_stripe)
        SEQ_OPTS_PRINT("stripe=%lu", sbi->s_stripe);
    // A mode is printed only if its bits differ from the default. In the /proc file the default is
    // 0, so any mode in force appears.
    if (EXT4_MOUNT_DATA_FLAGS & (sbi->s_mount_opt ^ def_mount_opt)) {
        if (test_opt(sb, DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA)
            SEQ_OPTS_PUTS("data=journal");
        else if (test_opt(sb, DATA_FLAGS) == EXT4_MOUNT_ORDERED_DATA)
            SEQ_OPTS_PUTS("data=ordered");
        else if (test_opt(sb, DATA_FLAGS) == EXT4_MOUNT_WRITEBACK_DATA)
            SEQ_OPTS_PUTS("data=writeback");
    }
    if (nodefs || sbi->s_inode_readahead_blks != EXT4_DEF_INODE_READAHEAD_BLKS)
        SEQ_OPTS_PRINT("inode_readahead_blks=%u", sbi->s_inode_readahead_blks);
    // The mount table leaves the multiplier out while lazy initialization is off, as it has no
    // effect then; the /proc file prints it regardless.
    if (nodefs || (test_opt(sb, INIT_INODE_TABLE) && (sbi->s_li_wait_mult != EXT4_DEF_LI_WAIT_MULT)))
        SEQ_OPTS_PRINT("init_itable=%u", sbi->s_li_wait_mult);
    if (nodefs || sbi->s_max_dir_size_kb)
        SEQ_OPTS_PRINT("max_dir_size_kb=%u", sbi->s_max_dir_size_kb);
    return 0;
}

int ext4_show_options(seq_file* seq, dentry* root) { return _ext4_show_options(seq, root->d_sb, 0); }

// The newline separator comes before each option, so "ro" or "rw" takes the first line, each
// option follows on its own, and the last one is ended here.
static int options_seq_show(seq_file* seq, void*)
{
    super_block* sb = (super_block*)seq->seq_private;
    seq_puts(seq, (sb->s_flags & MS_RDONLY) ? "ro" : "rw");
    int rc = _ext4_show_options(seq, sb, 1);
    seq_puts(seq, "\n");
    return rc;
}

static int options_open_fs(inode* i, file* f) { return single_open(f, options_seq_show, PDE_DATA(i)); }

// single_release has to go with the single_open in options_open_fs, or the state allocated at open
// would leak.
static const file_operations ext4_seq_options_fops = {
    .owner = nullptr,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = options_open_fs,
    .release = single_release,
};

// s_proc, the volume's directory, must exist before this call. The entry keeps sb as its data, and
// options_open_fs passes that on to the show function.
int ext4_register_proc_options(super_block* sb)
{
    if (!proc_create_data("options", 0444, EXT4_SB(sb)->s_proc, &ext4_seq_options_fops, sb))
        return -ENOMEM;
    return 0;
}

// Has to run while s_proc is still there and before sb is freed, since a read of the entry follows
// the pointer to sb.
void ext4_unregister_proc_options(super_block* sb) { remove_proc_entry("options", EXT4_SB(sb)->s_proc); }

// ---------------------------------------------------------------------------
// Remount.

struct ext4_mount_options {
    // Both option words are kept whole, so each flag bit the parser sets or clears goes back in
    // one assignment.
    unsigned long s_mount_opt;
    unsigned long s_mount_opt2;
    uid_t s_resuid;
    gid_t s_resgid;
    unsigned long s_commit_interval;
    u32 s_min_batch_time, s_max_batch_time;
    unsigned long s_stripe;
};

// *flags brings in the requested state and goes back corrected when the volume has to stay
// read-only. Settings are changed in place while the volume is in use, so a failure after the
// parse has begun leaves through restore_opts and not by a plain return.
int ext4_remount(super_block* sb, int* flags, char* data)
{
    ext4_disk_super* es;
    ext4_incore_super* sbi = EXT4_SB(sb);
    unsigned long old_sb_flags;
    ext4_mount_options old_opts;
    int enable_quota = 0;
    ext4_group_t g;
    unsigned int journal_ioprio = EXT4_DEF_JOURNAL_IOPRIO;
    int err = 0;
    // Copied for the closing message, since parse_options cuts data up. If the copy fails only the
    // text of that message is lost.
    char* orig_data = kstrdup(data, GFP_KERNEL);

    // Keep what the options may change, to restore it on failure.
    old_sb_flags = sb->s_flags;
    old_opts.s_mount_opt = sbi->s_mount_opt;
    old_opts.s_mount_opt2 = sbi->s_mount_opt2;
    old_opts.s_resuid = sbi->s_resuid;
    old_opts.s_resgid = sbi->s_resgid;
    old_opts.s_commit_interval = sbi->s_commit_interval;
    old_opts.s_min_batch_time = sbi->s_min_batch_time;
    old_opts.s_max_batch_time = sbi->s_max_batch_time;
    old_opts.s_stripe = sbi->s_stripe;
    // Starting from the thread's present priority means that a remount without journal_ioprio
    // leaves it as it is.
    if (sbi->s_journal)
        journal_ioprio = ext4_journal_thread_ioprio(sb);

    if (!parse_options(data, sb, nullptr, &journal_ioprio, 1)) {
        err = -EINVAL;
        goto restore_opts;
    }

    // The "abort" option only marks the volume during the parse; the abort itself happens here,
    // once the whole string has been accepted.
    if (ext4_test_mount_flag(sb, EXT4_MF_FS_ABORTED))
        ext4_abort(sb, "Abort forced by user");

    sb->s_flags = (sb->s_flags & ~MS_POSIXACL) | (test_opt(sb, POSIX_ACL) ? MS_POSIXACL : 0);

    es = sbi->s_es;

    // The parser has only stored the new commit interval and batch times; this passes them on to
    // the running journal.
    if (sbi->s_journal) {
        ext4_init_journal_params(sb, sbi->s_journal);
        ext4_set_journal_ioprio(sb, journal_ioprio);
    }

    if ((*flags & MS_RDONLY) != (sb->s_flags & MS_RDONLY)) {
        // Once aborted, a volume cannot change state by remount in either direction; only a
        // remount that keeps the present state gets past here.
        if (ext4_test_mount_flag(sb, EXT4_MF_FS_ABORTED)) {
            err = -EROFS;
            goto restore_opts;
        }

        if (*flags & MS_RDONLY) {
            // The write-out before the remount left a page kept back for
            // want of room dirty; now the volume goes read-only (maybe for
            // a power-off, with no unmount to come), it has its last one.
            sync_filesystem(sb);

            // Mounting read-only marks the volume clean on disk.
            sb->s_flags |= MS_RDONLY;

            // An error found while mounted must not be lost by copying
            // a clean state over it.
            if (!(es->s_state & cpu_to_le16(EXT4_VALID_FS)) && (sbi->s_mount_state & EXT4_VALID_FS))
                es->s_state = cpu_to_le16(sbi->s_mount_state);

            // Comes after MS_RDONLY is set, because ext4_mark_recovery_complete clears the
            // recovery flag only on a read-only superblock.
            if (sbi->s_journal)
                ext4_mark_recovery_complete(sb, es);
        } else {
            // Everything a read-write mount needs must be supported.
            if (!ext4_feature_set_ok(sb, 0)) {
                err = -EROFS;
                goto restore_opts;
            }
            // Group descriptors with bad checksums may not be written.
            for (g = 0; g < sbi->s_groups_count; g++) {
                // All groups are checked before anything is changed for writing, so a bad one is
                // found while the volume is still read-only.
                ext4_group_desc* gdp = ext4_get_group_desc(sb, g, nullptr);
                if (!ext4_group_desc_csum_verify(sb, g, gdp)) {
                    ext4_msg(sb, KERN_ERR, "%s: Checksum for group %u failed (%u!=%u)", __func__, g,
                             le16_to_cpu(ext4_group_desc_csum(sb, g, gdp)), le16_to_cpu(gdp->bg_checksum));
                    err = -EINVAL;
                    goto restore_opts;
                }
            }

            // An orphan list left by a mount that could not process it
            // needs a full mount to be cleaned up.
            if (es->s_last_orphan) {
                ext4_msg(sb, KERN_WARNING,
                         "Couldn't remount RDWR because of unprocessed orphan inode list.  Please "
                         "umount/remount instead");
                err = -EINVAL;
                goto restore_opts;
            }

            // Errors recorded in the journal since the mount reach the
            // superblock before the volume is written again.
            if (sbi->s_journal)
                ext4_clear_journal_err(sb, es);
            // Taken from the superblock only after ext4_clear_journal_err, which may have added
            // EXT4_ERROR_FS to s_state. The other way round, the in-core state would miss that
            // error.
            sbi->s_mount_state = le16_to_cpu(es->s_state);
            // A nonzero result keeps the volume read-only without failing the remount; setting the
            // bit in *flags tells the caller so.
            if (!ext4_setup_super(sb, es, 0))
                sb->s_flags &= ~MS_RDONLY;
            else
                *flags |= MS_RDONLY;
            // MS_RDONLY may already be cleared here. If the protection refuses, restore_opts
            // brings it back with the old flags.
            if (EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_MMP))
                if (ext4_multi_mount_protect(sb, le64_to_cpu(es->s_mmp_block))) {
                    err = -EROFS;
                    goto restore_opts;
                }
            enable_quota = 1;
        }
    }

    // The lazy inode-table thread follows the new state.
    if ((sb->s_flags & MS_RDONLY) || !test_opt(sb, INIT_INODE_TABLE)) {
        ext4_unregister_li_request(sb);
    } else {
        // Starts one past the last group, which stands for nothing left to zero. If groups 0 to 4
        // are marked zeroed and 5 is not, the loop stops with 5 and the thread need not look at
        // the earlier ones.
        ext4_group_t first_not_zeroed = sbi->s_groups_count;
        for (g = 0; g < sbi->s_groups_count; g++) {
            ext4_group_desc* gdp = ext4_get_group_desc(sb, g, nullptr);
            if (gdp && !(gdp->bg_flags & cpu_to_le16(EXT4_BG_INODE_ZEROED))) {
                first_not_zeroed = g;
                break;
            }
        }
        err = ext4_register_li_request(sb, first_not_zeroed);
        if (err)
            goto restore_opts;
    }

    ext4_setup_system_zone(sb);
    // Tests the old flags because MS_RDONLY may have just been set: going read-only without a
    // journal, this is the write that carries the state stored in s_state above to the disk.
    if (sbi->s_journal == nullptr && !(old_sb_flags & MS_RDONLY))
        ext4_commit_super(sb);

    (void)enable_quota;
    ext4_msg(sb, KERN_INFO, "re-mounted. Opts: %s", orig_data ? orig_data : "");
    kfree(orig_data);
    return 0;

restore_opts:
    // Restores MS_RDONLY together with the flags the options touched, such as MS_I_VERSION. The
    // aborted test has to follow, or this assignment would undo it.
    sb->s_flags = old_sb_flags;
    // An aborted volume stays read-only whatever the failed remount asked.
    if (ext4_test_mount_flag(sb, EXT4_MF_FS_ABORTED)) {
        sb->s_flags |= MS_RDONLY;
        *flags |= MS_RDONLY;
    }
    sbi->s_mount_opt = old_opts.s_mount_opt;
    sbi->s_mount_opt2 = old_opts.s_mount_opt2;
    sbi->s_resuid = old_opts.s_resuid;
    sbi->s_resgid = old_opts.s_resgid;
    sbi->s_commit_interval = old_opts.s_commit_interval;
    sbi->s_min_batch_time = old_opts.s_min_batch_time;
    sbi->s_max_batch_time = old_opts.s_max_batch_time;
    WRITE_ONCE(sbi->s_stripe, old_opts.s_stripe);
    kfree(orig_data);
    return err;
}
