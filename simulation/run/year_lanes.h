// Bank counts in SIMD lanes: the years of several batteries on one digest at
// once. Every bank count of a panel count sees the same digest step, so the
// branches on the sign of the balance and on the SG code are shared; what
// differs from bank to bank (empty, full, overflow, insufficient, the UP fill
// against its limit, the DOWN scoring) is a select in its lane. Each lane
// gives, bit for bit, the year the scalar loop on the digest gives for its
// battery: the same operations on the same doubles in the same order.
// The lanes need AVX2; without it, or with SITESIM_SIMD=off in the
// environment, there are none and the caller runs the scalar loop.
#pragma once

#include "model/energy_step.h"
#include "model/simulation.h"
#include "model/site_model.h"
#include "run/year_digest.h"

namespace sitesim {

inline constexpr int kMaxYearLanes = 8;

// How many years year_lanes runs at once here: kMaxYearLanes, or 0 when the
// CPU has no AVX2 or SITESIM_SIMD is "off".
int year_lane_width();

// Sets the need of steps[0..count) to -watts_diff / eta, as the scalar
// division gives it (several at once where the lanes run).
void form_step_needs(StepDigest* steps, int count, double eta);

// Runs the year of bats[i] on `digest` into years[i], i in 0..count-1
// (count 1..kMaxYearLanes), as the scalar loop on the digest would with
// the same weights and sufficiency margin; only where year_lane_width() > 0.
// `stop`: the study's stop flag (null: the signal handler's).
void year_lanes(const YearDigest& digest, const energy_detail::Battery* bats, int count,
                const SgScoreWeights& weights, double margin, RunResult* years,
                const std::atomic<int>* stop = nullptr);

// The years of bank counts banks[0..count) of the site's model on `digest`
// into years[0..count), as the sweep runs them: kMaxYearLanes at a time in
// lanes where there are lanes, a lone bank count (or every one, without
// lanes) through the scalar year_on_digest, and 0 banks as the run without
// battery. It reads only the digest and the site: several threads may run
// it at once.
void bank_years(const simulation& sim, const YearDigest& digest, const int* banks, int count,
                bool with_needs, RunResult* years);

}  // namespace sitesim
