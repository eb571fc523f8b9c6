"""The figures of the sweep (output_result.txt): grid energy, PV waste, SG
answers and scores, battery cycles."""

import numpy as np

from .common import marks_of, panel_key, per_panel_lines, per_run_axes, runs_line, show, sweep_value_figure
from ..tables import kSgAnswers, kSgScores
from ..words import only_run_text, value_text

__all__ = ["sg_answers_figure", "sg_scores_figure", "battery_cycles_figure", "sweep_figures"]


def sg_answers_figure(report, section, study, marks):
    sweep, site, table, stem = study.sweep, study.site, study.summary, "sweep_sg_answers"
    if len(table) == 1:
        answers = [f"{table.numbers(ack)[0]:.0f} of {table.numbers(ack)[0] + table.numbers(nack)[0]:.0f} "
                   f"{request}" for ack, nack, request in kSgAnswers]
        report.note(section, stem, f"SG answers: {' and '.join(answers)} requests acknowledged in "
                                   f"{only_run_text(sweep, site)}.")
        return
    kinds, same = [], []
    for ack, nack, request in kSgAnswers:
        total = table.numbers(ack) + table.numbers(nack)
        if total.max() == 0:
            same.append(f"the SG sent no {request} request")
            continue
        share = 100.0 * table.numbers(ack) / np.where(total > 0, total, np.nan)
        if np.nanmin(share) == np.nanmax(share):
            same.append(f"every run acknowledged {np.nanmax(share):.3g} % of its {request} requests")
        else:
            kinds.append((request, share, total))
    if not kinds:
        report.note(section, stem, f"SG answers: {' and '.join(same)}.")
        return
    fig, axes = per_run_axes(sweep, site, len(kinds), 1.3 + 1.1 * len(kinds))
    counts = []
    for ax, (request, share, total) in zip(axes, kinds):
        per_panel_lines(ax, sweep, share, marks)
        ax.set_ylabel(f"{request} acked (%)")
        counts.append(f"{int(total[0])} {request}" if total.min() == total.max()
                      else f"{int(total.min())} to {int(total.max())} {request}")
    panel_key(fig, axes, sweep, site)
    show(report, section, fig, stem,
         f"Share of the SG's {' and '.join(k[0] for k in kinds)} requests that the site acknowledged in each "
         f"run ({' and '.join(counts)} requests per run), in %, {runs_line(sweep, site)}"
         + (f"; not drawn: {' and '.join(same)}" if same else "") + marks.caption("ringed") + ".")


def sg_scores_figure(report, section, study, marks):
    sweep, site, table, stem = study.sweep, study.site, study.summary, "sweep_sg_scores"
    if len(table) == 1:
        scores = [f"{name} {value_text(table.numbers(c)[0] / 1000)} kWh" for c, name in kSgScores]
        report.note(section, stem, f"SG rewards and penalties: {', '.join(scores)} in {only_run_text(sweep, site)}.")
        return
    shown = [(c, name) for c, name in kSgScores if np.any(table.numbers(c) != 0)]
    if not shown:
        report.note(section, stem, "SG rewards and penalties: zero in every run.")
        return
    fig, axes = per_run_axes(sweep, site, len(shown), 0.9 + 0.95 * len(shown))
    for ax, (c, name) in zip(axes, shown):
        per_panel_lines(ax, sweep, table.numbers(c) / 1000.0, marks)
        ax.set_ylabel(f"{name}\n(kWh)")
    panel_key(fig, axes, sweep, site)
    zero = [name for c, name in kSgScores if (c, name) not in shown]
    show(report, section, fig, stem,
         "Rewards of acknowledged and penalties of refused SG requests in each run, in kWh measured against "
         f"the site's forecast consumption, {runs_line(sweep, site)}"
         + (f"; zero in every run, so not drawn: {', '.join(zero)}" if zero else "")
         + marks.caption("ringed") + ".")


def battery_cycles_figure(report, section, study, marks):
    sweep, site, table, stem = study.sweep, study.site, study.summary, "sweep_battery_cycles"
    cycles = table.numbers("#Battcycles")
    if sweep.banks == [0]:
        report.note(section, stem, "Battery cycles: the sweep has no battery.")
        return
    if len(table) == 1:
        report.note(section, stem, f"Battery cycles: {cycles[0]:.1f} in the year of {only_run_text(sweep, site)}.")
        return
    fig, axes = per_run_axes(sweep, site, 1, 2.4)
    per_panel_lines(axes[0], sweep, cycles, marks)
    axes[0].set_ylabel("cycles/year")
    axes[0].set_ylim(bottom=0)
    panel_key(fig, axes, sweep, site)
    show(report, section, fig, stem,
         "Battery cycles in the year of each run (one cycle is twice the usable capacity of throughput), "
         f"{runs_line(sweep, site)}" + marks.caption("ringed") + ".")


def grid_energy_figure(report, section, study, marks):
    sweep_value_figure(report, section, study, marks, "TotEnergyfromSG", "sweep_grid_energy",
                       "Energy drawn from the SG", limit_key="grid")


def re_waste_figure(report, section, study, marks):
    sweep_value_figure(report, section, study, marks, "TotEnergyextra", "sweep_re_waste", "PV energy wasted")


def sweep_figures(study):
    """The section's title and its figures, each a function of (report, section, study)."""
    def marked(figure):
        return lambda report, section, study: figure(report, section, study, marks_of(study.sizing, study.site))
    return "The sweep (output_result.txt)", [marked(f) for f in (grid_energy_figure, re_waste_figure,
                                                                  sg_answers_figure, sg_scores_figure,
                                                                  battery_cycles_figure)]
