// Boot and module parameters: splitting the command line into words.
#include <drelm/ctype.h>
#include <drelm/kernel.h>
#include <drelm/moduleparam.h>

// Splits one word off the line: a name and, after "=", an optional value in
// which quotes may protect blanks.
static char* next_arg(char* args, char** param, char** val)
{
    unsigned int i, equals = 0;
    int in_quote = 0, quoted = 0;

    if (*args == '"') {
        args++;
        in_quote = 1;
        quoted = 1;
    }
    for (i = 0; args[i]; i++) {
        if (isspace(args[i]) && !in_quote)
            break;
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    if (quoted && args[i - 1] == '"')
        args[i - 1] = '\0';

    char* next = args + i;
    if (*next) {
        *next = '\0';
        next++;
    }
    while (isspace(*next))
        next++;
    return next;
}

extern "C" int parse_args(const char* doing, char* args, const kernel_param*, unsigned,
                          s16, s16, int (*unknown)(char*, char*, const char*))
{
    char *param, *val;
    while (isspace(*args))
        args++;
    while (*args) {
        args = next_arg(args, &param, &val);
        int ret = unknown ? unknown(param, val, doing) : -ENOENT;
        if (ret < 0)
            return ret;
    }
    return 0;
}
