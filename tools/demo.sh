#!/usr/bin/env bash
# The main job: installs what velquor needs, installs velquor itself and runs
# the demonstration in tools/demo.R.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh Rcpp generics tibble
# lme4 and mgcv are optional: the demonstration skips their comparisons.
bash tools/setup.sh lme4 || echo "setup: lme4 unavailable; its comparison will be skipped"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! R CMD INSTALL --no-multiarch . >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
Rscript tools/demo.R
