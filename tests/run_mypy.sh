#!/bin/sh
# Checks the Python package and a client using every documented argument
# type with `mypy --strict`; exit 77 (skipped) without mypy.
# Usage: run_mypy.sh BINDINGS_DIR CACHE_DIR
if ! command -v mypy >/dev/null 2>&1; then
  echo "SKIP: mypy is not installed"
  exit 77
fi
cd "$1" || exit 1
exec mypy --strict --python-executable /usr/bin/python3 --cache-dir "$2" rimora typing_client.py
