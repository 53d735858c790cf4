/*
 * Drives pins by writing text to the sysfs GPIO files: gpio_init must come first, since the
 * per-pin files that the set and get calls open by number exist only while the pin is exported.
 */
#include "services/gpio_rw.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "board/board.h"

namespace {

// The longest path, the direction one with an 11-character number, takes 41 characters and the
// terminator.
constexpr int GPIO_PATH_LEN = 64;

// Sends the decimal digits alone, without newline or terminator: pin 17 goes out as the two bytes
// "17".
int write_number(int fd, int gpio)
{
    char num[16];
    int n = snprintf(num, sizeof num, "%d", gpio);
    return static_cast<int>(write(fd, num, static_cast<size_t>(n)));
}

}  // namespace

int gpio_init(int gpio, int is_input)
{
    char path[GPIO_PATH_LEN];
    int fd = board_open("/sys/class/gpio/export", O_WRONLY);
    if (fd < 0) {
        perror("gpio/export");
        perror("gpio_export error\n");
        return -1;
    }
    // An already exported pin makes this write fail; that is fine.
    write_number(fd, gpio);
    board_close(fd);

    // Must follow the export, which is what makes the gpioN directory appear.
    snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", gpio);
    fd = board_open(path, O_WRONLY);
    if (fd < 0) {
        perror("gpio/direction");
        perror("gpio_dir error\n");
        return -1;
    }
    // The lengths 3 and 4 count the terminating zero byte.
    if (is_input)
        (void)!write(fd, "in", 3);
    else
        (void)!write(fd, "out", 4);
    board_close(fd);

    snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", gpio);
    fd = board_open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        perror("gpio/fd_open");
        perror("gpio_fd error\n");
        return -1;
    }
    return fd;
}

void gpio_uninit(int gpio)
{
    int fd = board_open("/sys/class/gpio/unexport", O_WRONLY);
    if (fd < 0) {
        perror("");
        return;
    }
    write_number(fd, gpio);
    board_close(fd);
}

int gpio_set_value(int gpio, int value)
{
    char path[GPIO_PATH_LEN];
    snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", gpio);
    int fd = board_open(path, O_WRONLY);
    if (fd < 0) {
        perror("gpio/set-value");
        return -1;
    }
    (void)!write(fd, value == 0 ? "0" : "1", 2);
    board_close(fd);
    return 0;
}

int gpio_get_value(int gpio)
{
    char path[GPIO_PATH_LEN];
    snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", gpio);
    // A fresh open starts at offset 0, so the one byte read is the current level; a kept
    // descriptor would have to seek back first.
    int fd = board_open(path, O_RDONLY);
    if (fd < 0) {
        perror("gpio/get-value");
        return -1;
    }
    // A file that yields no byte reads as high: nothing plugged.
    char c = '1';
    (void)!read(fd, &c, 1);
    board_close(fd);
    return c == '0' ? 0 : 1;
}
