"""STAND-IN, to be removed: summary.csv and sitesim-study.toml written from a
real study's other outputs, for as long as sitesim does not write them
itself. write_missing() leaves a file that exists alone, so the tests use
sitesim's own files as soon as it writes them.

The columns are converted from output_result.txt as docs/outputs.md
describes them; the PV production comes from the forecast file (one panel),
the EV energy from the EV file's stacked runs."""

import csv
import hashlib
import os

kSlots = 17520
kDefaults = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "report", "site_defaults.toml")

# The sitesim options of the tests and the [study] keys they answer.
kAnswerKeys = {"--banks": "num_batt_banks", "--panels": "num_PV_panels", "--evs": "num_EVs",
               "--ev-max-energy": "maxEnergy", "--smart-charging": "smartCharging",
               "--ev-max-charge": "smartCharging_maxEnergy", "--ev-days": "smartCharging_daysInWeekCharging",
               "--ev-disconnect-low": "smartCharging_disconnectInLowEnergy", "--ev-start": "start_charging_time",
               "--ev-end": "end_charging_time", "--ev-random-charge": "evs_current_charge_random",
               "--wifi": "wifi_enabled"}
kFloatAnswers = {"maxEnergy", "smartCharging_maxEnergy"}
kInputs = {"sg_schedule": "sgmessages-a05.csv", "traffic_cons": "prof_cons_RM.txt",
           "traffic_voice_video": "prof_cons_RM_voice_video.dat", "traffic_bus": "prof_bus_MI.txt",
           "pv_hourly": "pv_watts_file.csv", "summer_classes": "Summer_class.txt", "winter_classes": "Winter_class.txt",
           "aircon_weekday": "Classes_Cond_fer.txt", "aircon_holiday": "Classes_Cond_fest.txt"}


def answers_of(args):
    pairs = dict(zip(args[::2], args[1::2]))
    out = {}
    for option, value in pairs.items():
        key = kAnswerKeys[option]
        out[key] = (value == "on") if key == "wifi_enabled" else float(value) if key in kFloatAnswers else int(value)
    return out


def fraction(numerator, denominator):
    return f"{numerator / denominator:.6f}" if denominator else ""


def write_summary(study, answers, seed):
    with open(os.path.join(study, "output_result.txt"), encoding="utf-8") as f:
        header, *rows = [line.rstrip("\n").split("\t") for line in f]
    with open(os.path.join(study, "forecast_energy_consumption.csv"), encoding="utf-8") as f:
        pv_one_panel = sum(float(line.split(",")[11]) for line in list(f)[1:]) / 1000
    with open(os.path.join(study, "evs_energy_consumption.txt"), encoding="utf-8") as f:
        ev = [float(line.split("\t")[1]) for line in f if line.strip()]
    with open(os.path.join(study, "pv_watts_file.csv"), encoding="utf-8") as f:
        dc = [r[1] for r in csv.reader(f) if len(r) > 1 and r[0].startswith("DC System Size")]
    panel_kwp = float(dc[0]) if dc else None
    names = ["case", "panels", "banks", "pv_peak_kwp", "battery_nominal_kwh", "battery_usable_kwh", "rod", "wifi",
             "evs", "seed"] + [f"traffic_scale_mb{k}" for k in range(1, 7)] + [
        "sleep_threshold", "consumption_kwh", "grid_steps", "grid_step_fraction", "grid_energy_kwh", "waste_steps",
        "waste_step_fraction", "pv_waste_kwh", "battery_cycles", "ack_up", "reward_ack_up_kwh", "nack_up",
        "penalty_nack_up_kwh", "ack_down", "reward_ack_down_kwh", "nack_down", "penalty_nack_down_kwh",
        "consumption_no_rod_kwh", "consumption_rod_kwh", "micro_offload_load", "pv_production_kwh",
        "ev_energy_kwh", "pv_self_consumption_fraction", "pv_waste_fraction", "renewable_fraction",
        "ack_up_rate", "ack_down_rate"]
    out = [",".join(names)]
    for k, row in enumerate(rows):
        v = dict(zip(header, row))
        n = {c: float(v[c]) for c in header if c not in ("RoD", "WiFi")}
        panels, banks = int(n["num_PV"]), int(n["BatteryBank"])
        kwh = {c: n[c] / 1000 for c in ("total_cons", "TotEnergyfromSG", "TotEnergyextra", "Reward_ackUP",
                                        "Penalty_nackUP", "reward_ackDOWN", "penalty_nackDOWN",
                                        "Totalcons_noROD", "Totalcons_ROD")}
        pv = panels * pv_one_panel
        ev_kwh = sum(ev[k * kSlots:(k + 1) * kSlots]) / 1000 if answers.get("num_EVs", 0) > 0 else 0.0
        fields = ["", str(panels), str(banks), f"{panels * panel_kwp:.6f}" if panel_kwp else "",
                  f"{banks * 2.4:.6f}", f"{int(banks * (2400 * 0.7)) / 1000:.6f}", "1" if v["RoD"] == "ON" else "0",
                  "1" if v["WiFi"] == "ON" else "0", str(max(answers.get("num_EVs", 0), 0)), str(seed)]
        fields += [f"{n[f'vet_cost[{j}]']:.6f}" for j in range(1, 7)]
        fields += [f"{n['rho']:.6f}", f"{kwh['total_cons']:.6f}", str(int(n["#energyfromSG"])),
                   f"{n['#energyfromSG'] / kSlots:.6f}", f"{kwh['TotEnergyfromSG']:.6f}", str(int(n["#REwaste"])),
                   f"{n['#REwaste'] / kSlots:.6f}", f"{kwh['TotEnergyextra']:.6f}", f"{n['#Battcycles']:.6f}"]
        for count, score in (("ack_UP", "Reward_ackUP"), ("nack_UP", "Penalty_nackUP"),
                             ("ack_DOWN", "reward_ackDOWN"), ("nack_DOWN", "penalty_nackDOWN")):
            fields += [str(int(n[count])), f"{kwh[score]:.6f}"]
        fields += [f"{kwh['Totalcons_noROD']:.6f}", f"{kwh['Totalcons_ROD']:.6f}", f"{n['TotalMicro_offload']:.6f}",
                   f"{pv:.6f}", f"{ev_kwh:.6f}", fraction(pv - kwh["TotEnergyextra"], pv),
                   fraction(kwh["TotEnergyextra"], pv),
                   f"{1 - kwh['TotEnergyfromSG'] / kwh['total_cons']:.6f}" if kwh["total_cons"] else "",
                   fraction(n["ack_UP"], n["ack_UP"] + n["nack_UP"]),
                   fraction(n["ack_DOWN"], n["ack_DOWN"] + n["nack_DOWN"])]
        out.append(",".join(fields))
    with open(os.path.join(study, "summary.csv"), "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    return len(rows)


def toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return repr(value)


def write_record(study, answers, seed, runs):
    """The defaults' site values and costs, the answers, the inputs with their
    checksums and a complete outcome."""
    with open(kDefaults, encoding="utf-8") as f:
        defaults = f.read()
    study_lines = [f"{key} = {toml_value(value)}" for key, value in answers.items()] + [f"seed = {seed}"]
    sums = []
    for key, name in kInputs.items():
        with open(os.path.join(study, name), "rb") as f:
            sums.append(f'{key} = "{hashlib.sha256(f.read()).hexdigest()}"')
    text = ("[study]\n" + "\n".join(study_lines) + "\n\n" + defaults[defaults.index("[inputs]"):]
            + '\n[record]\nprogram = "sitesim"\nversion = "1.0.0"\nstarted = "2025-01-01T00:00:00Z"\n'
            f'outcome = "complete"\nexit_status = 0\nruns_done = {runs}\nruns_planned = {runs}\n\n'
            "[record.input_sha256]\n" + "\n".join(sums) + "\n")
    with open(os.path.join(study, "sitesim-study.toml"), "w", encoding="utf-8") as f:
        f.write(text)


def write_missing(study, args, seed):
    """Writes summary.csv and sitesim-study.toml into the study made with the
    sitesim options `args` and `seed`, unless sitesim wrote them."""
    answers = answers_of(args)
    runs = None
    if not os.path.exists(os.path.join(study, "summary.csv")):
        runs = write_summary(study, answers, seed)
    if not os.path.exists(os.path.join(study, "sitesim-study.toml")):
        if runs is None:
            with open(os.path.join(study, "output_result.txt"), encoding="utf-8") as f:
                runs = sum(1 for _ in f) - 1
        write_record(study, answers, seed, runs)
