// The record of a connection-oriented inet sock: what a listener keeps of
// its pending and completed connection requests.
#pragma once

#include <net/inet_sock.h>
#include <net/request_sock.h>

extern "C" {
struct inet_connection_sock {
    inet_sock icsk_inet;
    request_sock_queue icsk_accept_queue;
};
static_assert(__builtin_offsetof(inet_connection_sock, icsk_inet) == 0);
}

static inline inet_connection_sock* inet_csk(const sock* sk)
{
    return reinterpret_cast<inet_connection_sock*>(const_cast<sock*>(sk));
}
