"""The package as a user gets it: installed from python/ with pip into a folder of its own
(offline, with the system's setuptools), then the README's example and the package's own
docstring example run against that installation, not this tree."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import teleop

PACKAGE = Path(__file__).resolve().parent.parent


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
    shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns("tests", "__pycache__", "*.so*",
                                                                     "build", "*.egg-info"))
    target = work / "site"
    done = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-deps",
         "--no-index", "--disable-pip-version-check", "--target", str(target), str(source)],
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
