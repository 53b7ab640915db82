"""Distributions to upload: wheels written member by member, and projects built by `python -m build`."""
import io
import json
import os
import subprocess
import textwrap
import zipfile

PY = "/usr/bin/python3"


def wheel_name(project, version):
    return f"{project.replace('-', '_')}-{version}-py3-none-any.whl"


def wheel_members(project, version, generator="e2e", filler=""):
    """The members of a minimal valid wheel: a module, METADATA, WHEEL and RECORD."""
    module = project.replace("-", "_")
    dist = f"{module}-{version}.dist-info"
    members = {
        f"{module}/__init__.py": f"VERSION = {version!r}\n" + filler,
        f"{dist}/METADATA": f"Metadata-Version: 2.1\nName: {project}\nVersion: {version}\n",
        f"{dist}/WHEEL": f"Wheel-Version: 1.0\nGenerator: {generator}\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    members[f"{dist}/RECORD"] = "".join(f"{name},,\n" for name in members) + f"{dist}/RECORD,,\n"
    return members


def wheel_bytes(project, version, *, generator="e2e", filler="", date_time=None, compression=zipfile.ZIP_DEFLATED):
    """(filename, bytes) of a minimal wheel. With `date_time` every member carries that stamp, so
    the same arguments give the same bytes; without it the members are stamped now."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as z:
        for name, data in wheel_members(project, version, generator, filler).items():
            z.writestr(zipfile.ZipInfo(name, date_time) if date_time else name, data)
    return wheel_name(project, version), out.getvalue()


def small_wheel(directory, project, version):
    """A minimal valid wheel written into `directory`: its path."""
    filename, data = wheel_bytes(project, version)
    path = directory / filename
    path.write_bytes(data)
    return path


def padded_wheel(directory, project, version, pad):
    """A valid wheel with `pad` incompressible bytes inside, to pass a stream threshold."""
    path = small_wheel(directory, project, version)
    with zipfile.ZipFile(path, "a", zipfile.ZIP_STORED) as z:
        z.writestr(f"{project}/pad.bin", os.urandom(pad))
    return path


def big_wheel(directory, project, size, version="1.0.0"):
    """A valid wheel holding `size` random bytes, stored (not deflated) and written a
    mebibyte at a time, so that a large one is quick to make."""
    module = project.replace("-", "_")
    path = directory / wheel_name(project, version)
    dist = f"{module}-{version}.dist-info"
    small = {f"{module}/__init__.py": "",
             f"{dist}/METADATA": f"Metadata-Version: 2.1\nName: {project}\nVersion: {version}\n",
             f"{dist}/WHEEL": "Wheel-Version: 1.0\nGenerator: e2e\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
    blob = f"{module}/blob.bin"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        with z.open(blob, "w", force_zip64=True) as out:
            left = size
            while left:
                chunk = min(left, 1 << 20)
                out.write(os.urandom(chunk))
                left -= chunk
        for name, data in small.items():
            z.writestr(name, data)
        z.writestr(f"{dist}/RECORD", "".join(f"{n},,\n" for n in [blob, *small]) + f"{dist}/RECORD,,\n")
    return path


def build_project(root, name, version, *, out=None, requires_python=">=3.8", project_extra="", files=None):
    """Builds a setuptools project with `python -m build` (no isolation): its sdist and wheel,
    sorted, from the output folder (by default one of its own under `root`). `files` adds
    source files (relative path to text); `project_extra` adds lines to the [project] table."""
    src = root / f"{name}-{version}"
    pkg = name.replace("-", "_")
    (src / pkg).mkdir(parents=True)
    (src / pkg / "__init__.py").write_text(f"VERSION = {version!r}\n")
    for rel, text in (files or {}).items():
        (src / rel).write_text(text)
    python = f'requires-python = "{requires_python}"\n' if requires_python else ""
    (src / "pyproject.toml").write_text(textwrap.dedent(f"""\
        [build-system]
        requires = ["setuptools", "wheel"]
        build-backend = "setuptools.build_meta"

        [project]
        name = "{name}"
        version = "{version}"
        """) + python + project_extra + f'\n[tool.setuptools]\npackages = ["{pkg}"]\n')
    out = out or root / f"dist-{name}-{version}"
    r = subprocess.run([PY, "-m", "build", "--no-isolation", "--outdir", str(out), str(src)],
                       capture_output=True, text=True, cwd=root)
    assert r.returncode == 0, r.stdout + r.stderr
    return sorted(out.iterdir())


def export_zip(advisories):
    """An OSV export: one JSON document a record, named by its id."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for a in advisories:
            z.writestr(a["id"] + ".json", json.dumps(a))
    return buf.getvalue()
