"""A short fuzzing run of every fuzz target (tests/fuzz), built with clang,
libFuzzer and the sanitizers: none may crash or report. Skipped where clang
or libFuzzer is missing."""

import subprocess

import pytest

from conftest import SOURCE

SECONDS_EACH = 5
SKIPPED = 77


def test_every_fuzz_target_runs_clean_for_a_few_seconds():
    run = SOURCE / "tests" / "fuzz" / "run"
    proc = subprocess.run([str(run), str(SECONDS_EACH)], capture_output=True, text=True, timeout=540)
    if proc.returncode == SKIPPED:
        pytest.skip(proc.stderr.strip().splitlines()[-1])
    assert proc.returncode == 0, proc.stdout + proc.stderr

    targets = sorted(path.stem for path in (SOURCE / "tests" / "fuzz").glob("*.cpp"))
    rows = {}
    for line in proc.stdout.splitlines()[1:]:
        name, runs, result = line.split(None, 2)
        rows[name] = (int(runs), result)
    assert sorted(rows) == targets
    for name, (runs, result) in rows.items():
        assert result == "ok" and runs > 0, f"{name}: {runs} runs, {result}"
