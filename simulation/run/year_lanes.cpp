#include "run/year_lanes.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ground/interrupt.h"
#include "run/year_runner.h"

namespace sitesim {

namespace {

// Every rule is compiled for AVX2 and inlined into the one entry that the
// CPU check guards.
#define SITESIM_LANE_RULE [[gnu::always_inline, gnu::target("avx2")]] inline

// Four doubles (an AVX2 register) and the masks their comparisons give (-1
// where true, 0 where false); the rules below only ever select between
// values, so that each lane forms exactly what the scalar step forms.
typedef double D __attribute__((vector_size(32)));
typedef long M __attribute__((vector_size(32)));
constexpr int kWidth = 4;

// One lane a battery: the year's state of four bank counts. The counts are
// whole numbers, summed as integers (a double sum of ones is exact), two to
// a 64-bit lane (low and kHigh halves) so that fewer registers hold them
// (a mask of -1 subtracted counts one in the low half);
// what every lane counts alike is counted once, in StepTally.
struct LaneYear {
  D C, eta, L, divisor;  // the batteries
  M present, has_divisor;
  D charge;
  D cycles{}, reward_up{}, penalty_up{}, reward_down{}, penalty_down{}, energ_grid{}, re_waste{},
      battery_out{};
  M acks{};   // low: the UP requests acknowledged on a deficit; high: the DOWN ones
  M steps{};  // low: the grid steps of a deficit without UP; high: the waste steps
};

constexpr long kHigh = 1L << 32;

// The counts of steps every lane sees alike.
struct StepTally {
  int surplus_up = 0, surplus_down = 0, deficit_up = 0, deficit_down = 0;
};

SITESIM_LANE_RULE D splat(double x) {
  D v{};
  return v + x;
}

// x in every lane as it is; where x is never -0 (a deficit's -w and need)
// the same as splat(x), whose addition turns -0 into +0.
SITESIM_LANE_RULE D broadcast(double x) { return D{x, x, x, x}; }

// a + b with a as the first operand: where both are NaN the result is a's,
// as in the scalar loop, whose sums keep the NaN they hold. (The compiler
// may swap the operands of a plain +, which only shows in the sign of a NaN.)
SITESIM_LANE_RULE D plus(D a, D b) {
  D sum;
  asm("vaddpd %2, %1, %0" : "=x"(sum) : "x"(a), "xm"(b));
  return sum;
}

// Whether any lane, or every lane, of a mask is set: a division no lane
// needs is not made.
SITESIM_LANE_RULE bool any(M m) { return _mm256_movemask_pd(__builtin_bit_cast(__m256d, m)) != 0; }
SITESIM_LANE_RULE bool all(M m) { return _mm256_movemask_pd(__builtin_bit_cast(__m256d, m)) == 15; }

// kPlain: every lane's battery has C, eta, L and the cycle divisor above 0
// and finite. Its charge is then never -0 (it starts at C, and a sum or a
// difference that gives -0 needs a -0 operand), a deficit's need is +0 or
// more, and so an empty lane's draw is exactly +0: it leaves the lane's
// sums, its charge of +0 and the grid's share as they are without a select,
// and every divisor is a divisor.
template <bool kPlain>
SITESIM_LANE_RULE D cycles_of(const LaneYear& y, D energy) {
  if constexpr (kPlain) return energy / y.divisor;
  return y.has_divisor ? energy / y.divisor : D{};
}

// Surplus: the battery takes what it can, the rest is RE waste. (The
// scalar step adds its grid energy of 0 here: a sum that starts at +0 never
// becomes -0, and a NaN stays the same NaN, so adding +0 changes no bit and
// is left out, and the waste's 0 of a deficit step below.)
template <bool kPlain>
SITESIM_LANE_RULE void surplus_step(LaneYear& y, D w) {
  const M full = y.charge == y.C;
  if (all(full)) {  // every battery full (a sunny day): all of it is waste
    y.re_waste = plus(y.re_waste, w);
    y.steps += kHigh;
    y.charge = y.C;
  } else {
    const D n = w * y.eta + y.charge;
    const M over = ~full & (n > y.C);
    const M fills = full | over;
    D waste = full ? w : D{};
    if (any(over)) [[unlikely]]
      waste = over ? (n - y.C) / y.eta : waste;
    y.re_waste = plus(y.re_waste, waste);
    const D moved = over ? y.C - y.charge : w;  // the surplus itself, not the stored w x eta
    y.cycles = full ? y.cycles : plus(y.cycles, cycles_of<kPlain>(y, moved));
    y.steps += fills & kHigh;
    y.charge = fills ? y.C : n;
  }
}

// A deficit on UP: the grid covers it and charges the battery by the
// smaller of what fills it and the step limit. (Every lane counts a grid
// step, and an UP request either acknowledged or not: StepTally.)
template <bool kPlain>
SITESIM_LANE_RULE void deficit_on_up(LaneYear& y, D minus_w, double watts_diff, double FE,
                                     const SgScoreWeights& weights) {
  const D fill = minus_w + (y.C - y.charge) / y.eta;
  const D limit = minus_w + y.L;
  const D least = limit > fill ? fill : limit;
  const D G = kPlain ? least : y.present ? least : minus_w;
  const D stored = (G + watts_diff) * y.eta;
  y.energ_grid = plus(y.energ_grid, G);
  y.charge = stored + y.charge;
  y.cycles = plus(y.cycles, cycles_of<kPlain>(y, stored));
  const M more = G > FE;
  const M less = ~more & ~(G == FE);
  y.acks -= more;
  y.reward_up = more ? plus(y.reward_up, weights.reward_ack_up * (G - FE)) : y.reward_up;
  y.penalty_up = less ? plus(y.penalty_up, weights.penalty_nack_up * (FE - G)) : y.penalty_up;
}

// A DOWN request the grid serves (partly): the draw x0 is scored against FE,
// after the households (who give nothing in a run without trace) where x0
// does not fall below FE; returns the final draw. Each lane's request is
// acknowledged (scored) or not; StepTally counts them all.
SITESIM_LANE_RULE D answer_down(LaneYear& y, double FE, D x0, M sufficient,
                                const SgScoreWeights& weights) {
  const D left = x0 - static_cast<double>(0.0f);
  const D after_households = left > 0.0 ? left : D{};
  const D x1 = FE > x0 ? x0 : after_households;
  const M acknowledged = FE > x1;
  const M grid = ~sufficient;
  const M scored = sufficient | (grid & acknowledged);
  const D reward =
      sufficient ? splat(weights.reward_ack_down * FE) : weights.reward_ack_down * (FE - x1);
  y.acks += scored & kHigh;
  y.reward_down = scored ? plus(y.reward_down, reward) : y.reward_down;
  const M penalised = grid & ~acknowledged & ~(x0 == FE) & ~(x1 == FE);
  y.penalty_down =
      penalised ? plus(y.penalty_down, weights.penalty_nack_down * (x1 - FE)) : y.penalty_down;
  return x1;
}

// A deficit on DOWN or NULL: the battery gives its reach, the grid the rest
// (`grid_cons`, which is -w in an empty lane). `from_grid`: the lanes whose
// battery is empty or insufficient, the others' is sufficient.
template <bool kPlain>
SITESIM_LANE_RULE void deficit_from_battery(LaneYear& y, const StepDigest& s, M empty, M from_grid,
                                            D draw, D grid_cons, const SgScoreWeights& weights) {
  if (!all(empty)) {
    const D cycles = plus(y.cycles, cycles_of<kPlain>(y, draw));
    const D out = plus(y.battery_out, draw);
    y.cycles = kPlain ? cycles : empty ? y.cycles : cycles;
    y.battery_out = kPlain ? out : empty ? y.battery_out : out;
  }
  y.charge = kPlain ? y.charge - draw : empty ? D{} : y.charge - draw;
  y.steps -= from_grid;
  const D drawn = kPlain ? grid_cons : empty ? splat(-s.watts_diff) : grid_cons;
  D grid = drawn;
  if (s.sg == kSgDown) [[unlikely]]
    grid = answer_down(y, s.FE, drawn, ~from_grid, weights);
  y.energ_grid = plus(y.energ_grid, from_grid ? grid : D{});
}

// A deficit on DOWN or NULL: the battery is empty (charge exactly 0),
// insufficient (the grid still needs more than the margin) or sufficient.
// `need` is -w / eta.
template <bool kPlain>
SITESIM_LANE_RULE void deficit_step(LaneYear& y, const StepDigest& s, D minus_w, D need,
                                    const SgScoreWeights& weights, double margin) {
  const M empty = y.charge == 0.0;
  if (all(empty)) {  // every battery empty (a night): no reach to form
    deficit_from_battery<kPlain>(y, s, empty, empty, D{}, minus_w, weights);
  } else {
    const D reach = need > y.charge ? y.charge : need;
    const D draw = y.L > reach ? reach : y.L;
    const D grid_cons = -s.watts_diff - draw * y.eta;
    // Insufficient: not empty, and the grid still needs more than the margin.
    const M from_grid = empty | (grid_cons > margin);
    deficit_from_battery<kPlain>(y, s, empty, from_grid, draw, grid_cons, weights);
  }
}

// Lanes `first`..first+3 of the batteries; a lane past `count` repeats the
// last battery, and its year is not written.
SITESIM_LANE_RULE LaneYear lanes_of(const energy_detail::Battery* bats, int first, int count) {
  double C[kWidth], eta[kWidth], L[kWidth], divisor[kWidth];
  for (int i = 0; i < kWidth; ++i) {
    const energy_detail::Battery& b = bats[first + i < count ? first + i : count - 1];
    C[i] = b.C;
    eta[i] = b.eta;
    L[i] = b.L;
    divisor[i] = b.cycle_divisor;
  }
  LaneYear y{};
  std::memcpy(&y.C, C, sizeof y.C);
  std::memcpy(&y.eta, eta, sizeof y.eta);
  std::memcpy(&y.L, L, sizeof y.L);
  std::memcpy(&y.divisor, divisor, sizeof y.divisor);
  y.present = (y.C != 0.0) & (y.eta != 0.0);
  y.has_divisor = y.divisor != 0.0;
  y.charge = y.C;  // every run starts with a full battery
  return y;
}

SITESIM_LANE_RULE int low(M m, int i) { return static_cast<int>(m[i] & 0xffffffffL); }
SITESIM_LANE_RULE int high(M m, int i) { return static_cast<int>(m[i] >> 32); }

SITESIM_LANE_RULE void write_lanes(const LaneYear& y, const StepTally& tally,
                                   const YearDigest& digest, int count, RunResult* years) {
  for (int i = 0; i < count; ++i) {
    RunResult r{};
    r.total_cons = digest.total_cons;
    r.Battcycles = y.cycles[i];
    r.ack_UP = static_cast<double>(low(y.acks, i));
    r.Reward_ackUP = y.reward_up[i];
    r.nack_UP = static_cast<double>(tally.surplus_up + tally.deficit_up - low(y.acks, i));
    r.Penalty_nackUP = y.penalty_up[i];
    r.ack_DOWN = static_cast<double>(tally.surplus_down + high(y.acks, i));
    r.reward_ackDOWN = y.reward_down[i];
    r.nack_DOWN = static_cast<double>(tally.deficit_down - high(y.acks, i));
    r.penalty_nackDOWN = y.penalty_down[i];
    r.sums = digest.sums;  // the consumption and EV sums no battery changes
    r.sums.energ_grid = y.energ_grid[i];
    r.sums.re_waste = y.re_waste[i];
    r.sums.battery_out = y.battery_out[i];
    r.sums.count_grid = tally.deficit_up + low(y.steps, i);
    r.sums.count_waste = high(y.steps, i);
    years[i] = r;
  }
}

// One eta in every lane: the need of a deficit is one division, or the
// digest's own when it was formed for that eta.
bool one_eta(const energy_detail::Battery* bats, int count) {
  for (int i = 1; i < count; ++i)
    if (std::memcmp(&bats[i].eta, &bats[0].eta, sizeof(double)) != 0) return false;
  return true;
}

// Whether every battery is plain (see cycles_of).
bool plain_batteries(const energy_detail::Battery* bats, int count) {
  const auto plain = [](double x) { return x > 0.0 && std::isfinite(x); };
  for (int i = 0; i < count; ++i)
    if (!plain(bats[i].C) || !plain(bats[i].eta) || !plain(bats[i].L) ||
        !plain(bats[i].cycle_divisor))
      return false;
  return true;
}

// The run's constants besides the batteries.
struct LaneRules {
  const SgScoreWeights& weights;
  double margin;
  double eta;  // every lane's, where they share one
};

// Where a deficit's need (-w / eta) comes from: the digest, formed for the
// one eta of every lane; one division for every lane; a division in each.
enum class Needs { kFromDigest, kShared, kPerLane };

template <Needs kNeeds>
SITESIM_LANE_RULE D need_of(const LaneYear& y, const StepDigest& s, D minus_w, double eta) {
  if constexpr (kNeeds == Needs::kFromDigest) return broadcast(s.need);
  if constexpr (kNeeds == Needs::kShared) return broadcast(-s.watts_diff / eta);
  return minus_w / y.eta;
}

// One digest step in K groups of four lanes (b unused for K = 1); what the
// step gives every lane alike is formed once.
template <int K, bool kPlain, Needs kNeeds>
SITESIM_LANE_RULE void lanes_step(LaneYear& a, LaneYear& b, const StepDigest& s,
                                  const LaneRules& rules, StepTally& tally) {
  const SgScoreWeights& weights = rules.weights;
  if (s.watts_diff < 0.0) {
    const D minus_w = broadcast(-s.watts_diff);
    if (s.sg == kSgUp) [[unlikely]] {
      ++tally.deficit_up;
      deficit_on_up<kPlain>(a, minus_w, s.watts_diff, s.FE, weights);
      if constexpr (K == 2) deficit_on_up<kPlain>(b, minus_w, s.watts_diff, s.FE, weights);
      return;
    }
    if (s.sg == kSgDown) ++tally.deficit_down;
    deficit_step<kPlain>(a, s, minus_w, need_of<kNeeds>(a, s, minus_w, rules.eta), weights,
                         rules.margin);
    if constexpr (K == 2)
      deficit_step<kPlain>(b, s, minus_w, need_of<kNeeds>(b, s, minus_w, rules.eta), weights,
                           rules.margin);
    return;
  }
  const D w = splat(s.watts_diff);
  surplus_step<kPlain>(a, w);
  if constexpr (K == 2) surplus_step<kPlain>(b, w);
  if (s.sg == kSgUp) [[unlikely]] {
    ++tally.surplus_up;
    const D penalty = splat(weights.penalty_nack_up * s.FE);
    a.penalty_up = plus(a.penalty_up, penalty);
    if constexpr (K == 2) b.penalty_up = plus(b.penalty_up, penalty);
  } else if (s.sg == kSgDown) [[unlikely]] {
    ++tally.surplus_down;
    const D reward = splat(weights.reward_ack_down * (s.FE - 0.0));
    a.reward_down = plus(a.reward_down, reward);
    if constexpr (K == 2) b.reward_down = plus(b.reward_down, reward);
  }
}

// The steps first..end of the year in K groups of four lanes in step: the
// groups' chains of charge are independent, so that one group's step fills
// the other's latency. The groups are locals, not an array, and no call is
// made inside the loop, so that their state stays in registers.
template <int K, bool kPlain, Needs kNeeds>
SITESIM_LANE_RULE void run_steps(LaneYear& y0, LaneYear& y1, StepTally& tally,
                                 const StepDigest* steps, int first, int end,
                                 const LaneRules& rules) {
  LaneYear a = y0, b = y1;
  StepTally t = tally;
  for (int k = first; k < end; ++k) lanes_step<K, kPlain, kNeeds>(a, b, steps[k], rules, t);
  y0 = a;
  y1 = b;
  tally = t;
}

// The year's steps in blocks, the stop flag read between them.
template <int K, bool kPlain, Needs kNeeds>
SITESIM_LANE_RULE void run_blocks(LaneYear& y0, LaneYear& y1, StepTally& tally,
                                  const YearDigest& digest, const LaneRules& rules,
                                  const std::atomic<int>* stop) {
  const StepDigest* const steps = digest.steps.get();
  for (int first = 0; first < digest.count; first += 1024) {
    end_study_if_interrupted(stop);
    run_steps<K, kPlain, kNeeds>(y0, y1, tally, steps, first, std::min(first + 1024, digest.count),
                                 rules);
  }
}

template <int K, bool kPlain>
SITESIM_LANE_RULE void run_plain(LaneYear& y0, LaneYear& y1, StepTally& tally,
                                 const YearDigest& digest, const LaneRules& rules, Needs needs,
                                 const std::atomic<int>* stop) {
  if (needs == Needs::kFromDigest)
    run_blocks<K, kPlain, Needs::kFromDigest>(y0, y1, tally, digest, rules, stop);
  else if (needs == Needs::kShared)
    run_blocks<K, kPlain, Needs::kShared>(y0, y1, tally, digest, rules, stop);
  else
    run_blocks<K, kPlain, Needs::kPerLane>(y0, y1, tally, digest, rules, stop);
}

template <int K>
SITESIM_LANE_RULE void run_lanes(const YearDigest& digest, const energy_detail::Battery* bats,
                                 int count, const SgScoreWeights& weights, double margin,
                                 RunResult* years, const std::atomic<int>* stop) {
  LaneYear y0 = lanes_of(bats, 0, count);
  LaneYear y1 = K == 2 ? lanes_of(bats, kWidth, count) : LaneYear{};
  const double eta = bats[0].eta;
  const Needs needs = !one_eta(bats, count)                  ? Needs::kPerLane
                      : eta != 0.0 && digest.need_eta == eta ? Needs::kFromDigest
                                                             : Needs::kShared;
  const LaneRules rules{weights, margin, eta};
  StepTally tally;
  if (plain_batteries(bats, count))
    run_plain<K, true>(y0, y1, tally, digest, rules, needs, stop);
  else
    run_plain<K, false>(y0, y1, tally, digest, rules, needs, stop);
  write_lanes(y0, tally, digest, std::min(kWidth, count), years);
  if (K == 2) write_lanes(y1, tally, digest, count - kWidth, years + kWidth);
}

[[gnu::target("avx2")]] void year_lanes_avx2(const YearDigest& digest,
                                             const energy_detail::Battery* bats, int count,
                                             const SgScoreWeights& weights, double margin,
                                             RunResult* years, const std::atomic<int>* stop) {
  if (count <= kWidth)
    run_lanes<1>(digest, bats, count, weights, margin, years, stop);
  else
    run_lanes<2>(digest, bats, count, weights, margin, years, stop);
}

// Four needs a division: the watts_diff of four steps negated (the sign bit,
// as a scalar negation flips it) and divided by eta at once; returns where
// the whole fours end.
[[gnu::target("avx2")]] int form_needs_avx2(StepDigest* steps, int count, double eta) {
  const __m256d divisor = _mm256_set1_pd(eta);
  const __m256d sign = _mm256_set1_pd(-0.0);
  int k = 0;
  for (; k + kWidth <= count; k += kWidth) {
    const __m256d w = _mm256_set_pd(steps[k + 3].watts_diff, steps[k + 2].watts_diff,
                                    steps[k + 1].watts_diff, steps[k].watts_diff);
    alignas(32) double need[kWidth];
    _mm256_store_pd(need, _mm256_div_pd(_mm256_xor_pd(w, sign), divisor));
    for (int i = 0; i < kWidth; ++i) steps[k + i].need = need[i];
  }
  return k;
}

}  // namespace

void form_step_needs(StepDigest* steps, int count, double eta) {
  int k = year_lane_width() > 0 ? form_needs_avx2(steps, count, eta) : 0;
  for (; k < count; ++k) steps[k].need = -steps[k].watts_diff / eta;
}

int year_lane_width() {
  const char* const simd = std::getenv("SITESIM_SIMD");
  if (simd != nullptr && std::strcmp(simd, "off") == 0) return 0;
  return __builtin_cpu_supports("avx2") ? kMaxYearLanes : 0;
}

void year_lanes(const YearDigest& digest, const energy_detail::Battery* bats, int count,
                const SgScoreWeights& weights, double margin, RunResult* years,
                const std::atomic<int>* stop) {
  if (count > 0) year_lanes_avx2(digest, bats, count, weights, margin, years, stop);
}

void bank_years(const simulation& sim, const YearDigest& digest, const int* banks, int count,
                bool with_needs, RunResult* years) {
  const int width = std::max(year_lane_width(), 1);
  for (int done = 0; done < count;) {
    // The bank counts of one group of lanes: up to the next run without battery.
    int runs = 0;
    while (runs < width && done + runs < count && banks[done + runs] != 0) ++runs;
    if (runs == 0) {  // the run without battery has no efficiency: it never draws on one
      years[done++] = year_on_digest(digest, sim.rules_without_battery(), false, sim.stop_flag());
      continue;
    }
    const energy_detail::StepRules rules = sim.rules_for_banks(banks[done]);
    if (runs == 1) {
      years[done] = year_on_digest(digest, rules, with_needs, sim.stop_flag());
    } else {
      energy_detail::Battery bats[kMaxYearLanes];
      for (int j = 0; j < runs; ++j) bats[j] = sim.rules_for_banks(banks[done + j]).bat;
      year_lanes(digest, bats, runs, rules.weights, rules.margin, years + done, sim.stop_flag());
    }
    done += runs;
  }
}

}  // namespace sitesim
