"""The tables of a batch: DIR/cases.csv, every summary row of every study
with the case's parameters, and DIR/replicates.csv, the statistics of each
configuration over a case's seed replicates. Both are formed from the plan
of the run that made the studies, and each is written whole or not at all.

Run as a script it is the workflow's collect job: batch_collect.py PLAN RUN
CASES REPLICATES."""

import csv
import io
import json
import os
import sys
from decimal import Decimal, localcontext
from fractions import Fraction

from batch_run import atomic_output
from sitesim.tables import read_summary_rows

__all__ = ["collect", "kConfigurationColumns"]

# summary.csv's first columns, which describe the configuration of a run;
# every later column is a result, and replicates.csv gives its statistics.
# The batch test checks them against the header the program writes.
kConfigurationColumns = (
    "case", "panels", "banks", "pv_peak_kwp", "battery_nominal_kwh", "battery_usable_kwh",
    "rod", "wifi", "evs", "seed", "traffic_scale_mb1", "traffic_scale_mb2",
    "traffic_scale_mb3", "traffic_scale_mb4", "traffic_scale_mb5", "traffic_scale_mb6",
    "sleep_threshold")
kStatistics = ("mean", "sd", "p5", "p95")
kDecimals = Decimal("0.000001")


def exact(text):
    """The decimal text of a summary value as an exact fraction; None for an
    empty field (a share of nothing) or one that is not a finite number."""
    try:
        return Fraction(text)
    except (ValueError, ZeroDivisionError):
        return None


def decimal_text(value):
    """An exact value with six decimals, as summary.csv writes its values."""
    with localcontext() as context:
        context.prec = 60
        rounded = (Decimal(value.numerator) / Decimal(value.denominator)).quantize(kDecimals)
    return str(rounded if rounded != 0 else abs(rounded))


def percentile(ordered, fraction):
    """Linear interpolation between the closest ranks (numpy's default, R's
    type 7), exact."""
    position = (len(ordered) - 1) * fraction
    below = int(position)
    above = min(below + 1, len(ordered) - 1)
    return ordered[below] + (ordered[above] - ordered[below]) * (position - below)


def statistics(texts):
    """Mean, sample standard deviation (n - 1), 5th and 95th percentile; all
    empty when a value is missing or not a number, the deviation empty for
    a single replicate."""
    values = [exact(text) for text in texts]
    if any(value is None for value in values):
        return ["", "", "", ""]
    n = len(values)
    mean = sum(values) / n
    if n > 1:
        variance = sum((value - mean) ** 2 for value in values) / (n - 1)
        with localcontext() as context:
            context.prec = 60
            deviation = (Decimal(variance.numerator) / Decimal(variance.denominator)).sqrt()
        sd = decimal_text(Fraction(deviation))
    else:
        sd = ""
    ordered = sorted(values)
    return [decimal_text(mean), sd, decimal_text(percentile(ordered, Fraction(1, 20))),
            decimal_text(percentile(ordered, Fraction(19, 20)))]


def write_csv(path, header, rows):
    with atomic_output(path) as file:
        writer = csv.writer(file, lineterminator="\n")
        writer.writerow(header)
        writer.writerows(rows)


def csv_line(fields):
    """One row as the csv module writes it."""
    buffer = io.StringIO()
    csv.writer(buffer, lineterminator="\n").writerow(fields)
    return buffer.getvalue()


def case_lines(text, rows, values):
    """The lines of cases.csv for one summary.csv: each row with the case's
    values after its first field, as the csv module would write the row.
    summary.csv's own fields are numbers, empty, or the case name, so its
    lines are copied as they are; a file with a quote, a carriage return
    or a line of one field goes through the csv module instead."""
    # The values with a comma after each: a last field "x" cut off again, so
    # that one empty value is written as the csv module writes it in a row.
    between = csv_line([*values, "x"])[:-2]
    lines = text.split("\n")[1:]
    if '"' in text or "\r" in text or any(line and "," not in line for line in lines):
        return [csv_line([row[0], *values, *row[1:]]) for row in rows]
    return [f"{first},{between}{rest}\n" for first, _, rest in
            (line.partition(",") for line in lines if line)]


def write_cases(plan, root, path):
    """Writes cases.csv, a study at a time; summary.csv's header and each
    replicated case's values and the rows of its replicates, in seed order."""
    parameters = plan["parameters"]
    first_line, summary_header, replicated = None, None, {}
    with atomic_output(path) as file:
        for study in plan["studies"]:
            summary = os.path.join(root, "cases", study["dir"], "summary.csv")
            text, header, rows = read_summary_rows(summary)
            line = text.split("\n", 1)[0]
            if first_line is None:
                first_line, summary_header = line, header
                file.write(csv_line(["case", *parameters, *summary_header[1:]]))
            elif line != first_line:
                raise ValueError(f"{summary}: its columns differ from the other studies'")
            values = [study["parameters"][key] for key in parameters]
            file.writelines(case_lines(text, rows, values))
            if study["replicated"]:
                replicated.setdefault(study["case"], (values, []))[1].append((summary, rows))
    return summary_header, replicated


def replicate_rows(case, values, replicates, configuration, results):
    first_path, first_rows = replicates[0]
    for path, rows in replicates:
        if len(rows) != len(first_rows):
            raise ValueError(f"{path}: {len(rows)} runs, {first_path}: {len(first_rows)}")
    for runs in zip(*(rows for _, rows in replicates)):
        setting = [runs[0][i] for i in configuration]
        if any([run[i] for i in configuration] != setting for run in runs):
            raise ValueError(f"case {case}: the replicates' runs are not in the same order")
        row = [case, *values, *setting, str(len(runs))]
        for i in results:
            row.extend(statistics([run[i] for run in runs]))
        yield row


def collect(plan, root, cases_path, replicates_path):
    """Writes the table of every summary row and the replicate statistics
    of the studies of plan, whose folders are under root/cases/."""
    parameters = plan["parameters"]
    summary_header, replicated = write_cases(plan, root, cases_path)
    configuration = [i for i, name in enumerate(summary_header)
                     if name in kConfigurationColumns and name not in ("case", "seed")]
    results = [i for i, name in enumerate(summary_header) if name not in kConfigurationColumns]
    header = (["case", *parameters, *(summary_header[i] for i in configuration), "replicates"]
              + [f"{summary_header[i]}_{s}" for i in results for s in kStatistics])
    rows = [row for case, (values, replicates) in replicated.items()
            for row in replicate_rows(case, values, replicates, configuration, results)]
    write_csv(replicates_path, header, rows)


def main(argv):
    """The workflow's collect job: PLAN RUN CASES REPLICATES, from the plan
    of run RUN and no other."""
    plan_path, run, cases_path, replicates_path = argv
    with open(plan_path, encoding="utf-8") as file:
        plan = json.load(file)
    if str(plan.get("run")) != run:
        print(f"sitesim-batch: {plan_path} is the plan of run {plan.get('run')}, not of {run}",
              file=sys.stderr)
        return 1
    collect(plan, os.path.dirname(os.path.abspath(plan_path)), cases_path, replicates_path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
