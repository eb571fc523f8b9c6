# The config and the plan of this run, checked against their schemas before
# any rule runs: the plan that sitesim-batch wrote for the run named on the
# command line, and no other.
import json
import sys

from snakemake.common import Mode
from snakemake.utils import validate

validate(config, os.path.join(workflow.basedir, "schemas", "config.schema.yaml"))
with open(config["plan"], encoding="utf-8") as plan_file:
    PLAN = json.load(plan_file)
# Once, by the Snakemake that runs the workflow (0.8 s for 10,000 studies),
# not again by each job's.
if workflow.mode == Mode.default:
    validate(PLAN, os.path.join(workflow.basedir, "schemas", "plan.schema.yaml"),
             set_default=False)
if str(PLAN.get("run")) != str(config["run"]):
    raise ValueError(f"{config['plan']} is the plan of run {PLAN.get('run')}, not of run "
                     f"{config['run']}: run the batch with sitesim-batch")
SCRIPTS = os.path.join(workflow.basedir, "scripts")
PYTHON = sys.executable
GROUPS = range(len(PLAN["groups"]))

wildcard_constraints:
    group=r"\d+"

localrules: all, collect
