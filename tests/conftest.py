import sys

import pytest

FREE_THREADED = not getattr(sys, "_is_gil_enabled", lambda: True)()

free_threaded_only = pytest.mark.skipif(not FREE_THREADED, reason="needs the free-threaded build")
