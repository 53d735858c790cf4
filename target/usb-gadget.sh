#!/bin/sh
# USB gadget scheme of the board (configfs): one configuration with the USB
# audio function (stereo capture and playback, 16-bit, 48 kHz both ways: the
# whole audio path is built for 48 kHz) and the HID command channel (64-byte
# reports, the report ID first). Run once at boot, before the application;
# the application itself rebinds "g1" to ff400000.usb at start.
set -e

G=/sys/kernel/config/usb_gadget/g1
UDC=ff400000.usb

mountpoint -q /sys/kernel/config || mount -t configfs none /sys/kernel/config
[ -d "$G" ] && exit 0
mkdir -p "$G"
cd "$G"

echo 0x1d6b > idVendor
echo 0x0104 > idProduct
echo 0x0100 > bcdDevice
echo 0x0200 > bcdUSB
echo 0xEF > bDeviceClass
echo 0x02 > bDeviceSubClass
echo 0x01 > bDeviceProtocol

mkdir -p strings/0x409
echo "KT800" > strings/0x409/product
echo "KT800 conference microphone" > strings/0x409/manufacturer
# The serial number must stay the same from boot to boot, or the host takes
# the device for a new one each time (new audio endpoints, settings lost):
# the SoC's own serial, else the device tree's, else a fixed one.
serial=$(sed -n 's/^Serial[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo 2>/dev/null | head -n 1)
[ -n "$serial" ] || serial=$(tr -d '\000' 2>/dev/null < /proc/device-tree/serial-number || true)
echo "${serial:-000000000001}" > strings/0x409/serialnumber

mkdir -p configs/c.1/strings/0x409
echo "audio+hid" > configs/c.1/strings/0x409/configuration
echo 250 > configs/c.1/MaxPower

# Audio, both directions stereo S16_LE at 48 kHz. The attributes are named
# from the gadget's side: p_* is what the gadget plays to the host (the
# processed voice, the host's capture stream), c_* what it captures from the
# host (the host's playback, for the speaker).
mkdir -p functions/uac1.usb0
echo 3 > functions/uac1.usb0/c_chmask
echo 48000 > functions/uac1.usb0/c_srate
echo 2 > functions/uac1.usb0/c_ssize
echo 3 > functions/uac1.usb0/p_chmask
echo 48000 > functions/uac1.usb0/p_srate
echo 2 > functions/uac1.usb0/p_ssize
ln -s functions/uac1.usb0 configs/c.1/

# Command channel: vendor-defined reports of 64 bytes, report ID 0x15 first,
# 63 data bytes each way.
mkdir -p functions/hid.usb0
echo 0 > functions/hid.usb0/protocol
echo 0 > functions/hid.usb0/subclass
echo 64 > functions/hid.usb0/report_length
printf '\006\000\377\011\001\241\001\205\025\011\002\025\000\046\377\000\165\010\225\077\201\002\011\003\225\077\221\002\300' \
    > functions/hid.usb0/report_desc
ln -s functions/hid.usb0 configs/c.1/

echo "$UDC" > UDC
