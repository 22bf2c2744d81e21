// Matching comma-separated mount options against a table of patterns such
// as "size=%u" and extracting the matched values.
#pragma once

#include <drelm/types.h>

extern "C" {
struct match_pattern {
    int token;
    const char* pattern;  // NULL ends the table; its token means "no match"
};
typedef match_pattern match_table_t[];

// At most this many conversions per pattern.
enum { MAX_OPT_ARGS = 3 };

struct match_substring {
    char* from;
    char* to;  // one past the last character
};

int match_token(char* s, const match_pattern* table, match_substring args[]);
int match_int(match_substring* s, int* result);
int match_octal(match_substring* s, int* result);
int match_hex(match_substring* s, int* result);
size_t match_strlcpy(char* dest, const match_substring* src, size_t size);
char* match_strdup(const match_substring* s);
}
