// The midlayer's logging level: /proc/sys/dev/scsi/logging_level and the
// parameter "scsi_mod.scsi_logging_level".  Nothing acts on its value.
#define MODULE_PARAM_PREFIX "scsi_mod."

#include <drelm/sysctl.h>
#include <drelm/moduleparam.h>
#include <drelm/errno.h>
#include "scsi_priv.h"

// One integer serves both the module parameter and the sysctl file, so a write through either
// shows in the other.
int scsi_logging_level;
module_param_named(scsi_logging_level, scsi_logging_level, int, 0644);

namespace {

ctl_table scsi_table[] = {
    {.procname = "logging_level",
     .data = &scsi_logging_level,
     .maxlen = sizeof(scsi_logging_level),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

ctl_table scsi_dir_table[] = {
    {.procname = "scsi", .mode = 0555, .child = scsi_table},
    {},
};

// Each table hangs under its parent through .child, which gives the path dev/scsi/logging_level;
// an empty entry ends each table.
ctl_table scsi_root_table[] = {
    {.procname = "dev", .mode = 0555, .child = scsi_dir_table},
    {},
};

// Kept from registration, because scsi_exit_sysctl needs it to remove the tables.
ctl_table_header* scsi_table_header;

}  // namespace

int scsi_init_sysctl(void)
{
    scsi_table_header = register_sysctl_table(scsi_root_table);
    if (!scsi_table_header)
        return -ENOMEM;
    return 0;
}

void scsi_exit_sysctl(void) { unregister_sysctl_table(scsi_table_header); }
