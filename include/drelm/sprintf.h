// Formatted printing into buffers and scanning of text.
#pragma once

#include <drelm/compiler.h>

extern "C" {
// The argument of "%pV": a format and the caller's argument list, printed in
// place of the directive.
struct va_format {
    const char* fmt;
    va_list* va;
};

// 0: "%pK" prints pointers; 1: only for tasks with the syslog capability; 2: never.
extern int kptr_restrict;

__printf(3, 4) int snprintf(char* buf, size_t size, const char* fmt, ...);
int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
__printf(3, 4) int scnprintf(char* buf, size_t size, const char* fmt, ...);
int vscnprintf(char* buf, size_t size, const char* fmt, va_list args);
__printf(2, 3) int sprintf(char* buf, const char* fmt, ...);
int vsprintf(char* buf, const char* fmt, va_list args);
__printf(2, 3) char* kasprintf(gfp_t gfp, const char* fmt, ...);
char* kvasprintf(gfp_t gfp, const char* fmt, va_list args);
__scanf(2, 3) int sscanf(const char* buf, const char* fmt, ...);
int vsscanf(const char* buf, const char* fmt, va_list args);
unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base);
long simple_strtol(const char* cp, char** endp, unsigned int base);
unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base);
long long simple_strtoll(const char* cp, char** endp, unsigned int base);
int num_to_str(char* buf, int size, unsigned long long num);
}
