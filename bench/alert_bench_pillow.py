#!/usr/bin/env python3
"""Pillow side of the change-score benchmark: the same per-tick comparison on the same files.

  alert_bench_pillow.py serve   then reads "MODE NEW PREVIOUS" lines from standard input and answers each with one
                                JSON line (wall ms, CPU ms and the score of one tick)

MODE "files" reads both screenshots, as a comparison of two files does; MODE "kept" reads only NEW and compares it
with the reduction it kept from its previous request (PREVIOUS is read when nothing is kept for it). Serving one
tick at a time lets the caller alternate Pillow's ticks with its own, so both see the same load.
"""
import json
import sys
import time

from PIL import Image

SIZE = (64, 64)


def reduced(path):
    with Image.open(path) as im:
        return im.convert("L").resize(SIZE, Image.LANCZOS).tobytes()


def score(a, b):
    return sum(abs(x - y) for x, y in zip(a, b)) / (SIZE[0] * SIZE[1] * 255)


def main(argv):
    if len(argv) != 2 or argv[1] != "serve":
        raise SystemExit(__doc__)
    kept_path, kept = None, None
    print(json.dumps({"ready": 1}), flush=True)
    for line in sys.stdin:
        mode, new, previous = line.split()
        t0, c0 = time.perf_counter(), time.process_time()
        fresh = reduced(new)
        if mode == "kept" and kept_path == previous:
            before = kept
        else:
            before = reduced(previous)
        value = score(fresh, before)
        ms = (time.perf_counter() - t0) * 1000.0
        cpu_ms = (time.process_time() - c0) * 1000.0
        kept_path, kept = new, fresh
        print(json.dumps({"ms": ms, "cpu_ms": cpu_ms, "score": repr(value)}), flush=True)


if __name__ == "__main__":
    main(sys.argv)
