"""A refused start-up value names where it came from: the flag, the variable, or the
file's table, key, path and line; and every command that opens the storage refuses a
per-bucket table of a bucket it does not use, as serve does."""
import pytest

# How the command reports a refusal under the setting that led to it.
CAUSE = "\n\nCaused by:\n    "

from support.nodes import node_env, run_marlith

# (option, flag value, file line under its table, the refusal's own text)
REFUSED = [
    ("serve", "intent-grace-secs", "2", "intent-grace-secs = 2", "--intent-grace-secs must be between 3 and"),
    ("serve", "lease-ttl-secs", "0", "lease-ttl-secs = 0", "must be at least 1 second"),
    ("serve", "bucket-leave-failures", "0", "bucket-leave-failures = 0", "bucket leave threshold must be greater than zero"),
    ("serve", "bind-addr", "nowhere", 'bind-addr = "nowhere"', "invalid socket address 'nowhere'"),
]


@pytest.mark.parametrize("table,option,value,line,message", REFUSED)
def test_a_refusal_names_its_source(marlith_bin, tmp_path, table, option, value, line, message):
    variable = "MARLITH_" + option.upper().replace("-", "_")
    config = tmp_path / "c.toml"
    config.write_text(f"# a comment first\n[{table}]\n{line}\n")
    base = ["serve", "--data-dir", str(tmp_path / "data")]
    (tmp_path / "data").mkdir()
    cases = [
        ([*base, f"--{option}", value], {}, f"Error: --{option} on the command line{CAUSE}"),
        (base, {variable: value}, f"Error: {variable} in the environment{CAUSE}"),
        (["--config", str(config), *base], {}, f"Error: [{table}] {option} in {config}, line 3{CAUSE}"),
    ]
    for args, env, lead in cases:
        r = run_marlith(marlith_bin, tmp_path, *args, env_extra={"MARLITH_ADVISORY_FEED": "", **env}, timeout=30)
        assert r.returncode != 0, r.stderr
        assert lead in r.stderr and message in r.stderr.split(lead, 1)[1], (args, env, r.stderr)


def test_a_sync_refusal_names_its_source(marlith_bin, tmp_path):
    config = tmp_path / "s.toml"
    config.write_text('[sync]\nto = "http://127.0.0.1:1/"\nconcurrency = 0\n')
    r = run_marlith(marlith_bin, tmp_path, "--config", str(config), "sync", "--include-package", "x", timeout=30)
    assert r.returncode == 1
    assert f"Error: [sync] concurrency in {config}, line 3{CAUSE}--concurrency must be at least 1" in r.stderr, r.stderr
    config.write_text('[mirror]\nexclude-newer = "soon"\n')
    r = run_marlith(marlith_bin, tmp_path, "--config", str(config), "sync", "--to", "http://127.0.0.1:1/",
                    "--include-package", "x", timeout=30)
    assert r.returncode == 1
    assert f"Error: [mirror] exclude-newer in {config}, line 2{CAUSE}" in r.stderr, r.stderr


@pytest.mark.parametrize("command", [["serve"], ["verify-index"], ["rebuild-index"], ["verify-chain"],
                                     ["origin", "release", "x"]])
def test_every_storage_command_refuses_an_override_of_an_unused_bucket(marlith_bin, tmp_path, command):
    config = tmp_path / "ovr.toml"
    config.write_text('[serve]\nbuckets = ["s3://a"]\n[serve.bucket."s3://b"]\nenv-prefix = "B"\n')
    r = run_marlith(marlith_bin, tmp_path, "--config", str(config), *command, env_extra={"MARLITH_ADVISORY_FEED": ""},
                    timeout=60)
    assert r.returncode != 0, r.stdout + r.stderr
    assert ("per-bucket override key 's3://b' names bucket 's3://b', which is not in the configured bucket list. "
            "Valid buckets: s3://a") in r.stderr, r.stderr


# (command, file text, the lead naming the file's key and line, the refusal beneath it)
FILE_REFUSED = [
    (["serve"], '[serve]\nintent-grace-secs = "two"\n', "[serve] intent-grace-secs, line 2",
     'invalid type: string "two", expected u64'),
    (["serve"], "[serve]\n\nbucket-leave-failures = 4294967296\n", "[serve] bucket-leave-failures, line 3",
     "invalid value: integer `4294967296`, expected u32"),
    (["sync", "--include-package", "x"], '[sync]\nto = "http://127.0.0.1:1/"\nconcurrency = "8"\n',
     "[sync] concurrency, line 3", 'invalid type: string "8", expected usize'),
    (["verify-index"], "private-prefix = 7\n", "private-prefix, line 1", "invalid type: integer `7`, expected a string"),
]


@pytest.mark.parametrize("command,text,lead,message", FILE_REFUSED)
def test_a_value_of_the_wrong_type_names_its_key_and_line(marlith_bin, tmp_path, command, text, lead, message):
    config = tmp_path / "c.toml"
    config.write_text(text)
    r = run_marlith(marlith_bin, tmp_path, "--config", str(config), *command, env_extra={"MARLITH_ADVISORY_FEED": ""},
                    timeout=30)
    assert r.returncode != 0, r.stderr
    assert f"Error: parsing config {config}{CAUSE}0: {lead}\n    1: TOML parse error at line" in r.stderr, r.stderr
    assert r.stderr.rstrip().endswith(message), r.stderr


@pytest.mark.parametrize("command", ["verify-index", "rebuild-index"])
def test_a_maintenance_command_names_the_file_key_of_a_refused_mirror_filter(marlith_bin, tmp_path, command):
    config = tmp_path / "m.toml"
    config.write_text('[mirror]\nexclude-dev = true\nexclude-newer = "soon"\n')
    (tmp_path / "data").mkdir()
    r = run_marlith(marlith_bin, tmp_path, "--config", str(config), command, "--data-dir", str(tmp_path / "data"),
                    env_extra={"MARLITH_ADVISORY_FEED": ""}, timeout=30)
    assert r.returncode != 0, r.stderr
    assert f"Error: [mirror] exclude-newer in {config}, line 3{CAUSE}exclude-newer 'soon' is not a valid cutoff" in r.stderr, r.stderr
