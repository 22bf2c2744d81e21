// The SCSI generic driver's values shared outside it.
#pragma once

extern "C" {
// The size of the reserve buffer each open of an "sg" device gets
// ("kernel.sg-big-buff").
extern int sg_big_buff;
}
