#!/usr/bin/env python3
"""Pillow side of the capture tick benchmark: a whole tick on the same X server, step for step.

  tick_bench_pillow.py serve DISPLAY DIR X,Y,W,H [X,Y,W,H ...]   then answers each "tick" line on standard input
                                                                 with one JSON line (wall ms and CPU ms of the tick)

A tick: ImageGrab.grab of the X display, then per monitor (its rectangle cut from the grab) a Gaussian blur of radius
8, a Lanczos scale to 1280 pixels wide, a JPEG of quality 60 with optimised tables written under a temporary name and
renamed, the change score (the new file read back, reduced to 64x64 grey and compared with the reduction kept from
the previous tick) and one SQLite row.
"""
import json
import os
import sqlite3
import sys
import time

from PIL import Image, ImageChops, ImageFilter, ImageGrab, ImageStat


def main(argv):
    if argv[1] != "serve":
        raise SystemExit("unknown mode " + argv[1])
    display, out_dir = argv[2], argv[3]
    monitors = [tuple(int(v) for v in g.split(",")) for g in argv[4:]]
    db = sqlite3.connect(os.path.join(out_dir, "pillow.db"))
    db.execute("CREATE TABLE IF NOT EXISTS screenshots (ts TEXT, path TEXT, destination TEXT, monitor INTEGER,"
               " diff_score REAL)")
    kept = {}
    ImageGrab.grab(xdisplay=display)  # the connection and the plugins, once
    print(json.dumps({"ready": 1}), flush=True)
    n = 0
    for _ in sys.stdin:
        n += 1
        t0, c0 = time.perf_counter(), time.process_time()
        screen = ImageGrab.grab(xdisplay=display)
        for i, (x, y, w, h) in enumerate(monitors):
            img = screen.crop((x, y, x + w, y + h)).filter(ImageFilter.GaussianBlur(8))
            if w > 1280:
                img = img.resize((1280, h * 1280 // w), Image.LANCZOS, reducing_gap=None)
            path = os.path.join(out_dir, "pillow_%d_mon%d.jpg" % (n, i))
            img.save(path + ".tmp", "JPEG", quality=60, optimize=True)
            os.replace(path + ".tmp", path)
            with Image.open(path) as f:
                small = f.convert("L").resize((64, 64), Image.LANCZOS)
            score = ImageStat.Stat(ImageChops.difference(small, kept[i])).mean[0] / 2.55 if i in kept else 0.0
            kept[i] = small
            db.execute("INSERT INTO screenshots VALUES (datetime('now'), ?, 'cloud', ?, ?)", (path, i, score))
            db.commit()
        ms = (time.perf_counter() - t0) * 1000.0
        cpu_ms = (time.process_time() - c0) * 1000.0
        print(json.dumps({"ms": ms, "cpu_ms": cpu_ms}), flush=True)


if __name__ == "__main__":
    main(sys.argv)
