"""Builds an HTML report with figures from the output files of a sitesim study.

Usage: sitesim-report DIR

Reads the outputs in DIR and writes DIR/report/index.html with every figure
beside it as PNG and SVG. A figure whose input file is missing is left out
with a line saying so; a malformed file is reported with its name and line
on standard error, its figures are left out, and the exit status is 1.

Columns of a file with a header line are found by their names in it; the
files without one have their column names here, in one place each.
"""

import html
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

kSlots = 17520
kDays = 365


class InputError(Exception):
    """A malformed input file: the message names the file and the line."""


# --- tables --------------------------------------------------------------------

class Table:
    """The rows of a tab-separated file, with its columns looked up by name.

    `lines[k]` is the line number of `rows[k]` in the file, and `header_line`
    the number of the header line the names come from (0 for a file without
    one), so that every message can name the line it is about."""

    def __init__(self, name, names, rows, lines, header_line):
        self.name = name
        self.names = names
        self.rows = rows
        self.lines = lines
        self.header_line = header_line
        self._numbers = {}

    def __len__(self):
        return len(self.rows)

    def index(self, column):
        hits = [i for i, name in enumerate(self.names) if name == column]
        where = f"{self.name} line {self.header_line}" if self.header_line else self.name
        if not hits:
            raise InputError(f"{where}: no column {column!r} in the header")
        if len(hits) > 1:
            raise InputError(f"{where}: column {column!r} appears {len(hits)} times in the header")
        return hits[0]

    def numbers(self, column):
        """The column as floats; a field that is not a number is an InputError."""
        if column not in self._numbers:
            i = self.index(column)
            values = np.empty(len(self.rows))
            for k, row in enumerate(self.rows):
                try:
                    values[k] = float(row[i])
                except ValueError:
                    raise InputError(f"{self.name} line {self.lines[k]}: field {i + 1} ({column}) "
                                     f"is not a number: {row[i]!r}") from None
            self._numbers[column] = values
        return self._numbers[column]

    def texts(self, column):
        i = self.index(column)
        return np.array([row[i] for row in self.rows])

    def tail(self, count):
        """The table of the last `count` rows."""
        return Table(self.name, self.names, self.rows[-count:], self.lines[-count:], self.header_line)

    def require(self, numeric=(), text=()):
        """Checks now that the columns exist and the numeric ones hold numbers,
        so that a malformed file is found while it is loaded."""
        for column in numeric:
            self.numbers(column)
        for column in text:
            self.index(column)
        return self


def read_lines(path):
    """The non-empty lines of a file as (line number, fields) pairs."""
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, start=1):
            line = line.rstrip("\n")
            if line:
                out.append((number, line.split("\t")))
    return out


def make_table(name, names, numbered, header_line):
    for number, fields in numbered:
        if len(fields) != len(names):
            raise InputError(f"{name} line {number}: {len(fields)} fields, expected {len(names)}")
    return Table(name, names, [f for _, f in numbered], [n for n, _ in numbered], header_line)


def read_headed(path):
    """A file whose first line names its columns. A file that every program
    run appends to repeats that line before each run's rows: the rows after
    the last copy of it are the latest run's."""
    name = os.path.basename(path)
    numbered = read_lines(path)
    if not numbered:
        raise InputError(f"{name}: empty, expected a header line")
    header_line, names = numbered[0]
    start = 1
    for k in range(1, len(numbered)):
        if numbered[k][1] == names:
            header_line, start = numbered[k][0], k + 1
    return make_table(name, names, numbered[start:], header_line)


def read_plain(path, names):
    """A file without a header line; `names` are its columns."""
    return make_table(os.path.basename(path), names, read_lines(path), 0)


def one_year(table):
    if len(table) != kSlots:
        raise InputError(f"{table.name}: {len(table)} rows, expected {kSlots}")
    return table


def last_year(table):
    """The rows of the last run in a file that every run appends to."""
    if len(table) < kSlots:
        raise InputError(f"{table.name}: {len(table)} rows, expected at least {kSlots} (one year)")
    return table.tail(kSlots)


# Columns of the files without a header line.
kMineColumns = ["day", "hh", "pre_battcharge", "post_battcharge", "current_cons", "energ_grid",
                "re_waste", "re_waste_total", "ev_energy"]
kEvColumns = ["day", "ev_energy"]
kPriceColumns = ["price"]

kSgAnswers = [("ack_UP", "nack_UP", "UP"), ("ack_DOWN", "nack_DOWN", "DOWN")]
kSgScores = [("Reward_ackUP", "ack UP reward"), ("Penalty_nackUP", "nack UP penalty"),
             ("reward_ackDOWN", "ack DOWN reward"), ("penalty_nackDOWN", "nack DOWN penalty")]
kClasses = [f"class{k}_reduction" for k in range(1, 5)] + ["class5_reduction(Wh)"]


def load_summary(path):
    table = read_headed(path)
    if not len(table):
        raise InputError(f"{table.name}: no runs (only the header line)")
    numeric = ["num_PV", "BatteryBank", "TotEnergyfromSG", "TotEnergyextra", "#Battcycles"]
    numeric += [c for answer in kSgAnswers for c in answer[:2]] + [c for c, _ in kSgScores]
    return table.require(numeric, ["RoD", "WiFi"])


def load_small(path):
    table = one_year(read_headed(path))
    return table.require(["FE", "consafterwifi", "RE_prod", "energ_grid"], ["SGmessage"])


def load_mine(path):
    return one_year(read_plain(path, kMineColumns)).require(kMineColumns)


def load_reductions(path):
    return one_year(read_headed(path)).require(kClasses)


def load_price(path):
    return last_year(read_plain(path, kPriceColumns)).require(kPriceColumns)


def load_evs(path):
    """The EV energy of the last run; None when the study had no EVs."""
    table = read_plain(path, kEvColumns)
    if not len(table):
        return None
    return last_year(table).require(kEvColumns)



class Study:
    """Every table of a study directory, loaded once. A table whose file is
    missing or malformed is None; the report has a line about it."""

    def __init__(self, report):
        self.summary = report.load("output_result.txt", load_summary)
        self.small = report.load("result_check_small.txt", load_small)
        self.mine = report.load("my_result_check.txt", load_mine)
        self.reductions = report.load("elconsumption_amountreduction.txt", load_reductions)
        self.price = report.load("energyprice.txt", load_price)
        self.price_nohouse = report.load("energyprice_nohouse.txt", load_price)
        self.evs = report.load("evs_energy_consumption.txt", load_evs)


def per_day(values, how=np.sum):
    return how(values.reshape(kDays, 48), axis=1)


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

def sweep_value_figure(report, section, table, column, stem, what):
    panels_of_run = table.numbers("num_PV").astype(int)
    banks_of_run = table.numbers("BatteryBank").astype(int)
    panels = sorted(set(panels_of_run.tolist()))
    banks = sorted(set(banks_of_run.tolist()))
    values = {(p, b): v / 1000.0 for p, b, v in zip(panels_of_run, banks_of_run, table.numbers(column))}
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


def run_labels(table):
    return [f"{p:.0f}/{b:.0f}" for p, b in zip(table.numbers("num_PV"), table.numbers("BatteryBank"))]


def per_run_axes(table):
    """A figure with one x position per run, labelled PV panels / battery banks."""
    fig, ax = plt.subplots(figsize=(min(16, 4 + 0.3 * len(table)), 4))
    many = len(table) > 20
    ax.set_xticks(np.arange(len(table)), run_labels(table), rotation=90 if many else 0,
                  fontsize=7 if many else 9)
    ax.set_xlabel("run (PV panels / battery banks)")
    return fig, ax


def per_run_bars(report, section, table, series, scale, ylabel, title, stem, caption):
    """Grouped bars per run, one bar for each (column, name) of `series`."""
    fig, ax = per_run_axes(table)
    x = np.arange(len(table))
    width = 0.8 / len(series)
    for k, (column, name) in enumerate(series):
        ax.bar(x + (k - (len(series) - 1) / 2) * width, table.numbers(column) * scale, width, label=name)
    ax.set_ylabel(ylabel)
    ax.legend(ncol=len(series), fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.2))
    ax.set_title(title)
    report.figure(section, fig, stem, caption)


def sweep_figures(report, table):
    section = []
    report.sections.append(("The sweep (output_result.txt)", section))
    sweep_value_figure(report, section, table, "TotEnergyfromSG", "sweep_grid_energy", "Energy drawn from the SG")
    sweep_value_figure(report, section, table, "TotEnergyextra", "sweep_re_waste", "PV energy wasted")
    per_run_bars(report, section, table,
                 [("ack_UP", "ack UP"), ("nack_UP", "nack UP"), ("ack_DOWN", "ack DOWN"), ("nack_DOWN", "nack DOWN")],
                 1.0, "requests", "SG answers per run", "sweep_sg_answers",
                 "Acknowledged and refused UP and DOWN requests of the SG in each run, as counts of half-hour steps.")
    per_run_bars(report, section, table,
                 [("Reward_ackUP", "reward ack UP"), ("Penalty_nackUP", "penalty nack UP"),
                  ("reward_ackDOWN", "reward ack DOWN"), ("penalty_nackDOWN", "penalty nack DOWN")], 1 / 1000.0,
                 "kWh", "SG rewards and penalties per run", "sweep_sg_scores",
                 "Rewards of acknowledged and penalties of refused SG requests in each run, in kWh measured against the site's forecast consumption.")
    fig, ax = per_run_axes(table)
    ax.plot(np.arange(len(table)), table.numbers("#Battcycles"), marker="o")
    ax.set_ylabel("cycles")
    ax.grid(alpha=0.3)
    ax.set_title("Battery cycles per run")
    report.figure(section, fig, "sweep_battery_cycles",
                  "Battery cycles in the year of each run (one cycle is twice the usable capacity of throughput).")


# --- the trace year ----------------------------------------------------------

def day_axis(ax):
    ax.set_xlabel("day of the year")
    ax.set_xlim(1, kDays)
    ax.grid(alpha=0.3)


def trace_figures(report, study):
    small, mine = study.small, study.mine
    section = []
    report.sections.append(("The trace year (last run of the sweep)", section))
    days = np.arange(1, kDays + 1)
    if small is not None:
        fig, ax = plt.subplots(figsize=(11, 4.5))
        ax.plot(days, per_day(small.numbers("RE_prod")) / 1000, label="PV production", color="#e8a600")
        ax.plot(days, per_day(small.numbers("FE")) / 1000, label="site consumption (FE)", color="#444")
        ax.plot(days, per_day(small.numbers("consafterwifi")) / 1000, label="consumption after offload", color="#777", ls="--")
        ax.plot(days, per_day(small.numbers("energ_grid")) / 1000, label="energy from the SG", color="#c0392b")
        if mine is not None:
            ax.plot(days, per_day(mine.numbers("re_waste")) / 1000, label="PV energy wasted", color="#27ae60")
        ax.set_ylabel("kWh/day")
        day_axis(ax)
        ax.legend(ncol=3, fontsize=8)
        ax.set_title("Energy per day")
        report.figure(section, fig, "trace_energy_per_day",
                      "PV production, site consumption before and after WiFi offload, energy drawn from the SG and PV energy wasted, per day of the trace run, in kWh.")
    if mine is not None:
        charge = mine.numbers("post_battcharge") / 1000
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
    sg = small.texts("SGmessage")
    down_per_day = per_day((sg == "DOWN").astype(float))
    weekly = np.array([down_per_day[d:d + 7].sum() for d in range(kDays - 6)])
    start = int(np.argmax(weekly))
    lo, hi = start * 48, (start + 7) * 48
    t = np.arange(lo, hi) / 48.0 + 1
    fig, ax = plt.subplots(figsize=(11, 4.5))
    for k in range(lo, hi):
        if sg[k] in ("UP", "DOWN"):
            ax.axvspan(k / 48.0 + 1, (k + 1) / 48.0 + 1, color="#2ecc71" if sg[k] == "UP" else "#e74c3c",
                       alpha=0.25, lw=0)
    ax.plot(t, small.numbers("RE_prod")[lo:hi], label="PV production", color="#e8a600")
    ax.plot(t, small.numbers("FE")[lo:hi], label="site consumption (FE)", color="#444")
    ax.plot(t, small.numbers("energ_grid")[lo:hi], label="energy from the SG", color="#c0392b")
    ax.set_ylabel("Wh per half hour")
    ax.set_xlabel("day of the year")
    ax.grid(alpha=0.3)
    if mine is not None:
        ax2 = ax.twinx()
        ax2.plot(t, mine.numbers("post_battcharge")[lo:hi] / 1000, color="#2980b9", lw=1)
        ax2.set_ylabel("battery charge (kWh)")
        ax.plot([], [], color="#2980b9", lw=1, label="battery charge (right axis)")
    ax.plot([], [], color="#e74c3c", alpha=0.4, lw=8, label="DOWN request")
    ax.plot([], [], color="#2ecc71", alpha=0.4, lw=8, label="UP request")
    ax.legend(ncol=3, fontsize=8, loc="upper left")
    ax.set_title(f"Week of day {start + 1} to {start + 7} ({int(weekly[start])} DOWN requests)")
    report.figure(section, fig, "trace_week",
                  f"Days {start + 1} to {start + 7}, the week with the most DOWN requests, at half-hour resolution: PV production, site consumption and energy from the SG in Wh per half hour, the battery charge in kWh; shaded steps carry an UP (green) or DOWN (red) request.")


def flexible_figures(report, study):
    reductions, evs = study.reductions, study.evs
    section = []
    report.sections.append(("Households, prices and EVs (trace run)", section))
    days = np.arange(1, kDays + 1)
    if reductions is not None:
        fig, ax = plt.subplots(figsize=(11, 4))
        for k in range(5):
            ax.plot(days, per_day(reductions.numbers(kClasses[k])), label=f"class{k + 1}", lw=1)
        ax.set_ylabel("Wh/day per household")
        day_axis(ax)
        ax.legend(ncol=5, fontsize=8)
        ax.set_title("Household consumption change per class")
        report.figure(section, fig, "households_reduction",
                      "Change of one household's consumption per day and class in the trace run, in Wh (negative: reduced on DOWN requests; positive: held-back energy given back).")
    if study.price is not None and study.price_nohouse is not None:
        fig, ax = plt.subplots(figsize=(11, 4))
        ax.plot(days, per_day(study.price.numbers("price")), label="price paid")
        ax.plot(days, per_day(study.price_nohouse.numbers("price")), label="price without households", ls="--")
        ax.set_ylabel("price per day (tariff units)")
        day_axis(ax)
        ax.legend()
        ax.set_title("Price of the energy from the SG")
        report.figure(section, fig, "price_per_day",
                      "Daily sum of the price of the energy drawn from the SG in the trace run, with and without the households' reduction, in the tariff's units (37 per MWh drawn, with rewards and surcharges per request).")
    if evs is not None:
        fig, ax = plt.subplots(figsize=(11, 4))
        ax.bar(days, per_day(evs.numbers("ev_energy")) / 1000, width=1.0)
        ax.set_ylabel("kWh/day")
        day_axis(ax)
        ax.set_title("Energy charged into the EVs")
        report.figure(section, fig, "evs_per_day",
                      "Energy charged into the EVs per day of the last run, in kWh (the EV step's energy of each half-hour step, summed per day).")


def study_summary(study):
    table = study.summary
    if table is None:
        return [("Study", "output_result.txt is missing or malformed")]
    panels = sorted({int(p) for p in table.numbers("num_PV")})
    banks = sorted({int(b) for b in table.numbers("BatteryBank")})
    return [
        ("PV panels", f"{panels[0]} to {panels[-1]}"),
        ("Battery banks", f"{banks[0]} to {banks[-1]}" + (" (0: no battery)" if banks[0] == 0 else "")),
        ("Runs", str(len(table))),
        ("WiFi offload", table.texts("WiFi")[0]),
        ("RoD (micro-BS sleep)", table.texts("RoD")[0]),
        ("EVs", "yes (their number is not recorded in the outputs)" if study.evs is not None else "none"),
    ]


def main(argv):
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        print("usage: sitesim-report DIR", file=sys.stderr if len(argv) != 2 else sys.stdout)
        return 0 if len(argv) == 2 else 2
    if not os.path.isdir(argv[1]):
        print(f"sitesim-report: {argv[1]} is not a directory", file=sys.stderr)
        return 2
    report = Report(argv[1])
    os.makedirs(report.out, exist_ok=True)
    study = Study(report)
    if study.summary is not None:
        sweep_figures(report, study.summary)
    if study.small is not None or study.mine is not None:
        trace_figures(report, study)
    flexible_figures(report, study)
    report.write_page(study_summary(study))
    print(f"sitesim-report: {report.figure_count} figures in {os.path.join(report.out, 'index.html')}")
    return 1 if report.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
