import importlib
import subprocess
import sys

from conftest import free_threaded_only


@free_threaded_only
def test_importing_every_module_keeps_the_gil_disabled():
    # A fresh process: an earlier import in this one may already have run.
    code = "import sys, vesk.wenda, vesk.client, vesk.fost; print(sys._is_gil_enabled())"
    out = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_modules_are_extension_modules_of_the_package():
    for name in ("vesk.wenda", "vesk.client", "vesk.fost"):
        module = importlib.import_module(name)
        assert module.__name__ == name
        assert module.__file__.endswith((".so", ".pyd"))
