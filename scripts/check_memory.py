"""Calls update many times on a 50-detection frame and prints the process's
resident memory along the way, to show that nothing leaks per call."""

import argparse
import random

import kestrix


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--tracker", default="SORT")
    args = parser.parse_args()

    rng = random.Random(0)
    frames = []
    for f in range(50):
        frames.append([([10.0 * i + rng.random(), 5.0 * f + rng.random(), 8.0, 16.0],
                        rng.random(), i % 3) for i in range(50)])
    embeddings = [[rng.random() for _ in range(16)] for _ in range(50)]
    tracker = getattr(kestrix, args.tracker)()
    takes_embeddings = args.tracker in ("DEEPSORT", "BOTSORT", "DEEPOCSORT", "TRACKTRACK")
    for call in range(1, args.calls + 1):
        frame = frames[call % len(frames)]
        rows = tracker.update(frame, embeddings) if takes_embeddings else tracker.update(frame)
        del rows
        if call in (1, 1_000) or call % (args.calls // 10) == 0:
            print(f"{args.tracker} after {call:>7} calls: RSS {rss_kib():>7} KiB")


if __name__ == "__main__":
    main()
