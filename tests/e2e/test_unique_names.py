"""Memory under a stream of names nobody published: whatever the read paths remember per
name stays within its bound, so resident memory stays flat however many names come."""
from name_stream import stream_paths
from support.held import rss_kib
from support.nodes import Server


def unknown_paths(stem, count):
    """Project pages in both forms and artifact downloads, each of a name never stored."""
    out = []
    for i in range(count):
        name = f"{stem}{i}x"
        kind = i % 4
        if kind == 0:
            out.append(f"/simple/{name}/index.json")
        elif kind == 3:
            out.append(f"/files/{name}/{name}-1.0.tar.gz")
        else:
            out.append(f"/simple/{name}/")
    return out


def test_a_stream_of_unique_unknown_names_keeps_memory_flat(marlith_bin, tmp_path):
    node = Server(marlith_bin, tmp_path, log_path=tmp_path / "serve.log")
    try:
        # Past the warm-up, the threads, pools and every memo's own bound are in place.
        assert set(stream_paths(node.port, unknown_paths("warm", 60_000))) == {404}
        before = rss_kib(node.pid)
        assert set(stream_paths(node.port, unknown_paths("cold", 200_000))) == {404}
        grown_mib = (rss_kib(node.pid) - before) / 1024
        # Unbounded, this is ~30 MiB (about 160 bytes a name).
        assert grown_mib < 16, f"resident memory grew {grown_mib:.1f} MiB over 200,000 unknown names"
        assert node.proc.poll() is None
    finally:
        node.kill()
