"""The README's walk-through, run as a newcomer would run it: every ```sh
block in order in one shell, in a home directory of its own, with the USB
disk and the bigger disk of the text as temporary directories. An ```output
block shows lines that the block before it prints (on standard output,
standard error or the screen); a line ending in "..." shows how such a line
begins. The ```crontab line runs after the walk-through, as cron would
run it on the next Friday: with a bare environment and no terminal."""

import os
import re
import shlex
import subprocess

import pytest

from conftest import BIN, SOURCE, screen_text

BUILD = BIN.parent
BLOCK = re.compile(r"^```([^\n`]*)\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)
KINDS = {"", "sh", "output", "crontab"}

def readme_blocks():
    text = (SOURCE / "README.md").read_text()
    return [(m.group(1).strip(), m.group(2)) for m in BLOCK.finditer(text)]


def marker(index):
    return f"@@readme block {index}@@"


def cron_command(entry):
    """The command of a crontab line: what follows the five time fields."""
    fields = entry.strip().split(None, 5)
    assert len(fields) == 6, entry
    return fields[5]


def shell_script(blocks, substitute):
    lines = ["set -euo pipefail"]
    jobs = []
    for index, (kind, body) in enumerate(blocks):
        if kind == "sh":
            lines += start_of_block(index) + [substitute(body)]
        elif kind == "crontab":
            jobs.append(index)
    for index in jobs:
        lines += start_of_block(index)
        for entry in substitute(blocks[index][1]).splitlines():
            if entry.strip() and not entry.lstrip().startswith("#"):
                lines.append('env -i HOME="$HOME" LOGNAME=cron SHELL=/bin/sh PATH=/usr/bin:/bin '
                             f"/bin/sh -c {shlex.quote(cron_command(entry))}")
    return "\n".join(lines) + "\n"


def start_of_block(index):
    """Marks where the output of a block begins, on every channel."""
    tag = marker(index)
    return [f"echo '{tag}'", f"echo '{tag}' >&2", f"printf '\\n{tag}\\n' >> \"$DRIVEPACK_SCREEN\""]


def split_by_markers(text):
    """What each block printed, by the index of its block."""
    pieces = re.split(r"@@readme block (\d+)@@", text)
    return {int(pieces[i]): pieces[i + 1] for i in range(1, len(pieces), 2)}


def shown_lines(*texts):
    return [line.rstrip() for text in texts for line in text.replace("\r", "").split("\n")]


def matches(expected, actual_lines):
    if expected.endswith("..."):
        return any(line.startswith(expected[:-3]) for line in actual_lines)
    return expected in actual_lines


@pytest.fixture
def newcomer(tmp_path):
    """An empty home directory, the places of the USB disk and the bigger
    disk, and the environment of a shell that has none of drivepack. The
    walk-through makes its example files and the disks' stand-ins itself."""
    home = tmp_path / "home"
    home.mkdir()
    disks = {"/media/usb": tmp_path / "media" / "usb", "/srv/archive": tmp_path / "srv" / "archive"}
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("DRIVEPACK_") and k not in ("COMSPEC", "mydir", "MYDIR")}
    env.update(HOME=str(home), LC_ALL="C", DRIVEPACK_SCREEN=str(tmp_path / "screen"))
    return tmp_path, home, disks, env


def test_the_setup_commands_are_shown():
    setup = [body for kind, body in readme_blocks() if kind == "" and "./run PROGRAM" in body]
    assert setup and "./test" in setup[0]
    assert {kind for kind, _ in readme_blocks()} <= KINDS, "a block the walk-through does not know"


@pytest.mark.skipif(not (BUILD / "cmake_install.cmake").exists(), reason=f"needs the build tree of {BIN}")
def test_walk_through_runs_as_written(newcomer):
    tmp, home, disks, env = newcomer
    blocks = readme_blocks()

    def substitute(text):
        text = text.replace("cmake --install build ", f"cmake --install {shlex.quote(str(BUILD))} ")
        for shown, real in disks.items():
            text = text.replace(shown, str(real))
        return text

    script = tmp / "walk-through.sh"
    script.write_text(shell_script(blocks, substitute))
    (tmp / "screen").write_bytes(b"")
    run = subprocess.run(["bash", str(script)], cwd=str(tmp), env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=600, start_new_session=True)
    stdout, stderr = run.stdout.decode(), run.stderr.decode()
    screen = screen_text((tmp / "screen").read_bytes())
    assert run.returncode == 0, f"the walk-through stopped:\n{stdout[-3000:]}\n{stderr[-3000:]}"

    outputs = {name: split_by_markers(text) for name, text in
               (("stdout", stdout), ("stderr", stderr), ("screen", screen))}
    ran = [i for i, (kind, _) in enumerate(blocks) if kind in ("sh", "crontab")]
    assert sorted(outputs["stdout"]) == ran, "not every block ran"

    last_run = None
    for index, (kind, body) in enumerate(blocks):
        if kind == "sh":
            last_run = index
        if kind != "output":
            continue
        assert last_run is not None
        actual = shown_lines(*(outputs[name].get(last_run, "") for name in outputs))
        missing = [line for line in shown_lines(substitute(body)) if line and not matches(line, actual)]
        assert not missing, f"block {last_run} did not show {missing}; it showed:\n" + "\n".join(actual)

    # The cron job backed up once more and stamped the log beside the walk-through's own line.
    job_output = (home / "backup" / "weekly.out").read_text()
    assert "failed" not in job_output and "reform: " in job_output, job_output
    assert (home / "backup" / "Backup.log").read_bytes().count(b"DATE: ") == 2
