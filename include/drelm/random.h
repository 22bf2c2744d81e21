// The fast, non-cryptographic pseudo-random numbers (a combined Tausworthe
// generator per CPU) and the entropy pool's byte source.
#pragma once

#include <drelm/types.h>

extern "C" {
struct prandom_state {
    u32 s1, s2, s3;
};

u32 prandom_u32_state(prandom_state* state);
void prandom_bytes_state(prandom_state* state, void* buf, int nbytes);
u32 prandom_u32(void);
void prandom_bytes(void* buf, int nbytes);
void prandom_seed(u32 entropy);

void get_random_bytes(void* buf, int nbytes);

// The entropy pools: feeding, bytes and integers for the kernel, and the
// operations of /dev/random and /dev/urandom.
struct gendisk;
struct file_operations;

void get_random_bytes_arch(void* buf, int nbytes);
void generate_random_uuid(unsigned char uuid_out[16]);
void add_device_randomness(const void* buf, unsigned int size);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
void add_interrupt_randomness(int irq, int irq_flags);
void add_disk_randomness(gendisk* disk);
void rand_initialize_disk(gendisk* disk);
void rand_initialize_disk(gendisk* disk);
unsigned int get_random_int(void);
unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len);

extern const file_operations random_fops;
extern const file_operations urandom_fops;

// The kernel.random sysctl directory's entries.
struct ctl_table;
extern ctl_table random_table[];
}

// Requests of the random devices.
#define RNDGETENTCNT 0x40045200
#define RNDADDTOENTCNT 0x80045201
#define RNDADDENTROPY 0x80085203
#define RNDZAPENTCNT 0x20005204
#define RNDCLEARPOOL 0x20005206

// The record RNDADDENTROPY reads: bits to credit, then the bytes to mix.
struct rand_pool_info {
    int entropy_count;
    int buf_size;
    u32 buf[];
};
