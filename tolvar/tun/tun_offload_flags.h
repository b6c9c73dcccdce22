#pragma once

// The TUN offload flags, with the UDP segmentation ones (Linux 6.2) that
// older kernel headers do not name; a kernel that does not know them
// refuses them at TUNSETOFFLOAD, and the caller steps down.

#include <linux/if_tun.h>

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif
