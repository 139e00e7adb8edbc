"""The package as a user gets it: installed from python/ with pip into a folder of its own
(offline: the package builds with its own backend, standard library only), then the README's
example and the package's own docstring example run against that installation, not this
tree. The README's route, a virtual environment and `pip install ./python`, is taken with
Debian's interpreter and with interpreters of other origins where the machine has them
(pyenv's, or those named in TELEOP_TEST_PYTHONS, separated by ':')."""

from __future__ import annotations

import glob
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

import teleop

PACKAGE = Path(__file__).resolve().parent.parent
IGNORED = shutil.ignore_patterns("tests", "__pycache__", "*.so*", "build", "*.egg-info")


def readme_example() -> str:
    text = (PACKAGE / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", text, flags=re.S)
    assert blocks, "python/README.md has no python example"
    return blocks[0]


def docstring_example() -> str:
    doc = teleop.__doc__
    start = doc.index("    import teleop")
    end = doc.index("\n\n", doc.index("robot.free()", start))
    return textwrap.dedent(doc[start:end]) + "\n"


@pytest.fixture(scope="module")
def installed(tmp_path_factory) -> Path:
    """The package installed by pip into a folder of its own, built from a copy of the
    source so that the build leaves nothing in the tree."""
    work = tmp_path_factory.mktemp("install")
    source = work / "source"
    shutil.copytree(PACKAGE, source, ignore=IGNORED)
    target = work / "site"
    done = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet", "--no-deps", "--no-index",
         "--disable-pip-version-check", "--target", str(target), str(source)],
        capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert (target / "teleop" / "py.typed").is_file()
    assert (target / "teleop" / "_interface.py").is_file()
    return target


def run_installed(installed: Path, code: str, cwd: Path) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(installed)  # the installed package only, never this tree
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=120)


def test_the_installed_package_is_the_one_imported(installed, tmp_path):
    done = run_installed(installed, "import teleop; print(teleop.__file__)", tmp_path)
    assert done.returncode == 0, done.stderr
    assert Path(done.stdout.strip()).is_relative_to(installed)


def test_the_readme_example_runs_and_records_an_episode(installed, tmp_path):
    done = run_installed(installed, readme_example(), tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("episode "), done.stdout
    sessions = list((tmp_path / "sessions").iterdir())
    assert len(sessions) == 1, sessions
    episodes = list((sessions[0] / "episodes").iterdir())
    assert len(episodes) == 1, episodes
    assert (episodes[0] / "episode.json").is_file()
    assert episodes[0].name in done.stdout


def test_the_docstring_example_runs(installed, tmp_path):
    done = run_installed(installed, docstring_example(), tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_a_missing_callback_names_itself():
    class Partial(teleop.ArmCallbacks):
        pass

    arm = Partial()
    for name in ("descriptor", "read_joints"):
        with pytest.raises(NotImplementedError, match=rf"Partial\.{name} is not implemented"):
            getattr(arm, name)()
    with pytest.raises(NotImplementedError, match=r"Partial\.write_joints is not implemented"):
        arm.write_joints({})
    # The others default to what the C++ interface does.
    assert arm.limits() == [] and arm.read_images() == [] and arm.telemetry() is None
    assert arm.torque_enable(True) is None and arm.connect() is None and arm.disconnect() is None


def test_recorder_settings_default_as_the_library_does():
    s = teleop.RecorderSettings()
    assert (s.root, s.recording_id, s.tol_ms, s.max_wait_ms, s.obs_hold_s, s.status_period_s) == (
        "./cloud-sessions", None, 50.0, 400.0, 1.0, 1.0)


def version_of(python: str) -> tuple[int, int] | None:
    done = subprocess.run([python, "-c", "import sys; print(*sys.version_info[:2])"],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        return None
    major, minor = done.stdout.split()
    return int(major), int(minor)


def other_interpreters() -> list[str]:
    """CPython interpreters that are not Debian's: TELEOP_TEST_PYTHONS, else pyenv's oldest
    and newest of those the package supports (3.10 and later)."""
    named = os.environ.get("TELEOP_TEST_PYTHONS")
    if named is not None:
        return [p for p in named.split(":") if p]
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = []
    for python in glob.glob(os.path.join(root, "versions", "*", "bin", "python3")):
        version = version_of(python)
        if version and version >= (3, 10):
            found.append((version, python))
    found.sort()
    return sorted({found[0][1], found[-1][1]}) if found else []


@pytest.mark.parametrize("python", ["/usr/bin/python3", *other_interpreters()])
def test_the_readme_route_installs_in_a_venv_of_any_interpreter(python, tmp_path):
    """python -m venv, then pip install ./python with nothing else: no network, no
    setuptools or wheel, no system packages seen from the environment."""
    source = tmp_path / "source"
    shutil.copytree(PACKAGE, source, ignore=IGNORED)
    before = sorted(p.relative_to(source) for p in source.rglob("*"))
    venv = tmp_path / "venv"
    made = subprocess.run([python, "-m", "venv", str(venv)], capture_output=True, text=True,
                          timeout=300)
    assert made.returncode == 0, made.stdout + made.stderr
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    done = subprocess.run([str(venv / "bin" / "pip"), "install", str(source)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    # The build left nothing in the source.
    assert sorted(p.relative_to(source) for p in source.rglob("*")) == before
    ran = subprocess.run([str(venv / "bin" / "python"), "-c", readme_example()], cwd=tmp_path,
                         env=env, capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert ran.stdout.startswith("episode "), ran.stdout


def test_an_interpreter_too_old_is_refused_naming_the_version(tmp_path):
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    old = [p for p in glob.glob(os.path.join(root, "versions", "3.9*", "bin", "python3"))]
    if not old:
        pytest.skip("no Python 3.9 on this machine")
    venv = tmp_path / "venv"
    assert subprocess.run([old[0], "-m", "venv", str(venv)], timeout=300).returncode == 0
    done = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-index", str(PACKAGE)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode != 0
    assert "requires a different Python" in done.stderr and ">=3.10" in done.stderr, done.stderr


def load_backend(source: Path):
    spec = importlib.util.spec_from_file_location("teleop_build_under_test",
                                                  source / "_build" / "teleop_build.py")
    backend = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(backend)
    return backend


ELF_X86_64 = b"\x7fELF\x02\x01\x01" + bytes(9) + b"\x03\x00" + b"\x3e\x00" + bytes(44)
ELF_AARCH64 = b"\x7fELF\x02\x01\x01" + bytes(9) + b"\x03\x00" + b"\xb7\x00" + bytes(44)


@pytest.mark.parametrize("library, tag", [
    (None, "py3-none-any"),
    (ELF_X86_64, "py3-none-linux_x86_64"),
    (ELF_AARCH64, "py3-none-linux_aarch64"),
])
def test_the_wheel_is_tagged_for_what_it_carries(library, tag, tmp_path):
    source = tmp_path / "source"
    shutil.copytree(PACKAGE, source, ignore=IGNORED)
    if library is not None:
        (source / "teleop" / "libteleop.so").write_bytes(library)
    backend = load_backend(source)
    out = tmp_path / "wheels"
    out.mkdir()
    name = backend.build_wheel(str(out))
    assert name == "teleop-0.1.0-%s.whl" % tag
    with zipfile.ZipFile(out / name) as wheel:
        names = wheel.namelist()
        wheel_file = wheel.read("teleop-0.1.0.dist-info/WHEEL").decode()
        record = wheel.read("teleop-0.1.0.dist-info/RECORD").decode()
    assert ("teleop/libteleop.so" in names) == (library is not None)
    assert "Tag: %s\n" % tag in wheel_file
    assert ("Root-Is-Purelib: true" in wheel_file) == (library is None)
    # Every file is in the record with its hash, the record itself without.
    assert {line.split(",")[0] for line in record.splitlines()} == set(names)


def test_a_library_that_is_not_elf_fails_the_build(tmp_path):
    source = tmp_path / "source"
    shutil.copytree(PACKAGE, source, ignore=IGNORED)
    (source / "teleop" / "libteleop.so").write_bytes(b"not a library")
    with pytest.raises(Exception, match="not an ELF shared library"):
        load_backend(source).build_wheel(str(tmp_path))
