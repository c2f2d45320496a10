"""uncover restores many files at once and still reads as one restore after
another: what it prints comes in the order of the entries, entries of one
name end as the last of them says, and files replaced in place leave
nothing behind."""

import os
import resource
import signal
import subprocess
import zipfile

import pytest

from conftest import BIN

ARCHIVE = "A:\\MANY.ZIP"


def many_files():
    """{entry name: bytes}: 400 files of all sizes in 8 directories."""
    files = {}
    for number in range(400):
        size = (number * 7919) % 300000
        files[f"D{number % 8}/F{number:03}.TXT"] = (b"%05d line of text\r\n" % number) * (size // 18) + os.urandom(number % 50)
    return files


def restored_lines(stdout):
    return [line.split(b"restored ", 1)[1].decode() for line in stdout.splitlines() if b"restored " in line]


def hidden_names(root):
    return [p.name for p in root.rglob(".*")]


def test_lines_come_in_entry_order_and_replacing_leaves_nothing_behind(machine):
    machine.drive("A")
    files = many_files()
    with zipfile.ZipFile(machine.host(ARCHIVE), "w", zipfile.ZIP_DEFLATED) as z:
        for name, content in files.items():
            z.writestr(name, content)
    shown = [name.replace("/", "\\") for name in files]

    for round in ("fresh", "in place"):
        run = machine.run("uncover", "-d", "-o", ARCHIVE, "C:\\REST")
        assert run.rc == 0 and run.stderr == b"", (round, run)
        assert restored_lines(run.stdout) == shown, round
        target = machine.host("C:\\REST")
        assert {p.relative_to(target).as_posix(): p.read_bytes() for p in target.rglob("*") if p.is_file()} == files
        assert hidden_names(target) == [], round


@pytest.mark.filterwarnings("ignore:Duplicate name")
def test_entries_of_one_name_end_as_one_by_one(machine):
    """Later entries of a name that an earlier one is still being written to
    wait for it: the last overwrites with -o, the first stays without, and
    the other is named; a file on the way of a later entry stops that one."""
    machine.drive("A")
    with zipfile.ZipFile(machine.host(ARCHIVE), "w") as z:
        z.writestr("big/SAME.TXT", os.urandom(3 << 20))   # long to write: a race would show
        z.writestr("big/SAME.TXT", b"the last of the name")
        z.writestr("stop", b"a file")
        z.writestr("stop/under.txt", b"cannot be below a file")
        for number in range(40):
            z.writestr(f"after/F{number}.TXT", b"after")

    run = machine.run("uncover", "-d", "-o", ARCHIVE, "C:\\REST")
    assert run.rc == 1
    assert run.stderr.splitlines() == [
        b"uncover: an earlier entry of the archive is restored to big\\SAME.TXT too; the later big/SAME.TXT is restored over it",
        b"uncover: cannot restore stop/under.txt: stop is a file, not a directory"], run
    rest = machine.host("C:\\REST")
    assert [p.name for p in (rest / "big").iterdir()] == ["SAME.TXT"]
    assert (rest / "big" / "SAME.TXT").read_bytes() == b"the last of the name"
    assert (rest / "stop").read_bytes() == b"a file"

    run = machine.run("uncover", "-d", ARCHIVE, "C:\\KEEP")
    keep = machine.host("C:\\KEEP")
    assert b"cannot restore big/SAME.TXT: another entry of the archive is restored to big\\SAME.TXT" in run.stderr, run
    assert len((keep / "big" / "SAME.TXT").read_bytes()) == 3 << 20
    assert hidden_names(keep) == []


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["INT", "TERM", "HUP"])
def test_an_interrupted_restore_leaves_no_temporary_file_and_names_what_it_restored(machine, signal_number):
    """Interrupted while it replaces files in place, uncover removes its
    temporary files and the files it displaced, shows each file it put in
    place, and ends by the signal. Every file shown holds its new bytes,
    every other its earlier ones."""
    machine.drive("A")
    files = {f"D{number % 40}/F{number:04}.TXT": b"%05d new\r\n" % number * (number % 7 * 3000 + 10)
             for number in range(3000)}
    with zipfile.ZipFile(machine.host(ARCHIVE), "w", zipfile.ZIP_STORED) as z:
        for name, content in files.items():
            z.writestr(name, content)
    target = machine.host("C:\\REST")
    for name, content in files.items():
        (target / name).parent.mkdir(parents=True, exist_ok=True)
        (target / name).write_bytes(content.replace(b"new", b"old"))

    earlier = {name: (target / name).stat().st_ino for name in files}

    proc = subprocess.Popen([str(BIN / "uncover"), "-d", "-o", ARCHIVE, "C:\\REST"], env=machine.env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Signalled once the first files are in place and others wait.
    while proc.poll() is None and all((target / name).stat().st_ino == earlier[name] for name in files):
        pass
    proc.send_signal(signal_number)
    stdout, stderr = proc.communicate(timeout=60)

    shown = set(restored_lines(stdout))
    assert proc.returncode == -signal_number and 0 < len(shown) < len(files), (proc.returncode, len(shown), stderr)
    assert stderr.endswith(b"uncover: interrupted: the files shown as restored are in place, and no other was restored\n")
    assert hidden_names(target) == []
    for name, content in files.items():
        expected = content if name.replace("/", "\\") in shown else content.replace(b"new", b"old")
        assert (target / name).read_bytes() == expected, name


@pytest.mark.parametrize("descriptors", [512, 48])
def test_a_restore_over_many_directories_stays_within_the_descriptors_it_may_hold(machine, descriptors):
    """Each file waiting to be restored holds its directory open, and the
    files replaced in place are held too: however many directories the
    archive has, a restore over a tree restored before keeps to the number
    of descriptors the system gives it, rather than failing files with
    "Too many open files". With few of them, fewer files are written at
    once."""
    machine.drive("A")
    names = [f"D{number % 1500:04}/F{number:04}.TXT" for number in range(4500)]
    with zipfile.ZipFile(machine.host(ARCHIVE), "w", zipfile.ZIP_STORED) as z:
        for name in sorted(names):   # as a tree walk lists them: one directory after another
            info = zipfile.ZipInfo(name, (2024, 1, 2, 3, 4, 6))
            info.external_attr = 0o100644 << 16
            z.writestr(info, name.encode() * 20)

    def restore_with_descriptors(count):
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))
        return subprocess.run([str(BIN / "uncover"), "-d", "-o", ARCHIVE, "C:\\REST"], cwd=machine.drive("C"),
                              env=machine.env(), capture_output=True, preexec_fn=limit)

    for run in (restore_with_descriptors(descriptors), restore_with_descriptors(descriptors)):   # into nothing, then over itself
        assert run.returncode == 0 and run.stderr == b"", run.stderr[-300:]
    rest = machine.host("C:\\REST")
    assert {p.relative_to(rest).as_posix(): p.read_bytes() for p in rest.rglob("*.TXT")} == \
        {name: name.encode() * 20 for name in names}
    assert hidden_names(rest) == []
