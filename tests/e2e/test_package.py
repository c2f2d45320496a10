"""The install and the Debian package: `cmake --install` puts the seven
programs and five tools into one bin/, the texts into share/drivepack and
the manual pages into share/man/man1, and nothing else; `cpack -G DEB`
makes a package that names the libraries it needs, and once installed
with dpkg it backs up and restores from /usr/bin. The package is removed
again whatever happens."""

import contextlib
import fcntl
import os
import pathlib
import re
import shutil
import subprocess
import time
import zipfile

import pytest

from conftest import BIN, SOURCE

BUILD = BIN.parent
PROGRAMS = ("packdir", "packtree", "backrun", "carryset", "restdir", "stamplog", "eachdir")
TOOLS = ("reform", "uncover", "makej", "move", "doscmd")
TEXTS = ("paramerr.txt", "copyerr.txt", "extname.txt", "newname.txt")
NEEDED_LIBRARIES = ("libc6", "libstdc++6", "libdeflate0", "zlib1g")
DPKG_LOCK = pathlib.Path("/var/lib/dpkg/lock-frontend")

needs_build_tree = pytest.mark.skipif(
    not (BUILD / "cmake_install.cmake").exists(), reason=f"needs the build tree of {BIN}"
)


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(drivepack VERSION ([0-9.]+)", text).group(1)


def run(*command, **kwargs):
    result = subprocess.run(command, capture_output=True, timeout=300, **kwargs)
    assert result.returncode == 0, result
    return result


def listing(directory: pathlib.Path):
    return sorted(p.name for p in directory.iterdir())


@needs_build_tree
def test_install_puts_programs_tools_texts_and_pages_in_place(tmp_path):
    run("cmake", "--install", str(BUILD), "--prefix", str(tmp_path))
    assert listing(tmp_path) == ["bin", "share"]
    assert listing(tmp_path / "bin") == sorted(PROGRAMS + TOOLS)   # no test executable among them
    assert all(os.access(tmp_path / "bin" / name, os.X_OK) for name in PROGRAMS + TOOLS)
    assert listing(tmp_path / "share") == ["drivepack", "man"]
    assert listing(tmp_path / "share" / "drivepack") == sorted(TEXTS)
    for text in TEXTS:
        assert (tmp_path / "share" / "drivepack" / text).read_bytes() == (SOURCE / "texts" / text).read_bytes()
    assert listing(tmp_path / "share" / "man") == ["man1"]
    assert listing(tmp_path / "share" / "man" / "man1") == sorted(f"{n}.1" for n in PROGRAMS + TOOLS)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """The package cpack makes from the build tree, in a directory of its own."""
    if not (BUILD / "CPackConfig.cmake").exists():
        pytest.skip(f"needs the build tree of {BIN}")
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if shutil.which(tool) is None:
            pytest.skip(f"needs {tool} (Debian packages cmake, dpkg-dev)")
    out = tmp_path_factory.mktemp("package")
    run("cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out))
    (deb,) = out.glob("*.deb")
    return deb


def linked_statically(executable):
    """Whether a 64-bit ELF executable has no program interpreter, the dynamic loader."""
    import struct
    data = pathlib.Path(executable).read_bytes()
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    PT_INTERP = 3
    return all(struct.unpack_from("<I", data, phoff + i * phentsize)[0] != PT_INTERP for i in range(phnum))


def control_field(deb, field):
    return run("dpkg-deb", "--field", str(deb), field).stdout.decode().strip()


def test_package_names_itself_and_the_libraries_it_needs(package):
    assert package.name == f"drivepack_{project_version()}_{control_field(package, 'Architecture')}.deb"
    assert control_field(package, "Package") == "drivepack"
    assert control_field(package, "Version") == project_version()
    assert control_field(package, "Section") == "utils"
    assert control_field(package, "Maintainer") == "drivepack developers"
    depends = [d.split()[0] for d in control_field(package, "Depends").split(", ") if d]
    if linked_statically(BIN / "reform"):
        assert depends == [], depends   # nothing of the system is loaded at run time
    else:
        assert all(library in depends for library in NEEDED_LIBRARIES), depends
    contents = run("dpkg-deb", "--contents", str(package)).stdout.decode()
    for name in PROGRAMS + TOOLS:
        assert f"./usr/bin/{name}\n" in contents
        assert f"./usr/share/man/man1/{name}.1\n" in contents
    for text in TEXTS:
        assert f"./usr/share/drivepack/{text}\n" in contents


@contextlib.contextmanager
def dpkg_frontend_lock(wait_seconds=300):
    """The lock apt holds while it works: package installs of other runs and
    of apt wait for each other. dpkg is then told that its frontend holds it."""
    with open(DPKG_LOCK, "w") as lock:
        deadline = time.monotonic() + wait_seconds
        while True:
            try:
                fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except OSError:
                if time.monotonic() > deadline:
                    pytest.fail(f"{DPKG_LOCK} stayed locked for {wait_seconds} seconds")
                time.sleep(0.5)
        try:
            yield dict(os.environ, DPKG_FRONTEND_LOCKED="1")
        finally:
            fcntl.lockf(lock, fcntl.LOCK_UN)


def is_installed(env):
    query = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "drivepack"], capture_output=True, env=env)
    return query.returncode == 0 and b"ok installed" in query.stdout


@contextlib.contextmanager
def installed(package):
    """The package installed for as long as the block runs, then removed."""
    with dpkg_frontend_lock() as env:
        if is_installed(env):
            pytest.skip("a drivepack package is installed on this machine already; the test would replace it")
        try:
            # --path-include keeps the manual pages where an image's dpkg
            # configuration leaves /usr/share/man out.
            run("dpkg", "--install", "--path-include=/usr/share/man/man1/*", str(package), env=env)
            yield
        finally:
            subprocess.run(["dpkg", "--remove", "drivepack"], capture_output=True, env=env, timeout=300)
            assert not is_installed(env), "dpkg --remove left drivepack installed"


@pytest.mark.skipif(not pathlib.Path("/etc/debian_version").exists(), reason="installs a Debian package")
@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to install a package with dpkg")
def test_installed_package_backs_up_and_restores(package, machine):
    machine.drive("A")
    start = machine.host("C:\\WORK")
    start.mkdir()
    (start / "^WEEKLY").write_bytes(b"C:\\DATA\r\nC:\\LETTERS\r\nEND\r\n")
    for name, content in (("DATA/A.DOC", b"first\r\n"), ("DATA/OLD/B.DOC", b"second\r\n"),
                          ("LETTERS/MUM.DOC", b"dear\r\n"), ("LETTERS/SKIP.TXT", b"not a DOC\r\n")):
        path = machine.host("C:\\" + name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    env = {"PATH": "/usr/bin:/bin"}   # the installed programs, and not those of the build tree

    with installed(package):
        for name in PROGRAMS + TOOLS:
            assert os.access(f"/usr/bin/{name}", os.X_OK), name
            assert pathlib.Path(f"/usr/share/man/man1/{name}.1").is_file(), name
        assert run("man", "-w", "backrun").stdout.decode().strip() == "/usr/share/man/man1/backrun.1"
        (start / "reform").symlink_to("/usr/bin/reform")
        shutil.copy("/usr/share/drivepack/extname.txt", start)

        backup = machine.run("/usr/bin/backrun", "WEEKLY", "A:", "DOC", cwd=start, env=env)
        assert backup.rc == 0, backup
        with zipfile.ZipFile(machine.host("A:\\C.zip\\DATA.DOC")) as archive:
            assert sorted(archive.namelist()) == ["A.DOC", "OLD/B.DOC"]
        with zipfile.ZipFile(machine.host("A:\\C.zip\\LETTERS.DOC")) as archive:
            assert archive.namelist() == ["MUM.DOC"]

        restore = machine.run("/usr/bin/restdir", "C:\\DATA", "A:", "^DOC", cwd=start, env=env)
        assert restore.rc == 0, restore
        assert b"RESTORING INTO A SIDE DIRECTORY" in restore.stdout   # the notes beside it
        assert machine.host("C:\\DATA\\DOCx\\A.DOC").read_bytes() == b"first\r\n"
        assert machine.host("C:\\DATA\\DOCx\\OLD\\B.DOC").read_bytes() == b"second\r\n"

    assert not pathlib.Path("/usr/bin/backrun").exists()
