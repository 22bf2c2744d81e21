// The stream protocol's sock record.
#pragma once

#include <net/inet_connection_sock.h>

extern "C" {
struct tcp_sock {
    inet_connection_sock inet_conn;
    // The Fast Open request of a child not yet fully established.
    request_sock* fastopen_rsk;
};
static_assert(__builtin_offsetof(tcp_sock, inet_conn) == 0);
}

static inline tcp_sock* tcp_sk(const sock* sk) { return reinterpret_cast<tcp_sock*>(const_cast<sock*>(sk)); }
