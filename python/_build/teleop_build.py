"""The package's own build backend (PEP 517 and PEP 660), standard library only.

pip needs nothing else to build the package: no setuptools and no wheel, so that
`pip install ./python` works offline in a virtual environment of any supported CPython
(Debian's, pyenv's, conda's, uv's), isolated or not. It builds:

- a wheel of the `teleop` package: its Python files and `py.typed`, and a `libteleop.so`
  copied beside them if there is one. A wheel without the library is pure
  (`py3-none-any`); one carrying it is tagged for the platform the library was built for
  (`py3-none-linux_x86_64`, read from the library's ELF header), so pip does not install
  it anywhere else;
- an sdist of the source;
- an editable install: a `.pth` file putting this folder on the path.

The project's name, version, summary and Python requirement are read from pyproject.toml.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import struct
import tarfile
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent.parent  # the python/ folder
PACKAGE = "teleop"
# Files of the package that go into a wheel besides its modules.
DATA = ("py.typed",)
LIBRARY = re.compile(r"^libteleop\.so(\.[0-9]+)*$")
# ELF e_machine values of the platforms a library may be built for, as wheel tags name them.
ELF_MACHINES = {3: "i686", 62: "x86_64", 183: "aarch64", 40: "armv7l", 243: "riscv64",
                21: "ppc64le", 22: "s390x"}
# Timestamps inside the archives: fixed, so that one source always builds the same bytes.
EPOCH = (1980, 1, 1, 0, 0, 0)


class BuildError(Exception):
    pass


def _project() -> dict:
    """The [project] fields the build needs, from pyproject.toml."""
    text = (HERE / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib  # Python 3.11 and later
        project = tomllib.loads(text)["project"]
    except ImportError:
        # Older interpreters: the plain `key = "value"` lines of the [project] table.
        section = re.search(r"^\[project\]\s*$(.*?)(?=^\[|\Z)", text, flags=re.M | re.S)
        if section is None:
            raise BuildError("pyproject.toml has no [project] table")
        project = dict(re.findall(r'^([A-Za-z-]+)\s*=\s*"([^"]*)"\s*$', section.group(1),
                                  flags=re.M))
    for key in ("name", "version"):
        if not project.get(key):
            raise BuildError("pyproject.toml: [project] lacks %s" % key)
    return project


def _dist_name(project: dict) -> str:
    return re.sub(r"[-_.]+", "_", project["name"]).lower()


def _metadata(project: dict) -> str:
    lines = ["Metadata-Version: 2.1", "Name: %s" % project["name"],
             "Version: %s" % project["version"]]
    if project.get("description"):
        lines.append("Summary: %s" % project["description"])
    if project.get("requires-python"):
        lines.append("Requires-Python: %s" % project["requires-python"])
    readme = HERE / "README.md"
    if readme.is_file():
        lines.append("Description-Content-Type: text/markdown")
        return "\n".join(lines) + "\n\n" + readme.read_text(encoding="utf-8")
    return "\n".join(lines) + "\n"


def _package_files() -> list[Path]:
    """The package's files, in a stable order: its modules, its data, a library beside it."""
    folder = HERE / PACKAGE
    files = []
    for path in sorted(folder.iterdir()):
        if not path.is_file():
            continue
        if path.suffix == ".py" or path.name in DATA or LIBRARY.match(path.name):
            files.append(path)
    return files


def _platform_tag(files: list[Path]) -> str:
    """"any" for a pure package; for one carrying the library, its platform's tag."""
    libraries = [p for p in files if LIBRARY.match(p.name)]
    if not libraries:
        return "any"
    machines = set()
    for lib in libraries:
        with lib.open("rb") as f:
            header = f.read(20)
        if len(header) < 20 or header[:4] != b"\x7fELF":
            raise BuildError("%s is not an ELF shared library" % lib)
        order = "<" if header[5] == 1 else ">"
        machines.add(struct.unpack(order + "H", header[18:20])[0])
    if len(machines) != 1:
        raise BuildError("the libraries beside the package are built for different machines")
    machine = machines.pop()
    if machine not in ELF_MACHINES:
        raise BuildError("libteleop.so is built for an unknown machine (ELF machine %d)" % machine)
    return "linux_" + ELF_MACHINES[machine]


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def _write_wheel(wheel_directory: str, files: dict[str, bytes], platform: str) -> str:
    project = _project()
    dist = "%s-%s" % (_dist_name(project), project["version"])
    tag = "py3-none-" + platform
    info = dist + ".dist-info"
    contents = dict(files)
    contents[info + "/METADATA"] = _metadata(project).encode()
    contents[info + "/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: teleop_build\nRoot-Is-Purelib: %s\nTag: %s\n"
        % ("true" if platform == "any" else "false", tag)).encode()
    record = [_record_line(name, data) for name, data in contents.items()]
    record.append(info + "/RECORD,,")
    contents[info + "/RECORD"] = ("\n".join(record) + "\n").encode()
    name = "%s-%s.whl" % (dist, tag)
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w",
                         compression=zipfile.ZIP_DEFLATED) as zf:
        for entry, data in contents.items():
            item = zipfile.ZipInfo(entry, EPOCH)
            # Shared libraries stay executable, everything else is a plain file.
            mode = 0o755 if LIBRARY.match(entry.rsplit("/", 1)[-1]) else 0o644
            item.external_attr = (0o100000 | mode) << 16
            item.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(item, data)
    return name


# --- PEP 517 -------------------------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    info = "%s-%s.dist-info" % (_dist_name(project), project["version"])
    folder = Path(metadata_directory) / info
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "METADATA").write_text(_metadata(project), encoding="utf-8")
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = _package_files()
    contents = {"%s/%s" % (PACKAGE, p.name): p.read_bytes() for p in files}
    return _write_wheel(wheel_directory, contents, _platform_tag(files))


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # The package is imported from this folder: a .pth line puts it on the path.
    pth = ("%s\n" % HERE).encode()
    return _write_wheel(wheel_directory, {"_%s_editable.pth" % PACKAGE: pth}, "any")


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = "%s-%s" % (_dist_name(project), project["version"])
    name = base + ".tar.gz"
    members = [HERE / "pyproject.toml", HERE / "README.md", Path(__file__).resolve()]
    members += [p for p in _package_files() if not LIBRARY.match(p.name)]
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        def add(arcname: str, data: bytes) -> None:
            item = tarfile.TarInfo("%s/%s" % (base, arcname))
            item.size = len(data)
            item.mode = 0o644
            item.mtime = 315532800  # 1980-01-01
            tar.addfile(item, io.BytesIO(data))
        for path in members:
            if path.is_file():
                add(path.relative_to(HERE).as_posix(), path.read_bytes())
        add("PKG-INFO", _metadata(project).encode())
    return name
