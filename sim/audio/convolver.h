// One input convolved with a response per output, block by block of the
// room's 128 frames, with no delay beyond the response's own: non-uniformly
// partitioned overlap-save. The first 1024 taps run in partitions of one
// block; later taps in partitions of 1024 and then 8192 frames, whose larger
// transforms are computed once per 1024 or 8192 frames of input. A second
// set of responses can be held and switched to (an echo path that changes).
// Everything is allocated when the responses are set; pushing a block
// allocates nothing.
#pragma once

#include <fftw3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace sim::audio::detail {

class Convolver {
public:
    static constexpr int kBlock = 128;
    static constexpr int kMaxOutputs = 4;

    Convolver();
    ~Convolver();
    Convolver(const Convolver &) = delete;
    Convolver &operator=(const Convolver &) = delete;

    // Responses per output (48 kHz taps), as set `set` (0 or 1); the first
    // call fixes the number of outputs and the length (the longest response
    // of the first set; set 1 is cut to it). Empty: no response at all.
    void set_responses(const std::vector<std::vector<float>> &per_output, int set = 0);
    // The set in use from the next block on.
    void select(int set) { active_ = set; }
    int selected() const { return active_; }
    bool empty() const { return outputs_ == 0; }
    int outputs() const { return outputs_; }
    // Frames of input the output still depends on.
    int64_t reach() const { return reach_; }

    // Takes the next kBlock input samples; output(o) then holds the
    // convolution for the same kBlock frames. A long enough run of silence
    // costs nothing.
    void push(const float *in);
    const float *output(int o) const { return out_[static_cast<size_t>(o)].data(); }
    // Forgets the input history.
    void clear();

private:
    struct Stage {
        int block = 0;   // partition and transform hop
        int offset = 0;  // the first tap this stage covers
        int parts = 0;
        int bins = 0;
        int fill = 0;           // input frames gathered towards the next hop
        int64_t hops = 0;       // transforms done
        std::vector<float> in;  // the previous and the current hop's input, 2 x block
        std::array<std::vector<float>, 2> h_re, h_im;  // [(o * parts + p) * bins], per set
        std::vector<float> x_re, x_im;                 // spectra of past hops
        int head = 0;
        std::vector<float> ring;  // outputs, [o][2 x block]
        float *t_in = nullptr, *t_out = nullptr;
        fftwf_complex *t_bins = nullptr;
        fftwf_plan fwd = nullptr, inv = nullptr;
        std::vector<float> acc_re, acc_im;
    };
    void run_hop(Stage &s);
    void zero();
    void release();

    int outputs_ = 0;
    int64_t length_ = 0, reach_ = 0;
    int active_ = 0;
    std::vector<std::unique_ptr<Stage>> stages_;
    std::array<std::vector<float>, kMaxOutputs> out_;
    int64_t pushed_ = 0;   // input frames taken
    int64_t silent_ = 0;   // frames of silence in a row
    bool idle_ = false;    // history all silence: outputs zero
};

}  // namespace sim::audio::detail
