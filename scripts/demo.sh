#!/usr/bin/env bash
# Sets up the machine, builds, generates sample data and runs the job on the
# CPU tier twice; the validator must call the two runs IDENTICAL.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exe=build/src/main/tallyvex-core
sample=sample
build/tools/gen/tallyvex-gen "$sample/input" --accounts 10000 --rows 1000000 --seed 42
"$exe" bench "$sample/input" "$sample/run1"
"$exe" bench "$sample/input" "$sample/run2"
"$exe" validate --ref-dir "$sample/run1" --other-dir "$sample/run2"
