// Interpreter scripts: a file starting with "#!" names an interpreter (and
// at most one argument for it) on its first line; the interpreter runs with
// the script's path as an argument.
#include "internal.h"
#include <drelm/binfmts.h>
#include <drelm/err.h>
#include <drelm/init.h>
#include <drelm/string.h>
#include <drelm/file.h>

static inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

static int load_script(binprm* bprm)
{
    const char* i_arg = nullptr;
    char interp[BINPRM_BUF_SIZE];
    char* cp;
    char* i_name;
    file* f;
    int retval;

    if (bprm->bp_buf[0] != '#' || bprm->bp_buf[1] != '!')
        return -ENOEXEC;

    // The script itself is done with; from here a failure ends the search.
    allow_write_access(bprm->bp_file);
    fput(bprm->bp_file);
    bprm->bp_file = nullptr;

    // The line ends at its newline, or where the head buffer does.
    bprm->bp_buf[BINPRM_BUF_SIZE - 1] = '\0';
    if ((cp = strchr(bprm->bp_buf, '\n')) == nullptr)
        cp = bprm->bp_buf + BINPRM_BUF_SIZE - 1;
    *cp = '\0';
    while (cp > bprm->bp_buf) {
        cp--;
        if (is_blank(*cp))
            *cp = '\0';
        else
            break;
    }
    for (cp = bprm->bp_buf + 2; is_blank(*cp); cp++)
        ;
    if (*cp == '\0')
        return -ENOEXEC;  // no interpreter name
    i_name = cp;
    for (; *cp && !is_blank(*cp); cp++)
        ;
    while (is_blank(*cp))
        *cp++ = '\0';
    // Everything after the name, blanks included, is one argument.
    if (*cp)
        i_arg = cp;
    strcpy(interp, i_name);

    // The argument list fills downwards: the interpreter's name goes in
    // last so that it comes first.
    retval = remove_arg_zero(bprm);
    if (retval)
        return retval;
    retval = copy_strings_kernel(1, &bprm->bp_interp, bprm);
    if (retval < 0)
        return retval;
    bprm->bp_argc++;
    if (i_arg) {
        retval = copy_strings_kernel(1, &i_arg, bprm);
        if (retval < 0)
            return retval;
        bprm->bp_argc++;
    }
    const char* interp_ptr = interp;
    retval = copy_strings_kernel(1, &interp_ptr, bprm);
    if (retval)
        return retval;
    bprm->bp_argc++;
    retval = bprm_change_interp(interp, bprm);
    if (retval < 0)
        return retval;

    f = open_exec(interp);
    if (IS_ERR(f))
        return PTR_ERR(f);

    bprm->bp_file = f;
    retval = prepare_binprm(bprm);
    if (retval < 0)
        return retval;
    return search_binary_handler(bprm);
}

static binfmt script_format = {
    .fmt_list = LIST_HEAD_INIT(script_format.fmt_list),
    .fmt_module = THIS_MODULE,
    .load_binary = load_script,
    .load_shlib = nullptr,
    .core_dump = nullptr,
    .min_coredump = 0,
};

static int __init init_script_binfmt(void)
{
    register_binfmt(&script_format);
    return 0;
}

static void __exit exit_script_binfmt(void) { unregister_binfmt(&script_format); }

core_initcall(init_script_binfmt);
module_exit(exit_script_binfmt);
