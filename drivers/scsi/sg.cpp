// The SCSI generic driver's shared reserve size.
#include <drelm/scsi/sg.h>

extern "C" {
int sg_big_buff = 32768;
}
