"""The real `marlith serve` on 127.0.0.1 with a free port, for the end-to-end tests."""
import os
import signal
import socket
import subprocess
import time

import pytest


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One `serve` process. With `log_path` its standard error goes to that file (a
    chatty node never blocks on a full pipe) and standard output is dropped."""

    def __init__(self, marlith_bin, tmp_path, *extra, data=None, log_path=None, env_extra=None, out_path=None):
        self.port = free_port()
        self.data = data if data is not None else tmp_path / "data"
        env = {k: v for k, v in os.environ.items() if not k.startswith("MARLITH_")}
        env["HOME"] = str(tmp_path)
        env.update(env_extra or {})
        self.log_path = log_path
        self.log_file = open(log_path, "w") if log_path else None
        out = subprocess.DEVNULL if log_path else subprocess.PIPE
        # With `out_path`, standard output (the CLF access log) goes to that file.
        self.out_path = out_path
        self.out_file = open(out_path, "w") if out_path else None
        if self.out_file:
            out = self.out_file
        err = self.log_file if log_path else subprocess.PIPE
        self.proc = subprocess.Popen(
            [marlith_bin, "serve", "--data-dir", str(self.data), "--bind-addr", f"127.0.0.1:{self.port}", *extra],
            cwd=tmp_path, env=env, stdout=out, stderr=err, text=True)
        deadline = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                _, err_text = self.proc.communicate()
                pytest.fail(f"serve exited with {self.proc.returncode}: {self.log() if log_path else err_text}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    self.proc.kill()
                    pytest.fail("serve did not start listening")
                time.sleep(0.05)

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
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)  # a stopped process must run to die
            self.proc.kill()
            self.proc.communicate()
        if self.log_file:
            self.log_file.close()
        if self.out_file:
            self.out_file.close()
