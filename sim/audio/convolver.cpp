/*
 * Filters one stream of 128-frame input blocks into up to four outputs by FFT block convolution.
 * set_responses builds the stages and the spectra of the taps; push then gathers input in each
 * stage, run_hop transforms and multiplies once a stage's partition is full, and push sums the
 * stages' rings into the outputs. The stages share the count of pushed frames, and a stage's hop
 * count has to stay in step with it, because the two choose the ring half that is read and
 * written. Set 0 has to be loaded before set 1.
 */
#include "sim/audio/convolver.h"

#include <algorithm>
#include <cstring>

namespace sim::audio::detail {

namespace {

// Stages: the taps from `offset` on, up to the next stage, in partitions of
// `block`. A stage's hop must be done by the time its first tap is due,
// which holds while offset >= block - kBlock.
struct StagePlan {
    int block, offset;
};
// For the 1024 stage the first tap is due at frame 1024, and the hop over frames 0 to 1023 ends
// with the block that starts at 896, one block early. Offsets and blocks must be multiples of
// kBlock, or the reads in push would straddle a hop.
constexpr StagePlan kPlan[] = {{128, 0}, {1024, 1024}, {8192, 8192}};

// acc += x * h over one row of bins, complex, in split form.
void mac_row(float *__restrict are, float *__restrict aim, const float *__restrict xre,
             const float *__restrict xim, const float *__restrict hre, const float *__restrict him, int bins)
{
    // The accumulator rows must not overlap the inputs: __restrict promises this, so that the loop
    // can be vectorised.
    for (int b = 0; b < bins; ++b) {
        are[b] += xre[b] * hre[b] - xim[b] * him[b];
        aim[b] += xre[b] * him[b] + xim[b] * hre[b];
    }
}

}  // namespace

Convolver::Convolver()
{
    // The buffers exist from construction on, so output(o) gives silence before a response is set.
    for (auto &o : out_)
        o.assign(kBlock, 0.0f);
}

Convolver::~Convolver() { release(); }

void Convolver::release()
{
    // The stage holds its plans and FFTW buffers by raw pointer, so they are freed before stages_
    // drops it.
    for (auto &s : stages_) {
        fftwf_destroy_plan(s->fwd);
        fftwf_destroy_plan(s->inv);
        fftwf_free(s->t_in);
        fftwf_free(s->t_out);
        fftwf_free(s->t_bins);
    }
    stages_.clear();
}

void Convolver::set_responses(const std::vector<std::vector<float>> &per_output, int set)
{
    // Set 0 rebuilds stages, history and the active set. Set 1 just fills its spectra in the
    // stages set 0 made; it leaves the history alone, since t_in and t_bins are scratch that
    // run_hop refills.
    if (set == 0) {
        release();
        outputs_ = static_cast<int>(std::min<size_t>(per_output.size(), kMaxOutputs));
        length_ = 0;
        for (int o = 0; o < outputs_; ++o)
            length_ = std::max<int64_t>(length_, static_cast<int64_t>(per_output[static_cast<size_t>(o)].size()));
        active_ = 0;
        pushed_ = silent_ = 0;
        idle_ = false;
        for (auto &o : out_)
            std::fill(o.begin(), o.end(), 0.0f);
        if (length_ == 0) {
            outputs_ = 0;
            reach_ = 0;
            return;
        }
        int largest = kBlock;
        for (size_t k = 0; k < std::size(kPlan); ++k) {
            const int64_t end = k + 1 < std::size(kPlan) ? kPlan[k + 1].offset : length_;
            // With 3000 taps the first stage covers 1024 in 8 partitions, the second the other
            // 1976 in 2 partitions of 1024, and the third has nothing to cover, so the loop ends.
            const int64_t cover = std::min(end, length_) - kPlan[k].offset;
            if (cover <= 0)
                break;
            auto s = std::make_unique<Stage>();
            s->block = kPlan[k].block;
            s->offset = kPlan[k].offset;
            s->parts = static_cast<int>((cover + s->block - 1) / s->block);
            s->bins = s->block + 1;
            const int n = 2 * s->block;
            s->in.assign(static_cast<size_t>(n), 0.0f);
            // Both sets get full-size zeroed rows, so selecting set 1 before it is loaded gives
            // silence.
            const size_t rows = static_cast<size_t>(outputs_ * s->parts * s->bins);
            for (auto &h : s->h_re)
                h.assign(rows, 0.0f);
            for (auto &h : s->h_im)
                h.assign(rows, 0.0f);
            s->x_re.assign(static_cast<size_t>(s->parts * s->bins), 0.0f);
            s->x_im.assign(static_cast<size_t>(s->parts * s->bins), 0.0f);
            s->ring.assign(static_cast<size_t>(outputs_ * n), 0.0f);
            s->acc_re.assign(static_cast<size_t>(s->bins), 0.0f);
            s->acc_im.assign(static_cast<size_t>(s->bins), 0.0f);
            s->t_in = fftwf_alloc_real(static_cast<size_t>(n));
            s->t_out = fftwf_alloc_real(static_cast<size_t>(n));
            s->t_bins = fftwf_alloc_complex(static_cast<size_t>(s->bins));
            // The plans are bound to these buffers, so each hop has to copy its data in and out of
            // them.
            s->fwd = fftwf_plan_dft_r2c_1d(n, s->t_in, s->t_bins, FFTW_ESTIMATE);
            s->inv = fftwf_plan_dft_c2r_1d(n, s->t_bins, s->t_out, FFTW_ESTIMATE);
            largest = s->block;
            stages_.push_back(std::move(s));
        }
        // Length rounded up to whole blocks, plus the longest hop, during which input may still
        // sit in a ring: 3000 taps give 3072 + 1024 = 4096.
        reach_ = (length_ + kBlock - 1) / kBlock * kBlock + largest;
    }
    if (outputs_ == 0)
        return;
    for (auto &sp : stages_) {
        Stage &s = *sp;
        const int n = 2 * s.block;
        for (int o = 0; o < outputs_; ++o) {
            static const std::vector<float> none;
            // An output without a response in this set gets zeros, which also replace what an
            // earlier load left there.
            const auto &h = static_cast<size_t>(o) < per_output.size() ? per_output[static_cast<size_t>(o)] : none;
            for (int p = 0; p < s.parts; ++p) {
                std::fill(s.t_in, s.t_in + n, 0.0f);
                for (int k = 0; k < s.block; ++k) {
                    const int64_t at = s.offset + static_cast<int64_t>(p) * s.block + k;
                    if (at < length_ && at < static_cast<int64_t>(h.size()))
                        s.t_in[k] = h[static_cast<size_t>(at)];
                }
                fftwf_execute(s.fwd);
                // The inverse transform is unnormalised; fold 1/N in here.
                const size_t row = static_cast<size_t>((o * s.parts + p) * s.bins);
                for (int b = 0; b < s.bins; ++b) {
                    s.h_re[static_cast<size_t>(set)][row + static_cast<size_t>(b)] = s.t_bins[b][0] / static_cast<float>(n);
                    s.h_im[static_cast<size_t>(set)][row + static_cast<size_t>(b)] = s.t_bins[b][1] / static_cast<float>(n);
                }
            }
        }
    }
}

void Convolver::zero()
{
    // fill, hops and pushed_ keep their values: resetting one alone would put a stage's ring out
    // of phase with the reads in push. head can stay too, as the spectra are now all zero.
    for (auto &sp : stages_) {
        std::fill(sp->in.begin(), sp->in.end(), 0.0f);
        std::fill(sp->x_re.begin(), sp->x_re.end(), 0.0f);
        std::fill(sp->x_im.begin(), sp->x_im.end(), 0.0f);
        std::fill(sp->ring.begin(), sp->ring.end(), 0.0f);
    }
    for (auto &o : out_)
        std::fill(o.begin(), o.end(), 0.0f);
}

void Convolver::clear()
{
    zero();
    silent_ = 0;
    idle_ = false;
}

void Convolver::run_hop(Stage &s)
{
    const int n = 2 * s.block;
    std::memcpy(s.t_in, s.in.data(), static_cast<size_t>(n) * sizeof(float));
    fftwf_execute(s.fwd);
    // head steps backwards, with 8 partitions 0, 7, 6 and so on, so row head + p holds the
    // spectrum from p hops ago, the one that partition p needs.
    s.head = (s.head + s.parts - 1) % s.parts;
    const size_t head = static_cast<size_t>(s.head * s.bins);
    for (int b = 0; b < s.bins; ++b) {
        s.x_re[head + static_cast<size_t>(b)] = s.t_bins[b][0];
        s.x_im[head + static_cast<size_t>(b)] = s.t_bins[b][1];
    }
    // Read once per hop: after a select a longer stage plays what it has in the ring until its
    // next hop.
    const auto &hre = s.h_re[static_cast<size_t>(active_)];
    const auto &him = s.h_im[static_cast<size_t>(active_)];
    // Two halves, because a hop finishes while push still reads the last block of the previous
    // result.
    const size_t slot = static_cast<size_t>(s.hops % 2) * static_cast<size_t>(s.block);
    for (int o = 0; o < outputs_; ++o) {
        std::fill(s.acc_re.begin(), s.acc_re.end(), 0.0f);
        std::fill(s.acc_im.begin(), s.acc_im.end(), 0.0f);
        for (int p = 0; p < s.parts; ++p) {
            const size_t x = static_cast<size_t>(((s.head + p) % s.parts) * s.bins);
            const size_t h = static_cast<size_t>((o * s.parts + p) * s.bins);
            mac_row(s.acc_re.data(), s.acc_im.data(), &s.x_re[x], &s.x_im[x], &hre[h], &him[h], s.bins);
        }
        for (int b = 0; b < s.bins; ++b) {
            // Loaded afresh per output, since FFTW's complex-to-real transform overwrites its
            // input.
            s.t_bins[b][0] = s.acc_re[static_cast<size_t>(b)];
            s.t_bins[b][1] = s.acc_im[static_cast<size_t>(b)];
        }
        fftwf_execute(s.inv);
        // Overlap-save: the first half of the result is wrapped around by the circular
        // convolution, and the second half is the valid one.
        std::memcpy(&s.ring[static_cast<size_t>(o * n) + slot], s.t_out + s.block,
                    static_cast<size_t>(s.block) * sizeof(float));
    }
    // The current input becomes the previous one. The second half keeps old samples until push has
    // overwritten it, block by block, before the next hop.
    std::memmove(s.in.data(), s.in.data() + s.block, static_cast<size_t>(s.block) * sizeof(float));
    s.fill = 0;
    s.hops++;
}

void Convolver::push(const float *in)
{
    if (outputs_ == 0)
        return;
    // Silence is exact zero, of either sign; a NaN does not count.
    const bool silent = std::all_of(in, in + kBlock, [](float v) { return v == 0.0f; });
    silent_ = silent ? silent_ + kBlock : 0;
    if (silent_ > reach_) {
        // Nothing but silence within reach: so is the output. The hops keep
        // their phase.
        if (!idle_)
            zero();
        idle_ = true;
        for (auto &sp : stages_) {
            sp->fill += kBlock;
            if (sp->fill == sp->block) {
                sp->fill = 0;
                sp->hops++;
            }
        }
        pushed_ += kBlock;
        return;
    }
    idle_ = false;
    for (auto &sp : stages_) {
        Stage &s = *sp;
        std::memcpy(&s.in[static_cast<size_t>(s.block + s.fill)], in, kBlock * sizeof(float));
        s.fill += kBlock;
        // Equality is enough because block is a multiple of kBlock.
        if (s.fill == s.block)
            run_hop(s);
    }
    for (int o = 0; o < outputs_; ++o) {
        float *__restrict y = out_[static_cast<size_t>(o)].data();
        std::fill(y, y + kBlock, 0.0f);
        for (auto &sp : stages_) {
            const Stage &s = *sp;
            const float *ring = &s.ring[static_cast<size_t>(o * 2 * s.block)];
            // Stage output m is the convolution's sample m + offset; a
            // block never straddles a hop, so it is one run in the ring.
            const int64_t m0 = pushed_ - s.offset;
            // The stage's first tap is not due yet. The skip also keeps m0 from being negative in
            // the division and remainder below.
            if (m0 + kBlock <= 0)
                continue;
            // Hop j lies in half j % 2. With pushed_ at 2176 the 1024 stage has m0 = 1152: hop 1,
            // so the second half, from sample 128.
            const int64_t j = m0 / s.block;
            const float *z = ring + static_cast<size_t>(j % 2) * static_cast<size_t>(s.block) +
                             static_cast<size_t>(m0 % s.block);
            for (int i = 0; i < kBlock; ++i)
                y[i] += z[i];
        }
    }
    pushed_ += kBlock;
}

}  // namespace sim::audio::detail
