"""scripts/local_model.py: installing the local model says nothing on standard output, so the
demo's output and that of a command run beside the server start with their own lines."""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
import local_model  # noqa: E402


def installed_build(tmp_path):
    """A build folder whose model is installed, as scripts/install-model leaves it: the
    script's quick path then only checks the files and names the paths file."""
    script = (ROOT / "scripts" / "install-model").read_text()
    wanted = " ".join(re.search(rf'^{name}="([^"]+)"', script, re.M).group(1)
                      for name in ("server_pkg", "model_pkg"))
    home = tmp_path / "build" / "model"
    home.mkdir(parents=True)
    server = home / "llama-server"
    server.write_text("#!/bin/sh\n")
    server.chmod(0o755)
    model = home / "model.gguf"
    model.write_bytes(b"GGUF")
    (home / "paths").write_text(f"for={wanted}\nserver={server}\nmodel={model}\n"
                                f"template={ROOT / 'scripts' / 'chatml-tools.jinja'}\n")
    return tmp_path / "build", server, model


def test_install_prints_nothing_on_standard_output(tmp_path, capfd):
    build, server, model = installed_build(tmp_path)
    paths = local_model.install(build)
    assert (paths["server"], paths["model"]) == (str(server), str(model))
    out, _ = capfd.readouterr()
    assert out == "", out
