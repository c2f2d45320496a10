"""Archives whose records disagree or whose entries overlap, as reform and
uncover meet them: each damaged entry is named, nothing of it is written,
and an archive made so that a few kilobytes stand for many megabytes is
refused at once."""

import os
import struct
import time
import zipfile

import pytest

from conftest import put

ARCHIVE = "A:\\C.zip\\DATA.DOC"


def with_central_record_repeated(one_entry: bytes, copies: int) -> bytes:
    """The archive of one entry with its central record there `copies` times:
    every record stands for the one entry's data."""
    central = one_entry.index(b"PK\x01\x02")
    end = one_entry.rindex(b"PK\x05\x06")
    record = one_entry[central:end]
    return (one_entry[:central] + record * copies +
            struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, copies, copies, len(record) * copies, central, 0))


def bomb(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("d/e/zeros.txt", bytes(10 << 20))
    made = with_central_record_repeated(path.read_bytes(), 300)
    assert len(made) < 64 << 10
    path.write_bytes(made)


def three_stored(path):
    """a.txt, b.txt and c.txt, stored, one after another; the offsets of
    a's and b's local headers and of the central ones."""
    with zipfile.ZipFile(path, "w") as z:
        for name in ("a.txt", "b.txt", "c.txt"):
            z.writestr(name, name.encode() * 100)
    data = bytearray(path.read_bytes())
    central_a = data.index(b"PK\x01\x02")
    central_b = data.index(b"PK\x01\x02", central_a + 4)
    local_b = struct.unpack_from("<I", data, central_b + 42)[0]
    return data, central_a, local_b


def a_reaches_into_b(path):
    """a's sizes, local and central alike, grown to take in b's header."""
    data, central_a, _ = three_stored(path)
    for at in (18, 22, central_a + 20, central_a + 24):
        struct.pack_into("<I", data, at, struct.unpack_from("<I", data, at)[0] + 10)
    path.write_bytes(data)


def b_named_otherwise_locally(path):
    data, _, local_b = three_stored(path)
    data[local_b + 30] = ord("x")
    path.write_bytes(data)


OVERLAP = "its data overlaps that of entry "
DAMAGED = [
    # how, the damage of each entry named, the files restored
    (bomb, [("d/e/zeros.txt", OVERLAP + "d/e/zeros.txt")] * 300, []),
    (a_reaches_into_b, [("a.txt", OVERLAP + "b.txt"), ("b.txt", OVERLAP + "a.txt")], ["c.txt"]),
    (b_named_otherwise_locally, [("b.txt", "its local and central records disagree about its name")],
     ["a.txt", "c.txt"]),
]


@pytest.mark.parametrize("make,damaged,restored", DAMAGED, ids=[d[0].__name__ for d in DAMAGED])
def test_uncover_names_each_damaged_entry_and_writes_nothing_of_it(machine, make, damaged, restored):
    archive = machine.host("C:\\BAD.ZIP")
    archive.parent.mkdir(parents=True, exist_ok=True)
    make(archive)

    began = time.monotonic()
    run = machine.run("uncover", "-d", "-o", "C:\\BAD.ZIP", "C:\\OUT")

    assert time.monotonic() - began < 10
    assert run.rc == 1, run
    assert run.stderr.decode().splitlines() == [
        f"uncover: C:\\BAD.ZIP: entry {name} is damaged: {why}" for name, why in damaged]
    out = machine.host("C:\\OUT")
    assert sorted(os.listdir(out)) == restored
    for name in restored:
        assert (out / name).read_bytes() == name.encode() * 100


def test_reform_names_each_damaged_entry_of_the_earlier_archive_and_leaves_it_as_it_was(machine):
    machine.drive("A")
    archive = machine.host(ARCHIVE)
    archive.parent.mkdir(parents=True)
    bomb(archive)
    before = archive.read_bytes()
    put(machine, "C:\\DATA\\NEW.DOC", b"new")

    began = time.monotonic()
    run = machine.run("reform", "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")

    assert time.monotonic() - began < 10
    assert run.rc == 1, run
    lines = run.stderr.decode().splitlines()
    assert lines[:-1] == ["reform: A:\\C.ZIP\\DATA.DOC: entry d/e/zeros.txt is damaged: "
                          "its data overlaps that of entry d/e/zeros.txt"] * 300
    assert lines[-1] == "reform: A:\\C.ZIP\\DATA.DOC is damaged (300 entries); it is left as it was"
    assert run.stdout == b""
    assert archive.read_bytes() == before
    assert os.listdir(archive.parent) == ["DATA.DOC"]
