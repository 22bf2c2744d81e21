// Sockets take their file operations from a layer of
// their own.  Until such a layer is part of the kernel, its table
// is the one here: the node can be made, looked at and opened as a path,
// but opening it for use fails, rather than giving a file on which every
// call fails.  A layer that arrives brings its own table and takes its
// entry out of this file.
#include <drelm/errno.h>
#include <drelm/fs.h>

static int open_absent_layer(inode*, file*)
{
    return -ENXIO;
}

extern "C" {

const file_operations bad_sock_fops = {
    .open = open_absent_layer,
};

}  // extern "C"
