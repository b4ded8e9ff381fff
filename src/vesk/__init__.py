"""vesk: client side of vesk RPC services, coloured console and logging
helpers, and unique id generators.

The three modules are C++ extension modules:

* ``vesk.wenda``  - coloured printing, one-line call rendering, logging set-up
* ``vesk.client`` - the RPC client, its proxies and ``connect``
* ``vesk.fost``   - snowflake and timestamp id generators
"""

__all__ = ["wenda", "client", "fost"]

__version__ = "0.1.0"
