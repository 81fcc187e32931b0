#!/usr/bin/env bash
# A small fleet on a local Ray: 4 camera streams over 2 actors, 60 frames,
# one actor killed mid-run and restored from its checkpoint. Fails unless
# every stream's rows equal a single-process run and one restart was seen.
set -euo pipefail
cd "$(dirname "$0")/.."
export PIP_ROOT_USER_ACTION=ignore
# The fleet extra's requirements, without building kestrix again (the test
# script has installed it).
python3 -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["fleet"]))' |
  xargs python3 -m pip install --quiet
python3 examples/fleet_ray.py --streams 4 --actors 2 --frames 60 --objects 20 \
  --checkpoint-every 10 --kill-after 30 --expect-restarts 1
