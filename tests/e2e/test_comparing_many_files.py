"""uncover -c on trees of many small files holds for each file of the tree
and each entry of the archive about what a restore of the archive holds, so
that a tree of a million files is compared in bounded memory. The peaks of
both are measured on two trees, and what the comparison grows by from the
smaller tree to the larger is bounded by what the restore grows by."""

import os
import pathlib
import subprocess
import time
import zipfile

import pytest

from conftest import BIN, Machine, needs_in_bin

pytestmark = [needs_in_bin("uncover"),
              pytest.mark.skipif(not pathlib.Path("/usr/bin/time").exists(), reason="/usr/bin/time measures the peak")]

PER_DIRECTORY = 500
STAMP = 1_685_620_800   # an even second: the DOS date of an entry holds it exactly
# Of the restore's growth: the tree's listing is held for a while besides.
# A comparison that holds the names of each listed directory in maps of
# strings, and a path of strings for each entry, grows three to seven times
# as much as the restore.
GROWTH_BOUND = 2.5


def tree_and_archive(machine: Machine, name: str, count: int):
    """C:\\NAME with `count` small files, PER_DIRECTORY a directory, and
    A:\\NAME.ZIP holding each of them as it is."""
    tree = machine.host("C:\\" + name)
    with zipfile.ZipFile(machine.host("A:\\" + name + ".ZIP"), "w", zipfile.ZIP_STORED) as archive:
        for i in range(count):
            relative = f"Directory{i // PER_DIRECTORY:04d}/a file of a longer name {i:07d}.txt"
            data = f"{i}\n".encode()
            path = tree / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
            os.utime(path, (STAMP, STAMP))
            archive.writestr(zipfile.ZipInfo(relative, time.localtime(STAMP)[:6]), data)


def peak_kib(machine: Machine, name: str, *args: str) -> tuple[int, bytes]:
    """Runs a tool, which must succeed; its peak memory as /usr/bin/time
    reports it (a child started from this process would count this
    process's memory as its own), and what it printed. The sanitizer's
    quarantine of freed memory is kept small, so that the peak is the
    program's own."""
    env = machine.env(ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8")
    report = machine.tmp / f"{name}.peak"
    proc = subprocess.run(["/usr/bin/time", "-o", str(report), "-f", "%M", str(BIN / "uncover"), *args],
                          cwd=machine.drive("C"), env=env, capture_output=True, timeout=600)
    assert proc.returncode == 0, (proc.stdout[-2000:], proc.stderr[-2000:])
    return int(report.read_text().split()[-1]), proc.stdout


def compare_peak_kib(machine: Machine, name: str, count: int) -> int:
    peak, printed = peak_kib(machine, name, "-c", f"A:\\{name}.ZIP", f"C:\\{name}")
    assert printed.splitlines()[-1] == f"uncover: {count} entries, all the same, and no file that the archive does not hold".encode()
    return peak


def restore_peak_kib(machine: Machine, name: str) -> int:
    return peak_kib(machine, "R" + name, "-d", "-o", f"A:\\{name}.ZIP", f"C:\\R{name}")[0]


def test_a_comparison_grows_with_the_files_as_a_restore_does(tmp_path):
    machine = Machine(tmp_path)
    machine.drive("A")
    small, large = 5_000, 45_000
    tree_and_archive(machine, "SMALL", small)
    tree_and_archive(machine, "LARGE", large)
    compared = compare_peak_kib(machine, "LARGE", large) - compare_peak_kib(machine, "SMALL", small)
    restored = restore_peak_kib(machine, "LARGE") - restore_peak_kib(machine, "SMALL")
    per_file = lambda kib: f"{kib * 1024 / (large - small):.0f} bytes"
    assert compared <= GROWTH_BOUND * restored, f"for each file more: {per_file(compared)} compared, {per_file(restored)} restored"
