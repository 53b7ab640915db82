"""Shared fixtures: the real marlith binary."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def marlith_bin():
    path = os.path.abspath(os.environ.get("MARLITH_BIN", str(ROOT / "build" / "marlith")))
    if not os.path.exists(path):
        pytest.fail(f"marlith binary not found at {path}; build first")
    return path
