#include "sim/usb/usb_audio.h"

namespace sim::usb {

HostAudio gadget_card_audio() { return {}; }

}  // namespace sim::usb
