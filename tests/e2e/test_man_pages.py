"""The manual pages of man/: one for each program and tool, shown by man
without a warning, with the command line as the program takes it and the
variables it reads."""

import os
import re
import shutil
import subprocess

import pytest

from conftest import SOURCE

SYNOPSES = {
    "packdir": ["packdir SOURCE TARGET EXT"],
    "packtree": ["packtree SOURCE TARGET"],
    "backrun": ["backrun WHAT TARGET [EXT]"],
    "carryset": ["carryset WHAT SOURCE TARGET [EXT]"],
    "restdir": ["restdir DIRECTORY STORE [MODE]"],
    "stamplog": ["stamplog"],
    "eachdir": ["eachdir"],
    "reform": ["reform [-u] [-es] [-r] [-p] [-n] ARCHIVE PATTERN", "reform --help | --version"],
    "uncover": ["uncover [-d] [-o] ARCHIVE TARGET", "uncover -t ARCHIVE", "uncover -c ARCHIVE DIR",
                "uncover --help | --version"],
    "makej": ["makej DIR", "makej --help | --version"],
    "move": ["move SOURCE TARGET", "move --help | --version"],
    "doscmd": ["doscmd [/C LINE]", "doscmd --help | --version"],
}

VARIABLES = ("DRIVEPACK_A", "DRIVEPACK_Z", "DRIVEPACK_MACHINE", "DRIVEPACK_PATH", "DRIVEPACK_SCREEN",
             "DRIVEPACK_CLOCK", "COMSPEC", "PATH")
SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "EXIT STATUS", "DIAGNOSTICS", "EXAMPLES")

pytestmark = pytest.mark.skipif(shutil.which("man") is None, reason="needs man (Debian packages man-db, groff-base)")


def render(page):
    env = dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    return subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True, env=env, timeout=60)


def test_there_is_one_page_for_each_program_and_tool():
    assert sorted(p.name for p in (SOURCE / "man").glob("*.1")) == sorted(f"{name}.1" for name in SYNOPSES)


@pytest.mark.parametrize("name", sorted(SYNOPSES))
def test_page_shows_without_warnings(name):
    shown = render(SOURCE / "man" / f"{name}.1")
    assert shown.returncode == 0, shown
    assert shown.stderr == b"", shown.stderr.decode()
    text = re.sub(r".\x08", "", shown.stdout.decode())
    headings = re.findall(r"^([A-Z][A-Z ]+)$", text, re.MULTILINE)
    assert all(section in headings for section in SECTIONS), headings
    synopsis = text.split("\nSYNOPSIS\n", 1)[1].split("\nDESCRIPTION\n", 1)[0]
    assert [" ".join(line.split()) for line in synopsis.strip().splitlines()] == SYNOPSES[name]
    environment = text.split("\nENVIRONMENT\n", 1)[1].split("\nEXAMPLES\n", 1)[0]
    missing = [v for v in VARIABLES + (("mydir",) if name == "eachdir" else ()) if v not in environment]
    assert not missing, missing


def test_a_fault_in_a_page_is_seen(tmp_path):
    """The check above would see a macro that does not exist."""
    page = tmp_path / "broken.1"
    page.write_text('.TH BROKEN 1\n.SH NAME\nbroken \\- a page\n.NOSUCHMACRO\n')
    assert b"NOSUCHMACRO" in render(page).stderr
