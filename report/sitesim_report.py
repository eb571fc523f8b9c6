"""Builds an HTML report with figures from the output files of a sitesim study.

Usage: sitesim-report DIR

Reads the outputs in DIR and writes DIR/report/index.html with every figure
beside it as PNG and SVG. A figure whose input file is missing is left out
with a line saying so; a malformed file is reported with its name and line
on standard error, its figures are left out, and the exit status is 1.
"""

import html
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

SLOTS = 17520
DAYS = 365


class InputError(Exception):
    """A malformed input file: the message names the file and the line."""


def parse_row(name, number, line, columns, numeric):
    """One tab-separated line as a list of fields, the `numeric` ones as floats."""
    fields = line.split("\t")
    if len(fields) != columns:
        raise InputError(f"{name} line {number}: {len(fields)} fields, expected {columns}")
    for i in numeric:
        try:
            fields[i] = float(fields[i])
        except ValueError:
            raise InputError(
                f"{name} line {number}: field {i + 1} is not a number: {fields[i]!r}"
            ) from None
    return fields


def read_table(path, columns, numeric, skip=lambda number, line: False):
    """The rows of a tab-separated file; empty lines and lines for which
    skip(number, line) holds are passed over."""
    name = os.path.basename(path)
    rows = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, start=1):
            line = line.rstrip("\n")
            if line and not skip(number, line):
                rows.append(parse_row(name, number, line, columns, numeric))
    return rows


def header_line(number, _line):
    return number == 1


def last_block(rows, name):
    """The rows of the last run in a file that every run appends to."""
    if len(rows) < SLOTS:
        raise InputError(f"{name}: {len(rows)} rows, expected at least {SLOTS} (one year)")
    return rows[-SLOTS:]


def column(rows, i):
    return np.array([r[i] for r in rows], dtype=float)


def per_day(values, how=np.sum):
    return how(values.reshape(DAYS, 48), axis=1)


class Report:
    def __init__(self, study_dir):
        self.dir = study_dir
        self.out = os.path.join(study_dir, "report")
        self.sections = []  # (title, [html pieces])
        self.problems = []  # lines about missing or malformed files
        self.failed = False
        self.figure_count = 0

    # --- inputs -------------------------------------------------------------

    def load(self, name, loader):
        path = os.path.join(self.dir, name)
        if not os.path.exists(path):
            self.problems.append(f"{name} is missing: its figures are left out.")
            return None
        try:
            return loader(path)
        except InputError as e:
            print(f"sitesim-report: {e}", file=sys.stderr)
            self.problems.append(f"{e}: its figures are left out.")
            self.failed = True
        except (OSError, UnicodeError) as e:
            print(f"sitesim-report: {name}: {e}", file=sys.stderr)
            self.problems.append(f"{name} cannot be read: its figures are left out.")
            self.failed = True
        return None

    # --- output -------------------------------------------------------------

    def figure(self, section, fig, stem, caption):
        self.figure_count += 1
        fig.tight_layout()
        for ext in ("png", "svg"):
            fig.savefig(os.path.join(self.out, f"{stem}.{ext}"), dpi=110)
        plt.close(fig)
        section.append(
            f'<figure><img src="{stem}.png" alt="{html.escape(caption)}">'
            f'<figcaption>{html.escape(caption)} '
            f'(<a href="{stem}.svg">SVG</a>)</figcaption></figure>'
        )

    def write_page(self, summary_lines):
        parts = [
            "<!DOCTYPE html>",
            '<html lang="en"><head><meta charset="utf-8">',
            "<title>sitesim study report</title>",
            "<style>body{font-family:sans-serif;max-width:1100px;margin:2em auto;padding:0 1em;color:#222}"
            "figure{margin:1.5em 0}img{max-width:100%;border:1px solid #ddd}"
            "figcaption{font-size:.9em;color:#444;margin-top:.3em}"
            ".problems{background:#fff4e5;border-left:4px solid #f0a000;padding:.5em 1em}"
            "table{border-collapse:collapse}td{padding:.1em .8em}</style>",
            "</head><body>",
            "<h1>sitesim study report</h1>",
            "<table>" + "".join(f"<tr><td>{html.escape(k)}</td><td>{html.escape(v)}</td></tr>"
                                for k, v in summary_lines) + "</table>",
        ]
        if self.problems:
            parts.append('<div class="problems"><p>Not shown:</p><ul>'
                         + "".join(f"<li>{html.escape(p)}</li>" for p in self.problems)
                         + "</ul></div>")
        for title, pieces in self.sections:
            if pieces:
                parts.append(f"<h2>{html.escape(title)}</h2>")
                parts.extend(pieces)
        # Marks the page when every image has loaded, for automated checks.
        parts.append(
            "<script>window.addEventListener('load',function(){var i=Array.prototype.slice.call("
            "document.images),b=i.filter(function(x){return !x.complete||x.naturalWidth===0;});"
            "document.body.setAttribute('data-image-check',b.length?'failed '+b.map(function(x)"
            "{return x.getAttribute('src');}).join(' '):'ok '+i.length);});</script>"
        )
        parts.append("</body></html>")
        with open(os.path.join(self.out, "index.html"), "w", encoding="utf-8") as f:
            f.write("\n".join(parts) + "\n")


# --- the sweep ---------------------------------------------------------------

SUMMARY_COLUMNS = 30
SUMMARY_NUMERIC = [0, 1] + list(range(3, 26)) + [27, 28, 29]


def load_summary(path):
    rows = read_table(path, SUMMARY_COLUMNS, SUMMARY_NUMERIC, header_line)
    if not rows:
        raise InputError(f"{os.path.basename(path)}: no runs (only the header line)")
    return rows


def sweep_value_figure(report, section, rows, col, stem, what):
    panels = sorted({int(r[0]) for r in rows})
    banks = sorted({int(r[1]) for r in rows})
    values = {(int(r[0]), int(r[1])): r[col] / 1000.0 for r in rows}
    if len(panels) == 1:
        fig, ax = plt.subplots(figsize=(8, 4))
        ax.plot(banks, [values[(panels[0], b)] for b in banks], marker="o")
        ax.set_xlabel("battery banks")
        ax.set_ylabel(f"{what} (kWh/year)")
        ax.grid(alpha=0.3)
        ax.set_title(f"{what}, {panels[0]} PV panel(s)")
        caption = f"{what} in the year over the battery-bank count, in kWh, for {panels[0]} PV panel(s)."
    else:
        grid = np.full((len(panels), len(banks)), np.nan)
        for (p, b), v in values.items():
            grid[panels.index(p), banks.index(b)] = v
        fig, ax = plt.subplots(figsize=(min(16, 2 + 0.7 * len(banks)), min(12, 1.5 + 0.5 * len(panels))))
        image = ax.imshow(grid, aspect="auto", origin="lower", cmap="viridis")
        ax.set_xticks(range(len(banks)), [str(b) for b in banks])
        ax.set_yticks(range(len(panels)), [str(p) for p in panels])
        ax.set_xlabel("battery banks")
        ax.set_ylabel("PV panels")
        fig.colorbar(image, ax=ax, label="kWh/year")
        size = max(4, min(9, 120 / max(len(banks), len(panels))))
        top = np.nanmax(grid)
        for i in range(len(panels)):
            for j in range(len(banks)):
                if not np.isnan(grid[i, j]):
                    ax.text(j, i, f"{grid[i, j]:.0f}", ha="center", va="center", fontsize=size,
                            color="white" if grid[i, j] < 0.6 * top else "black")
        ax.set_title(what)
        caption = f"{what} in the year for every PV panel count and battery-bank count of the sweep, in kWh."
    report.figure(section, fig, stem, caption)


def run_labels(rows):
    return [f"{int(r[0])}/{int(r[1])}" for r in rows]


def per_run_axes(rows):
    """A figure with one x position per run, labelled PV panels / battery banks."""
    fig, ax = plt.subplots(figsize=(min(16, 4 + 0.3 * len(rows)), 4))
    many = len(rows) > 20
    ax.set_xticks(np.arange(len(rows)), run_labels(rows), rotation=90 if many else 0,
                  fontsize=7 if many else 9)
    ax.set_xlabel("run (PV panels / battery banks)")
    return fig, ax


def per_run_bars(report, section, rows, series, scale, ylabel, title, stem, caption):
    """Grouped bars per run, one bar for each (column, name) of `series`."""
    fig, ax = per_run_axes(rows)
    x = np.arange(len(rows))
    width = 0.8 / len(series)
    for k, (col, name) in enumerate(series):
        ax.bar(x + (k - (len(series) - 1) / 2) * width, column(rows, col) * scale, width, label=name)
    ax.set_ylabel(ylabel)
    ax.legend(ncol=len(series), fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.2))
    ax.set_title(title)
    report.figure(section, fig, stem, caption)


def sweep_figures(report, rows):
    section = []
    report.sections.append(("The sweep (output_result.txt)", section))
    sweep_value_figure(report, section, rows, 13, "sweep_grid_energy", "Energy drawn from the SG")
    sweep_value_figure(report, section, rows, 16, "sweep_re_waste", "PV energy wasted")
    per_run_bars(report, section, rows,
                 [(18, "ack UP"), (20, "nack UP"), (22, "ack DOWN"), (24, "nack DOWN")], 1.0,
                 "requests", "SG answers per run", "sweep_sg_answers",
                 "Acknowledged and refused UP and DOWN requests of the SG in each run, as counts of half-hour steps.")
    per_run_bars(report, section, rows,
                 [(19, "reward ack UP"), (21, "penalty nack UP"), (23, "reward ack DOWN"),
                  (25, "penalty nack DOWN")], 1 / 1000.0,
                 "kWh", "SG rewards and penalties per run", "sweep_sg_scores",
                 "Rewards of acknowledged and penalties of refused SG requests in each run, in kWh measured against the site's forecast consumption.")
    fig, ax = per_run_axes(rows)
    ax.plot(np.arange(len(rows)), column(rows, 17), marker="o")
    ax.set_ylabel("cycles")
    ax.grid(alpha=0.3)
    ax.set_title("Battery cycles per run")
    report.figure(section, fig, "sweep_battery_cycles",
                  "Battery cycles in the year of each run (one cycle is twice the usable capacity of throughput).")


# --- the trace year ----------------------------------------------------------

def load_small(path):
    rows = read_table(path, 11, [0, 1, 3, 4, 5, 6, 7, 8, 9, 10], header_line)
    if len(rows) != SLOTS:
        raise InputError(f"{os.path.basename(path)}: {len(rows)} rows, expected {SLOTS}")
    return rows


def load_mine(path):
    rows = read_table(path, 9, list(range(9)))
    if len(rows) != SLOTS:
        raise InputError(f"{os.path.basename(path)}: {len(rows)} rows, expected {SLOTS}")
    return rows


def load_appended(columns, numeric, header_word):
    """A file that every call appends to, headers included: the last year's rows."""
    def loader(path):
        rows = read_table(path, columns, numeric, lambda _n, line: line.startswith(header_word))
        return last_block(rows, os.path.basename(path))
    return loader


def day_axis(ax):
    ax.set_xlabel("day of the year")
    ax.set_xlim(1, DAYS)
    ax.grid(alpha=0.3)


def trace_figures(report, small, mine):
    section = []
    report.sections.append(("The trace year (last run of the sweep)", section))
    days = np.arange(1, DAYS + 1)
    if small is not None:
        fig, ax = plt.subplots(figsize=(11, 4.5))
        ax.plot(days, per_day(column(small, 7)) / 1000, label="PV production", color="#e8a600")
        ax.plot(days, per_day(column(small, 3)) / 1000, label="site consumption (FE)", color="#444")
        ax.plot(days, per_day(column(small, 4)) / 1000, label="consumption after offload", color="#777", ls="--")
        ax.plot(days, per_day(column(small, 10)) / 1000, label="energy from the SG", color="#c0392b")
        if mine is not None:
            ax.plot(days, per_day(column(mine, 6)) / 1000, label="PV energy wasted", color="#27ae60")
        ax.set_ylabel("kWh/day")
        day_axis(ax)
        ax.legend(ncol=3, fontsize=8)
        ax.set_title("Energy per day")
        report.figure(section, fig, "trace_energy_per_day",
                      "PV production, site consumption before and after WiFi offload, energy drawn from the SG and PV energy wasted, per day of the trace run, in kWh.")
    if mine is not None:
        charge = column(mine, 3) / 1000
        fig, ax = plt.subplots(figsize=(11, 4))
        ax.fill_between(days, per_day(charge, np.min), per_day(charge, np.max), alpha=0.3, label="daily min to max")
        ax.plot(days, per_day(charge, np.mean), label="daily mean")
        ax.set_ylabel("kWh")
        day_axis(ax)
        ax.legend()
        ax.set_title("Battery charge")
        report.figure(section, fig, "trace_battery_charge",
                      "Battery charge at the end of each half-hour step of the trace run: the band spans each day's minimum and maximum, the line is the daily mean, in kWh.")
    if small is not None:
        week_figure(report, section, small, mine)


def week_figure(report, section, small, mine):
    sg = np.array([r[2] for r in small])
    down_per_day = per_day((sg == "DOWN").astype(float))
    weekly = np.array([down_per_day[d:d + 7].sum() for d in range(DAYS - 6)])
    start = int(np.argmax(weekly))
    lo, hi = start * 48, (start + 7) * 48
    t = np.arange(lo, hi) / 48.0 + 1
    fig, ax = plt.subplots(figsize=(11, 4.5))
    for k in range(lo, hi):
        if sg[k] in ("UP", "DOWN"):
            ax.axvspan(k / 48.0 + 1, (k + 1) / 48.0 + 1, color="#2ecc71" if sg[k] == "UP" else "#e74c3c",
                       alpha=0.25, lw=0)
    ax.plot(t, column(small, 7)[lo:hi], label="PV production", color="#e8a600")
    ax.plot(t, column(small, 3)[lo:hi], label="site consumption (FE)", color="#444")
    ax.plot(t, column(small, 10)[lo:hi], label="energy from the SG", color="#c0392b")
    ax.set_ylabel("Wh per half hour")
    ax.set_xlabel("day of the year")
    ax.grid(alpha=0.3)
    if mine is not None:
        ax2 = ax.twinx()
        ax2.plot(t, column(mine, 3)[lo:hi] / 1000, color="#2980b9", lw=1)
        ax2.set_ylabel("battery charge (kWh)")
        ax.plot([], [], color="#2980b9", lw=1, label="battery charge (right axis)")
    ax.plot([], [], color="#e74c3c", alpha=0.4, lw=8, label="DOWN request")
    ax.plot([], [], color="#2ecc71", alpha=0.4, lw=8, label="UP request")
    ax.legend(ncol=3, fontsize=8, loc="upper left")
    ax.set_title(f"Week of day {start + 1} to {start + 7} ({int(weekly[start])} DOWN requests)")
    report.figure(section, fig, "trace_week",
                  f"Days {start + 1} to {start + 7}, the week with the most DOWN requests, at half-hour resolution: PV production, site consumption and energy from the SG in Wh per half hour, the battery charge in kWh; shaded steps carry an UP (green) or DOWN (red) request.")


def flexible_figures(report, reductions, price, price_nohouse, evs):
    section = []
    report.sections.append(("Households, prices and EVs (trace run)", section))
    days = np.arange(1, DAYS + 1)
    if reductions is not None:
        fig, ax = plt.subplots(figsize=(11, 4))
        for k in range(5):
            ax.plot(days, per_day(column(reductions, 3 + k)), label=f"class{k + 1}", lw=1)
        ax.set_ylabel("Wh/day per household")
        day_axis(ax)
        ax.legend(ncol=5, fontsize=8)
        ax.set_title("Household consumption change per class")
        report.figure(section, fig, "households_reduction",
                      "Change of one household's consumption per day and class in the trace run, in Wh (negative: reduced on DOWN requests; positive: held-back energy given back).")
    if price is not None and price_nohouse is not None:
        fig, ax = plt.subplots(figsize=(11, 4))
        ax.plot(days, per_day(price), label="price paid")
        ax.plot(days, per_day(price_nohouse), label="price without households", ls="--")
        ax.set_ylabel("price per day (tariff units)")
        day_axis(ax)
        ax.legend()
        ax.set_title("Price of the energy from the SG")
        report.figure(section, fig, "price_per_day",
                      "Daily sum of the price of the energy drawn from the SG in the trace run, with and without the households' reduction, in the tariff's units (37 per MWh drawn, with rewards and surcharges per request).")
    if evs is not None:
        fig, ax = plt.subplots(figsize=(11, 4))
        ax.bar(days, per_day(evs) / 1000, width=1.0)
        ax.set_ylabel("kWh/day")
        day_axis(ax)
        ax.set_title("Energy charged into the EVs")
        report.figure(section, fig, "evs_per_day",
                      "Energy charged into the EVs per day of the last run, in kWh (the EV step's energy of each half-hour step, summed per day).")


def load_lines_of_numbers(path):
    name = os.path.basename(path)
    values = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, start=1):
            line = line.strip()
            if not line:
                continue
            try:
                values.append(float(line))
            except ValueError:
                raise InputError(f"{name} line {number}: not a number: {line!r}") from None
    return np.array(last_block(values, name), dtype=float)


def load_evs(path):
    rows = read_table(path, 2, [0, 1])
    if not rows:
        return None
    return column(last_block(rows, os.path.basename(path)), 1)


def study_summary(rows, evs_present):
    if rows is None:
        return [("Study", "output_result.txt is missing or malformed")]
    panels = sorted({int(r[0]) for r in rows})
    banks = sorted({int(r[1]) for r in rows})
    return [
        ("PV panels", f"{panels[0]} to {panels[-1]}"),
        ("Battery banks", f"{banks[0]} to {banks[-1]}" + (" (0: no battery)" if banks[0] == 0 else "")),
        ("Runs", str(len(rows))),
        ("WiFi offload", rows[0][26]),
        ("RoD (micro-BS sleep)", rows[0][2]),
        ("EVs", "yes (their number is not recorded in the outputs)" if evs_present else "none"),
    ]


def main(argv):
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        print("usage: sitesim-report DIR", file=sys.stderr if len(argv) != 2 else sys.stdout)
        return 0 if len(argv) == 2 else 2
    study = argv[1]
    if not os.path.isdir(study):
        print(f"sitesim-report: {study} is not a directory", file=sys.stderr)
        return 2
    report = Report(study)
    os.makedirs(report.out, exist_ok=True)
    summary = report.load("output_result.txt", load_summary)
    if summary is not None:
        sweep_figures(report, summary)
    small = report.load("result_check_small.txt", load_small)
    mine = report.load("my_result_check.txt", load_mine)
    if small is not None or mine is not None:
        trace_figures(report, small, mine)
    reductions = report.load("elconsumption_amountreduction.txt", load_appended(8, list(range(8)), "day"))
    price = report.load("energyprice.txt", load_lines_of_numbers)
    price_nohouse = report.load("energyprice_nohouse.txt", load_lines_of_numbers)
    evs = report.load("evs_energy_consumption.txt", load_evs)
    flexible_figures(report, reductions, price, price_nohouse, evs)
    report.write_page(study_summary(summary, evs is not None))
    print(f"sitesim-report: {report.figure_count} figures in {os.path.join(report.out, 'index.html')}")
    return 1 if report.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
