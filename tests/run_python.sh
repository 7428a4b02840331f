#!/bin/sh
# Runs a Python test with the system interpreter; exit 77 (skipped) without one.
if [ ! -x /usr/bin/python3 ]; then
  echo "SKIP: /usr/bin/python3 is not installed"
  exit 77
fi
exec /usr/bin/python3 "$@"
