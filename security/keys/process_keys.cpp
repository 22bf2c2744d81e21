// The keyrings a task reaches keys through, as credential changes affect
// them.
#include <drelm/cred.h>
#include <drelm/key.h>
#include <drelm/rwsem.h>
#include <drelm/sched.h>

extern "C" {

// A change of the filesystem ids makes them the thread keyring's owner
// and group.
void key_fsuid_changed(task_struct* tsk)
{
    const cred* c = tsk->subject_cred;
    key* k = c->thread_keyring_ref;
    if (k) {
        down_write(&k->sem);
        k->uid = c->fs_uid;
        up_write(&k->sem);
    }
}

void key_fsgid_changed(task_struct* tsk)
{
    const cred* c = tsk->subject_cred;
    key* k = c->thread_keyring_ref;
    if (k) {
        down_write(&k->sem);
        k->gid = c->fs_gid;
        up_write(&k->sem);
    }
}

}  // extern "C"
