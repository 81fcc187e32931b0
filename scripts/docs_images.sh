#!/usr/bin/env bash
# Remakes the pictures that the README shows (docs/images/) from the demo's generated scene, as
# small palette PNGs. Needs kestrix installed with the eval extra.
set -euo pipefail
cd "$(dirname "$0")/.."
kestrix-demo --no-progress --out out/docs-images >/dev/null
python3 - <<'PY'
from pathlib import Path
from PIL import Image

for name in ("tracks.png", "tracks-still.png"):
    picture = Image.open(Path("out/docs-images") / name).convert("RGB")
    target = Path("docs/images") / f"demo-{name}"
    target.parent.mkdir(parents=True, exist_ok=True)
    picture.quantize(colors=64, method=Image.Quantize.MEDIANCUT).save(target, optimize=True)
    print(f"{target}: {target.stat().st_size // 1024} KiB")
PY
