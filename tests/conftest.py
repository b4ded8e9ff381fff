import sys
import threading

import pytest

FREE_THREADED = not getattr(sys, "_is_gil_enabled", lambda: True)()

free_threaded_only = pytest.mark.skipif(not FREE_THREADED, reason="needs the free-threaded build")


def in_threads(work, count=8):
    """Runs work(index) in `count` threads started together; returns their
    results in index order and re-raises the first failure."""
    barrier = threading.Barrier(count)
    results = [None] * count
    errors = []

    def run(index):
        try:
            barrier.wait()
            results[index] = work(index)
        except BaseException as error:  # reported below, in the test's thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return results
