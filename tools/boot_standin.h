// The bootloader of the device, for this PC: run by orva-monitor before each
// start of the camera, over the partition images under the root.
//
// The primary image boots when partition 5 holds a device header with the
// product magic and partitions 8 and 14 hold the kernel and romfs its
// firmware_crc names (MD5 of kernel and romfs). Otherwise the backup that an
// upgrade writes first, the header in partition 15 and in partition 6 the
// kernel and romfs (from offset 0, or after a header's length when the
// header has no separate jffs2 length), is checked the same way and copied
// over the primary. A root without "/etc/flash_layout", or where neither
// header partition carries the product magic (never given an image), starts
// as before.
#pragma once

// 0: start (primary, or backup restored); -1: no bootable image ("BOOT
// none" printed). `what` receives "primary", "backup", "unmanaged" or "none".
int boot_standin_check(const char **what);
