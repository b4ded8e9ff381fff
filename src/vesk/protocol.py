"""Message markers of the vesk service link.

Every message on a connection is a sequence whose first element says what it
is:

* ``(REQUEST, msgid, method, args, kwds)`` - a call, sent by a client;
* ``(RESPONSE, msgid, result)`` - the answer to the request with ``msgid``;
* ``(FAULT, msgid, text)`` - the request with ``msgid`` failed on the server;
  ``text`` is the exception's type name, a colon and its text (or, for an
  overloaded server, "server busy").

A client accepts only ``RESPONSE`` messages; a fault has the shape of a
response with another marker, so a client that knows nothing of faults still
reports it as a failed call (showing the text) instead of waiting or
returning a wrong result.  A request that could not be read at all, and one
that a server's limits refuse, is answered with a fault whose ``msgid`` is
None.

The markers are short texts so that a captured frame reads plainly.
"""

__all__ = ["REQUEST", "RESPONSE", "FAULT"]

REQUEST = "request"
RESPONSE = "response"
FAULT = "fault"
