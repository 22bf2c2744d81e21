// Several flash devices joined end to end into one.
#pragma once

extern "C" {
struct mtd_info;

mtd_info* mtd_concat_create(mtd_info* subdev[], int num_devs, const char* name);
void mtd_concat_destroy(mtd_info* mtd);
}
