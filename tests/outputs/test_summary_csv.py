"""summary.csv, read as users read it: pandas.read_csv with no argument loads
it, and every value equals output_result.txt's in the unit its column names.
Needs SITESIM_BINARY and SITESIM_EXAMPLES_DIR (CTest sets them)."""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest

import pandas

SITESIM = os.environ["SITESIM_BINARY"]
EXAMPLES = os.environ["SITESIM_EXAMPLES_DIR"]

# summary.csv column: (output_result.txt column, factor to the stated unit)
SAME_VALUES = {
    "panels": ("num_PV", 1), "banks": ("BatteryBank", 1),
    "sleep_threshold": ("rho", 1), "consumption_kwh": ("total_cons", 1e-3),
    "grid_steps": ("#energyfromSG", 1), "grid_step_fraction": ("P_fromSG", 1),
    "grid_energy_kwh": ("TotEnergyfromSG", 1e-3), "waste_steps": ("#REwaste", 1),
    "waste_step_fraction": ("P_REwaste", 1), "pv_waste_kwh": ("TotEnergyextra", 1e-3),
    "battery_cycles": ("#Battcycles", 1), "ack_up": ("ack_UP", 1),
    "reward_ack_up_kwh": ("Reward_ackUP", 1e-3), "nack_up": ("nack_UP", 1),
    "penalty_nack_up_kwh": ("Penalty_nackUP", 1e-3), "ack_down": ("ack_DOWN", 1),
    "reward_ack_down_kwh": ("reward_ackDOWN", 1e-3), "nack_down": ("nack_DOWN", 1),
    "penalty_nack_down_kwh": ("penalty_nackDOWN", 1e-3),
    "consumption_no_rod_kwh": ("Totalcons_noROD", 1e-3),
    "consumption_rod_kwh": ("Totalcons_ROD", 1e-3),
    "micro_offload_load": ("TotalMicro_offload", 1),
}
SAME_VALUES.update({f"traffic_scale_mb{i}": (f"vet_cost[{i}]", 1) for i in range(1, 7)})


def study(*args):
    directory = tempfile.mkdtemp(prefix="sitesim-summary-")
    for path in glob.glob(os.path.join(EXAMPLES, "*")):
        if os.path.isfile(path) and not path.endswith(".sh"):
            shutil.copy(path, directory)
    subprocess.run([SITESIM, "--quiet", *args], cwd=directory, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True, timeout=600)
    return directory


class SummaryCsv(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dirs = {
            "sweep": study("--seed", "3", "--banks", "4", "--panels", "3", "--evs", "0",
                           "--wifi", "on", "--case", "sweep, on"),
            "evs": study("--seed", "5", "--banks", "0", "--panels", "2", "--evs", "2",
                         "--ev-max-energy", "50", "--smart-charging", "0", "--ev-start", "20",
                         "--ev-end", "8", "--ev-random-charge", "1", "--wifi", "off",
                         "--summary-only"),
        }

    @classmethod
    def tearDownClass(cls):
        for directory in cls.dirs.values():
            shutil.rmtree(directory, ignore_errors=True)

    def test_values_equal_output_result_in_the_stated_units(self):
        for name, directory in self.dirs.items():
            summary = pandas.read_csv(os.path.join(directory, "summary.csv"))
            result = pandas.read_csv(os.path.join(directory, "output_result.txt"), sep="\t",
                                     dtype=str)
            self.assertEqual(len(summary), len(result), name)
            for column, (source, factor) in SAME_VALUES.items():
                for got, text in zip(summary[column], result[source]):
                    # Within the rounding of both files: output_result.txt's
                    # last printed decimal and summary.csv's sixth.
                    decimals = len(text.strip().partition(".")[2])
                    delta = 0.5 * 10.0 ** -decimals * factor + 0.5e-6 + 1e-12
                    self.assertAlmostEqual(got, float(text) * factor, delta=delta,
                                           msg=f"{name}: {column}")
            self.assertEqual(list(summary["wifi"]), [int(w == "ON") for w in result["WiFi"]])
            self.assertEqual(list(summary["rod"]), [int(r == "ON") for r in result["RoD"]])

    def test_configuration_and_derived_figures(self):
        summary = pandas.read_csv(os.path.join(self.dirs["sweep"], "summary.csv"))
        self.assertEqual(set(summary["case"]), {"sweep, on"})
        self.assertEqual(list(summary["pv_peak_kwp"]), [10.0] * 4 + [20.0] * 4 + [30.0] * 4)
        self.assertEqual(list(summary["battery_usable_kwh"][:4]), [1.68, 3.36, 5.04, 6.72])
        self.assertEqual(list(summary["battery_nominal_kwh"][:2]), [2.4, 4.8])
        self.assertTrue((summary["seed"] == 3).all())
        # One panel is the PV file's whole system: 15,736.165 kWh a year.
        self.assertAlmostEqual(summary["pv_production_kwh"][0], 15736.165, delta=1e-3)
        for _, row in summary.iterrows():
            self.assertAlmostEqual(row["pv_waste_fraction"],
                                   row["pv_waste_kwh"] / row["pv_production_kwh"], delta=1e-6)
            self.assertAlmostEqual(row["pv_self_consumption_fraction"],
                                   1 - row["pv_waste_fraction"], delta=2e-6)
            self.assertAlmostEqual(row["renewable_fraction"],
                                   1 - row["grid_energy_kwh"] / row["consumption_kwh"], delta=1e-6)
            self.assertAlmostEqual(row["ack_up_rate"],
                                   row["ack_up"] / (row["ack_up"] + row["nack_up"]), delta=1e-6)

    def test_summary_only_leaves_out_every_other_file(self):
        directory = self.dirs["evs"]
        outputs = {f for f in os.listdir(directory) if not os.path.exists(os.path.join(EXAMPLES, f))}
        self.assertEqual(outputs, {"output_result.txt", "summary.csv", "sitesim-study.toml"})
        summary = pandas.read_csv(os.path.join(directory, "summary.csv"))
        self.assertTrue(summary["case"].isna().all())  # no case name: empty
        self.assertTrue((summary["ev_energy_kwh"] > 0).all())
        self.assertTrue(summary["ack_up_rate"].notna().all())


if __name__ == "__main__":
    unittest.main()
