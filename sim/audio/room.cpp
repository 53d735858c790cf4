/*
 * Computes what the capture card records, one block of kRoomBlock frames at a time. The setters
 * check their input and prepare filters; render_block() then sums into mics_ the loudspeaker's
 * echo, a walker's reflection, talkers, recordings and noise, in an order the component outputs
 * depend on, and converts the result to 16-bit frames. Without a shoebox, talkers are plane waves
 * with fractional delays and the echo uses a synthetic or loaded response; with one, both are
 * convolved with image-method responses. Changing the geometry or the box redesigns the filters.
 * Talkers recover from a jump in time by themselves, while the echo remembers just the blocks it
 * was fed.
 */
#include "sim/audio/room.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim::audio::detail {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kTaps = kFracTaps;
constexpr int kHalf = kFracHalf;
// Blocks go into the convolver unchanged, so both sides must agree on their length.
static_assert(kRoomBlock == Convolver::kBlock);
// The synthetic room: 85 ms of response, the loudspeaker 6 cm in front of
// the array centre, a reverberation time of 0.15 s (the tail is 34 dB down
// where the response ends).
constexpr int kSyntheticTaps = 4096;
constexpr double kSpeakerY = 0.06;
// Times kSpeakerY this is the gain at 1 m, 0.3 * 0.06 = 0.018, from which longer paths fall off
// with 1/r.
constexpr double kSpeakerGain = 0.3;  // the direct path at kSpeakerY
constexpr double kRt60 = 0.15;
// Microphone m draws from stream 77 + m, and the tail of the synthetic response from 91 + m, so
// the microphones do not share their noise.
constexpr uint64_t kNoiseStream = 77;
constexpr uint64_t kRirStream = 91;
// The shoebox: talkers' distances, and where the device goes when someone
// moves.
constexpr double kDefaultDistance = 1.5;
constexpr double kMinDistance = 0.5, kMaxDistance = 4.0;
constexpr double kWallMargin = 0.05;
constexpr double kMoveX = 0.25, kMoveY = 0.20;
// The walker: the emission the reflection can reach back to (a path of up
// to 13 m), the fractions of a sample its delay is rounded to, and how
// near a wall the person walks.
constexpr int kWalkHistory = 2048;
// Rounding to the nearest of 256 steps puts a delay off by at most 1/512 of a sample.
constexpr int kWalkFractions = 256;
constexpr double kWalkMargin = 0.3;
constexpr double kWalkMinDistance = 0.3, kWalkMaxDistance = 3.0;

int16_t to_sample(float v)
{
    // Rounds to the nearest integer and then limits: 40000 becomes 32767 instead of wrapping round
    // to a negative sample.
    long r = lrintf(v);
    if (r > 32767)
        return 32767;
    if (r < -32768)
        return -32768;
    return static_cast<int16_t>(r);
}

std::string fmt(double v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Response length for a reverberation time: the decay to -66 dB, plus the
// farthest direct path, at most 2.2 s.
size_t response_taps(double rt60)
{
    // An RT60 of 0.4 s gives 1.1 * 0.4 + 0.015 = 0.455 s of response. At 2 s the sum would be
    // 2.215, and the 2.2 s cap applies.
    return static_cast<size_t>(std::min(1.1 * rt60 + 0.015, 2.2) * kRoomRate);
}

}  // namespace

// The angle to the array's axis at which a raised source appears, which is all a line of
// microphones can tell. At 0 degrees, 3 m away and 4 m up, the path is 5 m and the angle
// acos(3/5), about 53 degrees; a source at 90 degrees stays there. The clamp keeps rounding from
// pushing acos out of its domain, and a source at zero distance and height keeps its angle.
double apparent_angle(double angle_deg, double distance_m, double height_m)
{
    const double along = distance_m * std::cos(angle_deg * kPi / 180.0);
    const double reach = std::sqrt(distance_m * distance_m + height_m * height_m);
    return reach > 0.0 ? std::acos(std::clamp(along / reach, -1.0, 1.0)) * 180.0 / kPi : angle_deg;
}

Room::Room()
{
    // The working buffers get their size once, here, and reset() does not touch them. reset()
    // comes last and designs the first echo response.
    echo_in_.assign(kRoomBlock, 0.0f);
    scratch_.resize(kRoomBlock);
    for (auto &v : mics_)
        v.assign(kRoomBlock, 0.0f);
    for (auto &c : comp_)
        c.assign(kRoomBlock, 0.0f);
    comp_frames_.assign(static_cast<size_t>(kRoomBlock) * comp_.size(), 0.0f);
    reset();
}

Room::~Room() { set_components_out(nullptr); }

// Back to an empty room with the built-in response. The array geometry and an open component file
// are kept.
void Room::reset()
{
    talkers_.clear();
    mic_ins_.clear();
    line_in_.reset();
    aux_.reset();
    for (auto &o : override_)
        o.reset();
    noise_rms_ = 0.0f;
    box_ = RoomBox{};
    diffuse_.reset();
    clip_ = 0.0f;
    echo_change_ = -1;
    walker_ = Walker{};
    walk_hist_.clear();
    walk_taps_.clear();
    set_synthetic_rir();
}

void Room::set_geometry(const Geometry &g)
{
    if (g.mics < 1 || g.mics > kMics)
        throw std::invalid_argument("the array has 1 to 4 microphones, not " + std::to_string(g.mics));
    // Written as negations so that NaN is refused too. All checks come before the assignment, so a
    // refused geometry leaves the old one in force.
    if (!(g.spacing_mm > 0) || !(g.sound_speed > 0))
        throw std::invalid_argument("array spacing and sound speed must be positive");
    geometry_ = g;
    // Delays and responses were computed for the old microphone positions and would point the
    // wrong way now.
    for (auto &t : talkers_)
        design(t);
    // The noise field's coherence follows the spacing.
    if (diffuse_)
        set_diffuse_noise(diffuse_kind_, diffuse_db_);
    // The built-in room follows the array; a loaded response stays as given.
    if (has_shoebox())
        build_speaker();
    else if (synthetic_)
        set_synthetic_rir();
}

double Room::mic_delay(int mic, double angle_deg) const
{
    if (mic >= geometry_.mics)
        return 0.0;
    // The microphone's place along the array, centred on 0. With two microphones 60 mm apart,
    // microphone 1 is at +0.03 m; sound from 0 degrees reaches it 0.03 / 343 s, about 87
    // microseconds, before the centre, hence the negative delay.
    double x = (mic - (geometry_.mics - 1) / 2.0) * geometry_.spacing_mm / 1000.0;
    return -x * std::cos(angle_deg * kPi / 180.0) / geometry_.sound_speed * kRoomRate;
}

Point Room::mic_position(int mic) const
{
    Point p = device_;
    p.x += (mic - (geometry_.mics - 1) / 2.0) * geometry_.spacing_mm / 1000.0;
    return p;
}

Point Room::speaker_position() const
{
    Point p = device_;
    p.y += kSpeakerY;
    return p;
}

Point Room::talker_position(size_t talker) const
{
    // Angles run from the array's axis (0 is +x), so 90 degrees is straight ahead along +y: 1.5 m
    // at 90 degrees keeps the device's x and adds 1.5 to y. `at` throws for an unknown talker.
    const Talker &t = talkers_.at(talker);
    Point p = device_;
    p.x += t.distance * std::cos(t.angle * kPi / 180.0);
    p.y += t.distance * std::sin(t.angle * kPi / 180.0);
    p.z += t.height;
    return p;
}

const std::vector<float> &Room::talker_response(size_t talker, int mic) const
{
    // Only talkers in a shoebox have responses; for a plane-wave talker `rir` is empty and `at`
    // throws.
    return talkers_.at(talker).rir.at(static_cast<size_t>(mic));
}

const std::vector<float> &Room::speaker_response(int set, int mic) const
{
    // Set 0 is the echo path before the change, set 1 the one after it.
    return speaker_rir_.at(static_cast<size_t>(set)).at(static_cast<size_t>(mic));
}

void Room::design(Talker &t) const
{
    // No block has this index, so the next render rebuilds the talker's history instead of
    // continuing with one made for other delays.
    t.next = INT64_MIN;
    if (has_shoebox()) {
        // The index comes from the element's address, so `t` must be an element of talkers_ and
        // not a copy.
        const Point src = talker_position(static_cast<size_t>(&t - talkers_.data()));
        const size_t taps = response_taps(rt60_);
        t.rir.assign(static_cast<size_t>(geometry_.mics), {});
        for (int m = 0; m < geometry_.mics; ++m)
            t.rir[static_cast<size_t>(m)] =
                image_response(box_, src, mic_position(m), geometry_.sound_speed, taps, 1.0);
        if (!t.conv)
            t.conv = std::make_unique<Convolver>();
        t.conv->set_responses(t.rir);
        return;
    }
    t.rir.clear();
    // render_block() chooses between room and plane wave by whether a convolver exists, so it has
    // to go when there is no box.
    t.conv.reset();
    for (int m = 0; m < kMics; ++m) {
        if (m >= geometry_.mics) {
            // Unused microphones get silent taps and a zero shift, because plane_talker() takes
            // its minimum and maximum over all shifts.
            t.taps[static_cast<size_t>(m)].assign(kTaps, 0.0f);
            t.shift[static_cast<size_t>(m)] = 0;
            continue;
        }
        double d = mic_delay(m, t.angle);
        // Splits the delay into whole samples and a fraction from 0 to 1: -4.2 becomes -5 and 0.8.
        // Floor, not truncation, keeps the fraction positive for early microphones, and kHalf
        // takes out the filter's own delay.
        double whole = std::floor(d);
        t.taps[static_cast<size_t>(m)] = fractional_taps(d - whole);
        t.shift[static_cast<size_t>(m)] = static_cast<int>(whole) - kHalf;
    }
}

void Room::add_talker(std::unique_ptr<Source> src, double angle_deg, double distance_m, double height_m)
{
    if (!(angle_deg >= 0.0 && angle_deg <= 180.0))
        throw std::invalid_argument("a talker's angle is 0 to 180 degrees");
    if (!std::isfinite(distance_m) || distance_m < 0.0)
        throw std::invalid_argument("a talker's distance is a positive number of metres");
    // A distance of 0 means not given. Without a room the talker is a plane wave and a distance
    // would have no effect; in a room the default of 1.5 m takes its place below.
    if (distance_m > 0.0 && !has_shoebox())
        throw std::invalid_argument("a talker's distance needs a room (--room)");
    if (!std::isfinite(height_m))
        throw std::invalid_argument("a talker's height is a number of metres");
    if (height_m != 0.0 && !has_shoebox())
        throw std::invalid_argument("a talker's height needs a room (--room)");
    if (has_shoebox() && distance_m == 0.0)
        distance_m = kDefaultDistance;
    if (has_shoebox() && (distance_m < kMinDistance || distance_m > kMaxDistance))
        throw std::invalid_argument("a talker is 0.5 to 4 m from the array, not " + fmt(distance_m) + " m");
    Talker t;
    t.src = std::move(src);
    t.angle = angle_deg;
    t.distance = distance_m;
    t.height = height_m;
    // Added before the check because talker_position() and design() find a talker by its place in
    // the list. It is taken out again if it stands outside, so a failed call leaves the list as it
    // was.
    talkers_.push_back(std::move(t));
    if (has_shoebox() && !inside(box_, talker_position(talkers_.size() - 1), kWallMargin)) {
        talkers_.pop_back();
        throw std::invalid_argument("a talker at " + fmt(angle_deg) + " degrees, " + fmt(distance_m) + " m from the array" +
                                    (height_m != 0.0 ? ", " + fmt(height_m) + " m above it" : "") +
                                    ", is outside the room");
    }
    design(talkers_.back());
}

void Room::clear_talkers() { talkers_.clear(); }

void Room::add_mic_in(const WavData &w, double gain_db, bool loop)
{
    if (w.channels != 1 && w.channels != static_cast<unsigned>(geometry_.mics))
        throw std::invalid_argument("a recording for the microphones has 1 channel or " +
                                    std::to_string(geometry_.mics) + " (one per microphone), not " +
                                    std::to_string(w.channels));
    if (!std::isfinite(gain_db))
        throw std::invalid_argument("the gain of a recording is a number of dB");
    MicIn in;
    in.channels = w.channels;
    in.frames = static_cast<int64_t>(w.frames());
    in.loop = loop;
    // From samples in -1 to 1 to the 16-bit scale used inside the room: 0 dB multiplies by 32768,
    // -20 dB by 3276.8.
    const float gain = static_cast<float>(32768.0 * std::pow(10.0, gain_db / 20.0));
    in.samples.resize(w.samples.size());
    for (size_t k = 0; k < w.samples.size(); ++k)
        in.samples[k] = w.samples[k] * gain;
    mic_ins_.push_back(std::move(in));
}

void Room::add_mic_ins(int64_t index)
{
    for (const auto &in : mic_ins_) {
        // An empty recording has nothing to add, and the modulo below would divide by zero.
        if (in.frames == 0)
            continue;
        for (int n = 0; n < kRoomBlock; ++n) {
            // Recordings begin one block into board time: the block at index 0 gets nothing, and
            // the one at kRoomBlock starts with frame 0. Without `loop` the recording ends after
            // its last frame; with it the modulo starts it over.
            int64_t f = index + n - kRoomBlock;
            if (f < 0 || (!in.loop && f >= in.frames))
                continue;
            const float *frame = in.samples.data() + static_cast<size_t>(f % in.frames) * in.channels;
            // A mono recording goes to all the microphones alike, any other channel by channel.
            for (int m = 0; m < geometry_.mics; ++m)
                mics_[static_cast<size_t>(m)][static_cast<size_t>(n)] += frame[in.channels == 1 ? 0 : m];
        }
    }
}

void Room::set_noise(double dbfs)
{
    // A level that is not finite, such as minus infinity, turns the noise off. -60 dBFS gives an
    // RMS of about 33 in 16-bit steps.
    noise_rms_ = std::isfinite(dbfs) ? static_cast<float>(32768.0 * std::pow(10.0, dbfs / 20.0)) : 0.0f;
}

void Room::set_diffuse_noise(NoiseKind kind, double dbfs)
{
    if (std::isnan(dbfs) || dbfs > 0.0)
        throw std::invalid_argument("diffuse noise is a level in dBFS, at most 0");
    diffuse_.reset();
    // Remembered because set_geometry() has to build the field again for a new spacing. Minus
    // infinity passes the check above and leaves the field off.
    diffuse_kind_ = kind;
    diffuse_db_ = dbfs;
    if (std::isfinite(dbfs))
        diffuse_ = std::make_unique<DiffuseNoise>(kind, 32768.0 * std::pow(10.0, dbfs / 20.0), geometry_, diffuse_made_++);
}

void Room::set_speaker_clip(double dbfs)
{
    if (std::isnan(dbfs) || dbfs > 0.0)
        throw std::invalid_argument("the loudspeaker's clipping level is in dBFS, at most 0");
    // Zero stands for a loudspeaker that does not clip, which is how echo_block() reads it.
    clip_ = std::isfinite(dbfs) ? static_cast<float>(32768.0 * std::pow(10.0, dbfs / 20.0)) : 0.0f;
}

void Room::set_echo_change(int64_t sample)
{
    // Only build_speaker() fills the second response set, so there is nothing to change to without
    // a box. A negative sample cancels the change.
    if (sample >= 0 && !has_shoebox())
        throw std::invalid_argument("an echo-path change needs a room (--room)");
    echo_change_ = sample;
    echo_.select(0);
}

void Room::set_walker(const Walker &w)
{
    // A walk without length in time removes the walker, and its empty history tells echo_block()
    // to stop recording one.
    if (w.frames <= 0) {
        walker_ = Walker{};
        walk_hist_.clear();
        walk_taps_.clear();
        return;
    }
    if (w.start < 0)
        throw std::invalid_argument("a walk starts at a board time of at least 0 s");
    if (!(w.distance_m >= kWalkMinDistance && w.distance_m <= kWalkMaxDistance))
        throw std::invalid_argument("the walker passes 0.3 to 3 m in front of the device, not " + fmt(w.distance_m) +
                                    " m");
    if (!(w.span_m >= 0.0 && w.span_m <= 8.0))
        throw std::invalid_argument("a walk is 0 to 8 m long, not " + fmt(w.span_m) + " m");
    if (!(w.reflectance >= 0.0 && w.reflectance <= 1.0))
        throw std::invalid_argument("a walker's reflectance is 0 to 1, not " + fmt(w.reflectance));
    // The walk is centred on the device: a span of 4 m with the device at x = 2.5 runs from 0.5 to
    // 4.5.
    double x0 = device_.x - w.span_m / 2, x1 = device_.x + w.span_m / 2;
    const double y = device_.y + w.distance_m;
    if (has_shoebox()) {
        // Along the room's wall rather than through it; in front of the
        // device only if the room has space there.
        if (y > box_.size[1] - kWalkMargin)
            throw std::invalid_argument("a walker " + fmt(w.distance_m) + " m in front of the device is outside the room");
        // A shortened path still takes walker_.frames samples, so the person walks more slowly
        // rather than arriving early.
        x0 = std::max(x0, kWalkMargin);
        x1 = std::min(x1, box_.size[0] - kWalkMargin);
    }
    // Members change only from here on, after the last check that can throw.
    walker_ = w;
    walk_x0_ = x0;
    walk_x1_ = x1;
    walk_y_ = y;
    // kWalkHistory older samples followed by the current block.
    walk_hist_.assign(static_cast<size_t>(kWalkHistory + kRoomBlock), 0.0f);
    walk_taps_.resize(static_cast<size_t>(kWalkFractions) * kTaps);
    for (int f = 0; f < kWalkFractions; ++f) {
        // One row of kTaps coefficients per fraction f / 256, worked out ahead because
        // walker_block() picks a row for each sample.
        const std::vector<float> taps = fractional_taps(static_cast<double>(f) / kWalkFractions);
        std::copy(taps.begin(), taps.end(), walk_taps_.begin() + static_cast<ptrdiff_t>(f) * kTaps);
    }
}

Point Room::walker_position(int64_t i) const
{
    // Clamped, so the person stands at the start of the path before the walk and at its end
    // afterwards, still reflecting sound.
    const double u =
        walker_.frames > 0 ? std::clamp(static_cast<double>(i - walker_.start) / static_cast<double>(walker_.frames), 0.0, 1.0)
                           : 0.0;
    return {walk_x0_ + u * (walk_x1_ - walk_x0_), walk_y_, device_.z};
}

// The reflection's path from the loudspeaker by the person to each
// microphone, in samples, for board sample i.
void Room::walker_delays(int64_t i, double *delays) const
{
    const Point p = walker_position(i), s = speaker_position();
    // The way from the loudspeaker to the person is common to the microphones; only the way back
    // differs.
    const double to = std::hypot(p.x - s.x, p.y - s.y, p.z - s.z);
    for (int m = 0; m < geometry_.mics; ++m) {
        const Point mic = mic_position(m);
        delays[m] = (to + std::hypot(p.x - mic.x, p.y - mic.y, p.z - mic.z)) / geometry_.sound_speed * kRoomRate;
    }
}

// Adds the walker's reflection of this block's emission (walk_hist_ ends
// with it) to the microphones: each sample through the fractional delay of
// the path at that sample, so that a person in motion moves the reflection
// smoothly, Doppler shift and all.
void Room::walker_block(int64_t index)
{
    if (walker_.frames <= 0)
        return;
    double d0[kMics], d1[kMics];
    // The geometry is solved for the two ends of the block only, and the delay runs linearly
    // between them. The next block starts where this one ends, so there is no step.
    walker_delays(index, d0);
    walker_delays(index + kRoomBlock, d1);
    const double gain_1m = kSpeakerGain * kSpeakerY * walker_.reflectance;
    const float *now = walk_hist_.data() + kWalkHistory;  // sample n of the block at now[n]
    for (int m = 0; m < geometry_.mics; ++m) {
        float *__restrict v = mics_[static_cast<size_t>(m)].data();
        for (int n = 0; n < kRoomBlock; ++n) {
            const double delay = d0[m] + (d1[m] - d0[m]) * n / kRoomBlock;
            const double whole = std::floor(delay);
            // The nearest of the tabled fractions; the nearest whole sample when
            // it rounds up to one.
            int at = static_cast<int>(whole);
            int frac = static_cast<int>(std::lrint((delay - whole) * kWalkFractions));
            // A delay of 80.999 gives lrint(255.7) = 256, one row past the table, so it becomes 81
            // whole samples with fraction 0.
            if (frac == kWalkFractions) {
                frac = 0;
                ++at;
            }
            // As add_tap places it: y[n] = sum_k taps[k] x[n - (at - kHalf + k)].
            const float *taps = walk_taps_.data() + static_cast<ptrdiff_t>(frac) * kTaps;
            // The shortest path (0.54 m, 75 samples) is longer than the filter's
            // half: no sample after n is needed.
            const float *x = now + n - (at - kHalf);
            // Turns the delay back into metres, as the level falls with the length of the whole
            // path: 2 m with a reflectance of 0.5 gives 0.018 * 0.5 / 2 = 0.0045.
            const float g = static_cast<float>(gain_1m / (delay / kRoomRate * geometry_.sound_speed));
            float acc = 0.0f;
            for (int k = 0; k < kTaps; ++k)
                acc += taps[k] * x[-k];
            v[n] += g * acc;
        }
    }
}

void Room::set_rir(std::vector<std::vector<float>> per_mic)
{
    // Marks the response as loaded, so that set_geometry() leaves it alone.
    synthetic_ = false;
    // A single response serves all the microphones. A shorter list is filled up with empty
    // responses, and an empty one means no echo at all.
    if (per_mic.size() == 1)
        per_mic.resize(kMics, per_mic[0]);
    if (!per_mic.empty())
        per_mic.resize(kMics);
    echo_.set_responses(per_mic);
    speaker_rir_[0] = per_mic;
    speaker_rir_[1].clear();
    // A loaded response has no second set, so a planned echo change is dropped.
    echo_change_ = -1;
}

void Room::set_synthetic_rir()
{
    std::vector<std::vector<float>> rir(kMics, std::vector<float>(kSyntheticTaps, 0.0f));
    const double c = geometry_.sound_speed;
    for (int m = 0; m < kMics; ++m) {
        auto &h = rir[static_cast<size_t>(m)];
        double x = (m - (geometry_.mics - 1) / 2.0) * geometry_.spacing_mm / 1000.0;
        // The direct path, with the level falling as 1/r: a microphone at the centre gets 0.3, one
        // 0.08 m to the side is 0.1 m away and gets 0.18.
        double r = std::sqrt(x * x + kSpeakerY * kSpeakerY);
        add_tap(h, r / c * kRoomRate, kSpeakerGain * kSpeakerY / r);
        // Early reflections: table, walls, ceiling, at path lengths of 0.5
        // to 8 m; the path differences between the microphones follow the
        // same geometry as the direct path.
        static const double kPaths[][2] = {
            {0.55, 0.12}, {1.3, 0.07}, {1.9, 0.05}, {2.6, 0.045}, {3.1, 0.035}, {3.8, 0.03},
            {4.4, 0.022}, {5.3, 0.018}, {6.1, 0.014}, {7.2, 0.011}, {8.0, 0.009},
        };
        int i = 0;
        for (const auto &p : kPaths) {
            double lean = std::cos(0.7 * ++i);  // a different direction per reflection
            // The microphone's offset along the reflection's direction shortens or lengthens its
            // path. The signs alternate, the first reflection being positive.
            add_tap(h, (p[0] - x * lean) / c * kRoomRate, (i % 2 ? 1.0 : -1.0) * p[1]);
        }
        // The diffuse tail: decaying noise from 10 ms on.
        const double decay = std::log(1000.0) / (kRt60 * kRoomRate);
        for (int k = kRoomRate / 100; k < kSyntheticTaps; ++k)
            h[static_cast<size_t>(k)] += static_cast<float>(
                0.004 * std::exp(-decay * k) *
                gauss(kRirStream + static_cast<uint64_t>(m), static_cast<uint64_t>(k)));
    }
    set_rir(std::move(rir));
    // Must follow set_rir(), which clears the flag.
    synthetic_ = true;
}

void Room::set_shoebox(const Shoebox &box)
{
    for (double v : box.size)
        if (!(v > 0.0) || !std::isfinite(v) || v > 100.0)
            throw std::invalid_argument("a room's width, depth and height are positive, at most 100 m");
    RoomBox rb;
    std::copy(std::begin(box.size), std::end(box.size), rb.size);
    double a = box.absorption;
    // A negative absorption means that the RT60 is given instead. NaN is let in here so that the
    // check below refuses it.
    if (a >= 0.0 || std::isnan(a)) {
        if (!(a > 0.0 && a < 1.0))
            throw std::invalid_argument("the walls' absorption is above 0 and below 1, not " + fmt(a));
    } else {
        if (!(box.rt60 >= 0.1 && box.rt60 <= 2.0))
            throw std::invalid_argument("a room's RT60 is 0.1 to 2 s, not " + fmt(box.rt60));
        a = absorption_for_rt60(box.size, box.rt60);
    }
    double rt60 = rt60_for_absorption(box.size, a);
    if (rt60 > 2.0)
        throw std::invalid_argument("walls that absorb " + fmt(a) + " give this room an RT60 above 2 s");
    // Absorption is a share of energy and beta a factor on pressure, hence the root: an absorption
    // of 0.36 reflects 0.8.
    rb.beta = std::sqrt(1.0 - a);
    if (box.absorption < 0.0) {
        // The image method's decay differs from Eyring's by 10 to 30 % in a
        // room that is not a cube: a probe response, corner to corner,
        // corrects the absorption until the room measures what was asked.
        rt60 = box.rt60;
        const Point from{0.3 * rb.size[0], 0.3 * rb.size[1], 0.4 * rb.size[2]};
        const Point to{0.75 * rb.size[0], 0.7 * rb.size[1], 0.45 * rb.size[2]};
        for (int iter = 0; iter < 4; ++iter) {
            const double got = schroeder_rt60(image_response(rb, from, to, 343.0, response_taps(rt60), 1.0), kRoomRate);
            if (!(got > 0.0) || std::fabs(got / rt60 - 1.0) < 0.02)
                break;
            // Scales the absorption exponent by how much too long the decay came out. With a = 0.3
            // and 0.48 s measured for 0.4 s wanted, k = 0.357 * 1.2 = 0.428 and a becomes about
            // 0.35. The loop ends within 2 %, after four rounds, or when no decay could be
            // measured.
            const double k = -std::log(1.0 - a) * got / rt60;
            a = std::clamp(1.0 - std::exp(-k), 0.005, 0.98);
            rb.beta = std::sqrt(1.0 - a);
        }
    }
    Point dev = box.device;
    // Default place: the middle of the width, a third of the depth, and 1 m up or half the height
    // in a low room.
    if (!box.device_given)
        dev = {box.size[0] / 2, box.size[1] / 3, std::min(1.0, box.size[2] / 2)};
    // The whole device: the array's ends and the loudspeaker.
    const double half = (geometry_.mics - 1) / 2.0 * geometry_.spacing_mm / 1000.0;
    // Two opposite corners of the rectangle that holds array and loudspeaker; if both are inside,
    // so is everything between.
    for (Point p : {Point{dev.x - half, dev.y, dev.z}, Point{dev.x + half, dev.y + kSpeakerY, dev.z}})
        if (!inside(rb, p, kWallMargin))
            throw std::invalid_argument("the device at " + fmt(dev.x) + ", " + fmt(dev.y) + ", " + fmt(dev.z) +
                                        " m is outside the room (or against a wall)");
    // talker_position() and inside() work on the members, so the new room has to be in place to
    // test the talkers. These copies put the old room back if one does not fit.
    const RoomBox old_box = box_;
    const Point old_device = device_;
    const double old_rt60 = rt60_;
    box_ = rb;
    device_ = dev;
    rt60_ = rt60;
    for (size_t t = 0; t < talkers_.size(); ++t) {
        // A talker added as a plane wave has no distance yet, and a room needs one.
        if (talkers_[t].distance == 0.0)
            talkers_[t].distance = kDefaultDistance;
        if (!inside(box_, talker_position(t), kWallMargin)) {
            box_ = old_box;
            device_ = old_device;
            rt60_ = old_rt60;
            throw std::invalid_argument("talker " + std::to_string(t + 1) + " is outside the room");
        }
    }
    // Filters are rebuilt only once all the talkers are known to fit.
    for (auto &t : talkers_)
        design(t);
    build_speaker();
}

void Room::build_speaker()
{
    const size_t taps = response_taps(rt60_);
    const double gain_1m = kSpeakerGain * kSpeakerY;
    // After the change, the device stands elsewhere; a move that would take
    // it out of the room goes the other way.
    Point moved = device_;
    // In a room 4 m wide, a device at x = 2 moves to 2.25. At 3.6 the move would reach 3.85,
    // beyond the 3.8 limit, so it goes to 3.35.
    moved.x += device_.x + kMoveX < box_.size[0] - 0.2 ? kMoveX : -kMoveX;
    moved.y += device_.y + kMoveY < box_.size[1] - 0.2 ? kMoveY : -kMoveY;
    for (int set = 0; set < 2; ++set) {
        auto &rir = speaker_rir_[static_cast<size_t>(set)];
        rir.assign(kMics, {});
        const Point dev = set == 0 ? device_ : moved;
        // The loudspeaker is part of the device and moves with it, so the direct path is the same
        // in both sets and only the room's reflections differ.
        const Point spk{dev.x, dev.y + kSpeakerY, dev.z};
        for (int m = 0; m < geometry_.mics; ++m) {
            Point mic = dev;
            mic.x += (m - (geometry_.mics - 1) / 2.0) * geometry_.spacing_mm / 1000.0;
            rir[static_cast<size_t>(m)] = image_response(box_, spk, mic, geometry_.sound_speed, taps, gain_1m);
        }
        echo_.set_responses(rir, set);
    }
    synthetic_ = false;
    // New responses start with the path before the change; render_block() switches over when its
    // time comes.
    echo_.select(0);
}

// Takes ownership of `f` and closes the file held before; null just closes. Sample numbering
// starts again at 0.
void Room::set_components_out(SNDFILE *f)
{
    if (comp_out_ != nullptr)
        sf_close(comp_out_);
    comp_out_ = f;
    comp_next_ = 0;
}

void Room::write_components(int64_t index)
{
    if (comp_out_ == nullptr)
        return;
    const size_t nc = comp_.size();
    if (index > comp_next_) {
        // Frames nobody captured: silence, so that frame n stays sample n.
        std::fill(comp_frames_.begin(), comp_frames_.end(), 0.0f);
        for (int64_t n = comp_next_; n < index;) {
            int64_t run = std::min<int64_t>(kRoomBlock, index - n);
            sf_writef_float(comp_out_, comp_frames_.data(), run);
            n += run;
        }
        comp_next_ = index;
    }
    // A block already written, rendered again after a step back in time, is not written twice.
    if (index < comp_next_)
        return;
    // Interleaves the components and scales them from 16-bit range to -1 to 1.
    for (int n = 0; n < kRoomBlock; ++n)
        for (size_t c = 0; c < nc; ++c)
            comp_frames_[static_cast<size_t>(n) * nc + c] = comp_[c][static_cast<size_t>(n)] / 32768.0f;
    sf_writef_float(comp_out_, comp_frames_.data(), kRoomBlock);
    comp_next_ = index + kRoomBlock;
}

void Room::echo_block(const int16_t *speaker)
{
    for (int k = 0; k < kRoomBlock; ++k) {
        // One loudspeaker plays both channels, so it emits their mean. The tanh leaves quiet
        // samples almost unchanged and never exceeds clip_: with a limit of 10000, 20000 becomes
        // about 9640.
        float v = 0.5f * (static_cast<float>(speaker[2 * k]) + static_cast<float>(speaker[2 * k + 1]));
        echo_in_[static_cast<size_t>(k)] = clip_ > 0.0f ? clip_ * std::tanh(v / clip_) : v;
    }
    echo_.push(echo_in_.data());
    if (!walk_hist_.empty()) {
        // Drops the oldest block and appends the new one. The two ranges overlap, hence memmove.
        std::memmove(walk_hist_.data(), walk_hist_.data() + kRoomBlock, kWalkHistory * sizeof(float));
        std::copy(echo_in_.begin(), echo_in_.end(), walk_hist_.begin() + kWalkHistory);
    }
}

// Feeds in past emission without rendering a block, so that its reverberation is there when
// rendering begins.
void Room::prime_echo(const int16_t *speaker) { echo_block(speaker); }

void Room::restart_echo()
{
    // Both memories of past emission go together; clearing one alone would leave the echo or the
    // reflection still sounding.
    echo_.clear();
    std::fill(walk_hist_.begin(), walk_hist_.end(), 0.0f);
}

void Room::plane_talker(Talker &t, int64_t index)
{
    const int P = kRoomBlock;
    // The source history covers what the longest and the shortest delay
    // need for this block.
    int lo = *std::min_element(t.shift.begin(), t.shift.end());
    int hi = *std::max_element(t.shift.begin(), t.shift.end());
    // Source index of hist[0]: index - hi - (kTaps - 1).
    int64_t first = index - hi - (kTaps - 1);
    auto len = static_cast<size_t>(P + (hi - lo) + kTaps - 1);
    // After a jump in time or a change of delays the history does not fit and is rendered whole.
    // Otherwise it moves up by a block and only the P new samples are asked of the source.
    if (t.hist.size() != len || t.next != index) {
        t.hist.assign(len, 0.0f);
        t.src->render(first, t.hist.data(), len);
    } else {
        std::memmove(t.hist.data(), t.hist.data() + P, (len - P) * sizeof(float));
        t.src->render(first + static_cast<int64_t>(len - P), t.hist.data() + (len - P), P);
    }
    t.next = index + P;
    for (int m = 0; m < geometry_.mics; ++m) {
        const auto &h = t.taps[static_cast<size_t>(m)];
        float *__restrict v = mics_[static_cast<size_t>(m)].data();
        // Output n takes source samples n - shift - k, k = 0..kTaps-1;
        // tap by tap, so that the run over n vectorises.
        const float *x0 = t.hist.data() + (hi - t.shift[static_cast<size_t>(m)]) + (kTaps - 1);
        for (int k = 0; k < kTaps; ++k) {
            const float hk = h[static_cast<size_t>(k)];
            const float *__restrict x = x0 - k;
            for (int n = 0; n < P; ++n)
                v[n] += hk * x[n];
        }
    }
}

void Room::room_talker(Talker &t, int64_t index)
{
    if (t.next != index) {
        // A jump in time: the reverberation of what the talker said before.
        t.conv->clear();
        // Replays as many past blocks as the response can still be heard from, rounded down to a
        // block and not before 0. `index` must be a multiple of kRoomBlock, or the replay would
        // run past it.
        for (int64_t b = std::max<int64_t>(0, index - t.conv->reach()) / kRoomBlock * kRoomBlock; b < index;
             b += kRoomBlock) {
            t.src->render(b, scratch_.data(), kRoomBlock);
            t.conv->push(scratch_.data());
        }
    }
    t.src->render(index, scratch_.data(), kRoomBlock);
    t.conv->push(scratch_.data());
    t.next = index + kRoomBlock;
    for (int m = 0; m < geometry_.mics; ++m) {
        const float *y = t.conv->output(m);
        float *__restrict v = mics_[static_cast<size_t>(m)].data();
        for (int n = 0; n < kRoomBlock; ++n)
            v[n] += y[n];
    }
}

void Room::render_block(int64_t index, const int16_t *speaker, int16_t *out)
{
    const int P = kRoomBlock;
    // Switches once, at the first block that starts at or after the change, and before the block
    // is pushed.
    if (echo_change_ >= 0 && index >= echo_change_ && echo_.selected() == 0)
        echo_.select(1);
    echo_block(speaker);

    auto &mics = mics_;
    for (int m = 0; m < kMics; ++m) {
        auto &v = mics[static_cast<size_t>(m)];
        // The echo overwrites what the last block left in mics_, and the other sources add to it.
        // Microphones beyond the geometry are silent.
        if (!echo_.empty() && m < geometry_.mics)
            std::copy(echo_.output(m), echo_.output(m) + P, v.begin());
        else
            std::fill(v.begin(), v.end(), 0.0f);
    }
    walker_block(index);
    auto &near = comp_[static_cast<size_t>(Component::Near)];
    auto &echo = comp_[static_cast<size_t>(Component::Echo)];
    auto &noise = comp_[static_cast<size_t>(Component::Noise)];
    auto &mic0 = comp_[static_cast<size_t>(Component::Mic)];
    // The echo component is copied now, with the walker's reflection in it and before any near-end
    // sound; the difference taken further down is then the near end alone. Adding a source
    // elsewhere in this order puts it into another component.
    std::copy(mics[0].begin(), mics[0].end(), echo.begin());
    for (auto &t : talkers_) {
        if (t.conv)
            room_talker(t, index);
        else
            plane_talker(t, index);
    }
    add_mic_ins(index);
    for (int n = 0; n < P; ++n)
        near[static_cast<size_t>(n)] = mics[0][static_cast<size_t>(n)] - echo[static_cast<size_t>(n)];
    // Holds the sum without noise for the moment, so that the noise can be found by subtraction;
    // it gets the full signal afterwards. Components describe microphone 0 only.
    std::copy(mics[0].begin(), mics[0].end(), mic0.begin());
    if (diffuse_)
        diffuse_->next();
    for (int m = 0; m < geometry_.mics; ++m) {
        auto &v = mics[static_cast<size_t>(m)];
        if (noise_rms_ > 0.0f)
            for (int n = 0; n < P; ++n)
                v[static_cast<size_t>(n)] +=
                    noise_rms_ * fast_gauss(kNoiseStream + static_cast<uint64_t>(m), static_cast<uint64_t>(index + n));
        if (diffuse_) {
            const float *d = diffuse_->output(m);
            for (int n = 0; n < P; ++n)
                v[static_cast<size_t>(n)] += d[n];
        }
    }
    for (int n = 0; n < P; ++n) {
        noise[static_cast<size_t>(n)] = mics[0][static_cast<size_t>(n)] - mic0[static_cast<size_t>(n)];
        mic0[static_cast<size_t>(n)] = mics[0][static_cast<size_t>(n)];
    }
    // Written before the conversion below, so the components are neither rounded nor limited, and
    // overrides do not show in them.
    write_components(index);

    for (int n = 0; n < P; ++n) {
        int16_t *f = out + n * kCaptureChannels;
        for (int m = 0; m < kMics; ++m)
            f[m] = to_sample(mics[static_cast<size_t>(m)][static_cast<size_t>(n)]);
        // The loopback is the signal as sent to the loudspeaker, before the mixing and clipping of
        // echo_block().
        f[4] = speaker[2 * n];
        f[5] = speaker[2 * n + 1];
        f[6] = 0;
        f[7] = 0;
    }
    // Replaces a channel with a source's samples. scratch_ is free again by now, as the talkers
    // are done with it.
    auto fill = [&](int ch, Source *src) {
        if (src == nullptr)
            return;
        src->render(index, scratch_.data(), P);
        for (int n = 0; n < P; ++n)
            out[n * kCaptureChannels + ch] = to_sample(scratch_[static_cast<size_t>(n)]);
    };
    fill(6, line_in_.get());
    fill(7, aux_.get());
    // Last, so that an override wins over microphones, loopback and line inputs alike.
    for (int ch = 0; ch < kCaptureChannels; ++ch)
        fill(ch, override_[static_cast<size_t>(ch)].get());
}

}  // namespace sim::audio::detail
