"""Counts, sizes and values in words for captions, tables and notes. Pure."""

import numpy as np



__all__ = ["panels_text", "banks_text", "value_text", "energy_unit", "only_run_text", "configuration_words",
           "panels_words", "and_list", "seeds_text", "range_text"]


def panels_text(count, site):
    unit = "panel" if count == 1 else "panels"
    return f"{count} {unit}" + (f" ({count * site.panel_kwp:g} kWp)" if site.panel_kwp else "")


def banks_text(count, site):
    if count == 0:
        return "no battery"
    unit = "bank" if count == 1 else "banks"
    return f"{count} {unit} ({count * site.bank_usable_kwh:.4g} kWh usable)"


def value_text(value):
    return f"{value:.0f}" if abs(value) >= 100 else f"{value:.3g}"


def energy_unit(kwh):
    """kWh, or MWh once the values reach 10 000 kWh: (kWh in one unit, its name)."""
    return (1000.0, "MWh") if np.nanmax(np.abs(kwh)) >= 10000 else (1.0, "kWh")


def only_run_text(sweep, site):
    return f"the only run, with {panels_text(sweep.panels[0], site)} and {banks_text(sweep.banks[0], site)}"


def configuration_words(configuration):
    panels, banks = configuration
    return f"{panels} panel{'' if panels == 1 else 's'} and {banks} bank{'' if banks == 1 else 's'}"


def panels_words(count):
    return f"{count} panel" + ("" if count == 1 else "s")


def and_list(words):
    return words[0] if len(words) == 1 else ", ".join(words[:-1]) + " and " + words[-1]


def seeds_text(seeds):
    """1-3, 7, 9-10: the seeds in ranges."""
    parts, start = [], 0
    for k in range(1, len(seeds) + 1):
        if k == len(seeds) or seeds[k] != seeds[k - 1] + 1:
            run = seeds[start:k]
            parts.append(str(run[0]) if len(run) == 1 else f"{run[0]}-{run[-1]}")
            start = k
    return ", ".join(parts)


def range_text(counts):
    return str(counts[0]) if len(counts) == 1 else f"{counts[0]}\u00a0to\u00a0{counts[-1]}"
