"""Runs that would share a place: a backup of the real packdir, makej and
reform is held open inside its makej while other runs start beside it. A run
that would use the same start directory's work files or the same machine
state file is refused with one line naming the backup, exit code 2; the
backup's own children run, and the backup ends as if it had been alone. A
killed backup frees both places."""

import os
import pathlib
import signal
import subprocess
import time
import zipfile

import pytest

from conftest import BIN

PATH = {"DRIVEPACK_PATH": "C:\\BIN"}

# A makej that says it has started, then waits for the word to go on before
# it lists: the backup it belongs to stays alive in between.
GATED_MAKEJ = """#!/bin/sh
: > "$GATE.started"
while [ ! -e "$GATE.open" ]; do sleep 0.02; done
exec "$MAKEJ" "$@"
"""


class HeldBackup:
    """backrun WEEKLY A: DOC in C:\\WORK, started and held inside makej."""

    def __init__(self, machine):
        missing = [name for name in ("backrun", "packdir", "makej", "reform") if not (BIN / name).exists()]
        if missing:
            pytest.skip(f"not built yet: {', '.join(missing)}")
        self.machine = machine
        self.work = machine.host("C:\\WORK")
        bin_dir = machine.host("C:\\BIN")
        self.work.mkdir(parents=True)
        bin_dir.mkdir(parents=True)
        (self.work / "reform").symlink_to(BIN / "reform")
        (bin_dir / "packdir").symlink_to(BIN / "packdir")
        (bin_dir / "makej").write_text(GATED_MAKEJ)
        (bin_dir / "makej").chmod(0o755)
        self.gate = machine.tmp / "gate"
        machine.drive("A")
        for name, content in (("REPORT.DOC", b"report"), ("SUB/PLAN.DOC", b"plan")):
            path = machine.host("C:\\DATA") / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
        (self.work / "^WEEKLY").write_bytes(b"C:\\DATA\r\nEND\r\n")
        self.proc = None

    def env(self, **extra):
        return self.machine.env(GATE=str(self.gate), MAKEJ=str(BIN / "makej"), **PATH, **extra)

    def start(self):
        self.proc = subprocess.Popen([str(BIN / "backrun"), "WEEKLY", "A:", "DOC"], cwd=self.work, env=self.env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        deadline = time.monotonic() + 30
        while not self.gate.with_suffix(".started").exists():
            assert self.proc.poll() is None, self.proc.communicate()
            assert time.monotonic() < deadline, "the backup never reached makej"
            time.sleep(0.02)
        self.gate.with_suffix(".started").unlink()

    def finish(self):
        self.gate.with_suffix(".open").touch()
        stdout, stderr = self.proc.communicate(timeout=60)
        return self.proc.returncode, stdout, stderr

    def archived(self):
        archive = self.machine.drive("A") / "C.zip" / "DATA.DOC"
        with zipfile.ZipFile(archive) as z:
            return {i.filename: z.read(i) for i in z.infolist() if not i.is_dir()}

    def run(self, program, *args, cwd=None, env=None):
        proc = subprocess.run([str(BIN / program), *args], cwd=cwd or self.work, env=self.env(**(env or {})),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return proc


@pytest.fixture
def backup(machine):
    held = HeldBackup(machine)
    yield held
    if held.proc is not None and held.proc.poll() is None:
        kill_group(held.proc)


def living_members(group):
    """The processes of a process group that have not yet ended: a killed
    process lets go of its locks only when it has ended, and its children
    end after the leader has been reaped."""
    members = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rpartition(")")[2].split()
        except OSError:
            continue
        state, pgrp = fields[0], int(fields[2])
        if pgrp == group and state not in ("Z", "X"):
            members.append(int(stat.parent.name))
    return members


def kill_group(proc):
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    deadline = time.monotonic() + 30
    while living := living_members(proc.pid):
        assert time.monotonic() < deadline, f"processes {living} outlived SIGKILL"
        time.sleep(0.01)


def own_machine(machine, name):
    """A state file of its own, so that only the directory is shared."""
    return str(machine.tmp / f"{name}.state")


# (label, program, arguments, runs in C:\WORK, with its own state file,
#  what the one line names)
REFUSED = [
    ("backrun-same-directory", "backrun", ["WEEKLY", "A:", "DOC"], True, True, "C:\\WORK is in use by another run"),
    ("packdir-same-directory", "packdir", ["C:\\DATA", "A:", "DOC"], True, True, "C:\\WORK is in use by another run"),
    ("carryset-same-directory", "carryset", ["WEEKLY", "A:", "E:", "DOC"], True, True,
     "C:\\WORK is in use by another run"),
    ("eachdir-same-directory", "eachdir", [], True, True, "C:\\WORK is in use by another run"),
    ("stamplog-same-machine", "stamplog", [], False, False, "machine state file"),
    ("backrun-same-machine", "backrun", ["WEEKLY", "A:", "DOC"], False, False, "machine state file"),
    ("doscmd-same-machine", "doscmd", ["/C", "cd"], False, False, "machine state file"),
    ("reform-same-machine", "reform", ["-u", "A:\\OTHER.ZIP", "C:\\DATA\\*.DOC"], False, False, "machine state file"),
]


def test_a_run_that_would_share_a_held_place_is_refused_and_the_holder_is_undisturbed(machine, backup):
    (machine.host("C:\\ELSE")).mkdir(parents=True)
    (machine.host("C:\\ELSE") / "^WEEKLY").write_bytes(b"END\r\n")
    backup.start()
    holder = f"backrun (process {backup.proc.pid})"
    for label, program, args, same_directory, own_state, named in REFUSED:
        env = {"DRIVEPACK_MACHINE": own_machine(machine, label)} if own_state else {}
        refused = backup.run(program, *args, cwd=None if same_directory else machine.host("C:\\ELSE"), env=env)
        assert refused.returncode == 2, (label, refused)
        lines = refused.stderr.decode().splitlines()
        assert len(lines) == 1 and lines[0].startswith(f"{program}: "), (label, refused)
        assert named in lines[0] and holder in lines[0], (label, refused)
        assert refused.stdout == b"", (label, refused)

    # the same programs elsewhere, each on a machine of its own, run
    elsewhere = backup.run("stamplog", cwd=machine.host("C:\\ELSE"), env={"DRIVEPACK_MACHINE": own_machine(machine, "else")})
    assert elsewhere.returncode == 0, elsewhere

    rc, stdout, stderr = backup.finish()
    assert (rc, stderr) == (0, b""), (rc, stdout, stderr)
    assert backup.archived() == {"REPORT.DOC": b"report", "SUB/PLAN.DOC": b"plan"}
    assert sorted(p.name for p in backup.work.iterdir()) == ["^WEEKLY", "reform"]
    assert not (machine.tmp / "machine.state.lock").exists()
    assert not (machine.drive("A") / "OTHER.ZIP").exists()


def test_a_backup_started_through_a_host_program_of_a_held_tree_runs(machine, backup):
    """eachdir holds C:\\WORK and its machine; its process, a host program
    that closes every descriptor but three for its child (as Python does),
    runs backrun there, whose packdir, makej and reform all run."""
    process = machine.host("C:\\BIN") / "process"
    process.write_text("#!/usr/bin/env python3\nimport subprocess, sys\n"
                       f"code = subprocess.run([{str(BIN / 'backrun')!r}, 'C:\\\\DATA', 'A:', 'DOC']).returncode\n"
                       f"open({str(machine.tmp / 'backrun.rc')!r}, 'w').write(str(code))\n")
    process.chmod(0o755)
    backup.gate.with_suffix(".open").touch()
    walked = backup.run("eachdir", env={"mydir": "C:\\DATA"})
    assert walked.returncode == 0 and walked.stderr == b"", walked
    assert (machine.tmp / "backrun.rc").read_text().strip() == "0"
    assert backup.archived() == {"REPORT.DOC": b"report", "SUB/PLAN.DOC": b"plan"}


def test_a_killed_backup_frees_its_directory_and_its_machine(machine, backup):
    backup.start()
    kill_group(backup.proc)
    backup.gate.with_suffix(".open").touch()

    again = backup.run("backrun", "WEEKLY", "A:", "DOC")
    assert (again.returncode, again.stderr) == (0, b""), again
    assert backup.archived() == {"REPORT.DOC": b"report", "SUB/PLAN.DOC": b"plan"}
    # the lock file a killed run leaves is taken over and then taken away
    assert not (machine.tmp / "machine.state.lock").exists()


def test_a_backup_started_in_its_own_store_directory_writes_its_archive(machine):
    """The run holds its start directory, and reform's writer lock is on
    the archive's directory: when the two are one, the run's own reform
    goes ahead instead of waiting for its ancestor."""
    missing = [name for name in ("backrun", "packdir", "makej", "reform") if not (BIN / name).exists()]
    if missing:
        pytest.skip(f"not built yet: {', '.join(missing)}")
    machine.drive("A")
    store = machine.host("A:\\C.zip")
    store.mkdir()
    (store / "reform").symlink_to(BIN / "reform")
    bin_dir = machine.host("C:\\BIN")
    bin_dir.mkdir()
    for name in ("packdir", "makej"):
        (bin_dir / name).symlink_to(BIN / name)
    (machine.host("C:\\DATA")).mkdir()
    (machine.host("C:\\DATA") / "REPORT.DOC").write_bytes(b"report")
    run = machine.run("backrun", "C:\\DATA", "A:", "DOC", cwd=store, env=PATH, timeout=60)
    assert run.rc == 0, run
    with zipfile.ZipFile(store / "DATA.DOC") as archive:
        assert archive.namelist() == ["REPORT.DOC"]


# A reform that, at its second run, says it has started and waits for the
# word to go on: the packdir that runs it is then between two of its runs
# of reform into one archive.
GATED_SECOND_REFORM = """#!/bin/sh
count=$(cat "$GATE.count" 2>/dev/null || echo 0)
count=$((count + 1))
echo "$count" > "$GATE.count"
if [ "$count" -eq 2 ]; then
  : > "$GATE.started"
  while [ ! -e "$GATE.open" ]; do sleep 0.02; done
fi
exec "$REFORM" "$@"
"""


def test_a_carryset_waits_for_a_backup_between_two_runs_of_reform_and_carries_its_whole_archive(machine):
    """packdir writes one archive in a run of reform for each directory. A
    carryset of that archive, started while packdir is between two runs,
    carries it once the last run has put the last directory's files in:
    the archive is never split into a part carried away and a part made
    anew where it was."""
    missing = [name for name in ("packdir", "makej", "reform", "carryset", "move") if not (BIN / name).exists()]
    if missing:
        pytest.skip(f"not built yet: {', '.join(missing)}")
    for letter in "AE":
        machine.drive(letter)
    bin_dir = machine.host("C:\\BIN")
    bin_dir.mkdir()
    for name in ("makej", "move"):
        (bin_dir / name).symlink_to(BIN / name)
    backing_up, carrying = machine.host("C:\\WORK1"), machine.host("C:\\WORK2")
    for work in (backing_up, carrying):
        work.mkdir()
    (backing_up / "reform").write_text(GATED_SECOND_REFORM)
    (backing_up / "reform").chmod(0o755)
    files = {"REPORT.DOC": b"report", "ONE/PLAN.DOC": b"plan", "TWO/LIST.DOC": b"list", "TWO/DEEP/END.DOC": b"end"}
    for name, content in files.items():
        path = machine.host("C:\\DATA") / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    gate = machine.tmp / "gate"

    def start(program, *args, work):
        env = machine.env(GATE=str(gate), REFORM=str(BIN / "reform"), DRIVEPACK_MACHINE=str(work / "machine.state"),
                          **PATH)
        return subprocess.Popen([str(BIN / program), *args], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    packdir = start("packdir", "C:\\DATA", "E:", "DOC", work=backing_up)
    deadline = time.monotonic() + 60
    while not (machine.tmp / "gate.started").exists():
        assert packdir.poll() is None and time.monotonic() < deadline, packdir.communicate()
        time.sleep(0.02)
    carryset = start("carryset", "C:\\DATA", "E:", "A:", "DOC", work=carrying)
    time.sleep(0.5)
    (machine.tmp / "gate.open").touch()
    for run in (packdir, carryset):
        out, err = run.communicate(timeout=120)
        assert run.returncode == 0, (out, err)

    assert not (machine.drive("E") / "C.zip" / "DATA.DOC").exists()
    with zipfile.ZipFile(machine.drive("A") / "C.zip" / "DATA.DOC") as archive:
        assert {name: archive.read(name) for name in archive.namelist() if not name.endswith("/")} == files


def host_shell_env(env, temporary: pathlib.Path):
    """The variables as a host shell hands them: no machine state file named,
    so that the run makes its own in `temporary`."""

    def without_machine(**extra):
        variables = env(TMPDIR=str(temporary), **extra)
        del variables["DRIVEPACK_MACHINE"]
        return variables

    return without_machine


@pytest.mark.parametrize("sent, to_the_group", [(signal.SIGTERM, False), (signal.SIGHUP, False),
                                                (signal.SIGTERM, True)],
                         ids=["SIGTERM-to-backrun", "SIGHUP-to-backrun", "SIGTERM-to-the-group"])
def test_a_backup_ended_by_a_signal_ends_its_children_and_leaves_no_machine_behind(machine, backup, sent,
                                                                                     to_the_group):
    temporary = machine.tmp / "temporary"
    temporary.mkdir()
    backup.env = host_shell_env(backup.env, temporary)
    backup.start()
    assert [p.name for p in temporary.iterdir()], "backrun made no state file of its own"

    if to_the_group:
        os.killpg(backup.proc.pid, sent)
    else:
        backup.proc.send_signal(sent)
    backup.proc.wait(timeout=30)

    assert backup.proc.returncode == -sent
    deadline = time.monotonic() + 30
    while living := living_members(backup.proc.pid):
        assert time.monotonic() < deadline, f"processes {living} of the backup ran on after it"
        time.sleep(0.02)
    assert list(temporary.iterdir()) == []


def test_a_run_ended_by_ctrl_c_between_its_children_leaves_no_machine_behind(machine):
    temporary = machine.tmp / "temporary"
    temporary.mkdir()
    work = machine.host("C:\\WORK")
    work.mkdir(parents=True)
    env = host_shell_env(machine.env, temporary)()
    # a missing list: backrun waits for a key at its warning, with no child
    proc = subprocess.Popen([str(BIN / "backrun"), "NOLIST", "A:", "DOC"], cwd=work, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while b"Strike a key" not in (machine.screen_file.read_bytes() if machine.screen_file.exists() else b""):
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, "backrun never reached its pause"
        time.sleep(0.02)
    assert [p.name for p in temporary.iterdir()], "backrun made no state file of its own"

    proc.send_signal(signal.SIGINT)
    proc.communicate(timeout=30)

    assert proc.returncode == -signal.SIGINT
    assert list(temporary.iterdir()) == []
