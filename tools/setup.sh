#!/usr/bin/env bash
# Installs the R packages named on the command line that R cannot load yet:
# Debian's prebuilt r-cran-* package where apt-get is usable, CRAN otherwise.
set -euo pipefail

missing=()
for pkg in "$@"; do
  if ! Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  debs=()
  for pkg in "${missing[@]}"; do debs+=("r-cran-$(echo "$pkg" | tr '[:upper:]' '[:lower:]')"); done
  apt-get update -qq >/dev/null 2>&1 || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null 2>&1 || true
fi

still=()
for pkg in "${missing[@]}"; do
  if ! Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
    still+=("$pkg")
  fi
done
if [ ${#still[@]} -gt 0 ]; then
  lib=$(Rscript -e 'cat(.libPaths()[1])')
  pkgs=$(printf "'%s'," "${still[@]}")
  Rscript -e "install.packages(c(${pkgs%,}), lib = '$lib', repos = 'https://cloud.r-project.org')"
fi
