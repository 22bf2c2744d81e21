// The software IEEE 754 library behind the floating-point emulator: single
// and double values, their classes, the operations, and the exception state
// they leave in the current thread's FCSR.
//
// NaNs follow this processor family's legacy convention: a NaN whose top
// fraction bit is set is signalling, one whose top fraction bit is clear is
// quiet; the default NaN is 0x7FBFFFFF (single) and 0x7FF7FFFFFFFFFFFF
// (double).
#pragma once

#include <drelm/types.h>

typedef u32 ieee754sp;
typedef u64 ieee754dp;

// Operand classes, as the class routines report them.
enum : int {
    IEEE754_CLASS_NORM = 0,
    IEEE754_CLASS_ZERO = 1,
    IEEE754_CLASS_DNORM = 2,
    IEEE754_CLASS_INF = 3,
    IEEE754_CLASS_SNAN = 4,
    IEEE754_CLASS_QNAN = 5,
};

// Rounding modes in the library's encoding (FCSR bits 1-0 while an
// instruction is being emulated).
enum : int {
    IEEE754_RN = 0,  // to nearest, ties to even
    IEEE754_RZ = 1,  // toward zero
    IEEE754_RD = 2,  // toward minus infinity
    IEEE754_RU = 3,  // toward plus infinity
};

// Exceptions, as bit values within each of the FCSR's cause, flag and
// enable fields.
enum : u32 {
    IEEE754_INEXACT = 0x01,
    IEEE754_UNDERFLOW = 0x02,
    IEEE754_OVERFLOW = 0x04,
    IEEE754_ZERO_DIVIDE = 0x08,
    IEEE754_INVALID_OPERATION = 0x10,
};

// Where each field sits in the FCSR.
#define FPU_CSR_FLAG_SHIFT 2
#define FPU_CSR_ENABLE_SHIFT 7
#define FPU_CSR_CAUSE_SHIFT 12
#define FPU_CSR_UNI_CAUSE 0x00020000u  // unimplemented operation (cause only)
#define FPU_CSR_ALL_CAUSE 0x0003f000u
#define FPU_CSR_COND0 0x00800000u
#define FPU_CSR_FS 0x01000000u

// Compare masks.
enum : int {
    IEEE754_CLT = 0x01,
    IEEE754_CEQ = 0x02,
    IEEE754_CGT = 0x04,
    IEEE754_CUN = 0x08,
};

extern "C" {
extern const ieee754sp __ieee754sp_spcvals[17];
extern const ieee754dp __ieee754dp_spcvals[17];

int ieee754sp_class(ieee754sp x);
int ieee754dp_class(ieee754dp x);
int ieee754sp_isnan(ieee754sp x);
int ieee754dp_isnan(ieee754dp x);
int ieee754sp_issnan(ieee754sp x);
int ieee754dp_issnan(ieee754dp x);
ieee754sp ieee754sp_bestnan(ieee754sp x, ieee754sp y);
ieee754dp ieee754dp_bestnan(ieee754dp x, ieee754dp y);

ieee754sp ieee754sp_add(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_sub(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_mul(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_div(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_sqrt(ieee754sp x);
ieee754sp ieee754sp_neg(ieee754sp x);
ieee754sp ieee754sp_abs(ieee754sp x);
int ieee754sp_cmp(ieee754sp x, ieee754sp y, int cmp, int sig);

ieee754dp ieee754dp_add(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_sub(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_mul(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_div(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_sqrt(ieee754dp x);
ieee754dp ieee754dp_neg(ieee754dp x);
ieee754dp ieee754dp_abs(ieee754dp x);
int ieee754dp_cmp(ieee754dp x, ieee754dp y, int cmp, int sig);

ieee754dp ieee754dp_fsp(ieee754sp x);
ieee754sp ieee754sp_fdp(ieee754dp x);
int ieee754sp_tint(ieee754sp x);
int ieee754dp_tint(ieee754dp x);
ieee754sp ieee754sp_fint(int x);
ieee754dp ieee754dp_fint(int x);

unsigned int ieee754sp_tuns(ieee754sp x);
unsigned int ieee754dp_tuns(ieee754dp x);
ieee754sp ieee754sp_funs(unsigned int u);
ieee754dp ieee754dp_funs(unsigned int u);
s64 ieee754sp_tlong(ieee754sp x);
s64 ieee754dp_tlong(ieee754dp x);
ieee754sp ieee754sp_flong(s64 x);
ieee754dp ieee754dp_flong(s64 x);
u64 ieee754sp_tulong(ieee754sp x);
u64 ieee754dp_tulong(ieee754dp x);
ieee754sp ieee754sp_fulong(u64 u);
ieee754dp ieee754dp_fulong(u64 u);
ieee754sp ieee754sp_frexp(ieee754sp x, int* eptr);
ieee754dp ieee754dp_frexp(ieee754dp x, int* eptr);
ieee754sp ieee754sp_modf(ieee754sp x, ieee754sp* ip);
ieee754dp ieee754dp_modf(ieee754dp x, ieee754dp* ip);
ieee754sp ieee754sp_logb(ieee754sp x);
ieee754dp ieee754dp_logb(ieee754dp x);
ieee754sp ieee754sp_scalb(ieee754sp x, int n);
ieee754dp ieee754dp_scalb(ieee754dp x, int n);
ieee754sp ieee754sp_ldexp(ieee754sp x, int n);
ieee754dp ieee754dp_ldexp(ieee754dp x, int n);
ieee754dp ieee754dp_floor(ieee754dp x);
ieee754dp ieee754dp_ceil(ieee754dp x);
ieee754dp ieee754dp_trunc(ieee754dp x);
ieee754sp ieee754sp_copysign(ieee754sp x, ieee754sp y);
ieee754dp ieee754dp_copysign(ieee754dp x, ieee754dp y);
int ieee754sp_finite(ieee754sp x);
int ieee754dp_finite(ieee754dp x);

// Reporting: each logs a debug line when an enabled exception is pending
// in the cause field and returns its first argument.
ieee754sp ieee754sp_xcpt(ieee754sp r, const char* op, ...);
ieee754dp ieee754dp_xcpt(ieee754dp r, const char* op, ...);
int ieee754si_xcpt(int r, const char* op, ...);
s64 ieee754di_xcpt(s64 r, const char* op, ...);
ieee754sp ieee754sp_nanxcpt(ieee754sp r, const char* op, ...);
ieee754dp ieee754dp_nanxcpt(ieee754dp r, const char* op, ...);

ieee754sp ieee754sp_dump(const char* name, ieee754sp x);
ieee754dp ieee754dp_dump(const char* name, ieee754dp x);
}
