# The two commands of a fresh machine: `make demo` and `make test`.
VENV   ?= .venv
PYTHON := $(VENV)/bin/python

.PHONY: setup demo test bench clean

setup:
	@tools/setup.sh

demo: setup
	@$(PYTHON) -m vesk demo

test: setup
	@$(PYTHON) -m pytest $(PYTEST_ARGS)

bench: setup
	@$(PYTHON) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build $(VENV)
