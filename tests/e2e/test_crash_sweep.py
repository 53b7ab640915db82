"""The crash sweep on a local data directory (see crash_sweep.py): every writing
operation aborted before each of its writes in turn, then checked after a restart."""
import crash_sweep


def test_crash_sweep_local_directory(marlith_bin, tmp_path):
    rows, _ = crash_sweep.run(marlith_bin, workers=len(crash_sweep.ops()), work=tmp_path)
    print("\n" + crash_sweep.table(rows))
    bad = [r for r in rows if r["problems"]]
    assert not bad, crash_sweep.table(bad)
    # Every operation reached the point where it completes without the abort.
    done = {r["op"] for r in rows if r["aborted"] is None or r.get("seen") == "done"}
    assert done == {op.name for op in crash_sweep.ops()}, done
