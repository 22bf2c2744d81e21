// Small helpers shared by the files of the filesystem.
#pragma once

static inline int ubifs_zbranch_has_child(const ubifs_zbranch* z) { return z->znode != nullptr; }

// Marks len bytes of LEB lnum as dirty in the LEB properties.
static inline int ubifs_add_dirt(ubifs_info* c, int lnum, int dirty)
{
    return ubifs_update_one_lp(c, lnum, LPROPS_NC, dirty, 0, 0);
}

// Gives a taken LEB back to the LEB properties.
static inline int ubifs_return_leb(ubifs_info* c, int lnum)
{
    return ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
}

static inline int ubifs_idx_key_len(const ubifs_info* c) { return c->key_len; }

static inline ubifs_znode* ubifs_tnc_find_child(ubifs_znode* znode, int start)
{
    while (start < znode->child_cnt) {
        if (znode->zbranch[start].znode)
            return znode->zbranch[start].znode;
        start += 1;
    }
    return nullptr;
}

static inline long long ubifs_inode_size(const inode* i) { return i->i_size; }

static inline int ubifs_leb_free_space(const ubifs_info* c, const ubifs_wbuf* wbuf)
{
    return c->leb_size - wbuf->offs - wbuf->used;
}

static inline unsigned long ubifs_seconds(void);

static inline void ubifs_release_ino_dirty_inline(ubifs_info* c, ubifs_inode* ui)
{
    ubifs_release_dirty_inode_budget(c, ui);
}

static inline ubifs_info* ubifs_sb_info(const super_block* sb)
{
    return static_cast<ubifs_info*>(sb->s_fs_info);
}

static inline void ubifs_get_lprops_lock(ubifs_info* c) { mutex_lock(&c->lp_mutex); }
