"""The crash sweep (see crash_sweep.py): every writing operation aborted before each
of its writes in turn, then checked after a restart; on a local data directory, then
on the object-store peers."""
import os

import pytest

import crash_sweep


def test_crash_sweep_local_directory(marlith_bin, tmp_path):
    rows, _ = crash_sweep.run(marlith_bin, workers=len(crash_sweep.ops()), work=tmp_path)
    print("\n" + crash_sweep.table(rows))
    bad = [r for r in rows if r["problems"]]
    assert not bad, crash_sweep.table(bad)
    # Every operation reached the point where it completes without the abort.
    done = {r["op"] for r in rows if r["aborted"] is None or r.get("seen") == "done"}
    assert done == {op.name for op in crash_sweep.ops()}, done


def test_crash_sweep_object_stores(marlith_bin, tmp_path):
    """A compact set of operations on one moto bucket and one Azurite container, and (opt-in)
    replication between two moto buckets, all at once."""
    backends = []
    if os.environ.get("MARLITH_TEST_MOTO_URL"):
        backends.append("s3")
        # The replication pair has some 35 abort points (two buckets' start-up writes come
        # first): about 15 minutes at load 40, past what CI affords; opt in here.
        if os.environ.get("MARLITH_TEST_SWEEP_REPLICATION") == "1":
            backends.append("s3x2")
    if os.environ.get("MARLITH_TEST_AZURITE_URL"):
        backends.append("azure")
    if not backends:
        print("\n*** skipped: no object-store peer (run under scripts/peers) ***")
        pytest.skip("skipped: no object-store peer")
    cases = [c for b in backends for c in crash_sweep.cases(b)]
    rows, _ = crash_sweep.run(marlith_bin, workers=len(cases), work=tmp_path, backends=backends)
    print("\n" + crash_sweep.table(rows))
    bad = [r for r in rows if r["problems"]]
    assert not bad, crash_sweep.table(bad)
    done = {(r["backend"], r["op"]) for r in rows if r["aborted"] is None or r.get("seen") == "done"}
    assert done == {(b, op.name) for b, op in cases}, done


def test_a_sweep_that_reaches_no_abort_point_fails(marlith_bin, tmp_path):
    # The real binary with the hook's variable taken away: what a build without the
    # hooks does with it.
    unhooked = tmp_path / "marlith-without-hooks"
    unhooked.write_text(f'#!/bin/sh\nunset MARLITH_FAULT_ABORT_AFTER_WRITES\nexec "{marlith_bin}" "$@"\n')
    unhooked.chmod(0o755)
    assert crash_sweep.has_fault_hooks(marlith_bin, tmp_path)
    with pytest.raises(crash_sweep.NoFaultHooks, match="-DMARLITH_TEST_HOOKS=ON"):
        crash_sweep.run(str(unhooked), work=tmp_path)
    # Past the check too, an operation whose every point completes is a failure.
    op = next(op for op in crash_sweep.ops() if op.name == "rebuild-index")
    (tmp_path / "templates").mkdir()
    templates = crash_sweep.make_templates(str(unhooked), tmp_path / "templates")
    rows = crash_sweep.sweep(str(unhooked), op, templates, tmp_path)
    assert rows[0]["problems"] and rows[0]["problems"][0].startswith("no abort point reached"), rows
