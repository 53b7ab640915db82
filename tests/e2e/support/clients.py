"""The clients a user drives an index with: twine, pip, curl and plain HTTP requests."""
import base64
import json
import os
import shutil
import subprocess
import urllib.error
import urllib.request

import pytest

from support.dists import PY

UP = ("up", "up-secret")
ADMIN = ("admin", "admin-secret")
# twine must never wait on a keyring.
TWINE_ENV = dict(os.environ, PYTHON_KEYRING_BACKEND="keyring.backends.null.Keyring")


def basic(user):
    """The Authorization value for a (user, password) pair."""
    return "Basic " + base64.b64encode(f"{user[0]}:{user[1]}".encode()).decode()


def multipart(fields, file_name=None, file_bytes=b"", user=UP, boundary="hostileboundary"):
    """A legacy upload's form written by hand: the (name, bytes) `fields`, then the file part
    when `file_name` is given; the body and its headers."""
    out = b""
    for name, value in fields:
        out += f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'.encode() + value + b"\r\n"
    if file_name:
        out += (f'--{boundary}\r\nContent-Disposition: form-data; name="content"; filename="{file_name}"\r\n'
                "Content-Type: application/octet-stream\r\n\r\n").encode() + file_bytes + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return out, {"Content-Type": f"multipart/form-data; boundary={boundary}", "Authorization": basic(user)}


def get(server, path, accept=None):
    """GET a node's path: (status, body)."""
    req = urllib.request.Request(server.url(path))
    if accept:
        req.add_header("Accept", accept)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def project_files(server, name):
    """The project's JSON page, or None while it is not served."""
    status, body = get(server, f"/simple/{name}/", "application/vnd.pypi.simple.v1+json")
    if status != 200:
        return None
    return json.loads(body)


def admin_call(server, method, path, body=b"", user=ADMIN):
    """An admin request with basic authentication: (status, body)."""
    req = urllib.request.Request(server.url(path), data=body, method=method)
    req.add_header("Authorization", basic(user))
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def twine(server, files, user=UP, *extra, timeout=120):
    """`twine upload` of `files` to the node's legacy API; `extra` goes before the files."""
    return subprocess.run(
        [PY, "-m", "twine", "upload", "--non-interactive", "--disable-progress-bar",
         "--repository-url", server.url("/legacy/"), "-u", user[0], "-p", user[1], *extra, *map(str, files)],
        capture_output=True, text=True, env=TWINE_ENV, timeout=timeout)


def curl_upload(server, path, filename, user, *fields, before=(), output="-", curl_args=(), timeout=300):
    """One legacy upload with curl, no retries (twine retries a 503 by itself): the body (to
    `output`), then the status code on its own last line. `before` are form fields sent ahead
    of the file, `fields` after it; `curl_args` go to curl as they are."""
    form = [*[a for f in before for a in ("-F", f)], "-F", f"content=@{path};filename={filename}",
            *[a for f in fields for a in ("-F", f)]]
    return subprocess.run(
        ["curl", "-sS", "-o", output, *curl_args, "-w", "\n%{http_code}", "-u", f"{user[0]}:{user[1]}", *form,
         server.url("/legacy/")],
        capture_output=True, text=True, timeout=timeout)


def status_and_body(result):
    """(status, body) of a `curl_upload`."""
    body, _, status = result.stdout.rpartition("\n")
    return status, body


def pip(*args, cwd):
    """pip in the machine's Python, cut off from the user's pip configuration and cache."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "MARLITH_"))}
    env.update({"PIP_CONFIG_FILE": os.devnull, "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_INPUT": "1",
                "PIP_CACHE_DIR": str(cwd / "pip-cache"), "HOME": str(cwd)})
    return subprocess.run([PY, "-m", "pip", *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


def venv_python(venv):
    """The Python of a fresh virtual environment at `venv`, made once."""
    if not venv.exists():
        subprocess.run([PY, "-m", "venv", str(venv)], check=True, capture_output=True, timeout=120)
    return str(venv / "bin" / "python")


def pip_install(node, *specs, target=None, venv=None, no_deps=False):
    """`pip install` from the node's index, into `target` (a folder) or a fresh `venv`."""
    python, where, timeout = (venv_python(venv), [], 180) if venv else (PY, ["--target", str(target)], 120)
    return subprocess.run([python, "-m", "pip", "install", "--no-cache-dir", "--disable-pip-version-check",
                           *(["--no-deps"] if no_deps else []), "--index-url", node.url("/simple/"), *where,
                           *specs], capture_output=True, text=True, timeout=timeout)


def pip_download(node, dest, *specs, venv=None, extra=()):
    """`pip download --no-deps` from the node's index into `dest`, by the machine's Python or a `venv`'s."""
    python = venv_python(venv) if venv else PY
    return subprocess.run([python, "-m", "pip", "download", "--no-deps", "--no-cache-dir",
                           "--disable-pip-version-check", *extra, "--index-url", node.url("/simple/"),
                           "-d", str(dest), *specs], capture_output=True, text=True, timeout=180)


def chromium(server, tmp_path, path, shot=None):
    """The page at `path` as headless Chromium renders it, scripts off: its DOM, or a
    screenshot written to `shot`."""
    browser = shutil.which("chromium")
    if not browser:
        pytest.skip("chromium not installed")
    profile = tmp_path / "profile"
    (profile / "Default").mkdir(parents=True, exist_ok=True)
    (profile / "Default" / "Preferences").write_text(
        json.dumps({"profile": {"default_content_setting_values": {"javascript": 2}}}))
    # No calls home: this machine's network refuses them, many at a time.
    args = [browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            f"--user-data-dir={profile}"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium refuses to start as root with its sandbox
    if shot:
        args += [f"--screenshot={shot}", "--window-size=1100,900"]
    else:
        args += ["--dump-dom"]
    r = subprocess.run(args + [server.url(path)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout
