#!/usr/bin/env bash
# Installs what sitesim needs from Debian's packages, only when something is
# missing (apt-get update runs once, first).
#   install-deps.sh        what building the program and the Python module needs
#   install-deps.sh test   also what the tests, the report, sitesim-batch, the Python
#                          module and the fuzz targets need; as root also slurm-wlm and munge, for the
#                          test that starts a Slurm cluster
set -euo pipefail

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
[ -f /usr/include/CLI/CLI.hpp ] || missing+=(libcli11-dev)
[ -f /usr/include/toml++/toml.h ] || missing+=(libtomlplusplus-dev)
[ -f /usr/include/openssl/evp.h ] || missing+=(libssl-dev)
# The Python module sitesim, built with the program: sitesim-report reads its
# tables with it.
[ -x /usr/bin/python3 ] || missing+=(python3)
[ -f /usr/include/pybind11/pybind11.h ] || missing+=(pybind11-dev)
python_minor=$(/usr/bin/python3 -c 'import sys; print(sys.version_info[1])' 2>/dev/null || echo none)
[ -f "/usr/include/python3.$python_minor/Python.h" ] || missing+=(python3-dev)
if [ "${1:-}" = test ]; then
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  [ -f /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
  /usr/bin/python3 -c 'import matplotlib' >/dev/null 2>&1 || missing+=(python3-matplotlib)
  /usr/bin/python3 -c 'import pandas' >/dev/null 2>&1 || missing+=(python3-pandas)
  /usr/bin/python3 -c 'import pytest' >/dev/null 2>&1 || missing+=(python3-pytest)
  command -v chromium >/dev/null 2>&1 || missing+=(chromium)
  [ -x /usr/bin/time ] || missing+=(time)
  command -v xz >/dev/null 2>&1 || missing+=(xz-utils)
  # The Python module's tests and the notebook run in CI.
  /usr/bin/python3 -c 'import pybind11' >/dev/null 2>&1 || missing+=(python3-pybind11)
  /usr/bin/python3 -c 'import nbconvert, nbformat' >/dev/null 2>&1 || missing+=(python3-nbconvert)
  /usr/bin/python3 -c 'import ipykernel' >/dev/null 2>&1 || missing+=(python3-ipykernel)
  # sitesim-batch and its tests (tomlkit: the module's Site too).
  /usr/bin/python3 -c 'import tomlkit' >/dev/null 2>&1 || missing+=(python3-tomlkit)
  command -v snakemake >/dev/null 2>&1 || missing+=(snakemake)
  if [ "$(id -u)" -eq 0 ]; then
    command -v slurmctld >/dev/null 2>&1 || missing+=(slurm-wlm)
    command -v munged >/dev/null 2>&1 || missing+=(munge)
  fi
  # The fuzz targets: clang with its libFuzzer runtime.
  command -v clang++ >/dev/null 2>&1 || missing+=(clang)
  command -v clang-tidy >/dev/null 2>&1 || missing+=(clang-tidy)
  compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null ||
    missing+=(libclang-rt-dev)
fi

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "sitesim needs these Debian packages: ${missing[*]} (run as root, or install them)" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
