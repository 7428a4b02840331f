#!/usr/bin/env python3
"""Writes JPEG files made by PIL into DIR for the decoder's tests, and their
names into DIR/list.txt: every subsampling PIL writes, qualities 1..100,
standard and optimised tables, baseline and progressive, odd sizes, grey."""
import math
import os
import random
import sys

from PIL import Image

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = random.Random(19)


def picture(w, h, mode):
    im = Image.new("RGB", (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            n = rng.randint(-6, 6)
            px[x, y] = (max(0, min(255, int(128 + 100 * math.sin(x * 0.07 + y * 0.02)) + n)),
                        max(0, min(255, int(128 + 90 * math.cos(y * 0.09)) + n)),
                        max(0, min(255, (x * 7 + y * 3) % 256)))
    return im.convert(mode)


names = []
k = 0
for (w, h) in [(1, 1), (7, 3), (16, 16), (33, 17), (61, 45), (128, 96)]:
    for mode in ("RGB", "L"):
        im = picture(w, h, mode)
        for sub in ("4:4:4", "4:2:2", "4:2:0", "4:1:1"):
            if mode == "L" and sub != "4:4:4":
                continue
            for q in (1, 10, 50, 75, 90, 100):
                for opt in (False, True):
                    for prog in (False, True):
                        name = "f%04d_%dx%d_%s_%s_q%d%s%s.jpg" % (
                            k, w, h, mode, sub.replace(":", ""), q, "_opt" if opt else "",
                            "_prog" if prog else "")
                        k += 1
                        kw = dict(quality=q, optimize=opt, progressive=prog)
                        if mode == "RGB":
                            kw["subsampling"] = sub
                        im.save(os.path.join(out, name), "JPEG", **kw)
                        names.append(name)
with open(os.path.join(out, "list.txt"), "w") as f:
    f.write("\n".join(names) + "\n")
