"""The command line of the real binary: streams, exit statuses and the log-format pre-read."""
import os
import subprocess

import pytest

SUBCOMMANDS = [
    "serve", "sync", "verify-index", "rebuild-index", "verify-chain",
    "healthcheck", "create-token", "config", "origin", "buckets",
]


def run(marlith_bin, *args, env=None, cwd):
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("MARLITH_")}
    full_env.update(env or {})
    return subprocess.run([marlith_bin, *args], capture_output=True, text=True, env=full_env, cwd=cwd, timeout=60)


@pytest.fixture
def workdir(tmp_path):
    return tmp_path


@pytest.mark.parametrize("args, needle", [
    (["--version"], "marlith "),
    (["-V"], "marlith "),
    (["--help"], "Possible values:"),
    (["-h"], "Usage: marlith [OPTIONS] [COMMAND]"),
    (["help"], "Print help (see a summary with '-h')"),
    (["help", "verify-index"], "Whole-corpus scan"),
    (["config", "init", "--help"], "Usage: marlith config init [OPTIONS]"),
    # There is no image of the project's own, as the README says.
    (["healthcheck", "--help"], "Self-contained — no `curl`/`wget` — so an image you build around the binary can"),
] + [([sub, "--help"], f"Usage: marlith {sub} ") for sub in SUBCOMMANDS])
def test_help_and_version_go_to_stdout(marlith_bin, workdir, args, needle):
    r = run(marlith_bin, *args, cwd=workdir)
    assert r.returncode == 0, r.stderr
    assert needle in r.stdout
    assert r.stderr == ""


def test_version_text(marlith_bin, workdir):
    r = run(marlith_bin, "--version", cwd=workdir)
    name, version, revision = r.stdout.rstrip("\n").split(" ")
    assert name == "marlith"
    assert revision.startswith("(") and revision.endswith(")")
    assert r.stdout.endswith(")\n")


@pytest.mark.parametrize("args, env, needle", [
    (["--bogus"], {}, "error: unexpected argument '--bogus' found"),
    (["frobnicate"], {}, "error: unrecognized subcommand 'frobnicate'"),
    (["serve", "-V"], {}, "error: unexpected argument '-V' found"),
    (["--log-format", "JSON", "serve"], {}, "error: invalid value 'JSON' for '--log-format <LOG_FORMAT>'"),
    (["serve"], {"MARLITH_LOG_FORMAT": "Json"}, "[possible values: text, json]"),
    (["create-token"], {}, "--url <URL>"),
    (["config"], {"MARLITH_CONFIG": "x.toml"}, "requires a subcommand"),
    ([], {}, "Usage: marlith [OPTIONS] [COMMAND]"),
    (["config"], {}, "Usage: marlith config [OPTIONS] <COMMAND>"),
])
def test_usage_errors_go_to_stderr(marlith_bin, workdir, args, env, needle):
    r = run(marlith_bin, *args, env=env, cwd=workdir)
    assert r.returncode == 2
    assert needle in r.stderr
    assert r.stdout == ""


@pytest.mark.parametrize("args, env", [
    (["--log-format", "json"], {}),
    ([], {"MARLITH_LOG_FORMAT": "text"}),
])
def test_global_option_alone_prints_short_help(marlith_bin, workdir, args, env):
    r = run(marlith_bin, *args, env=env, cwd=workdir)
    assert r.returncode == 0, r.stderr
    expected = run(marlith_bin, "-h", env=env, cwd=workdir).stdout
    assert r.stdout == expected + "\n"
    assert r.stderr == ""


def test_config_from_environment_alone_reads_the_file(marlith_bin, workdir):
    cfg = workdir / "m.toml"
    cfg.write_text('log-format = "json"\n')
    r = run(marlith_bin, env={"MARLITH_CONFIG": str(cfg)}, cwd=workdir)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("Ultra-fast")
    r = run(marlith_bin, env={"MARLITH_CONFIG": str(workdir / "absent.toml")}, cwd=workdir)
    assert r.returncode == 1
    assert r.stderr.startswith(f"Error: reading config {workdir / 'absent.toml'}\n\nCaused by:\n    ")


@pytest.mark.parametrize("args, env", [
    (["serve"], {}),
    (["verify-index"], {}),
    (["healthcheck"], {}),
    ([], {"MARLITH_CONFIG": "marlith.toml"}),
])
def test_invalid_log_format_in_file(marlith_bin, workdir, args, env):
    (workdir / "marlith.toml").write_text('log-format = "xml"\n')
    r = run(marlith_bin, *args, env=env, cwd=workdir)
    assert r.returncode == 1
    assert r.stderr == "Error: log-format: invalid variant: xml\n"
    assert r.stdout == ""


@pytest.mark.parametrize("args, env", [
    (["verify-chain", "--log-format", "json"], {}),
    (["--log-format", "text", "verify-chain"], {}),
    (["verify-chain"], {"MARLITH_LOG_FORMAT": "json"}),
])
def test_explicit_format_beats_the_file(marlith_bin, workdir, args, env):
    (workdir / "marlith.toml").write_text('log-format = "xml"\n')
    r = run(marlith_bin, *args, env={**env, "HOME": str(workdir)}, cwd=workdir)
    # The file's bad value is never consulted: the command itself runs (and finds no data directory).
    assert "log-format" not in r.stderr
    assert f"Error: data dir {workdir}/.marlith/packages does not exist" in r.stderr
    assert r.returncode == 2


def test_config_command_never_reads_the_file(marlith_bin, workdir):
    (workdir / "marlith.toml").write_text('log-format = "xml"\n')
    r = run(marlith_bin, "config", "init", "--config", str(workdir / "absent.toml"), cwd=workdir)
    assert "log-format" not in r.stderr
    assert "reading config" not in r.stderr


@pytest.mark.parametrize("content, status", [('log-format = "JSON"\n', 2), ("log-format = [\n", 1),
                                             ("[serve]\nbind-addr = 1\n", 1)])
def test_file_format_accepted_or_ignored(marlith_bin, workdir, content, status):
    (workdir / "marlith.toml").write_text(content)
    r = run(marlith_bin, "--config", "marlith.toml", "verify-chain", env={"HOME": str(workdir)}, cwd=workdir)
    # The log format step lets the command run; verify-chain itself then fails: on what it
    # reads of the file (its settings, 1) or on the missing data directory (its check, 2).
    assert "Error: log-format" not in r.stderr
    assert "Error: " in r.stderr
    assert r.returncode == status


def test_returned_error_report(marlith_bin, workdir):
    r = run(marlith_bin, "--config", str(workdir), "serve", cwd=workdir)
    assert r.returncode == 1
    assert r.stderr == f"Error: reading config {workdir}\n\nCaused by:\n    Is a directory (os error 21)\n"
    assert r.stdout == ""


SECRETS = {
    "serve": ["MARLITH_UPLOADER_PASS", "MARLITH_ADMIN_PASS", "MARLITH_READ_PASS", "MARLITH_TOKEN_SIGNING_KEY",
              "MARLITH_AZURE_ACCESS_KEY"],
    "sync": ["MARLITH_SYNC_SOURCE_PASS", "MARLITH_SYNC_ADMIN_PASS"],
}


@pytest.mark.parametrize("sub, flag, needles", [
    ("serve", "--help", ["--bind-addr <BIND_ADDR>", "[env: MARLITH_BIND_ADDR=127.0.0.1:1]",
                         "[default: 0.0.0.0:8080]", "--upstream-ca-cert <PEM>", "--include-yanked",
                         "[env: MARLITH_ADMIN_PASS]", "- redirect: Always 302"]),
    ("serve", "-h", ["[possible values: auto, redirect, stream]", "[env: MARLITH_TOKEN_SIGNING_KEY]"]),
    ("sync", "--help", ["--from <SRC_BASE>", "[env: MARLITH_SYNC_FROM=]", "--advisory-feed <URL|PATH>",
                        "[env: MARLITH_SYNC_SOURCE_PASS]", "--private-pattern <PATTERN>", "--exclude-newer <WHEN>"]),
    ("sync", "-h", ["--to <DST_BASE>", "[env: MARLITH_SYNC_ADMIN_PASS]"]),
])
def test_option_help_on_stdout_without_secrets(marlith_bin, workdir, sub, flag, needles):
    env = {name: "hunter2-secret" for name in SECRETS[sub]}
    env["MARLITH_BIND_ADDR"] = "127.0.0.1:1"
    r = run(marlith_bin, sub, flag, env=env, cwd=workdir)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    flat = " ".join(r.stdout.split())
    for needle in needles:
        assert " ".join(needle.split()) in flat, needle
    assert "hunter2-secret" not in r.stdout


@pytest.mark.parametrize("args, env, needle", [
    (["serve", "--worker-interval-secs", "5s"], {}, "invalid digit found in string"),
    (["serve", "--access-log=true"], {}, "--access-log"),
    (["serve"], {"MARLITH_ACCESS_LOG": "yes"}, "invalid value 'yes' for '--access-log' (from MARLITH_ACCESS_LOG)\n"
     "  [possible values: true, false]"),
    (["serve", "--worker-interval-secs", "-5"], {}, "invalid value '-5' for '--worker-interval-secs"),
    (["serv"], {}, "tip: a similar subcommand exists: 'serve'"),
    (["config", "int"], {}, "tip: a similar subcommand exists: 'init'"),
    (["healthcheck", "--ulr", "x"], {}, "tip: a similar argument exists: '--url'"),
    (["sync", "--source-kind", "Simple"], {}, "[possible values: simple, pypicloud]"),
    (["verify-chain", "--deep"], {}, "unexpected argument '--deep' found"),
])
def test_option_values_refused_with_status_2(marlith_bin, workdir, args, env, needle):
    r = run(marlith_bin, *args, env=env, cwd=workdir)
    assert r.returncode == 2
    assert needle in r.stderr
    assert r.stdout == ""


def template_bytes(marlith_bin, cwd, *extra):
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("MARLITH_")}
    r = subprocess.run([marlith_bin, *extra, "config", "init"], capture_output=True, env=full_env, cwd=cwd,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    return r.stdout


def test_config_init_prints_a_file_that_sets_nothing(marlith_bin, workdir):
    import tomllib
    text = template_bytes(marlith_bin, workdir)
    assert text.startswith("# marlith.toml \u2014 server and mirror configuration.\r\n".encode())
    assert text.endswith(b"\r\n")
    assert text.count(b"\n") == text.count(b"\r\n") == text.count(b"\r")
    (workdir / "marlith.toml").write_bytes(text)
    assert tomllib.loads(text.decode("utf-8")) == {"serve": {}, "mirror": {}, "sync": {}}
    # Sample values that would change or stop a node are marked as such, and the
    # malware switch says when its default is off.
    lines = text.decode("utf-8").split("\r\n")
    for key in ("storage-prefix", "spool-dir", "buckets", "proxy-upstream"):
        line = next(l for l in lines if l.startswith(f"# {key} = "))
        assert "# example" in line, line
    assert any('with advisory-feed = "" the default is off' in l for l in lines)


@pytest.mark.parametrize("setup, extra", [
    ("broken", []),
    ("none", ["--config", "absent.toml"]),
    ("broken", ["--log-format", "json"]),
])
def test_config_init_is_one_fixed_text(marlith_bin, workdir, tmp_path_factory, setup, extra):
    reference = template_bytes(marlith_bin, tmp_path_factory.mktemp("clean"))
    if setup == "broken":
        (workdir / "marlith.toml").write_text('log-format = "xml"\n[serve\n')
    assert template_bytes(marlith_bin, workdir, *extra) == reference


def startup_lines(marlith_bin, home, *extra):
    """The messages a node logs until it listens (its address, data directory and the file's own
    line made alike)."""
    from support.nodes import Server
    run = len(list(home.glob("serve-*.log")))
    log, data = home / f"serve-{run}.log", home / f"data-{run}"
    data.mkdir()
    node = Server(marlith_bin, home, "--log-format", "json", *extra, data=data, log_path=log)
    try:
        node.stop()
    finally:
        node.kill()
    import json
    lines = []
    for raw in log.read_text().splitlines():
        if not raw.startswith("{"):
            continue
        entry = json.loads(raw)
        fields = {k: v for k, v in entry.get("fields", {}).items() if k not in ("message",)}
        message = entry.get("fields", {}).get("message", entry.get("message"))
        if message and message.startswith("loaded configuration from"):
            continue
        text = json.dumps(fields, sort_keys=True).replace(f"127.0.0.1:{node.port}", "ADDR").replace(str(data), "DATA")
        lines.append((entry.get("level"), message.replace(f"127.0.0.1:{node.port}", "ADDR"), text))
        if message.startswith("listening on"):
            return lines
    pytest.fail(log.read_text())


def test_config_init_with_every_default_uncommented_starts_as_no_file_does(marlith_bin, tmp_path):
    # Every key line that shows a default (not an example) is uncommented; the node must
    # start as it does with no file at all.
    lines = template_bytes(marlith_bin, tmp_path).decode("utf-8").split("\r\n")
    uncommented = []
    for line in lines:
        is_key = line.startswith("# ") and " = " in line and line[2:].split(" = ", 1)[0].replace("-", "").isalnum()
        if is_key and "# example" not in line:
            line = line[2:]
        uncommented.append(line)
    config = tmp_path / "defaults.toml"
    config.write_text("\n".join(uncommented))
    assert startup_lines(marlith_bin, tmp_path, "--config", str(config)) == startup_lines(marlith_bin, tmp_path)
