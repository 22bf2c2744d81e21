// Directory notification: a signal to the file's owner when entries of a
// watched directory change (fcntl F_NOTIFY).
#pragma once

#define DN_ACCESS 0x00000001
#define DN_MODIFY 0x00000002
#define DN_CREATE 0x00000004
#define DN_DELETE 0x00000008
#define DN_RENAME 0x00000010
#define DN_ATTRIB 0x00000020
#define DN_MULTISHOT 0x80000000

extern "C" {
struct file;

int fcntl_dirnotify(int fd, file* filp, unsigned long arg);
}
