// Binary-coded decimal conversion of single bytes.
#pragma once

extern "C" {
unsigned int _bcd2bin(unsigned char val);
unsigned char _bin2bcd(unsigned int val);
}

#define bcd2bin(x) _bcd2bin(x)
#define bin2bcd(x) _bin2bcd(x)
