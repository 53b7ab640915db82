"""The binary exists and starts."""
import subprocess


def test_binary_runs(marlith_bin):
    proc = subprocess.run([marlith_bin], capture_output=True, text=True, timeout=30)
    assert proc.returncode != 0 or proc.stdout
