"""Statistics of a value over n weather years, as years.csv gives them: the
mean, the standard deviation (n − 1 in the denominator) and the exceedance
level Px, the value that the years exceed x % of the time, by two methods:
normal (mean − z × sd, z the standard normal quantile of x ÷ 100) and
empirical (the years sorted from the highest value to the lowest, the year
of rank i at 100 × i ÷ n %, linear between two ranks). Px is defined for
100 ÷ n ≤ x ≤ 100 − 100 ÷ n. Pure: plain Python, in the order of
operations of the program's years.csv, so that both give the same digits."""

import math
from statistics import NormalDist

__all__ = ["kLevels", "kTolerance", "mean_of", "standard_deviation_of", "normal_quantile", "px_defined",
           "level_range", "range_text", "px_normal", "px_empirical", "levels_of", "level_name", "statistics_of",
           "column_names"]

kLevels = (50.0, 90.0)
# Levels and ranks this close to a bound are on it (100 ÷ n is seldom exact).
kTolerance = 1e-9


def mean_of(values):
    total = 0.0
    for v in values:
        total += v
    return total / len(values)


def standard_deviation_of(values):
    """Bessel's: the squared deviations ÷ (n − 1); 0 for fewer than two values."""
    if len(values) < 2:
        return 0.0
    mean = mean_of(values)
    total = 0.0
    for v in values:
        total += (v - mean) * (v - mean)
    return math.sqrt(total / (len(values) - 1))


def normal_quantile(p):
    """z with Φ(z) = p: 0 for 0.5, 1.2816 for 0.9."""
    return NormalDist().inv_cdf(p)


def px_defined(x, n):
    """Whether Px is defined for n years: 100 ÷ n ≤ x ≤ 100 − 100 ÷ n (n ≥ 2)."""
    if n < 2:
        return False
    low = 100.0 / n
    return low - kTolerance <= x <= 100.0 - low + kTolerance


def level_range(n):
    """(lowest, highest) x of a Px defined for n years."""
    return 100.0 / n, 100.0 - 100.0 / n


def range_text(x, n):
    """The refusal of a level x that n years do not define, in the program's words."""
    low, high = level_range(n) if n > 0 else (math.inf, -math.inf)
    return f"--p-level {x:g}: not defined for {n} weather years (needs {low:g} <= X <= {high:g})"


def px_normal(values, x):
    """Px by the normal method; None where it is not defined."""
    if not px_defined(x, len(values)):
        return None
    return mean_of(values) - normal_quantile(x / 100.0) * standard_deviation_of(values)


def px_empirical(values, x):
    """Px by the empirical method; None where it is not defined."""
    if not px_defined(x, len(values)):
        return None
    ranked = sorted(values, reverse=True)
    rank = x * len(ranked) / 100.0  # rank i (1-based) stands at 100 i ÷ n %
    below = math.floor(rank + kTolerance)
    fraction = max(0.0, rank - below)
    if fraction < kTolerance or below >= len(ranked):
        return ranked[below - 1]
    return ranked[below - 1] + fraction * (ranked[below] - ranked[below - 1])


def levels_of(p_level=None):
    """The levels of the columns: P50 and P90, and p_level when it is another."""
    return list(kLevels) + ([float(p_level)] if p_level is not None and float(p_level) not in kLevels else [])


def level_name(x):
    """p50, p90, p33.3333: the level's part of a column name (printf's %g)."""
    return f"p{x:g}"


def column_names(quantity, levels):
    """The columns of one quantity: its mean, its sd, and per level the two methods."""
    names = [f"{quantity}_mean", f"{quantity}_sd"]
    for x in levels:
        names += [f"{quantity}_{level_name(x)}_normal", f"{quantity}_{level_name(x)}_empirical"]
    return names


def statistics_of(values, levels):
    """The values of column_names(·, levels) for one configuration's years,
    None where undefined (a level the count of years does not define, or a
    year whose value is undefined)."""
    values = [float(v) for v in values]
    if not values or not all(math.isfinite(v) for v in values):
        return [None] * (2 + 2 * len(levels))
    out = [mean_of(values), standard_deviation_of(values)]
    for x in levels:
        out += [px_normal(values, x), px_empirical(values, x)]
    return out
