# The two commands of a fresh machine: `make demo` and `make test`.
VENV   ?= .venv
PYTHON := $(VENV)/bin/python

.PHONY: setup demo test bench clean asan tsan leaks test314 wheels cluster-demo

setup:
	@tools/setup.sh

demo: setup
	@$(PYTHON) -m vesk demo

test: setup
	@$(PYTHON) -m pytest $(PYTEST_ARGS)

bench: setup
	@$(PYTHON) bench/run.py $(BENCH_ARGS)

# Reliability checks, each in its own environment (.venv-asan, .venv-tsan,
# .venv-debug); PYTEST_ARGS / LEAKS_ARGS narrow them.
asan:
	@tools/reliability.sh asan $(PYTEST_ARGS)

tsan:
	@tools/reliability.sh tsan $(PYTEST_ARGS)

leaks:
	@tools/reliability.sh leaks $(LEAKS_ARGS)

# The suite on CPython 3.14 with the GIL, from Debian sid's packages in a root
# cached beside the interpreters (needs root).
test314:
	@tools/test314.sh $(PYTEST_ARGS)

# An sdist and a manylinux wheel per interpreter provisioned here, each
# installed into a fresh venv and tested there; left in dist/.
wheels:
	@tools/wheels.sh $(PYTEST_ARGS)

# Three servers behind HAProxy on loopback, until Ctrl-C.
cluster-demo: setup
	@$(PYTHON) tools/cluster.py demo --show-python $(PYTHON) $(CLUSTER_ARGS)

clean:
	rm -rf build dist $(VENV) .venv-asan .venv-tsan .venv-debug .venv-wheels
