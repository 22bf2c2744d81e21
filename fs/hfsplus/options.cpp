// HFS+ mount options: their defaults, parsing at mount and remount, and the
// text shown for a mounted volume.
#include "hfsplus_fs.h"
#include <drelm/cred.h>
#include <drelm/sched.h>
#include <drelm/fs_struct.h>
#include <drelm/parser.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// match_token returns one of these codes and both parsers act on it. The numbers are never stored
// in the volume, so entries can be added or moved freely as long as the table below names each
// one.
enum {
    opt_creator,
    opt_type,
    opt_umask,
    opt_uid,
    opt_gid,
    opt_part,
    opt_session,
    opt_nls,
    opt_nodecompose,
    opt_decompose,
    opt_barrier,
    opt_nobarrier,
    opt_force,
    opt_err,
};

// The entry with the null pattern must stay last: matching stops there, and a word that fits no
// pattern comes back as opt_err.
constexpr match_pattern tokens[] = {
    {opt_creator, "creator=%s"}, {opt_type, "type=%s"},
    {opt_umask, "umask=%o"},     {opt_uid, "uid=%u"},
    {opt_gid, "gid=%u"},         {opt_part, "part=%u"},
    {opt_session, "session=%u"}, {opt_nls, "nls=%s"},
    {opt_decompose, "decompose"}, {opt_nodecompose, "nodecompose"},
    {opt_barrier, "barrier"},    {opt_nobarrier, "nobarrier"},
    {opt_force, "force"},        {opt_err, nullptr},
};

constexpr u32 HFSPLUS_DEF_CR_TYPE = 0x3F3F3F3F;  // "????"

// A four-character code, kept as its bytes in the order given.
bool match_fourchar(match_substring* arg, u32* result)
{
    // The argument is a pair of pointers, not a string of its own, so its length is their
    // difference: TEXT passes, while TXT and TEXTS are refused and leave the result as it was.
    if (arg->to - arg->from != 4)
        return false;
    memcpy(result, arg->from, 4);
    return true;
}

}  // namespace

// Must run before hfsplus_parse_options, which overwrites only what the mount names. The flags and
// nls are not set here: they rely on the zeroed allocation in hfsplus_fill_super, where zero means
// decomposing, barriers on and no character set yet.
void hfsplus_fill_defaults(hfsplus_volume* opts)
{
    if (!opts)
        return;
    opts->creator = HFSPLUS_DEF_CR_TYPE;
    opts->type = HFSPLUS_DEF_CR_TYPE;
    opts->umask = (umode_t)current_umask();
    opts->uid = current_uid();
    opts->gid = current_gid();
    // Minus one means not given; hfsplus_show_options prints only values from zero up.
    opts->part = -1;
    opts->session = -1;
}

int hfsplus_parse_options_remount(char* input, int* force)
{
    if (!input)
        return 0;
    char* p;
    // strsep cuts the caller's buffer in place. Words other than force, even unknown ones, are
    // passed over, so a remount changes no other setting. force is only ever raised, so the caller
    // must clear it first.
    while ((p = strsep(&input, ",")) != nullptr) {
        if (!*p)
            continue;
        match_substring args[MAX_OPT_ARGS];
        if (match_token(p, tokens, args) == opt_force)
            *force = 1;
    }
    return 1;
}

// Returns 1 on success and 0 on the first bad option. Options before the bad one have already been
// stored by then, and a loaded nls stays in sbi for the caller to unload. Null input skips the
// loop but still gets a default character set.
int hfsplus_parse_options(char* input, hfsplus_volume* sbi)
{
    char* p;
    int tmp;
    while (input && (p = strsep(&input, ",")) != nullptr) {
        // Doubled or trailing commas, as in "uid=5,,force", give empty words.
        if (!*p)
            continue;
        match_substring args[MAX_OPT_ARGS];
        switch (match_token(p, tokens, args)) {
        case opt_creator:
            if (!match_fourchar(&args[0], &sbi->creator)) {
                pr_err("hfs: creator requires a 4 character value\n");
                return 0;
            }
            break;
        case opt_type:
            if (!match_fourchar(&args[0], &sbi->type)) {
                pr_err("hfs: type requires a 4 character value\n");
                return 0;
            }
            break;
        case opt_umask:
            if (match_octal(&args[0], &tmp)) {
                pr_err("hfs: umask requires a value\n");
                return 0;
            }
            sbi->umask = (umode_t)tmp;
            break;
        case opt_uid:
            if (match_int(&args[0], &tmp)) {
                pr_err("hfs: uid requires an argument\n");
                return 0;
            }
            if ((uid_t)tmp == INVALID_UID) {
                pr_err("hfs: invalid uid specified\n");
                return 0;
            }
            sbi->uid = (uid_t)tmp;
            break;
        case opt_gid:
            if (match_int(&args[0], &tmp)) {
                pr_err("hfs: gid requires an argument\n");
                return 0;
            }
            if ((gid_t)tmp == (gid_t)-1) {
                pr_err("hfs: invalid gid specified\n");
                return 0;
            }
            sbi->gid = (gid_t)tmp;
            break;
        case opt_part:
            if (match_int(&args[0], &sbi->part)) {
                pr_err("hfs: part requires an argument\n");
                return 0;
            }
            break;
        case opt_session:
            if (match_int(&args[0], &sbi->session)) {
                pr_err("hfs: session requires an argument\n");
                return 0;
            }
            break;
        case opt_nls: {
            // A second nls= fails here, because replacing the pointer would lose the table already
            // loaded.
            if (sbi->nls) {
                pr_err("hfs: unable to change nls mapping\n");
                return 0;
            }
            char* name = match_strdup(&args[0]);
            if (name)
                sbi->nls = load_nls(name);
            // Covers both a failed copy of the name and a failed load. The message uses the name,
            // so it is freed only afterwards.
            if (!sbi->nls) {
                pr_err("hfs: unable to load nls mapping \"%s\"\n", name ? name : "");
                kfree(name);
                return 0;
            }
            kfree(name);
            break;
        }
        // The flag records the exception, and the last word wins: "nodecompose,decompose" ends
        // with the bit clear.
        case opt_decompose:
            clear_bit(HFSPLUS_SB_NODECOMPOSE, &sbi->flags);
            break;
        case opt_nodecompose:
            set_bit(HFSPLUS_SB_NODECOMPOSE, &sbi->flags);
            break;
        case opt_barrier:
            clear_bit(HFSPLUS_SB_NOBARRIER, &sbi->flags);
            break;
        case opt_nobarrier:
            set_bit(HFSPLUS_SB_NOBARRIER, &sbi->flags);
            break;
        case opt_force:
            set_bit(HFSPLUS_SB_FORCE, &sbi->flags);
            break;
        default:
            return 0;
        }
    }

    // Past this block a successful parse always leaves a table in sbi->nls, which
    // hfsplus_fill_super sets aside while it uses utf8 itself.
    if (!sbi->nls) {
        sbi->nls = load_nls("utf8");
        if (!sbi->nls)
            sbi->nls = load_nls_default();
        if (!sbi->nls)
            return 0;
    }
    return 1;
}

// Each piece starts with a comma because it continues a list already begun. force is not shown:
// the mount clears that bit once write access is decided.
int hfsplus_show_options(seq_file* seq, dentry* root)
{
    hfsplus_volume* sbi = HFSPLUS_SB(root->d_sb);
    // The code is four raw bytes with no terminator, so the precision in %.4s keeps the print from
    // running into the next field.
    if (sbi->creator != HFSPLUS_DEF_CR_TYPE)
        seq_printf(seq, ",creator=%.4s", reinterpret_cast<const char*>(&sbi->creator));
    if (sbi->type != HFSPLUS_DEF_CR_TYPE)
        seq_printf(seq, ",type=%.4s", reinterpret_cast<const char*>(&sbi->type));
    seq_printf(seq, ",umask=%o,uid=%u,gid=%u", sbi->umask, sbi->uid, sbi->gid);
    if (sbi->part >= 0)
        seq_printf(seq, ",part=%u", sbi->part);
    if (sbi->session >= 0)
        seq_printf(seq, ",session=%u", sbi->session);
    if (sbi->nls)
        seq_printf(seq, ",nls=%s", sbi->nls->charset);
    if (test_bit(HFSPLUS_SB_NODECOMPOSE, &sbi->flags))
        seq_puts(seq, ",nodecompose");
    if (test_bit(HFSPLUS_SB_NOBARRIER, &sbi->flags))
        seq_puts(seq, ",nobarrier");
    return 0;
}
