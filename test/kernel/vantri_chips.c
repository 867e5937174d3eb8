// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only, never shipped: an SPI controller (bus 0, chip selects 0 and 1,
 * each bound to spidev) and a GPIO chip of 54 lines with an irqchip, whose
 * chips live in a model process in user space. The model opens
 * /dev/vantri-chips, reads what the bus and the output lines do, answers
 * every transfer and drives the input lines; a change of an input line's
 * level goes through the irqchip, so gpiolib delivers it as an edge event
 * the way a wire's would be.
 *
 * The SPI core runs each message itself (chip select, cs_change, clock
 * limits) and hands this controller one transfer at a time.
 *
 * Parameters (/sys/module/vantri_chips/parameters/):
 *   silent       chip selects (bit mask) whose chip clocks in zeros, as if absent
 *   messages     SPI messages per chip select
 *   transactions chip selections per chip select
 *   largest      the most chip selections one message made, per chip select
 *   speed_hz     the clock of the last transfer, per chip select
 *   requested    GPIO lines requested now (bit mask)
 *   edges        edges that interrupted, per GPIO line
 *   levels       each GPIO line's level now (bit mask)
 */
#include <linux/completion.h>
#include <linux/gpio/driver.h>
#include <linux/interrupt.h>
#include <linux/irq.h>
#include <linux/list.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/poll.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>
#include <linux/spinlock.h>
#include <linux/timekeeping.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "vantri_chips.h"

#define VC_CHIP_SELECTS 2
/* Below the chip's 10 MHz, so that a clock the driver may ask for meets the controller's limit. */
#define VC_MAX_SPEED_HZ 8000000u
/* A model slower than this is gone: the transfer fails rather than hangs. */
#define VC_REPLY_TIMEOUT (20 * HZ)

static uint silent;
module_param(silent, uint, 0644);
static ulong messages[VC_CHIP_SELECTS];
module_param_array(messages, ulong, NULL, 0444);
static ulong transactions[VC_CHIP_SELECTS];
module_param_array(transactions, ulong, NULL, 0444);
static ulong largest[VC_CHIP_SELECTS];
module_param_array(largest, ulong, NULL, 0444);
static uint speed_hz[VC_CHIP_SELECTS];
module_param_array(speed_hz, uint, NULL, 0444);
static ulong requested;
module_param(requested, ulong, 0444);
static_assert(VC_LINES <= BITS_PER_LONG, "requested holds a bit per line");
static ulong edges[VC_LINES];
module_param_array(edges, ulong, NULL, 0444);

struct vc_event {
	struct list_head node;
	struct vc_record rec;
	u8 data[];
};

static struct {
	spinlock_t lock;
	struct list_head queue;		/* events for the model, oldest first */
	wait_queue_head_t readers;
	bool attached;
	/* The transfer waiting for the model's answer: one at a time, as the controller runs one. */
	u8 *rx;
	u32 rx_len;
	struct completion answered;
	/* The lines: level, direction, and the edges that interrupt. */
	unsigned long level[BITS_TO_LONGS(VC_LINES)];
	unsigned long output[BITS_TO_LONGS(VC_LINES)];
	unsigned long irq_enabled[BITS_TO_LONGS(VC_LINES)];
	unsigned int irq_type[VC_LINES];
	unsigned long selections;	/* in the message now running */
} vc;

module_param_named(levels, vc.level[0], ulong, 0444);

static struct platform_device *vc_pdev;
static struct spi_controller *vc_ctlr;
static struct spi_device *vc_spi[VC_CHIP_SELECTS];
static struct gpio_chip vc_gc;

/* Caller holds vc.lock. Nothing is queued while no model listens. */
static int vc_queue(u8 kind, u8 index, u8 value, u8 mode, u32 speed, const void *data, u32 len)
{
	struct vc_event *e;

	if (!vc.attached)
		return -ENODEV;
	e = kmalloc(struct_size(e, data, len), GFP_ATOMIC);
	if (!e)
		return -ENOMEM;
	e->rec = (struct vc_record){ .time_ns = ktime_get_ns(), .kind = kind, .index = index, .value = value, .mode = mode,
				     .speed_hz = speed, .len = len };
	if (len) {
		if (data)
			memcpy(e->data, data, len);
		else
			memset(e->data, 0, len);
	}
	list_add_tail(&e->node, &vc.queue);
	wake_up_interruptible(&vc.readers);
	return 0;
}

/* SPI */

static int vc_prepare_message(struct spi_controller *ctlr, struct spi_message *msg)
{
	messages[msg->spi->chip_select]++;
	vc.selections = 0;
	return 0;
}

static int vc_unprepare_message(struct spi_controller *ctlr, struct spi_message *msg)
{
	u8 cs = msg->spi->chip_select;

	if (vc.selections > largest[cs])
		largest[cs] = vc.selections;
	return 0;
}

/* `level` is the chip select line's level, which the core has already turned for SPI_CS_HIGH. */
static void vc_set_cs(struct spi_device *spi, bool level)
{
	unsigned long flags;

	if (!level) {
		transactions[spi->chip_select]++;
		vc.selections++;
	}
	spin_lock_irqsave(&vc.lock, flags);
	vc_queue(VC_SELECT, spi->chip_select, level, 0, 0, NULL, 0);
	spin_unlock_irqrestore(&vc.lock, flags);
}

static int vc_transfer_one(struct spi_controller *ctlr, struct spi_device *spi, struct spi_transfer *xfer)
{
	u8 cs = spi->chip_select;
	unsigned long flags;
	long left;
	u8 *rx;
	int err;

	speed_hz[cs] = xfer->speed_hz;
	if (!xfer->len)
		return 0;
	rx = kzalloc(xfer->len, GFP_KERNEL);
	if (!rx)
		return -ENOMEM;
	spin_lock_irqsave(&vc.lock, flags);
	err = (silent & BIT(cs)) ? -ENODEV :
	      vc_queue(VC_XFER, cs, 0, spi->mode & (SPI_CPHA | SPI_CPOL), xfer->speed_hz, xfer->tx_buf, xfer->len);
	if (!err) {
		vc.rx = rx;
		vc.rx_len = xfer->len;
		reinit_completion(&vc.answered);
	}
	spin_unlock_irqrestore(&vc.lock, flags);
	/* No model, or a silent chip: nothing drives MISO, which reads as zeros. */
	left = err ? 1 : wait_for_completion_timeout(&vc.answered, VC_REPLY_TIMEOUT);
	spin_lock_irqsave(&vc.lock, flags);
	vc.rx = NULL;
	spin_unlock_irqrestore(&vc.lock, flags);
	if (!left) {
		kfree(rx);
		dev_err(&ctlr->dev, "the chip model did not answer a transfer\n");
		return -ETIMEDOUT;
	}
	if (xfer->rx_buf)
		memcpy(xfer->rx_buf, rx, xfer->len);
	kfree(rx);
	return 0;
}

/* GPIO */

static void vc_drive(unsigned int offset, int value)
{
	unsigned long flags;

	spin_lock_irqsave(&vc.lock, flags);
	assign_bit(offset, vc.level, value);
	vc_queue(VC_LINE, offset, !!value, 0, 0, NULL, 0);
	spin_unlock_irqrestore(&vc.lock, flags);
}

static int vc_gpio_request(struct gpio_chip *gc, unsigned int offset)
{
	set_bit(offset, &requested);
	return 0;
}

static void vc_gpio_free(struct gpio_chip *gc, unsigned int offset)
{
	clear_bit(offset, &requested);
}

static int vc_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	return test_bit(offset, vc.output) ? GPIO_LINE_DIRECTION_OUT : GPIO_LINE_DIRECTION_IN;
}

static int vc_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	clear_bit(offset, vc.output);
	return 0;
}

static int vc_direction_output(struct gpio_chip *gc, unsigned int offset, int value)
{
	set_bit(offset, vc.output);
	vc_drive(offset, value);
	return 0;
}

static int vc_get(struct gpio_chip *gc, unsigned int offset)
{
	return test_bit(offset, vc.level);
}

static void vc_set(struct gpio_chip *gc, unsigned int offset, int value)
{
	vc_drive(offset, value);
}

static void vc_irq_mask(struct irq_data *d)
{
	irq_hw_number_t hwirq = irqd_to_hwirq(d);

	clear_bit(hwirq, vc.irq_enabled);
	gpiochip_disable_irq(&vc_gc, hwirq);
}

static void vc_irq_unmask(struct irq_data *d)
{
	irq_hw_number_t hwirq = irqd_to_hwirq(d);

	gpiochip_enable_irq(&vc_gc, hwirq);
	set_bit(hwirq, vc.irq_enabled);
}

static int vc_irq_set_type(struct irq_data *d, unsigned int type)
{
	/* Edges only: a level interrupt would need a chip that holds it. */
	if (type & IRQ_TYPE_LEVEL_MASK)
		return -EINVAL;
	vc.irq_type[irqd_to_hwirq(d)] = type & IRQ_TYPE_SENSE_MASK;
	return 0;
}

static const struct irq_chip vc_irq_chip = {
	.name = "vantri-chips",
	.irq_mask = vc_irq_mask,
	.irq_unmask = vc_irq_unmask,
	.irq_set_type = vc_irq_set_type,
	.flags = IRQCHIP_IMMUTABLE | IRQCHIP_SKIP_SET_WAKE,
	GPIOCHIP_IRQ_RESOURCE_HELPERS,
};

/* The model drives an input line; an enabled edge interrupts as a wire's would. */
static void vc_pin(unsigned int offset, bool value)
{
	unsigned long flags;
	bool fire = false;

	spin_lock_irqsave(&vc.lock, flags);
	if (!test_bit(offset, vc.output) && test_bit(offset, vc.level) != value) {
		assign_bit(offset, vc.level, value);
		fire = test_bit(offset, vc.irq_enabled) &&
		       (vc.irq_type[offset] & (value ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING));
	}
	spin_unlock_irqrestore(&vc.lock, flags);
	if (fire) {
		edges[offset]++;
		generic_handle_domain_irq_safe(vc_gc.irq.domain, offset);
	}
}

static const char *const vc_names[VC_LINES] = {
	"GPIO0", "GPIO1", "GPIO2", "GPIO3", "GPIO4", "GPIO5", "GPIO6", "GPIO7", "GPIO8", "GPIO9",
	"GPIO10", "GPIO11", "GPIO12", "GPIO13", "GPIO14", "GPIO15", "GPIO16", "GPIO17", "GPIO18", "GPIO19",
	"GPIO20", "GPIO21", "GPIO22", "GPIO23", "GPIO24", "GPIO25", "GPIO26", "GPIO27",
};

/* The model's device */

static atomic_t vc_open_count = ATOMIC_INIT(0);

static int vc_open(struct inode *inode, struct file *file)
{
	unsigned long flags;

	if (atomic_cmpxchg(&vc_open_count, 0, 1))
		return -EBUSY;
	spin_lock_irqsave(&vc.lock, flags);
	vc.attached = true;
	spin_unlock_irqrestore(&vc.lock, flags);
	return 0;
}

static int vc_release(struct inode *inode, struct file *file)
{
	struct vc_event *e, *next;
	unsigned long flags;

	spin_lock_irqsave(&vc.lock, flags);
	vc.attached = false;
	list_for_each_entry_safe(e, next, &vc.queue, node) {
		list_del(&e->node);
		kfree(e);
	}
	/* A transfer still waiting reads as zeros. */
	if (vc.rx)
		complete(&vc.answered);
	spin_unlock_irqrestore(&vc.lock, flags);
	atomic_set(&vc_open_count, 0);
	return 0;
}

static ssize_t vc_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct vc_event *e;
	unsigned long flags;
	size_t size;
	int err;

	for (;;) {
		spin_lock_irqsave(&vc.lock, flags);
		e = list_first_entry_or_null(&vc.queue, struct vc_event, node);
		if (e) {
			size = sizeof(e->rec) + e->rec.len;
			if (count < size) {
				spin_unlock_irqrestore(&vc.lock, flags);
				return -EMSGSIZE;
			}
			list_del(&e->node);
		}
		spin_unlock_irqrestore(&vc.lock, flags);
		if (e)
			break;
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		err = wait_event_interruptible(vc.readers, !list_empty(&vc.queue));
		if (err)
			return err;
	}
	err = copy_to_user(buf, &e->rec, size) ? -EFAULT : 0;
	kfree(e);
	return err ? err : size;
}

static ssize_t vc_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct vc_record rec;
	unsigned long flags;
	u8 *data;

	if (count < sizeof(rec) || copy_from_user(&rec, buf, sizeof(rec)))
		return -EINVAL;
	if (count != sizeof(rec) + rec.len)
		return -EINVAL;
	switch (rec.kind) {
	case VC_PIN:
		if (rec.index >= VC_LINES || rec.len)
			return -EINVAL;
		vc_pin(rec.index, rec.value);
		return count;
	case VC_RX:
		data = memdup_user(buf + sizeof(rec), rec.len);
		if (IS_ERR(data))
			return PTR_ERR(data);
		spin_lock_irqsave(&vc.lock, flags);
		if (vc.rx && vc.rx_len == rec.len) {
			memcpy(vc.rx, data, rec.len);
			complete(&vc.answered);
		} else {
			count = -EPROTO;
		}
		spin_unlock_irqrestore(&vc.lock, flags);
		kfree(data);
		return count;
	default:
		return -EINVAL;
	}
}

static __poll_t vc_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, &vc.readers, wait);
	return EPOLLOUT | EPOLLWRNORM | (list_empty(&vc.queue) ? 0 : EPOLLIN | EPOLLRDNORM);
}

static const struct file_operations vc_fops = {
	.owner = THIS_MODULE,
	.open = vc_open,
	.release = vc_release,
	.read = vc_read,
	.write = vc_write,
	.poll = vc_poll,
	.llseek = noop_llseek,
};

static struct miscdevice vc_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "vantri-chips",
	.fops = &vc_fops,
};

static int vc_add_gpio(void)
{
	struct gpio_irq_chip *girq = &vc_gc.irq;

	vc_gc.label = "vantri-chips";
	vc_gc.parent = &vc_pdev->dev;
	vc_gc.owner = THIS_MODULE;
	vc_gc.base = -1;
	vc_gc.ngpio = VC_LINES;
	vc_gc.names = vc_names;
	vc_gc.request = vc_gpio_request;
	vc_gc.free = vc_gpio_free;
	vc_gc.get_direction = vc_get_direction;
	vc_gc.direction_input = vc_direction_input;
	vc_gc.direction_output = vc_direction_output;
	vc_gc.get = vc_get;
	vc_gc.set = vc_set;
	gpio_irq_chip_set_chip(girq, &vc_irq_chip);
	girq->handler = handle_simple_irq;
	girq->default_type = IRQ_TYPE_NONE;
	return gpiochip_add_data(&vc_gc, NULL);
}

static int vc_add_spi(void)
{
	int cs, err;

	vc_ctlr = spi_alloc_master(&vc_pdev->dev, 0);
	if (!vc_ctlr)
		return -ENOMEM;
	vc_ctlr->bus_num = 0;
	vc_ctlr->num_chipselect = VC_CHIP_SELECTS;
	vc_ctlr->mode_bits = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH;
	vc_ctlr->bits_per_word_mask = SPI_BPW_MASK(8);
	vc_ctlr->max_speed_hz = VC_MAX_SPEED_HZ;
	vc_ctlr->prepare_message = vc_prepare_message;
	vc_ctlr->unprepare_message = vc_unprepare_message;
	vc_ctlr->set_cs = vc_set_cs;
	vc_ctlr->transfer_one = vc_transfer_one;
	err = spi_register_controller(vc_ctlr);
	if (err) {
		spi_controller_put(vc_ctlr);
		vc_ctlr = NULL;
		return err;
	}
	for (cs = 0; cs < VC_CHIP_SELECTS; cs++) {
		struct spi_device *spi = spi_alloc_device(vc_ctlr);

		if (!spi)
			return -ENOMEM;
		spi->chip_select = cs;
		spi->max_speed_hz = VC_MAX_SPEED_HZ;
		spi->mode = SPI_MODE_0;
		spi->bits_per_word = 8;
		strscpy(spi->modalias, "spidev", sizeof(spi->modalias));
		/* spidev binds by name only: it lists no generic id. */
		spi->driver_override = kstrdup("spidev", GFP_KERNEL);
		err = spi->driver_override ? spi_add_device(spi) : -ENOMEM;
		if (err) {
			spi_dev_put(spi);
			return err;
		}
		vc_spi[cs] = spi;
	}
	return 0;
}

static void vc_remove(void)
{
	int cs;

	for (cs = 0; cs < VC_CHIP_SELECTS; cs++) {
		if (vc_spi[cs])
			spi_unregister_device(vc_spi[cs]);
	}
	if (vc_ctlr)
		spi_unregister_controller(vc_ctlr);
	if (vc_gc.parent)
		gpiochip_remove(&vc_gc);
	if (!IS_ERR_OR_NULL(vc_pdev))
		platform_device_unregister(vc_pdev);
}

static int __init vc_init(void)
{
	int err;

	spin_lock_init(&vc.lock);
	INIT_LIST_HEAD(&vc.queue);
	init_waitqueue_head(&vc.readers);
	init_completion(&vc.answered);
	err = misc_register(&vc_misc);
	if (err)
		return err;
	vc_pdev = platform_device_register_simple("vantri-chips", PLATFORM_DEVID_NONE, NULL, 0);
	err = PTR_ERR_OR_ZERO(vc_pdev);
	if (!err)
		err = vc_add_gpio();
	if (err)
		vc_gc.parent = NULL;
	if (!err)
		err = vc_add_spi();
	if (err) {
		vc_remove();
		misc_deregister(&vc_misc);
	}
	return err;
}

static void __exit vc_exit(void)
{
	vc_remove();
	misc_deregister(&vc_misc);
}

module_init(vc_init);
module_exit(vc_exit);
MODULE_DESCRIPTION("Test-only SPI controller and GPIO chip served by a chip model in user space");
MODULE_LICENSE("GPL");
