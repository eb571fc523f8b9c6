#!/usr/bin/env bash
# A throwaway one-node Slurm cluster with munge on localhost, for tests: run as
# root, needs no systemd, and keeps every file under DIR (keep DIR short: the
# munge and step sockets are Unix sockets, whose paths are limited to 107 bytes).
#   slurm-test-cluster.sh start DIR   (then export SLURM_CONF=DIR/slurm.conf)
#   slurm-test-cluster.sh stop DIR    (cancels every job, stops the three daemons by pid)
set -euo pipefail
cmd=${1:?usage: start|stop DIR}; dir=$(cd "${2:?usage: start|stop DIR}" && pwd)
export SLURM_CONF=$dir/slurm.conf

start() {
  mkdir -p "$dir/munge" "$dir/state" "$dir/spool"
  mungekey --create --force --keyfile="$dir/munge/munge.key"
  # --force: munged wants world-executable parent directories, and mktemp -d makes 0700 ones.
  munged --force --key-file="$dir/munge/munge.key" --socket="$dir/munge/socket" \
    --pid-file="$dir/munge/munged.pid" --log-file="$dir/munge/munged.log" \
    --seed-file="$dir/munge/munged.seed"
  # No job accounting: squeue and scontrol know the jobs (for MinJobAge seconds), sacct not.
  # The node line is the machine's own (slurmd -C): more CPUs or memory than it has
  # would make the node INVALID.
  cat > "$SLURM_CONF" <<CONF
ClusterName=test
SlurmctldHost=$(hostname -s)(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthInfo=socket=$dir/munge/socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
AccountingStorageType=accounting_storage/none
ReturnToService=2
MinJobAge=600
SchedulerParameters=batch_sched_delay=0
$(slurmd -C | sed -n '/^NodeName=/p') NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=debug Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
  slurmctld && slurmd   # both daemonise and write their pid files
  for _ in $(seq 300); do
    if [ "$(sinfo -h -o %T 2>/dev/null)" = idle ]; then return 0; fi; sleep 0.1
  done
  echo "node not idle after 30 s; see $dir/slurmctld.log and $dir/slurmd.log" >&2; return 1
}

stop() {
  # proctrack/linuxproc leaves running jobs alive when slurmd stops: cancel them first.
  if [ -s "$dir/slurmctld.pid" ] && kill -0 "$(cat "$dir/slurmctld.pid")" 2>/dev/null; then
    scancel --user="$(id -un)" || true
    for _ in $(seq 100); do if [ -z "$(squeue -h)" ]; then break; fi; sleep 0.1; done
  fi
  local f pid pids=()
  for f in slurmd slurmctld munge/munged; do  # SIGTERM to all at once: munged takes ~2 s
    pid=$(cat "$dir/$f.pid" 2>/dev/null) || continue
    if kill "$pid" 2>/dev/null; then pids+=("$pid"); fi
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || continue 2; sleep 0.1; done
    echo "pid $pid did not stop" >&2; return 1
  done
}

case $cmd in start) start ;; stop) stop ;; *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;; esac
