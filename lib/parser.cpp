// Option pattern matching for mount options and the like.
#include <drelm/parser.h>
#include <drelm/ctype.h>
#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

// Whether s matches p; args receives the substrings of the conversions.
bool match_one(char* s, const char* p, match_substring args[])
{
    int argc = 0;
    if (!p)
        return true;

    for (;;) {
        const char* meta = strchr(p, '%');
        if (!meta)
            return strcmp(p, s) == 0;
        if (strncmp(p, s, meta - p))
            return false;
        s += meta - p;
        p = meta + 1;

        int len = -1;
        if (isdigit(*p))
            len = simple_strtoul(p, const_cast<char**>(&p), 10);
        else if (*p == '%') {
            if (*s++ != '%')
                return false;
            p++;
            continue;
        }

        if (argc >= MAX_OPT_ARGS)
            return false;

        args[argc].from = s;
        switch (*p++) {
        case 's': {
            size_t str_len = strlen(s);
            if (str_len == 0)
                return false;
            if (len == -1 || (size_t)len > str_len)
                len = str_len;
            args[argc].to = s + len;
            break;
        }
        case 'd':
            simple_strtol(s, &args[argc].to, 0);
            goto num;
        case 'u':
            simple_strtoul(s, &args[argc].to, 0);
            goto num;
        case 'o':
            simple_strtoul(s, &args[argc].to, 8);
            goto num;
        case 'x':
            simple_strtoul(s, &args[argc].to, 16);
        num:
            if (args[argc].to == args[argc].from)
                return false;
            break;
        default:
            return false;
        }
        s = args[argc].to;
        argc++;
    }
}

int match_number(match_substring* s, int* result, int base)
{
    char* buf = static_cast<char*>(kmalloc(s->to - s->from + 1, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    memcpy(buf, s->from, s->to - s->from);
    buf[s->to - s->from] = '\0';

    char* endp;
    long val = simple_strtol(buf, &endp, base);
    int ret = 0;
    if (endp == buf)
        ret = -EINVAL;
    else
        *result = (int)val;
    kfree(buf);
    return ret;
}

}  // namespace

extern "C" {

// The token of the first entry whose pattern matches.
int match_token(char* s, const match_pattern* table, match_substring args[])
{
    const match_pattern* p;
    for (p = table; !match_one(s, p->pattern, args); p++)
        ;
    return p->token;
}

int match_int(match_substring* s, int* result) { return match_number(s, result, 0); }
int match_octal(match_substring* s, int* result) { return match_number(s, result, 8); }
int match_hex(match_substring* s, int* result) { return match_number(s, result, 16); }

size_t match_strlcpy(char* dest, const match_substring* src, size_t size)
{
    size_t ret = src->to - src->from;
    if (size) {
        size_t len = ret >= size ? size - 1 : ret;
        memcpy(dest, src->from, len);
        dest[len] = '\0';
    }
    return ret;
}

char* match_strdup(const match_substring* s)
{
    size_t sz = s->to - s->from + 1;
    char* p = static_cast<char*>(kmalloc(sz, GFP_KERNEL));
    if (p)
        match_strlcpy(p, s, sz);
    return p;
}

}  // extern "C"
