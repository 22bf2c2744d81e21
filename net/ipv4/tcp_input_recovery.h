// What TCP's ACK processing (tcp_input.cpp) calls of loss recovery
// (tcp_input_recovery.cpp) beside the routines net/tcp.h declares.
#pragma once

#include <net/tcp.h>

extern "C" {
// Reordering of metric segments was seen (ts: as timestamps tell): the
// duplicate threshold rises to it, and FACK and early retransmit end.
void tcp_update_reordering(sock* sk, const int metric, const int ts);
// A Reno sender's count of duplicates gives up what an ACK acknowledged.
void tcp_remove_reno_sacks(sock* sk, int acked);
// The ACKs after an F-RTO timeout; true when the window was decided there.
bool tcp_process_frto(sock* sk, int flag);
}
