// A meeting's timeline for kt800-sim (--scenario FILE): the room, talkers
// that talk, stop and move, the far end, noise, host actions and control
// commands at given board times. Read and checked before power-on; played on
// the board's audio clock by the scenario part (scenario_part.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/usb/usb_part.h"

namespace sim::scenario {

// Board samples at 48 kHz.
struct Interval {
    int64_t from = 0, to = 0;
};

// One place a talker talks from; a talker that moves has several, each its
// own talker in the room, heard only while the person talks from there.
struct Position {
    double angle = 90.0;
    double distance = 0.0;  // 0: the room's default (or a plane wave without a room)
    double height = 0.0;    // of the mouth above the array (in a room)
    std::vector<Interval> talking;
};

struct Talker {
    std::string name;
    std::string source;
    std::vector<Position> positions;
};

enum class Kind {
    Talk,       // who starts talking (at the position then current)
    Stop,       // who stops
    Move,       // who moves to (angle, distance, height)
    FarEnd,     // on / off
    Host,       // text: a host command line
    Ctl,        // text: kt800ctl arguments; via: "hid" or "serial"
    Noise,      // value: white noise dBFS (-inf: off)
    Diffuse,    // text: diffuse noise "fan:DB" / "babble:DB"
    CardGone,   // text: card; on: gone / back
    End,
};

struct Action {
    int64_t at = 0;  // board sample
    Kind kind = Kind::End;
    std::string who, text, via;
    bool on = true;
    double value = 0, angle = 0, distance = 0, height = 0;
    std::string path;  // where in the file it came from, for the log
};

struct Room {
    double size[3] = {0, 0, 0};
    double rt60 = -1, absorption = -1;
    bool at_given = false;
    double at[3] = {0, 0, 0};
    // The --room description of it.
    std::string describe() const;
};

struct Scenario {
    std::string file;
    std::string name;
    double duration = 0;  // board seconds
    std::optional<Room> room;
    std::optional<double> noise;
    std::string diffuse;
    std::string far_end;  // the source the host plays while the far end talks
    std::vector<Interval> far_talking;
    std::vector<Talker> talkers;
    std::vector<Action> actions;  // in time order, ends of "for" included
    bool host_clock_given = false;
    sim::usb::ClockSetting host_clock;
};

// Reads and checks a scenario. On an error returns false with one line in
// *error: "FILE:LINE:COLUMN: ..." for JSON syntax, "FILE: KEY.PATH: ..."
// for what the file says.
bool load(const std::string &file, Scenario *out, std::string *error);

// 48 kHz board samples of a number of seconds.
int64_t samples(double seconds);

}  // namespace sim::scenario
