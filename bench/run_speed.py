#!/usr/bin/env python3
"""Times the two costs of a run that the runner itself controls: what one
trivial test costs in a sequential run, everything included, and how much a
pool of workers gains on tests that wait.

Usage: bench/run_speed.py [--vellorand PATH] [--repeat N]

Suites are generated into a temporary directory:
- trivial: 2,000 empty tests in 10 files, run with -j 1; the cost per test is
  the time of that run minus the time of a run that finds no test.
- sleepy: 400 tests that each sleep 10 ms, in 8 files, run with -j 1 and
  with -j 8; the speed-up is the ratio of the two.
Each figure is the median of --repeat runs.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def write_suite(root, files, tests_per_file, body):
    root.mkdir(parents=True)
    for f in range(files):
        text = "import time\n\n" + "".join(
            f"def test_{f}_{i}():\n    {body}\n\n" for i in range(tests_per_file))
        (root / f"test_{f}.py").write_text(text)


def timed(vellorand, path, *args):
    env = dict(os.environ)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    start = time.perf_counter()
    proc = subprocess.run([vellorand, str(path), *args], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    took = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"{vellorand} {path} {' '.join(args)} failed:\n"
                 f"{proc.stderr.decode(errors='replace')}")
    return took


def median(repeat, *command):
    return statistics.median(timed(*command) for _ in range(repeat))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vellorand", default=str(ROOT / "build" / "vellorand"))
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="vellorand-speed-") as tmp:
        tmp = pathlib.Path(tmp)
        empty = tmp / "empty"
        empty.mkdir()
        write_suite(tmp / "trivial", 10, 200, "pass")
        write_suite(tmp / "sleepy", 8, 50, "time.sleep(0.01)")

        base = median(options.repeat, options.vellorand, empty, "-j", "1")
        trivial = median(options.repeat, options.vellorand, tmp / "trivial",
                         "-j", "1")
        sequential = median(options.repeat, options.vellorand, tmp / "sleepy",
                            "-j", "1")
        parallel = median(options.repeat, options.vellorand, tmp / "sleepy",
                          "-j", "8")

    print(f"empty run:               {base * 1e3:8.1f} ms")
    print(f"trivial test, -j 1:      {(trivial - base) / 2000 * 1e6:8.1f} us "
          "per test")
    print(f"400 x 10 ms, -j 1:       {sequential * 1e3:8.1f} ms")
    print(f"400 x 10 ms, -j 8:       {parallel * 1e3:8.1f} ms "
          f"({sequential / parallel:.1f}x faster)")


if __name__ == "__main__":
    main()
