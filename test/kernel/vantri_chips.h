/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What /dev/vantri-chips carries between the test module and the chip model
 * in user space. Every record is a header, then `len` bytes.
 */
#ifndef VANTRI_CHIPS_H
#define VANTRI_CHIPS_H

#include <linux/types.h>

/* Module to model: read(2) returns one record at a time. */
enum {
	VC_SELECT = 1,	/* index: chip select; value: its line level (low selects the chip) */
	VC_XFER = 2,	/* index: chip select; mode, speed_hz; len bytes clocked out: answer with VC_RX */
	VC_LINE = 3,	/* index: GPIO line; value: the level the host drives it to */
};

/* Model to module: write(2) takes one record at a time. */
enum {
	VC_RX = 16,	/* the len bytes the chip clocked in for the pending VC_XFER */
	VC_PIN = 17,	/* index: GPIO line; value: the level the chip drives it to */
};

struct vc_record {
	/* CLOCK_MONOTONIC when the module took it: the chip sees a wire's change when the host made it. */
	__u64 time_ns;
	__u8 kind;
	__u8 index;
	__u8 value;
	__u8 mode;	/* the SPI mode bits of the transfer (SPI_CPHA, SPI_CPOL) */
	__u32 speed_hz;
	__u32 len;
	__u32 reserved;
};

#define VC_LINES 54

#endif
