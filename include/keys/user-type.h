// The "user" key kind's payload and operations, shared with the kinds
// that keep their payload the same way.
#pragma once

#include <drelm/key.h>
#include <drelm/rcupdate.h>

extern "C" {
struct seq_file;

// One allocation: the header, then datalen bytes of data.
struct user_key_payload {
    rcu_head rcu;
    unsigned short datalen;
    char data[];
};

int user_instantiate(key* k, key_prep* prep);
int user_update(key* k, key_prep* prep);
int user_match(const key* k, const void* description);
void user_revoke(key* k);
void user_destroy(key* k);
void user_describe(const key* k, seq_file* m);
long user_read(const key* k, char* buffer, size_t buflen);
}
