// The board's end of the emulator's closing-peer test (peer_close.py): on
// 10.0.2.15:5001 each connection that opens with 'S' gets bytes until a send
// fails, the host having gone away, and the board says how it ended; one
// that opens with 'Q' ends the program.
#include "../net/tcp_util.h"

using namespace tcpt;

int main(int, char**, char**)
{
    int l = tcp_socket();
    if (l < 0 || setopt(l, SOL_SOCKET, SO_REUSEADDR, 1) || bind_to(l, 0, 5001) || listen_(l, 4)) {
        printf("peer close: cannot listen\n");
        return 1;
    }
    printf("peer close: serving\n");
    static u8 chunk[16384];
    for (int n = 0;; n++) {
        int fd = accept_(l);
        u8 c = 0;
        if (fd < 0 || recv_(fd, &c, 1) != 1) {
            printf("peer close: accept or first byte failed\n");
            return 1;
        }
        if (c == 'Q') {
            printf("peer close: %d connections\n", n);
            utest::close(fd);
            return 0;
        }
        long sent = 0;
        int r;
        while ((r = send_(fd, chunk, sizeof(chunk), MSG_NOSIGNAL)) > 0)
            sent += r;
        printf("peer close: connection %d ended after %ld bytes: %d\n", n, sent, r);
        utest::close(fd);
    }
}
