"""uncover -t on archives of real files: a whole archive tests whole and is
left as it was, each damaged entry is named and no other, an archive that
cannot be read as one fails clearly, and no changed byte is ever passed as
whole (nor by uncover -c as the same files) unless every entry still holds
its file's bytes. The archive is the backup of test_checking_a_backup's
tree of real files."""

import pathlib
import random
import re
import signal
import subprocess
import time
import zipfile
import zlib

import pytest

from conftest import BIN, Machine, needs_in_bin, run_at_start, with_tools
from test_checking_a_backup import ARCHIVE, backed_up, entry_count, snapshot  # noqa: F401 (backed_up is a fixture)

pytestmark = needs_in_bin("packtree", "reform", "uncover", "doscmd")


def test_a_whole_archive_tests_whole_and_is_left_as_it_was(backed_up):
    machine = backed_up
    before = snapshot(machine.drive("A"))
    run = machine.run("uncover", "-t", "A:\\C.zip\\REAL")
    entries, size = entry_count(machine)
    assert (run.rc, run.stderr) == (0, b""), run
    assert run.stdout.decode() == f"uncover: A:\\C.ZIP\\REAL.ZIP: {entries} entries, {size} bytes, all whole\n"
    assert snapshot(machine.drive("A")) == before


def flip_data_byte(data: bytearray, info: zipfile.ZipInfo):
    name_length, extra_length = int.from_bytes(data[info.header_offset + 26:info.header_offset + 28], "little"), \
        int.from_bytes(data[info.header_offset + 28:info.header_offset + 30], "little")
    start = info.header_offset + 30 + name_length + extra_length
    data[start + info.compress_size // 2] ^= 0x55
    return {info.filename}


def flip_a_deflated_entry(data, infos):
    return flip_data_byte(data, max((i for i in infos if i.compress_type == zipfile.ZIP_DEFLATED), key=lambda i: i.compress_size))


def flip_a_stored_entry(data, infos):
    return flip_data_byte(data, next(i for i in infos if i.compress_type == zipfile.ZIP_STORED and i.file_size > 100))


def flip_two_entries(data, infos):
    return flip_a_deflated_entry(data, infos) | flip_a_stored_entry(data, infos)


def clobber_a_local_header(data, infos):
    info = infos[len(infos) // 2]
    data[info.header_offset:info.header_offset + 4] = b"XXXX"
    return {info.filename}


@pytest.mark.parametrize("damage", [flip_a_deflated_entry, flip_a_stored_entry, flip_two_entries, clobber_a_local_header],
                         ids=lambda damage: damage.__name__)
def test_each_damaged_entry_is_named_and_no_other(backed_up, damage):
    machine = backed_up
    with zipfile.ZipFile(machine.host(ARCHIVE)) as z:
        infos = z.infolist()
    data = bytearray(machine.host(ARCHIVE).read_bytes())
    damaged = damage(data, infos)
    bad = machine.host("C:\\BAD\\DAMAGED.zip")
    bad.parent.mkdir(exist_ok=True)
    bad.write_bytes(bytes(data))
    assert subprocess.run(["unzip", "-tqq", str(bad)], capture_output=True).returncode != 0, "the damage is real"

    run = machine.run("uncover", "-t", "C:\\BAD\\DAMAGED")
    named = {m.group(1) for m in re.finditer(r"^uncover: C:\\BAD\\DAMAGED.ZIP: entry (.*) is damaged: .*$",
                                             run.stderr.decode(), re.MULTILINE)}
    assert run.rc == 1, run
    assert named == damaged and run.stderr.count(b"\n") == len(damaged), run.stderr
    assert run.stdout.decode() == (f"uncover: C:\\BAD\\DAMAGED.ZIP: {len(infos)} entries, "
                                   f"{sum(i.file_size for i in infos)} bytes, {len(damaged)} damaged\n")


def cut_in_half(data):
    return data[:len(data) // 2]


def central_directory_damaged(data):
    at = data.rfind(b"PK\x01\x02", 0, len(data) - 22)
    return data[:at] + b"XXXX" + data[at + 4:]


def not_an_archive(data):
    return b"plain text, no archive at all\n" * 10


@pytest.mark.parametrize("damage, message", [
    (cut_in_half, "is not a ZIP archive, or it is cut short"),
    (central_directory_damaged, "is damaged: its central directory is not where its end record says"),
    (not_an_archive, "is not a ZIP archive, or it is cut short"),
], ids=["cut_in_half", "central_directory_damaged", "not_an_archive"])
def test_an_archive_that_cannot_be_read_fails_clearly(backed_up, damage, message):
    machine = backed_up
    bad = machine.host("C:\\BAD\\BROKEN.zip")
    bad.parent.mkdir(exist_ok=True)
    bad.write_bytes(damage(machine.host(ARCHIVE).read_bytes()))
    for args in (["-t", "C:\\BAD\\BROKEN"], ["-c", "C:\\BAD\\BROKEN", "C:\\REAL"]):
        run = machine.run("uncover", *args)
        assert run.rc == 2, run
        assert run.stderr.decode() == f"uncover: C:\\BAD\\BROKEN.ZIP {message}\n", run


def unpacked(archive: pathlib.Path):
    """{name: bytes} of the entries that Python's reader can read whole and
    that check out against their CRCs; the others are left out."""
    contents = {}
    try:
        with zipfile.ZipFile(archive) as z:
            for info in z.infolist():
                try:
                    contents[info.filename] = z.read(info)
                except (zipfile.BadZipFile, OSError, ValueError, EOFError, NotImplementedError, zlib.error):
                    pass
    except (zipfile.BadZipFile, OSError, ValueError, EOFError):
        pass
    return contents


def test_a_changed_byte_anywhere_is_never_taken_for_a_whole_archive_or_the_same_files(backed_up):
    """A byte of an archive of real files changed at random places, one at a
    time: whenever -t says all whole, or -c says the directory holds the
    same files, every entry holds the bytes of its file."""
    machine = backed_up
    run_at_start(machine, "reform", "-u", "-es", "-r", "-p", "A:\\SMALL\\INCLUDE.zip", "C:\\REAL\\include\\*.*")
    good = machine.host("A:\\SMALL\\INCLUDE.zip").read_bytes()
    tree = machine.host("C:\\REAL\\include")
    originals = {name: (tree / name).read_bytes() for name in unpacked(machine.host("A:\\SMALL\\INCLUDE.zip"))
                 if not name.endswith("/")}
    mutant = machine.host("C:\\BAD\\MUTANT.zip")
    mutant.parent.mkdir(exist_ok=True)
    rng = random.Random(21)
    verdicts = set()
    for _ in range(60):
        data = bytearray(good)
        data[rng.randrange(len(data))] ^= rng.randrange(1, 256)
        mutant.write_bytes(bytes(data))
        tested = machine.run("uncover", "-t", "C:\\BAD\\MUTANT")
        compared = machine.run("uncover", "-c", "C:\\BAD\\MUTANT", "C:\\REAL\\include")
        assert tested.rc in (0, 1, 2) and compared.rc in (0, 1, 2), (tested, compared)
        verdicts.add((tested.rc, compared.rc))
        if 0 in (tested.rc, compared.rc):
            read = unpacked(mutant)
            changed = [name for name, content in originals.items() if read.get(name) != content]
            assert not changed, (tested, compared, changed[:3])
    assert {rc for rc, _ in verdicts} >= {1}, "no change landed in an entry's bytes"


@pytest.fixture(scope="module")
def long_entry(tmp_path_factory):
    """A machine whose A:\\LONG.zip holds one entry of 3 GB of zeros (from a
    sparse file), which takes seconds to read through."""
    machine = with_tools(Machine(tmp_path_factory.mktemp("long")), "A")
    big = machine.host("C:\\LONG\\zeros.bin")
    big.parent.mkdir()
    with open(big, "wb") as f:
        f.truncate(3 << 30)
    run_at_start(machine, "reform", "-es", "A:\\LONG.zip", "C:\\LONG\\*.*")
    return machine


@pytest.mark.parametrize("args, said", [
    (["-t", "A:\\LONG"], "uncover: interrupted: A:\\LONG.ZIP was not tested to its end\n"),
    (["-c", "A:\\LONG", "C:\\LONG"], "uncover: interrupted: the comparison did not come to its end\n"),
], ids=["test", "compare"])
def test_a_check_ends_soon_after_a_signal_even_within_one_long_entry(long_entry, args, said):
    machine = long_entry
    proc = subprocess.Popen([str(BIN / "uncover"), *args], cwd=machine.host("C:\\"), env=machine.env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.5)
    signalled = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    _, stderr = proc.communicate(timeout=60)
    assert proc.returncode == -signal.SIGTERM, stderr
    assert stderr.decode() == said
    assert time.monotonic() - signalled < 2, "it went on reading the entry"
