// The key system calls add_key, request_key and keyctl: user arguments
// copied and checked, serials resolved with the caller's possession, and
// each keyctl request mapped onto the key service.
#include "internal.h"
#include <drelm/capability.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/uio.h>
#include <drelm/vmalloc.h>
#include <asm/uaccess.h>

namespace {

// Limits the copied string with its terminating NUL counted, so a page of 4096 bytes allows 4095
// characters. Session keyring names are held to the same limit.
constexpr size_t KEY_MAX_DESC_SIZE = PAGE_SIZE;
// 1048575 bytes. It bounds sys_add_key and both forms of instantiation; keyctl_update_key has its
// own lower limit of one page.
constexpr size_t KEY_MAX_PAYLOAD = 1024 * 1024 - 1;
// Counts the terminating NUL, which leaves 31 characters for the name itself.
constexpr int KEY_TYPE_NAME_SIZE = 32;
// The direction handed to rw_copy_check_uvector: the vector's buffers are a source of data, read
// from user memory.
constexpr int KEYCTL_WRITE = 1;

// These values are what user programs pass as the option of sys_keyctl, so an existing one must
// keep its number; a new request also needs a case in that switch.
enum keyctl_request {
    KEYCTL_GET_KEYRING_ID = 0,
    KEYCTL_JOIN_SESSION_KEYRING = 1,
    KEYCTL_UPDATE = 2,
    KEYCTL_REVOKE = 3,
    KEYCTL_CHOWN = 4,
    KEYCTL_SETPERM = 5,
    KEYCTL_DESCRIBE = 6,
    KEYCTL_CLEAR = 7,
    KEYCTL_LINK = 8,
    KEYCTL_UNLINK = 9,
    KEYCTL_SEARCH = 10,
    KEYCTL_READ = 11,
    KEYCTL_INSTANTIATE = 12,
    KEYCTL_NEGATE = 13,
    KEYCTL_SET_REQKEY_KEYRING = 14,
    KEYCTL_SET_TIMEOUT = 15,
    KEYCTL_ASSUME_AUTHORITY = 16,
    KEYCTL_GET_SECURITY = 17,
    KEYCTL_SESSION_TO_PARENT = 18,
    KEYCTL_REJECT = 19,
    KEYCTL_INSTANTIATE_IOV = 20,
    KEYCTL_INVALIDATE = 21,
};

// A kind name: 1 to 31 characters, and not one of the internal kinds
// (whose names start with a dot).
int key_get_type_from_user(char* type, const char* _type, unsigned len)
{
    // Returns the string length without the NUL, or len when no NUL was found in the first len
    // bytes. With len 32, a 31-character name gives 31 and passes, while 32 or more characters
    // give 32 and are refused below.
    long ret = strncpy_from_user(type, _type, len);
    if (ret < 0)
        return ret;
    if (ret == 0 || ret >= (long)len)
        return -EINVAL;
    if (type[0] == '.')
        return -EPERM;
    // The check above already means a NUL was copied; this keeps the last byte of the buffer
    // terminated whatever its length.
    type[len - 1] = '\0';
    return 0;
}

// Payloads up to a page from the general allocator, larger ones from
// there if it can, else from virtual memory.
void* payload_alloc(size_t plen)
{
    // GFP_QUIET goes with the fallback below: for a large payload a failure here is expected and
    // not yet final. For a page or less there is no second attempt and null goes back to the
    // caller.
    void* payload = kmalloc(plen, GFP_KERNEL | GFP_QUIET);
    if (!payload && plen > PAGE_SIZE)
        payload = vmalloc(plen);
    return payload;
}

// Counterpart of payload_alloc. Either allocator may have supplied the memory, so the address
// decides which one gets it back; a plain kfree would be wrong for a vmalloc area.
void payload_free(void* payload)
{
    if (is_vmalloc_addr(payload))
        vfree(payload);
    else
        kfree(payload);
}

// Turns an id, which may be one of the special negative ones, into the real serial of the keyring.
// A non-zero create lets the lookup make a keyring that does not exist yet.
long keyctl_get_keyring_ID(key_serial_t id, int create)
{
    key_ref_t key_ref = lookup_user_key(id, create ? KEY_LOOKUP_CREATE : 0, KEY_SEARCH);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);

    // Read while the reference is still held, since the key may go away once it is dropped.
    long ret = key_ref_to_ptr(key_ref)->serial;
    key_ref_put(key_ref);
    return ret;
}

// A null name is passed on as null, which keeps it distinct from an empty name. The copy belongs
// to this function and is freed whether or not the join worked.
long keyctl_join_session_keyring(const char* _name)
{
    char* name = nullptr;
    if (_name) {
        name = strndup_user(_name, KEY_MAX_DESC_SIZE);
        if (IS_ERR(name))
            return PTR_ERR(name);
    }
    long ret = join_session_keyring(name);
    kfree(name);
    return ret;
}

long keyctl_update_key(key_serial_t id, const void* _payload, size_t plen)
{
    void* payload = nullptr;
    long ret;

    // An update is held to one page, so kmalloc alone is enough and kfree can release the payload.
    if (plen > PAGE_SIZE)
        return -EINVAL;

    if (_payload) {
        payload = kmalloc(plen, GFP_KERNEL);
        if (!payload)
            return -ENOMEM;
        ret = -EFAULT;
        if (copy_from_user(payload, _payload, plen) != 0)
            goto error;
    }

    {
        // The enclosing block keeps key_ref out of scope at the error label: C++ does not let the
        // goto above jump past an initialised variable into its scope.
        key_ref_t key_ref = lookup_user_key(id, 0, 0);
        if (IS_ERR(key_ref)) {
            ret = PTR_ERR(key_ref);
            goto error;
        }
        ret = key_update(key_ref, payload, plen);
        key_ref_put(key_ref);
    }

// Reached on success as well; kfree accepts the null left when no payload was given.
error:
    kfree(payload);
    return ret;
}

// Write permission is tried first, then setattr, so either one is enough to revoke. Only -EACCES
// leads to the second try; an error such as a missing key is returned at once.
long keyctl_revoke_key(key_serial_t id)
{
    key_ref_t key_ref = lookup_user_key(id, 0, KEY_WRITE);
    if (IS_ERR(key_ref)) {
        if (PTR_ERR(key_ref) != -EACCES)
            return PTR_ERR(key_ref);
        key_ref = lookup_user_key(id, 0, KEY_SETATTR);
        if (IS_ERR(key_ref))
            return PTR_ERR(key_ref);
    }
    key_revoke(key_ref_to_ptr(key_ref));
    key_ref_put(key_ref);
    return 0;
}

// Needs only search permission on the key, unlike revocation, which asks for write or setattr.
long keyctl_invalidate_key(key_serial_t id)
{
    key_ref_t key_ref = lookup_user_key(id, 0, KEY_SEARCH);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    key_invalidate(key_ref_to_ptr(key_ref));
    key_ref_put(key_ref);
    return 0;
}

long keyctl_keyring_clear(key_serial_t ringid)
{
    key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_WRITE);
    long ret;

    if (IS_ERR(keyring_ref)) {
        // Saved before the second lookup, so that a caller who does not qualify for the exception
        // sees the error of the ordinary lookup and not that of the fallback.
        ret = PTR_ERR(keyring_ref);
        // The administrator may clear the keyrings marked for it.
        if (!capable(CAP_SYS_ADMIN))
            return ret;
        keyring_ref = lookup_user_key(ringid, 0, 0);
        if (IS_ERR(keyring_ref))
            return ret;
        // The fallback lookup asked for no permission at all, so this flag is what limits an
        // administrator to the marked keyrings.
        if (!key_flag(key_ref_to_ptr(keyring_ref), KEYF_ROOT_CAN_CLEAR)) {
            key_ref_put(keyring_ref);
            return ret;
        }
    }

    ret = keyring_clear(key_ref_to_ptr(keyring_ref));
    key_ref_put(keyring_ref);
    return ret;
}

// The keyring must grant write and the key must grant link. The keyring's reference is held until
// the link is done, and released also when the key lookup fails.
long keyctl_keyring_link(key_serial_t id, key_serial_t ringid)
{
    key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_WRITE);
    if (IS_ERR(keyring_ref))
        return PTR_ERR(keyring_ref);

    long ret;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_LINK);
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
    } else {
        ret = key_link(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
        key_ref_put(key_ref);
    }
    key_ref_put(keyring_ref);
    return ret;
}

long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid)
{
    key_ref_t keyring_ref = lookup_user_key(ringid, 0, KEY_WRITE);
    if (IS_ERR(keyring_ref))
        return PTR_ERR(keyring_ref);

    long ret;
    // No permission is asked of the key itself: write permission on the keyring, checked above, is
    // what entitles the caller to remove a link from it.
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_FOR_UNLINK, 0);
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
    } else {
        ret = key_unlink(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
        key_ref_put(key_ref);
    }
    key_ref_put(keyring_ref);
    return ret;
}

// View permission, or the authorisation to construct the key.
key_ref_t lookup_for_view(key_serial_t keyid)
{
    key_ref_t key_ref = lookup_user_key(keyid, KEY_LOOKUP_PARTIAL, KEY_VIEW);
    // Only a refusal for lack of permission is retried. Any other error, or a good reference, goes
    // back unchanged.
    if (IS_ERR(key_ref) && PTR_ERR(key_ref) == -EACCES) {
        key* instkey = key_get_instantiation_authkey(keyid);
        if (!IS_ERR(instkey)) {
            // Only the existence of the authorisation key matters here, so its reference is
            // dropped before the key is looked up again without a permission check.
            key_put(instkey);
            return lookup_user_key(keyid, KEY_LOOKUP_PARTIAL, 0);
        }
    }
    return key_ref;
}

// Writes "type;uid;gid;perm;description" with the permissions as eight hex digits. The result is
// the full length including the NUL, even if less was copied, so a caller can pass a null buffer
// to learn the size and then call again.
long keyctl_describe_key(key_serial_t keyid, char* buffer, size_t buflen)
{
    key_ref_t key_ref = lookup_for_view(keyid);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);

    long ret = -ENOMEM;
    char* tmpbuf = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (tmpbuf) {
        key* k = key_ref_to_ptr(key_ref);
        // snprintf returns the length the whole text would have had, which can exceed the page.
        // With a 4096-byte page, a text of 5000 gives 5000, is cut to 4095, gets its NUL at index
        // 4095 and is reported as 4096.
        ret = snprintf(tmpbuf, PAGE_SIZE, "%s;%d;%d;%08x;%s", k->type->name, high_uid_to_uid(k->uid),
                       high_uid_to_uid(k->gid), k->perm, k->description ? k->description : "");

        // At most a page less its terminating NUL, which the length counts.
        if (ret > (long)PAGE_SIZE - 1)
            ret = PAGE_SIZE - 1;
        tmpbuf[ret] = 0;
        ret++;

        if (buffer && buflen > 0) {
            // A short buffer gets just its first buflen bytes, without a NUL: for a result of 60
            // and a buflen of 10, ten bytes are copied and 60 is returned.
            if (buflen > (size_t)ret)
                buflen = ret;
            if (copy_to_user(buffer, tmpbuf, buflen) != 0)
                ret = -EFAULT;
        }
        kfree(tmpbuf);
    }
    key_ref_put(key_ref);
    return ret;
}

// Finds a key by type and description below a keyring, optionally links it into a second keyring,
// and returns its serial. Resources are taken in a fixed order and the labels at the end release
// them in reverse, so a new step needs its label at the matching place.
long keyctl_keyring_search(key_serial_t ringid, const char* _type, const char* _description,
                           key_serial_t destringid)
{
    key_ref_t keyring_ref, key_ref, dest_ref = nullptr;
    char type[KEY_TYPE_NAME_SIZE];
    key_type* ktype;
    long ret;

    ret = key_get_type_from_user(type, _type, sizeof(type));
    if (ret < 0)
        return ret;

    char* description = strndup_user(_description, KEY_MAX_DESC_SIZE);
    if (IS_ERR(description))
        return PTR_ERR(description);

    keyring_ref = lookup_user_key(ringid, 0, KEY_SEARCH);
    if (IS_ERR(keyring_ref)) {
        ret = PTR_ERR(keyring_ref);
        goto error2;
    }

    // Zero means that no link is wanted. The destination is resolved before the search, so a bad
    // one fails without searching.
    if (destringid) {
        dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_WRITE);
        if (IS_ERR(dest_ref)) {
            ret = PTR_ERR(dest_ref);
            dest_ref = nullptr;
            goto error3;
        }
    }

    ktype = key_type_lookup(type);
    if (IS_ERR(ktype)) {
        ret = PTR_ERR(ktype);
        goto error4;
    }

    key_ref = keyring_search(keyring_ref, ktype, description);
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
        // -EAGAIN is how the search reports that nothing was found; user programs are given
        // -ENOKEY for that.
        if (ret == -EAGAIN)
            ret = -ENOKEY;
        goto error5;
    }

    if (dest_ref) {
        // Link permission is asked of the found key only when it is to be linked; merely learning
        // its serial does not need it.
        ret = key_permission(key_ref, KEY_LINK);
        if (ret < 0)
            goto error6;
        ret = key_link(key_ref_to_ptr(dest_ref), key_ref_to_ptr(key_ref));
        if (ret < 0)
            goto error6;
    }

    ret = key_ref_to_ptr(key_ref)->serial;

// Success falls through here too, with the serial in ret, so the releases below must not change
// ret.
error6:
    key_ref_put(key_ref);
error5:
    key_type_put(ktype);
error4:
    if (dest_ref)
        key_ref_put(dest_ref);
error3:
    key_ref_put(keyring_ref);
error2:
    kfree(description);
    return ret;
}

long keyctl_read_key(key_serial_t keyid, char* buffer, size_t buflen)
{
    // Looked up without asking for a permission, because two different grounds allow reading and
    // they are tested below. Any lookup failure is reported as -ENOKEY.
    key_ref_t key_ref = lookup_user_key(keyid, 0, 0);
    if (IS_ERR(key_ref))
        return -ENOKEY;

    key* k = key_ref_to_ptr(key_ref);

    // Read permission, or failing that possession.
    long ret = key_permission(key_ref, KEY_READ);
    // Possession only overrides a plain refusal; any other error from the permission check stands.
    if (ret == -EACCES && is_key_possessed(key_ref))
        ret = 0;
    if (ret < 0)
        goto out;

    ret = -EOPNOTSUPP;
    if (!k->type->read)
        goto out;

    // Held across both validation and the read, so that nobody who takes the semaphore for
    // writing, as keyctl_chown_key does, can change the key in between.
    down_read(&k->sem);
    ret = key_validate(k);
    if (ret == 0) {
        // A negative key has no payload to read; the error recorded when it was rejected is
        // returned in its place.
        if (key_flag(k, KEYF_NEGATIVE))
            ret = k->type_words.reject_error;
        else
            ret = k->type->read(k, buffer, buflen);
    }
    up_read(&k->sem);

out:
    key_put(k);
    return ret;
}

// An id of -1 leaves that owner or group as it is. All permission checks come before the first
// change and the group is set last, so a failure leaves both uid and gid untouched.
long keyctl_chown_key(key_serial_t id, uid_t user, gid_t group)
{
    key_user *newowner, *zapowner = nullptr;
    long ret;

    if (user == (uid_t)-1 && group == (gid_t)-1)
        return 0;

    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_SETATTR);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);

    key* k = key_ref_to_ptr(key_ref);

    ret = -EACCES;
    down_write(&k->sem);

    // Without CAP_SYS_ADMIN the owner cannot change, though naming the present owner is accepted,
    // and the group may only become one the caller belongs to.
    if (!capable(CAP_SYS_ADMIN)) {
        if (user != (uid_t)-1 && k->uid != user)
            goto error_put;
        if (group != (gid_t)-1 && group != k->gid && !in_group_p(group))
            goto error_put;
    }

    if (user != (uid_t)-1 && user != k->uid) {
        ret = -ENOMEM;
        newowner = key_user_lookup(user);
        if (!newowner)
            goto error_put;

        // The new owner takes over the key's charge, within its limits.
        if (key_flag(k, KEYF_IN_QUOTA)) {
            unsigned int maxkeys = user == 0 ? key_quota_root_maxkeys : key_quota_maxkeys;
            unsigned int maxbytes = user == 0 ? key_quota_root_maxbytes : key_quota_maxbytes;

            spin_lock(&newowner->lock);
            // Reaching a limit counts as exceeding it: with maxkeys 200, an owner holding 198 keys
            // is accepted and one holding 199 is refused. The last test catches a byte sum that
            // wrapped round to a small number.
            if ((unsigned int)newowner->quota_keys + 1 >= maxkeys ||
                (unsigned int)newowner->quota_bytes + k->quota_len >= maxbytes ||
                (unsigned int)newowner->quota_bytes + k->quota_len < (unsigned int)newowner->quota_bytes) {
                spin_unlock(&newowner->lock);
                // The lookup's reference on the new owner is no longer wanted, so it is handed to
                // the common exit to be dropped.
                zapowner = newowner;
                ret = -EDQUOT;
                goto error_put;
            }
            newowner->quota_keys++;
            newowner->quota_bytes += k->quota_len;
            spin_unlock(&newowner->lock);

            // The two owners' locks are taken one after the other and never together, so no lock
            // order between users is needed. The new owner is charged first, as that is the step
            // that can be refused.
            spin_lock(&k->user->lock);
            k->user->quota_keys--;
            k->user->quota_bytes -= k->quota_len;
            spin_unlock(&k->user->lock);
        }

        // These counts follow the key whether or not it is charged to a quota.
        atomic_dec(&k->user->key_count);
        atomic_inc(&newowner->key_count);
        if (key_flag(k, KEYF_INSTANTIATED)) {
            atomic_dec(&k->user->instantiated_count);
            atomic_inc(&newowner->instantiated_count);
        }

        // The key now holds the reference that the lookup gave on the new owner; the one it held
        // on the old owner is dropped at the exit, after the semaphore is released.
        zapowner = k->user;
        k->user = newowner;
        k->uid = user;
    }

    if (group != (gid_t)-1)
        k->gid = group;
    ret = 0;

error_put:
    up_write(&k->sem);
    key_put(k);
    if (zapowner)
        key_user_put(zapowner);
    return ret;
}

long keyctl_setperm_key(key_serial_t id, key_perm_t perm)
{
    // Bits outside the four sets (possessor, user, group, other) are refused before the key is
    // looked up.
    if (perm & ~(KEY_POS_ALL | KEY_USR_ALL | KEY_GRP_ALL | KEY_OTH_ALL))
        return -EINVAL;

    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_SETATTR);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);

    key* k = key_ref_to_ptr(key_ref);
    long ret = -EACCES;

    down_write(&k->sem);
    // Setattr permission alone is not enough: the caller must also own the key or be the
    // administrator.
    if (capable(CAP_SYS_ADMIN) || k->uid == current_fsuid()) {
        k->perm = perm;
        ret = 0;
    }
    up_write(&k->sem);
    key_put(k);
    return ret;
}

// The keyring a constructed key is to be linked into: none, one named by
// serial, or the one the request recorded.
long get_instantiation_keyring(key_serial_t ringid, request_key_auth* rka, key** dest_keyring)
{
    *dest_keyring = nullptr;

    if (ringid == 0)
        return 0;

    if (ringid > 0) {
        // The reference taken by this lookup passes to the caller through dest_keyring, as does
        // the one from key_get below, so callers release both alike.
        key_ref_t dkref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_WRITE);
        if (IS_ERR(dkref))
            return PTR_ERR(dkref);
        *dest_keyring = key_ref_to_ptr(dkref);
        return 0;
    }

    if (ringid == KEY_SPEC_REQKEY_AUTH_KEY)
        return -EINVAL;

    // Must follow the test for KEY_SPEC_REQKEY_AUTH_KEY, which this range would otherwise take in.
    // The remaining special ids down to this one all select the keyring recorded in the request.
    if (ringid >= KEY_SPEC_REQUESTOR_KEYRING) {
        *dest_keyring = key_get(rka->dest_keyring);
        return 0;
    }

    return -ENOKEY;
}

long keyctl_change_reqkey_auth(key* k)
{
    // Credentials are replaced as a whole: a private copy is prepared, changed and committed. If
    // the copy cannot be made, the current authorisation stays in force.
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;

    // Drops the copy's reference on the old authorisation before the field is overwritten.
    // commit_creds takes over the new set, so nothing is released here afterwards.
    key_put(nw->request_auth_key);
    nw->request_auth_key = key_get(k);
    return commit_creds(nw);
}

// The caller's authorisation for exactly this key, or null.
request_key_auth* instantiation_authority(key_serial_t id)
{
    // The result points into this key's payload and carries no reference of its own; it is to be
    // used only while the authorisation stays in the caller's credentials.
    key* instkey = current_cred()->request_auth_key;
    if (!instkey)
        return nullptr;
    request_key_auth* rka = static_cast<request_key_auth*>(instkey->payload.data);
    if (!rka || rka->target_key->serial != id)
        return nullptr;
    return rka;
}

long keyctl_instantiate_key_common(key_serial_t id, const iovec* payload_iov, unsigned ioc, size_t plen,
                                   key_serial_t ringid)
{
    void* payload = nullptr;
    key* dest_keyring;
    long ret;

    // Checked before the authority, so an oversized payload gives -EINVAL even to a caller who
    // holds no authorisation.
    if (plen > KEY_MAX_PAYLOAD)
        return -EINVAL;

    request_key_auth* rka = instantiation_authority(id);
    if (!rka)
        return -EPERM;

    if (payload_iov) {
        payload = payload_alloc(plen);
        if (!payload)
            return -ENOMEM;

        char* p = static_cast<char*>(payload);
        // Joins the segments end to end. The callers make plen the sum of the segment lengths, and
        // that keeps p inside the allocation.
        for (unsigned i = 0; i < ioc; i++) {
            if (copy_from_user(p, payload_iov[i].iov_base, payload_iov[i].iov_len) != 0) {
                ret = -EFAULT;
                goto error;
            }
            p += payload_iov[i].iov_len;
        }
    }

    ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
    if (ret < 0)
        goto error;

    ret = key_instantiate_and_link(rka->target_key, payload, plen, dest_keyring,
                                   current_cred()->request_auth_key);
    key_put(dest_keyring);

    // The authorisation was used up: give it back.
    if (ret == 0)
        keyctl_change_reqkey_auth(nullptr);

error:
    if (payload)
        payload_free(payload);
    return ret;
}

long keyctl_instantiate_key(key_serial_t id, void* _payload, size_t plen, key_serial_t ringid)
{
    // A null pointer or a zero length both mean no payload, and the length passed on is then 0 in
    // either case.
    if (_payload && plen) {
        iovec iov = {_payload, plen};
        return keyctl_instantiate_key_common(id, &iov, 1, plen, ringid);
    }
    return keyctl_instantiate_key_common(id, nullptr, 0, 0, ringid);
}

long keyctl_instantiate_key_iov(key_serial_t id, const iovec* _payload_iov, unsigned ioc, key_serial_t ringid)
{
    iovec iovstack[UIO_FASTIOV], *iov = iovstack;

    if (!_payload_iov || !ioc)
        return keyctl_instantiate_key_common(id, nullptr, 0, 0, ringid);

    // Copies the vector from user memory, into iovstack if it fits and otherwise into an allocated
    // array, and returns the total length: segments of 100, 0 and 28 bytes give 128. A total of 0
    // is treated as no payload.
    long ret = rw_copy_check_uvector(KEYCTL_WRITE, _payload_iov, ioc, UIO_FASTIOV, iovstack, &iov);
    if (ret >= 0)
        ret = keyctl_instantiate_key_common(id, ret ? iov : nullptr, ret ? ioc : 0, ret, ringid);
    // Differs only when an array was allocated, and has to be freed also after an error.
    if (iov != iovstack)
        kfree(iov);
    return ret;
}

// Ends construction with an error instead of a payload, under the same authority rule as
// instantiation. Both 0 and MAX_ERRNO itself are refused as error numbers.
long keyctl_reject_key(key_serial_t id, unsigned timeout, unsigned error, key_serial_t ringid)
{
    key* dest_keyring;

    // A real error number, and none of the kernel's internal ones.
    if (error <= 0 || error >= MAX_ERRNO || error == ERESTARTSYS || error == ERESTARTNOINTR ||
        error == ERESTARTNOHAND || error == ERESTART_RESTARTBLOCK)
        return -EINVAL;

    request_key_auth* rka = instantiation_authority(id);
    if (!rka)
        return -EPERM;

    long ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
    if (ret < 0)
        return ret;

    ret = key_reject_and_link(rka->target_key, timeout, error, dest_keyring, current_cred()->request_auth_key);
    key_put(dest_keyring);

    if (ret == 0)
        keyctl_change_reqkey_auth(nullptr);
    return ret;
}

// Rejection with the fixed error ENOKEY, so the authority and keyring rules are those of
// keyctl_reject_key.
long keyctl_negate_key(key_serial_t id, unsigned timeout, key_serial_t ringid)
{
    return keyctl_reject_key(id, timeout, ENOKEY, ringid);
}

long keyctl_set_timeout(key_serial_t id, unsigned timeout)
{
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_SETATTR);
    if (IS_ERR(key_ref)) {
        long ret = PTR_ERR(key_ref);
        if (ret != -EACCES)
            return ret;
        // A key under construction may be given a timeout by the holder of
        // its authorisation.
        key* instkey = key_get_instantiation_authkey(id);
        // Reports the original refusal and not the reason why no authorisation was found.
        if (IS_ERR(instkey))
            return -EACCES;
        key_put(instkey);
        // The authorisation stands in for setattr permission, so no permission is asked; the
        // partial flag is needed because the key may still be under construction.
        key_ref = lookup_user_key(id, KEY_LOOKUP_PARTIAL, 0);
        if (IS_ERR(key_ref))
            return PTR_ERR(key_ref);
    }

    key_set_timeout(key_ref_to_ptr(key_ref), timeout);
    key_ref_put(key_ref);
    return 0;
}

// An id of 0 gives up the current authority and returns 0; a positive id takes on the authority
// for that key and returns the serial of the authorisation key. Negative special ids are refused.
long keyctl_assume_authority(key_serial_t id)
{
    if (id < 0)
        return -EINVAL;

    if (id == 0)
        return keyctl_change_reqkey_auth(nullptr);

    key* authkey = key_get_instantiation_authkey(id);
    if (IS_ERR(authkey))
        return PTR_ERR(authkey);

    long ret = keyctl_change_reqkey_auth(authkey);
    if (ret == 0)
        ret = authkey->serial;
    // The credentials took their own reference in keyctl_change_reqkey_auth, so the one from the
    // lookup is released on success and failure alike.
    key_put(authkey);
    return ret;
}

long keyctl_get_security(key_serial_t keyid, char* buffer, size_t buflen)
{
    key_ref_t key_ref = lookup_for_view(keyid);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    // The lookup served only to check that the key exists and may be viewed; nothing is read from
    // it.
    key_ref_put(key_ref);

    // There is no security label: an empty string.
    if (buffer && buflen > 0) {
        char nul = 0;
        if (copy_to_user(buffer, &nul, 1) != 0)
            return -EFAULT;
    }
    // The length counts the NUL, as in keyctl_describe_key, and is the same when no buffer was
    // given.
    return 1;
}

}  // namespace

extern "C" {

// Copies everything from user memory first, then resolves the keyring, which must be writable, and
// creates the key or updates a matching one. Returns the key's serial.
long sys_add_key(const char* _type, const char* _description, const void* _payload, size_t plen,
                 key_serial_t ringid)
{
    char type[KEY_TYPE_NAME_SIZE];
    char* description = nullptr;
    void* payload = nullptr;
    key_ref_t keyring_ref, key_ref;
    long ret;

    if (plen > KEY_MAX_PAYLOAD)
        return -EINVAL;

    ret = key_get_type_from_user(type, _type, sizeof(type));
    if (ret < 0)
        return ret;

    if (_description) {
        description = strndup_user(_description, KEY_MAX_DESC_SIZE);
        if (IS_ERR(description))
            return PTR_ERR(description);
        // An empty description is treated like a missing one, so the key service sees null for
        // both.
        if (!*description) {
            kfree(description);
            description = nullptr;
        }
    }

    if (_payload) {
        ret = -ENOMEM;
        // May come from either allocator, so it must be released with payload_free.
        payload = payload_alloc(plen);
        if (!payload)
            goto error2;
        ret = -EFAULT;
        if (copy_from_user(payload, _payload, plen) != 0)
            goto error3;
    }

    keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_WRITE);
    if (IS_ERR(keyring_ref)) {
        ret = PTR_ERR(keyring_ref);
        goto error3;
    }

    key_ref = key_create_or_update(keyring_ref, type, description, payload, plen, KEY_PERM_UNDEF,
                                   KEY_ALLOC_IN_QUOTA);
    if (!IS_ERR(key_ref)) {
        ret = key_ref_to_ptr(key_ref)->serial;
        key_ref_put(key_ref);
    } else {
        ret = PTR_ERR(key_ref);
    }
    // Released after both outcomes, and only once the create or update no longer needs the
    // keyring.
    key_ref_put(keyring_ref);

error3:
    if (payload)
        payload_free(payload);
error2:
    kfree(description);
    return ret;
}

// Finds a key or has it constructed, and returns its serial once it is ready. The type, callout
// string and destination are all resolved before the request, so bad arguments cannot start a
// construction.
long sys_request_key(const char* _type, const char* _description, const char* _callout_info,
                     key_serial_t destringid)
{
    char type[KEY_TYPE_NAME_SIZE];
    char *description, *callout_info = nullptr;
    size_t callout_len = 0;
    key_ref_t dest_ref = nullptr;
    key_type* ktype;
    key* k;
    long ret;

    ret = key_get_type_from_user(type, _type, sizeof(type));
    if (ret < 0)
        return ret;

    description = strndup_user(_description, KEY_MAX_DESC_SIZE);
    if (IS_ERR(description))
        return PTR_ERR(description);

    if (_callout_info) {
        callout_info = strndup_user(_callout_info, PAGE_SIZE);
        if (IS_ERR(callout_info)) {
            ret = PTR_ERR(callout_info);
            // The error pointer is cleared because the exit passes callout_info to kfree.
            callout_info = nullptr;
            goto error2;
        }
        // The length leaves out the NUL; without callout information the request gets null and 0.
        callout_len = strlen(callout_info);
    }

    if (destringid) {
        dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_WRITE);
        if (IS_ERR(dest_ref)) {
            ret = PTR_ERR(dest_ref);
            dest_ref = nullptr;
            goto error2;
        }
    }

    ktype = key_type_lookup(type);
    if (IS_ERR(ktype)) {
        ret = PTR_ERR(ktype);
        goto error3;
    }

    k = request_key_and_link(ktype, description, callout_info, callout_len, nullptr, key_ref_to_ptr(dest_ref),
                             KEY_ALLOC_IN_QUOTA);
    if (IS_ERR(k)) {
        ret = PTR_ERR(k);
    } else {
        // The key may still be under construction when it is returned. Waiting means the caller
        // gets a serial only for a finished key, and otherwise the error of the construction.
        ret = wait_for_key_construction(k, true);
        if (ret == 0)
            ret = k->serial;
        // Dropped after the serial was read, and also when the wait failed.
        key_put(k);
    }
    key_type_put(ktype);

error3:
    if (dest_ref)
        key_ref_put(dest_ref);
error2:
    kfree(callout_info);
    kfree(description);
    return ret;
}

// Each handler gets the raw arguments cast to its own types. A special id or an owner of -1
// arrives as a large unsigned value, and the cast turns it back into -1.
long sys_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    switch (option) {
    case KEYCTL_GET_KEYRING_ID:
        return keyctl_get_keyring_ID((key_serial_t)arg2, (int)arg3);
    case KEYCTL_JOIN_SESSION_KEYRING:
        return keyctl_join_session_keyring((const char*)arg2);
    case KEYCTL_UPDATE:
        return keyctl_update_key((key_serial_t)arg2, (const void*)arg3, (size_t)arg4);
    case KEYCTL_REVOKE:
        return keyctl_revoke_key((key_serial_t)arg2);
    case KEYCTL_CHOWN:
        return keyctl_chown_key((key_serial_t)arg2, (uid_t)arg3, (gid_t)arg4);
    case KEYCTL_SETPERM:
        return keyctl_setperm_key((key_serial_t)arg2, (key_perm_t)arg3);
    case KEYCTL_DESCRIBE:
        return keyctl_describe_key((key_serial_t)arg2, (char*)arg3, (size_t)arg4);
    case KEYCTL_CLEAR:
        return keyctl_keyring_clear((key_serial_t)arg2);
    case KEYCTL_LINK:
        return keyctl_keyring_link((key_serial_t)arg2, (key_serial_t)arg3);
    case KEYCTL_UNLINK:
        return keyctl_keyring_unlink((key_serial_t)arg2, (key_serial_t)arg3);
    case KEYCTL_SEARCH:
        return keyctl_keyring_search((key_serial_t)arg2, (const char*)arg3, (const char*)arg4,
                                     (key_serial_t)arg5);
    case KEYCTL_READ:
        return keyctl_read_key((key_serial_t)arg2, (char*)arg3, (size_t)arg4);
    case KEYCTL_INSTANTIATE:
        return keyctl_instantiate_key((key_serial_t)arg2, (void*)arg3, (size_t)arg4, (key_serial_t)arg5);
    // The keyring is the third value here, but the fourth for KEYCTL_REJECT, which carries the
    // error number before it.
    case KEYCTL_NEGATE:
        return keyctl_negate_key((key_serial_t)arg2, (unsigned)arg3, (key_serial_t)arg4);
    case KEYCTL_SET_REQKEY_KEYRING:
        return keyctl_set_reqkey_keyring((int)arg2);
    case KEYCTL_SET_TIMEOUT:
        return keyctl_set_timeout((key_serial_t)arg2, (unsigned)arg3);
    case KEYCTL_ASSUME_AUTHORITY:
        return keyctl_assume_authority((key_serial_t)arg2);
    case KEYCTL_GET_SECURITY:
        return keyctl_get_security((key_serial_t)arg2, (char*)arg3, (size_t)arg4);
    case KEYCTL_SESSION_TO_PARENT:
        return keyctl_session_to_parent();
    case KEYCTL_REJECT:
        return keyctl_reject_key((key_serial_t)arg2, (unsigned)arg3, (unsigned)arg4, (key_serial_t)arg5);
    case KEYCTL_INSTANTIATE_IOV:
        return keyctl_instantiate_key_iov((key_serial_t)arg2, (const iovec*)arg3, (unsigned)arg4,
                                          (key_serial_t)arg5);
    case KEYCTL_INVALIDATE:
        return keyctl_invalidate_key((key_serial_t)arg2);
    default:
        return -EOPNOTSUPP;
    }
}

}  // extern "C"
