// The USB host's view of the rest of the board model: the gadget sound
// card's output and the board's clock.
#pragma once

#include "sim/usb/usb_host.h"

namespace sim::usb {

HostAudio gadget_card_audio();

}  // namespace sim::usb
