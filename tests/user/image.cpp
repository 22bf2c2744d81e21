// The user test images add nothing to the kernel: their programs come in
// the built-in archive.
