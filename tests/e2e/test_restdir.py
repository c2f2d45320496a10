"""restdir: the archive and the restore target of each mode, the notes shown
once, the missing-archive message and the extractor's failure."""

import shutil

import pytest

from conftest import BIN, SOURCE, current_dir, missing_from_bin, screen_text

START = "C:\\WORK"
PAUSE = "Strike a key when ready . . .\n\r"

needs_doscmd = pytest.mark.skipif(bool(missing_from_bin("doscmd")), reason="needs the suite's doscmd in build/bin")


@pytest.fixture
def store(machine):
    """A start directory C:\\WORK whose "swmsg" says the notes were shown,
    a store drive A, and the DOS PATH C:\\BIN."""
    machine.drive("A")
    machine.host(START).mkdir()
    machine.host(START + "\\swmsg").write_bytes(b"1\r\n")
    machine.host("C:\\BIN").mkdir()
    machine.extra_env["DRIVEPACK_PATH"] = "C:\\BIN"
    return machine


def restdir(machine, *args):
    return machine.run("restdir", *args, cwd=machine.host(START))


def put_archive(machine, dos_name):
    path = machine.host(dos_name)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"archive")


# %1, %2, %3, the file in the store, the archive path and the restore target
# that the extractor gets
MODES = [
    # plain mode: the stored name has no extension, ".zip" is the fallback
    ("C:\\DATA", "A:", "", "A:\\C.zip\\DATA.zip", "A:\\C.zip\\DATA", "C:\\DATA"),
    ("C:\\DATA", "A:", "", "A:\\C.zip\\DATA", "A:\\C.zip\\DATA", "C:\\DATA"),
    ("C:\\data\\sub", "A:", "", "A:\\C.zip\\DATA\\SUB.zip", "A:\\C.zip\\DATA\\SUB", "C:\\data\\sub"),
    ("C:\\ROOT", "A:", "", "A:\\C.zip\\ROOT.zip", "A:\\C.zip\\ROOT", "C:\\ROOT"),
    ("C:\\", "A:", "", "A:\\C.zip\\DRIVE.zip", "A:\\C.zip\\DRIVE", "C:\\"),
    ("C:", "A:", "", "A:\\C.zip\\DRIVE.zip", "A:\\C.zip\\DRIVE", "C:"),
    ("C:DATA", "A:", "", "A:\\C.zip\\DRIVE.zip", "A:\\C.zip\\DRIVE", "C:DATA"),
    ("C:\\DATA", "E:\\STORE", "", "E:\\STORE\\C.zip\\DATA.zip", "E:\\STORE\\C.zip\\DATA", "C:\\DATA"),
    # zip mode
    ("C:\\data\\sub", "A:", "zip", "A:\\C.zip\\DATA\\SUB.zip", "A:\\C.zip\\DATA\\SUB", "C:\\DATA\\SUB"),
    ("C:\\ROOT", "A:", "zip", "A:\\C.zip\\ROOT.zip", "A:\\C.zip\\ROOT", "C:\\"),
    ("C:\\", "A:", "zip", "A:\\C.zip\\DRIVE.zip", "A:\\C.zip\\DRIVE", "C:\\"),
    # side-directory mode
    ("C:\\DATA", "A:", "^DBF", "A:\\C.zip\\DATA.DBF", "A:\\C.zip\\DATA.DBF", "C:\\DATA\\DBFx"),
    ("C:\\", "A:", "^DBF", "A:\\C.zip\\DRIVE.DBF", "A:\\C.zip\\DRIVE.DBF", "C:\\DBFx"),
    ("C:\\", "A:", "^dbf", "A:\\C.zip\\DRIVE.DBF", "A:\\C.zip\\DRIVE.DBF", "C:\\\\dbfx"),
    ("C:\\ROOT", "A:", "^DOC", "A:\\C.zip\\ROOT.DOC", "A:\\C.zip\\ROOT.DOC", "C:\\DOCx"),
    ("C:\\DATA", "A:", "^ABCDEF", "A:\\C.zip\\DATA.ABCD", "A:\\C.zip\\DATA.ABCD", "C:\\DATA\\ABCDx"),
    ("C:\\DRIVE", "A:", "^DOC", "A:\\C.zip\\DRIVE.zip", "A:\\C.zip\\DRIVE", "C:\\DRIVE\\DOCx"),
    # new-name mode
    ("C:\\DATA", "A:", "ZIP", "A:\\C.zip\\DATA.ZIP", "A:\\C.zip\\DATA.ZIP", "C:\\ZIPDATA"),
    ("C:\\DATABASE", "A:", "OLD", "A:\\C.zip\\DATABASE.OLD", "A:\\C.zip\\DATABASE.OLD", "C:\\OLDDATAB"),
    ("C:\\data\\sub", "A:", "OLD", "A:\\C.zip\\DATA\\SUB.OLD", "A:\\C.zip\\DATA\\SUB.OLD", "C:\\OLDDATA\\"),
    ("C:\\", "A:", "old", "A:\\C.zip\\drive.old", "A:\\C.zip\\drive.old", "C:\\olddrive"),
]


@pytest.mark.parametrize("directory,store_at,mode,stored,archive_path,restore_target", MODES)
def test_extractor_gets_archive_path_and_restore_target(
    store, stand_ins, directory, store_at, mode, stored, archive_path, restore_target
):
    store.drive("E")
    put_archive(store, stored)
    stand_ins.add("C:\\BIN", "uncover")

    run = restdir(store, directory, store_at, *([mode] if mode else []))

    assert run.rc == 0, run
    [call] = stand_ins.calls("uncover")
    assert call["args"] == ["-d", "-o", archive_path, restore_target]
    assert call["tail"] == " -d -o " + archive_path + " " + restore_target
    assert call["cwd"] == str(store.host(START))
    assert "does not exist" not in screen_text(run.screen)


def notes_run(machine, mode):
    return restdir(machine, "C:\\DATA", "A:", mode)


@pytest.fixture
def notes(store):
    """Both notes texts in the start directory, no "swmsg", and the archives
    of both notes modes in the store."""
    for name in ("extname.txt", "newname.txt"):
        shutil.copy(SOURCE / "texts" / name, store.host(START + "\\" + name))
    store.host(START + "\\swmsg").unlink()
    put_archive(store, "A:\\C.zip\\DATA.DOC")
    put_archive(store, "A:\\C.zip\\DATA.OLD")
    return store


@pytest.mark.parametrize("mode,notes_file", [("^DOC", "extname.txt"), ("OLD", "newname.txt")])
def test_notes_are_shown_once_for_both_modes(notes, stand_ins, mode, notes_file):
    stand_ins.add("C:\\BIN", "uncover")
    swmsg = notes.host(START + "\\swmsg")

    first = notes_run(notes, mode)

    assert first.rc == 0, first
    assert first.stdout == (SOURCE / "texts" / notes_file).read_bytes()
    assert screen_text(first.screen).startswith(PAUSE)
    assert swmsg.read_bytes() == b"1\r\n"

    for again in ("^DOC", "OLD"):
        run = notes_run(notes, again)
        assert run.rc == 0, run
        assert run.stdout == b""
        assert PAUSE not in screen_text(run.screen)
    assert len(stand_ins.calls("uncover")) == 3


# the first line of "swmsg" (None: no file) and whether the notes are shown
@pytest.mark.parametrize(
    "swmsg,shown",
    [(b"1\r\n", False), (b"01\r\n", False), (b"1 x\r\n", False), (b"1", False),
     (b"2\r\n", True), (b"\r\n", True), (b"", True), (None, True)],
)
def test_swmsg_first_line_read_as_one_suppresses_the_notes(notes, stand_ins, swmsg, shown):
    stand_ins.add("C:\\BIN", "uncover")
    if swmsg is not None:
        notes.host(START + "\\swmsg").write_bytes(swmsg)

    run = notes_run(notes, "^DOC")

    assert run.rc == 0, run
    assert (run.stdout == (SOURCE / "texts" / "extname.txt").read_bytes()) == shown
    assert (PAUSE in screen_text(run.screen)) == shown
    assert notes.host(START + "\\swmsg").read_bytes() == (b"1\r\n" if shown else swmsg)


def test_missing_notes_file_still_pauses(notes, stand_ins):
    stand_ins.add("C:\\BIN", "uncover")
    notes.host(START + "\\extname.txt").unlink()

    run = notes_run(notes, "^DOC")

    assert run.rc == 0, run
    assert run.stdout == b""
    assert screen_text(run.screen).startswith(PAUSE)


@pytest.mark.parametrize("mode", ["", "zip"])
def test_plain_and_zip_modes_leave_swmsg_alone(notes, stand_ins, mode):
    stand_ins.add("C:\\BIN", "uncover")
    put_archive(notes, "A:\\C.zip\\DATA.zip")

    run = restdir(notes, "C:\\DATA", "A:", *([mode] if mode else []))

    assert run.rc == 0, run
    assert not notes.host(START + "\\swmsg").exists()
    assert run.stdout == b""


# %1, %2, %3 and the archive path that the message names
MISSING = [
    ("C:\\DATA", "A:", "", "A:\\C.zip\\DATA"),
    ("C:\\DATA", "A:", "^DOC", "A:\\C.zip\\DATA.DOC"),
    ("C:\\DATA", "A:", "OLD", "A:\\C.zip\\DATA.OLD"),
    ("C:\\DATA", '""', "", "\\C.zip\\DATA"),
    ('""', "A:", "", "A:\\.zip\\DRIVE"),
]


@pytest.mark.parametrize("directory,store_at,mode,archive_path", MISSING)
def test_missing_archive_is_a_message_and_exit_code_2(store, stand_ins, directory, store_at, mode, archive_path):
    stand_ins.add("C:\\BIN", "uncover")
    # an archive of another extension does not count
    put_archive(store, "A:\\C.zip\\DATA.TXT")

    run = restdir(store, directory, store_at, *([mode] if mode else []))

    assert run.rc == 2, run
    assert (
        "   File " + archive_path + " does not exist. Press Ctl-Break or Ctl-c to \n\r"
        "   abort!!!\n\r" + PAUSE
    ) in screen_text(run.screen)
    assert stand_ins.calls("uncover") == []


@pytest.mark.parametrize("exit_code", [1, 2, 50])
def test_failing_extractor_is_a_warning_and_exit_code_2(store, stand_ins, exit_code):
    put_archive(store, "A:\\C.zip\\DATA.zip")
    stand_ins.add("C:\\BIN", "uncover", exit_code=exit_code)

    run = restdir(store, "C:\\DATA", "A:")

    assert run.rc == 2, run
    assert (
        "   Restore of A:\\C.zip\\DATA did NOT complete!\n\r"
        "   Press Ctl-Break or Ctl-c to abort!!!\n\r" + PAUSE
    ) in screen_text(run.screen)
    assert len(stand_ins.calls("uncover")) == 1


@needs_doscmd
@pytest.mark.parametrize("exit_code", [0, 1])
def test_start_is_current_after_the_extractor(store, stand_ins, exit_code):
    put_archive(store, "A:\\C.zip\\DATA.zip")
    # The extractor leaves drive A current at A:\SUB; restdir returns to
    # C:\WORK all the same.
    (store.drive("A") / "SUB").mkdir()
    doscmd = str(BIN / "doscmd")
    stand_ins.add("C:\\BIN", "uncover", exit_code=exit_code, action=(
        "import subprocess\n"
        f"subprocess.run([{doscmd!r}, '/C', 'A:'], check=True)\n"
        f"subprocess.run([{doscmd!r}, '/C', 'cd', '\\\\SUB'], check=True)\n"
    ))

    run = restdir(store, "C:\\DATA", "A:")

    assert run.rc == (0 if exit_code == 0 else 2), run
    assert current_dir(store) == START
    assert current_dir(store, "A:") == "A:\\SUB"
