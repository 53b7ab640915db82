"""Starting and stopping the processes a test runs: `marlith` (a serving node or one command)
and moto_server peers of a test's own."""
import os
import random
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.request

import pytest

from support.clients import ADMIN, UP

# The node flags most tests serve with: the clients' users and a quick worker.
CREDS = ["--uploader-user", UP[0], "--uploader-pass", UP[1],
         "--admin-user", ADMIN[0], "--admin-pass", ADMIN[1], "--worker-interval-secs", "1"]

_ports_lock = threading.Lock()
_ports_given = set()
# Runs of the suite side by side each take their own range ("LO-HI"), so they never pick alike.
_PORTS = range(*map(int, os.environ.get("MARLITH_TEST_PORTS", "10000-20000").split("-")))


def free_port():
    """A free port that no other process of this run was given. It lies below the kernel's
    ephemeral range (and the object-store peers' own ports): a port picked there could be
    taken by an outgoing connection, or handed to a parallel node, before the node binds it,
    and the node would then fail to start, or a check would talk to another node."""
    with _ports_lock:
        while True:
            port = random.choice(_PORTS)
            if port in _ports_given:
                continue
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue
            _ports_given.add(port)
            return port


def marlith_env(home, **extra):
    """This process's environment without any MARLITH_ setting, HOME at `home`, then `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("MARLITH_")}
    env["HOME"] = str(home)
    env.update(extra)
    return env


def node_env(home, **extra):
    """`marlith_env` for a serving node: no test reaches the public advisory feed (the advisory
    tests name their own)."""
    return marlith_env(home, **{"MARLITH_ADVISORY_FEED": "", **extra})


def run_marlith(marlith_bin, home, *args, env_extra=None, cwd=None, timeout=60):
    """`marlith ARGS` run to its end in `marlith_env(home)` (from `home` unless `cwd`): the result."""
    return subprocess.run([marlith_bin, *args], cwd=cwd or home, env=marlith_env(home, **(env_extra or {})),
                          capture_output=True, text=True, timeout=timeout)


def spawn(marlith_bin, *args, cwd, env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **popen):
    """`marlith ARGS` started in the background."""
    return subprocess.Popen([marlith_bin, *args], cwd=cwd, env=env, stdout=stdout, stderr=stderr, **popen)


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_listening(proc, port, timeout=20, interval=0.05):
    """True once `port` takes connections, False if `proc` ended first; a node that neither
    listens nor ends within `timeout` raises."""
    deadline = time.monotonic() + timeout
    while proc.poll() is None:
        if listening(port):
            return True
        if time.monotonic() > deadline:
            raise RuntimeError("serve did not start listening")
        time.sleep(interval)
    return False


def kill(proc):
    """Kills `proc` if it still runs (a stopped one is woken to die) and reaps it."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGCONT)
        proc.kill()
        proc.communicate()


class Server:
    """One `serve` process on 127.0.0.1 with a free port. With `log_path` its standard error
    goes to that file (a chatty node never blocks on a full pipe) and standard output is dropped."""

    def __init__(self, marlith_bin, tmp_path, *extra, data=None, log_path=None, env_extra=None, out_path=None,
                 start_timeout=30):
        self.port = free_port()
        self.data = data if data is not None else tmp_path / "data"
        env = node_env(tmp_path, **(env_extra or {}))
        self.log_path = log_path
        self.log_file = open(log_path, "w") if log_path else None
        out = subprocess.DEVNULL if log_path else subprocess.PIPE
        # With `out_path`, standard output (the CLF access log) goes to that file.
        self.out_path = out_path
        self.out_file = open(out_path, "w") if out_path else None
        if self.out_file:
            out = self.out_file
        err = self.log_file if log_path else subprocess.PIPE
        self.proc = spawn(marlith_bin, "serve", "--data-dir", str(self.data), "--bind-addr", f"127.0.0.1:{self.port}",
                          *extra, cwd=tmp_path, env=env, stdout=out, stderr=err, text=True)
        try:
            started = wait_listening(self.proc, self.port, timeout=start_timeout)
        except RuntimeError:
            self.proc.kill()
            pytest.fail("serve did not start listening")
        if not started:
            _, err_text = self.proc.communicate()
            pytest.fail(f"serve exited with {self.proc.returncode}: {self.log() if log_path else err_text}")

    @property
    def pid(self):
        return self.proc.pid

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def log(self):
        """The log so far (only with `log_path`)."""
        self.log_file.flush()
        return self.log_path.read_text()

    def stop(self, sig=signal.SIGINT, timeout=20):
        self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err

    def kill(self):
        kill(self.proc)
        if self.log_file:
            self.log_file.close()
        if self.out_file:
            self.out_file.close()


MOTO_KEY = ("testing", "testing")


def moto_binary():
    for path in (os.environ.get("MARLITH_TEST_MOTO_BIN"), "/root/.pyenv/shims/moto_server"):
        if path and os.access(path, os.X_OK):
            return path
    return shutil.which("moto_server")


class Moto:
    """One moto_server of this test on its own port (to pause, kill and restart one store);
    it keeps the port across restarts."""

    def __init__(self, log_dir, port=None):
        self.bin = moto_binary()
        self.port = port or free_port()
        self.log_dir = log_dir
        self.proc = None
        self.start()

    @property
    def info(self):
        return (f"http://127.0.0.1:{self.port}", *MOTO_KEY)

    def start(self):
        log = open(self.log_dir / f"moto-{self.port}.log", "a")
        self.proc = subprocess.Popen([self.bin, "-H", "127.0.0.1", "-p", str(self.port)],
                                     stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{self.port}/moto-api/", timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("moto_server did not start")

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.kill()
            self.proc.wait(timeout=10)

    def restart_empty(self):
        self.stop()
        self.start()


def own_moto_or_skip(tmp_path):
    """A moto_server of this test alone, or a loud skip."""
    if not moto_binary():
        print("\n*** skipped: moto_server not found ***")
        pytest.skip("skipped: moto_server not found")
    return Moto(tmp_path)
