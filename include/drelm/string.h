// String and memory routines.  All lengths are unsigned; characters compare
// as unsigned bytes.
#pragma once

#include <drelm/types.h>

extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* s, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
void* memscan(void* s, int c, size_t n);
void* memchr_inv(const void* s, int c, size_t n);

size_t strlen(const char* s);
size_t strnlen(const char* s, size_t count);
char* strcpy(char* dst, const char* src);
char* strncpy(char* dst, const char* src, size_t count);
size_t strlcpy(char* dst, const char* src, size_t size);
char* strcat(char* dst, const char* src);
char* strncat(char* dst, const char* src, size_t count);
size_t strlcat(char* dst, const char* src, size_t size);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t count);
int strcasecmp(const char* a, const char* b);
int strncasecmp(const char* a, const char* b, size_t count);
int strnicmp(const char* a, const char* b, size_t count);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strnchr(const char* s, size_t count, int c);
size_t strspn(const char* s, const char* accept);
size_t strcspn(const char* s, const char* reject);
char* strpbrk(const char* s, const char* set);
char* strstr(const char* haystack, const char* needle);
char* strnstr(const char* haystack, const char* needle, size_t count);
char* strsep(char** cursor, const char* delim);
char* strim(char* s);
char* skip_spaces(const char* s);
bool sysfs_streq(const char* a, const char* b);
int strtobool(const char* s, bool* res);
size_t memweight(const void* ptr, size_t bytes);
}
