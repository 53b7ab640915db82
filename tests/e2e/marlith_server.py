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
    def __init__(self, marlith_bin, tmp_path, *extra):
        self.port = free_port()
        self.data = tmp_path / "data"
        env = {k: v for k, v in os.environ.items() if not k.startswith("MARLITH_")}
        env["HOME"] = str(tmp_path)
        self.proc = subprocess.Popen(
            [marlith_bin, "serve", "--data-dir", str(self.data), "--bind-addr", f"127.0.0.1:{self.port}", *extra],
            cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                out, err = self.proc.communicate()
                pytest.fail(f"serve exited with {self.proc.returncode}: {err}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    self.proc.kill()
                    pytest.fail("serve did not start listening")
                time.sleep(0.05)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self, sig=signal.SIGINT, timeout=20):
        self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
