// The USB Audio Class gadget driver of the simulated board: its three
// character devices answering the requests of uac_gadget_abi.h, their event
// queues and mmap-able playback buffers, and the configfs UDC file of gadget
// "g1". The USB host model (usb_host.h) drives its bus side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/uac_gadget_abi.h"

namespace sim::usb {

constexpr const char *UDC_FILE = "/sys/kernel/config/usb_gadget/g1/UDC";
constexpr const char *UDC_NAME = "ff400000.usb";

// Playback buffers the driver offers: each one page, so every buffer's mmap
// offset is page-aligned and a mapping of its length covers it exactly.
constexpr uint32_t BUFFER_COUNT = 4;
constexpr uint32_t BUFFER_LENGTH = 4096;
// Events a node keeps for a reader; beyond that the oldest is dropped.
constexpr size_t EVENT_QUEUE_MAX = 64;

enum class Stream { capture, playback };

// One mmap of a playback buffer, as the application made it.
struct Mapping {
    void *addr;
    size_t length;
    uint32_t index;
    unsigned generation;  // which REQBUFS the buffer belongs to
};

struct DriverStatus {
    bool bound = false;
    bool cable = false;
    bool enumerated = false;
    bool streaming = false;      // the application switched host playback on
    uint32_t buffer_size = 0;    // as announced with SET_BUFSIZE
    uint32_t buffers = 0;        // offered by the last REQBUFS, 0 once released
    uint32_t buffers_filled = 0; // waiting for DQBUF
    uint32_t buffers_out = 0;    // dequeued, not yet handed back
    unsigned generation = 0;     // REQBUFS so far
    uint64_t events_sent = 0;
    uint64_t events_dropped = 0;
    uint64_t buffers_played = 0; // filled by the host
    uint64_t overruns = 0;       // host audio with no free buffer
    bool mute_announced = false;
    bool volume_announced = false;
    size_t queued_capture = 0;   // events waiting on each node
    size_t queued_playback = 0;
    bool playback_open = false;
    unsigned playback_opens = 0;
};

class UacDriver {
public:
    UacDriver();
    ~UacDriver();
    UacDriver(const UacDriver &) = delete;
    UacDriver &operator=(const UacDriver &) = delete;

    // Adds the nodes and the UDC file to the board (one driver at a time);
    // the destructor takes them away again. The gadget starts unbound.
    void install();

    // Bus side, for the host model. A change of cable or binding that makes
    // or ends the link enumerates (CONNECT on both nodes) or drops the device
    // (DISCONNECT on both nodes after a cable pull). Events of the streams
    // and controls need the link up; they return false without it.
    void set_cable(bool in);
    bool post_stream(Stream s, bool on, uint32_t rate);
    bool post_spk_volume(uint8_t value);
    bool post_spk_mute(bool mute);
    bool post_mic_volume(uint8_t value);
    // Host audio: fills the next free buffer with the announced size through
    // `fill` and hands it to the reader. False when the application has not
    // switched playback on or has no free buffer (an overrun).
    bool play_buffer(const std::function<void(uint8_t *dst, size_t bytes)> &fill);
    // Buffers play_buffer() could fill now; -1 while the application has not
    // switched playback on (or has no buffers).
    int free_buffers() const;
    uint32_t announced_size() const;

    // The UDC file as the shell writes it: "" unbinds, the controller's name
    // binds. Returns the shell's exit code.
    int write_udc(const std::string &text);

    DriverStatus status() const;
    std::vector<Mapping> mappings() const;
    // Called with true on bind, false on unbind, before the host sees it.
    void on_udc(std::function<void(bool bound)> observer);
    // Called with the link's new state whenever the device enumerates or
    // leaves the host (after the events are posted).
    void on_link(std::function<void(bool up)> observer);

    // Faults for tests: the next `times` DQBUF calls report bytes used of
    // `bytes` instead of the real count; after `skip` good ones, the next
    // `times` calls of `request` fail with `err`; buffers of `length` bytes
    // from the next REQBUFS on (at most a page; their offsets stay a page
    // apart).
    void fault_bytesused(uint32_t bytes, int times);
    void fault_request(unsigned long request, int err, int times, int skip = 0);
    void fault_buffer_length(uint32_t length);

    struct State;

private:
    std::shared_ptr<State> state_;
    bool installed_ = false;
};

}  // namespace sim::usb
