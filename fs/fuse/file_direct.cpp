#include "fuse_i.h"
