#!/usr/bin/env python3
"""Two builds of one Google Benchmark binary in one run: rounds alternate between them (the
order flipped each round, as the machine is shared and drifts), then the minimum and median CPU
time of every benchmark in each and the after/before ratios.

Usage: gbench_compare.py BEFORE_BINARY AFTER_BINARY ROUNDS FILTER [REPETITIONS_PER_ROUND]
Each round runs each binary once with REPETITIONS_PER_ROUND (default 3) repetitions.
"""
import json
import statistics
import subprocess
import sys
import tempfile


def run(binary, flt, reps):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([binary, f"--benchmark_filter={flt}", f"--benchmark_repetitions={reps}",
                        "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.05",
                        f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL)
        report = json.load(open(out.name))
    return [(b["run_name"], b["cpu_time"] / 1000.0) for b in report["benchmarks"]
            if b.get("run_type") == "iteration" and "error_occurred" not in b]


def main():
    before, after, rounds, flt = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    reps = sys.argv[5] if len(sys.argv) > 5 else "3"
    times = {"before": {}, "after": {}}
    for r in range(rounds):
        order = [("before", before), ("after", after)]
        if r % 2:
            order.reverse()
        for label, binary in order:
            for name, us in run(binary, flt, reps):
                times[label].setdefault(name, []).append(us)
    names = list(times["before"]) + [n for n in times["after"] if n not in times["before"]]
    width = max([len(n) for n in names] + [9])
    print(f"{'benchmark':{width}} {'n':>3} {'before min':>10} {'median':>8} {'after min':>10} "
          f"{'median':>8} {'after/before min':>17} {'median':>7}")
    for name in names:
        b, a = times["before"].get(name), times["after"].get(name)
        if not a or not b:
            t = a or b
            side = "after only" if a else "before only"
            print(f"{name:{width}} {len(t):3d} {side}: min {min(t):.3f}, median {statistics.median(t):.3f}")
            continue
        print(f"{name:{width}} {len(b):3d} {min(b):10.3f} {statistics.median(b):8.3f} "
              f"{min(a):10.3f} {statistics.median(a):8.3f} {min(a) / min(b):17.3f} "
              f"{statistics.median(a) / statistics.median(b):7.3f}")


if __name__ == "__main__":
    main()
