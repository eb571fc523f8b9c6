# The plan of this run, checked before any rule runs: the file that
# sitesim-batch wrote for the run named on the command line, and no other.
import json
import sys

with open(config["plan"], encoding="utf-8") as plan_file:
    PLAN = json.load(plan_file)
if str(PLAN.get("run")) != str(config["run"]):
    raise ValueError(f"{config['plan']} is the plan of run {PLAN.get('run')}, not of run "
                     f"{config['run']}: run the batch with sitesim-batch")
SCRIPTS = os.path.join(workflow.basedir, "scripts")
PYTHON = sys.executable
GROUPS = range(len(PLAN["groups"]))

wildcard_constraints:
    group=r"\d+"

localrules: all, collect
