#!/bin/sh
# Snakemake's cluster status command: running, success or failed for Slurm job
# $1. scontrol knows a job until MinJobAge after its end, sacct (where the
# cluster keeps accounting) for longer. A controller that does not answer is
# asked again at the next check: the job is taken as still running.
if out=$(scontrol show job "$1" -o 2>&1); then
  state=$(printf '%s\n' "$out" | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p')
else
  case "$out" in
    *"Invalid job id"*) ;;
    *) echo running; exit 0 ;;
  esac
  state=$(sacct -j "$1" -X -n -P -o State 2>/dev/null | sed -n '1s/ .*//p')
fi
case "$state" in
  COMPLETED) echo success ;;
  PENDING|CONFIGURING|RUNNING|COMPLETING|SUSPENDED|REQUEUED|REQUEUE_HOLD|REQUEUE_FED|RESIZING|SIGNALING|STAGE_OUT|STAGE_IN) echo running ;;
  *) echo failed ;;  # FAILED, TIMEOUT, CANCELLED, OUT_OF_MEMORY, NODE_FAIL, ..., or unknown
esac
