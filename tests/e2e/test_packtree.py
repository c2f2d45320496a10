"""packtree: one run of the archiver for a whole tree or a drive's root files,
the archive's name and place, its warning, and where it leaves the drives."""

import pytest

from conftest import create_arg_action, current_dir, missing_from_bin, screen_text

START = "C:\\WORK"

needs_doscmd = pytest.mark.skipif(bool(missing_from_bin("doscmd")), reason="needs the suite's doscmd in build/bin")

BANNER = "           WARNING!!!      WARNING!!!      WARNING!!!"


def warning(archive_path):
    return (
        BANNER + "\n\r"
        "      FILE " + archive_path + " was NOT CREATED. \n\r"
        "      Check the Parameters You specified.\n\r"
        "Strike a key when ready . . .\n\r"
    )


@pytest.fixture
def tree(machine):
    """A start directory C:\\WORK, a target drive A and the DOS PATH C:\\BIN."""
    machine.drive("A")
    machine.host(START).mkdir()
    machine.host("C:\\BIN").mkdir()
    machine.extra_env["DRIVEPACK_PATH"] = "C:\\BIN"
    return machine


def packtree(machine, *args):
    return machine.run("packtree", *args, cwd=machine.host(START))


# source, first bytes of "Label" (None: no file), store directory on A,
# archive path, whether "-r" is given, source pattern
NAMING = [
    ("C:\\DATA", None, "C.zip", "A:\\C.zip\\DATA.zip", True, "C:\\DATA\\*.*"),
    ("C:\\DATA", b"MON\r\nTUE\r\n", "C.zip", "A:\\C.zip\\DATA.MON", True, "C:\\DATA\\*.*"),
    ("C:\\DATA", b"", "C.zip", "A:\\C.zip\\DATA.", True, "C:\\DATA\\*.*"),
    ("c:\\data", None, "c.zip", "A:\\c.zip\\DATA.zip", True, "c:\\data\\*.*"),
    ("C:\\ROOT", None, "C.zip", "A:\\C.zip\\ROOT.zip", False, "C:\\*.*"),
    ("c:\\Root", None, "c.zip", "A:\\c.zip\\ROOT.zip", False, "c:\\*.*"),
    ("C:\\", None, "C.zip", "A:\\C.zip\\drive.zip", True, "C:\\\\*.*"),
    ("C:", None, "C.zip", "A:\\C.zip\\drive.zip", True, "C:\\*.*"),
    ("C:DATA", None, "C.zip", "A:\\C.zip\\drive.zip", True, "C:DATA\\*.*"),
]


@pytest.mark.parametrize("source,label,store,archive,recursive,pattern", NAMING)
def test_archiver_gets_archive_and_pattern(tree, stand_ins, source, label, store, archive, recursive, pattern):
    stand_ins.add("C:\\BIN", "reform", action=create_arg_action(-2))
    if label is not None:
        tree.host(START + "\\Label").write_bytes(label)

    run = packtree(tree, source, "A:")

    assert run.rc == 0, run
    [call] = stand_ins.calls("reform")
    options = ["-u", "-es"] + (["-r"] if recursive else []) + ["-p"]
    assert call["args"] == options + [archive, pattern]
    assert call["tail"] == " " + " ".join(call["args"])
    assert call["cwd"] == str(tree.host(START))
    assert (tree.drive("A") / store).is_dir()
    assert "WARNING" not in screen_text(run.screen)


def test_missing_archive_warns_with_blanks_of_label_kept(tree, stand_ins):
    stand_ins.add(START, "reform")
    tree.host(START + "\\Label").write_bytes(b" MON \r\n")

    run = packtree(tree, "C:\\DATA", "A:")

    assert run.rc == 2, run
    [call] = stand_ins.calls("reform")
    assert call["tail"] == " -u -es -r -p A:\\C.zip\\DATA. MON  C:\\DATA\\*.*"
    assert warning("A:\\C.zip\\DATA. MON ") in screen_text(run.screen)


def test_archive_below_top_level_gets_no_directory_made(tree, stand_ins):
    stand_ins.add("C:\\BIN", "reform")

    run = packtree(tree, "C:\\DATA\\OLD", "A:")

    assert run.rc == 2, run
    assert stand_ins.calls("reform")[0]["args"][-2:] == ["A:\\C.zip\\DATA\\OLD.zip", "C:\\DATA\\OLD\\*.*"]
    assert (tree.drive("A") / "C.zip").is_dir()
    assert not (tree.drive("A") / "C.zip" / "DATA").exists()
    assert warning("A:\\C.zip\\DATA\\OLD.zip") in screen_text(run.screen)


@pytest.mark.parametrize("exit_code", [1, 2, 255])
def test_failing_archiver_warns_even_with_an_earlier_archive(tree, stand_ins, exit_code):
    (tree.drive("A") / "C.zip").mkdir()
    (tree.drive("A") / "C.zip" / "DATA.zip").write_bytes(b"an earlier archive")
    stand_ins.add("C:\\BIN", "reform", exit_code=exit_code)

    run = packtree(tree, "C:\\DATA", "A:")

    assert run.rc == 2, run
    assert len(stand_ins.calls("reform")) == 1
    assert warning("A:\\C.zip\\DATA.zip") in screen_text(run.screen)


@needs_doscmd
def test_target_not_a_drive_name_is_never_run(tree, stand_ins):
    stand_ins.add("C:\\BIN", "TGT")
    stand_ins.add(START, "TGT")
    stand_ins.add("C:\\BIN", "reform")

    run = packtree(tree, "C:\\DATA", "TGT")

    assert run.rc == 2, run
    assert stand_ins.calls("TGT") == []
    [call] = stand_ins.calls("reform")
    assert call["args"][-2:] == ["TGT\\C.zip\\DATA.zip", "C:\\DATA\\*.*"]
    assert warning("TGT\\C.zip\\DATA.zip") in screen_text(run.screen)
    # "cd\" and the store directory acted on the current drive, C.
    assert (tree.drive("C") / "C.zip").is_dir()
    assert current_dir(tree) == START


@needs_doscmd
@pytest.mark.parametrize("archive_made", [True, False])
def test_start_is_current_and_target_drive_at_its_root_afterwards(tree, stand_ins, archive_made):
    (tree.drive("A") / "SUB").mkdir()
    # A:\SUB is A's current directory, then C:\WORK is current again.
    for line in (["A:"], ["cd", "\\SUB"], ["C:"]):
        assert tree.run("doscmd", "/C", *line, cwd=tree.host(START)).rc == 0
    assert current_dir(tree, "A:") == "A:\\SUB"
    stand_ins.add("C:\\BIN", "reform", action=create_arg_action(-2) if archive_made else "")

    run = packtree(tree, "C:\\DATA", "A:")

    assert run.rc == (0 if archive_made else 2), run
    # The store directory lies in A's root, not in its former current one.
    assert (tree.drive("A") / "C.zip").is_dir()
    assert not (tree.drive("A") / "SUB" / "C.zip").exists()
    assert stand_ins.calls("reform")[0]["cwd"] == str(tree.host(START))
    assert current_dir(tree) == START
    assert current_dir(tree, "A:") == "A:\\"
