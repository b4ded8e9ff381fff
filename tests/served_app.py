"""What the command-line tests serve as MODULE:ATTRIBUTE."""

import time

from vesk.server import Server


class Jobs:
    def submit(self, name):
        return f"queued {name}"

    def sleep(self, seconds):
        time.sleep(seconds)
        return seconds


jobs = Jobs()


def hello(who):
    return f"hello {who}"


# Made, not started: `serve served_app:server` serves it as it is.
server = Server(workers=2)
server.register("jobs", jobs)
