// The SD card of this PC: a sparse image file stands for the card's block
// device, and the FUSE FAT driver fusefat stands for the kernel's vfat.
//
// The card node ("/dev/mmcblk0" under the camera root) is a symlink to the
// image, kept outside the root so a removed card can still be read. Paths
// given here are system paths, mapped under the root.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 when `path` is the card's block device: a block device or, on this PC,
// a regular file (the image behind the node's link); 0 otherwise.
int orva_is_block_device(const char *path);

// mount(2) for the card: `source` a card node, `fstype` "vfat". Runs
// `fusefat -f -o rw+ IMAGE DIR` (`-o ro` with MS_RDONLY) as a child this
// process keeps; driver options in `data` ("usefree") have no meaning for
// it and are dropped. Returns 0 once DIR shows in the mount table, -1 with
// errno when the driver ends first or the image or directory is missing.
int orva_mount(const char *source, const char *target, const char *fstype, unsigned long flags, const char *data);

// umount2(2): runs `fusermount -u DIR` (`-z` with MNT_DETACH), then waits,
// bounded, for the driver child to end so the image is clean on return.
int orva_umount2(const char *target, int flags);

// Unmounts every card this process mounted and ends their drivers (exit
// paths of tools and tests).
void orva_umount_all(void);

// 1 when the mapped `target` is a mount point in this process's mount table.
int orva_is_mounted(const char *target);

#ifdef __cplusplus
}
#endif
